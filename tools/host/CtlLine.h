// The words of one command line as a shell would split them, and back:
// how vynctl apply reads the lines of its file and how vynctl export
// writes words that apply reads back unchanged.
//
// Splitting: words are separated by blanks (spaces and tabs); inside
// '...' every character stands for itself; inside "..." a backslash
// keeps the next '"', '\\', '$' or '`' and stands for itself before any
// other character; outside quotes a backslash keeps the next character.
// Quotes may join parts of one word (a'b'"c" is abc); '' is an empty word.
#pragma once

#include <string>
#include <vector>

namespace vynctl {

// True and the words of `line`, or false with a reason (an unclosed
// quote, a backslash at the end).
bool splitWords(const std::string& line, std::vector<std::string>& words, std::string& error);

// `word` as splitWords reads it back: unchanged when it needs no quotes,
// else in single quotes (a ' inside written as '\'').
std::string quoteWord(const std::string& word);

}  // namespace vynctl
