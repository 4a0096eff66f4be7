/*
 * Converts between a command line and its words, keeping no state between calls. Splitting is one
 * left-to-right scan that consumes each quoted stretch whole; quoting emits only forms which that
 * scan turns back into the same word.
 */
#include "CtlLine.h"

namespace vynctl {

// On failure, `words` still holds the words finished before the fault; on success `error` is left
// untouched.
bool splitWords(const std::string& line, std::vector<std::string>& words, std::string& error) {
  words.clear();
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
      continue;
    }
    // Set before any quote is examined, so '' counts as a word though it appends nothing.
    inWord = true;
    if (c == '\'') {
      const size_t end = line.find('\'', i + 1);
      if (end == std::string::npos) {
        error = "a ' is not closed";
        return false;
      }
      word.append(line, i + 1, end - i - 1);
      i = end;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        if (line[j] == '\\' && j + 1 < line.size()) {
          const char n = line[j + 1];
          if (n == '"' || n == '\\' || n == '$' || n == '`') {
            word += n;
            // Steps over the kept character, so an escaped quote does not end the loop.
            ++j;
            continue;
          }
        }
        word += line[j];
      }
      if (j >= line.size()) {
        error = "a \" is not closed";
        return false;
      }
      i = j;
    } else if (c == '\\') {
      if (i + 1 >= line.size()) {
        error = "a \\ ends the line";
        return false;
      }
      word += line[++i];
    } else {
      word += c;
    }
  }
  if (inWord) words.push_back(word);
  return true;
}

std::string quoteWord(const std::string& word) {
  // An empty word must come out as '', or splitting would lose it.
  bool plain = !word.empty();
  for (char c : word) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string("_-+=./:,@%").find(c) != std::string::npos;
    if (!safe) plain = false;
  }
  // A word starting with '#' would make a comment of the line; one
  // starting with "--" is only an option before "--".
  if (plain && word[0] != '#') return word;
  std::string q = "'";
  for (char c : word) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped ' and reopens them: it's becomes 'it'\''s'.
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

}  // namespace vynctl
