// The configuration files of the host programs: one "key = value" a line,
// spaces around both trimmed, a line whose first character (after spaces)
// is '#' a comment, blank lines ignored. A key given twice is refused,
// naming both lines, unless the caller lets it repeat (lists such as
// patterns of slots).
//
// Errors name their line ("line 3: ..."); the first fault in the file is
// the one reported, whether it is the line's form or the program's own
// check of the value.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace host {

// The program's handling of one entry: empty when taken, else the reason
// it is refused (without the line number).
using KeyValueHandler = std::function<std::string(const std::string& key, const std::string& value)>;

// Reads `text` entry by entry and passes each to `handle`, stopping at
// the first fault. True, or false with "line N: <reason>" in `error`.
bool readKeyValues(const std::string& text, const std::set<std::string>& repeatable, const KeyValueHandler& handle,
                   std::string& error);

// Reads the file at `path` and gives its text to `parse`. True, or false
// with "<path>: <reason>" in `error` (the system's reason when the file
// cannot be read, else the parser's).
bool loadKeyValueFile(const std::string& path, const std::function<bool(const std::string& text, std::string& error)>& parse,
                      std::string& error);

// A whole decimal number from lo to hi (an optional sign, no trailing text).
bool parseInteger(const std::string& s, int64_t lo, int64_t hi, int64_t& out);

// A pair of glob patterns (fnmatch) choosing slots: one on the component
// path ('/' between names, the App's own name first), one on the slot
// name.
struct SlotPattern {
  std::string path;
  std::string slot;
  bool matches(const std::string& compPath, const std::string& slotName) const;
  // Exactly two words, "<path pattern> <slot pattern>". False otherwise.
  static bool parse(const std::string& value, SlotPattern& out);
};

// Parses `value`, the value of `key`, onto `list`: empty, or the reason it
// is not a pair of patterns.
std::string addSlotPattern(const std::string& key, const std::string& value, std::vector<SlotPattern>& list);

// Whether any of `patterns` matches the slot.
bool anyMatches(const std::vector<SlotPattern>& patterns, const std::string& compPath, const std::string& slotName);

// The engine's device when a file names none: $VYN_DEV, else "/dev/vyn".
std::string defaultDevice();

}  // namespace host
