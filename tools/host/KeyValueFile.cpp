#include "KeyValueFile.h"

#include <fnmatch.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace host {

namespace {

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

bool readKeyValues(const std::string& text, const std::set<std::string>& repeatable, const KeyValueHandler& handle,
                   std::string& error) {
  std::istringstream in(text);
  std::string line;
  int number = 0;
  std::map<std::string, int> seen;  // key -> the line that gave it
  auto fail = [&](const std::string& why) {
    error = "line " + std::to_string(number) + ": " + why;
    return false;
  };
  while (std::getline(in, line)) {
    ++number;
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    const size_t eq = t.find('=');
    if (eq == std::string::npos) return fail("expected \"key = value\", got \"" + t + "\"");
    const std::string key = trim(t.substr(0, eq));
    const std::string value = trim(t.substr(eq + 1));
    if (value.empty()) return fail("\"" + key + "\" has no value");
    if (repeatable.count(key) == 0) {
      const auto [it, fresh] = seen.emplace(key, number);
      if (!fresh) return fail("\"" + key + "\" is given again (first on line " + std::to_string(it->second) + ")");
    }
    if (const std::string why = handle(key, value); !why.empty()) return fail(why);
  }
  return true;
}

bool loadKeyValueFile(const std::string& path, const std::function<bool(const std::string& text, std::string& error)>& parse,
                      std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  if (!parse(text.str(), error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

bool parseInteger(const std::string& s, int64_t lo, int64_t hi, int64_t& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

bool SlotPattern::matches(const std::string& compPath, const std::string& slotName) const {
  return fnmatch(path.c_str(), compPath.c_str(), 0) == 0 && fnmatch(slot.c_str(), slotName.c_str(), 0) == 0;
}

bool SlotPattern::parse(const std::string& value, SlotPattern& out) {
  std::istringstream in(value);
  std::string extra;
  return (in >> out.path >> out.slot) && !(in >> extra);
}

std::string addSlotPattern(const std::string& key, const std::string& value, std::vector<SlotPattern>& list) {
  SlotPattern p;
  if (!SlotPattern::parse(value, p)) {
    return key + " takes two patterns, a component path and a slot name: \"" + key + " = App/* out\"";
  }
  list.push_back(std::move(p));
  return "";
}

bool anyMatches(const std::vector<SlotPattern>& patterns, const std::string& compPath, const std::string& slotName) {
  for (const SlotPattern& p : patterns) {
    if (p.matches(compPath, slotName)) return true;
  }
  return false;
}

std::string defaultDevice() {
  const char* dev = std::getenv("VYN_DEV");
  return dev != nullptr && *dev != '\0' ? dev : "/dev/vyn";
}

}  // namespace host
