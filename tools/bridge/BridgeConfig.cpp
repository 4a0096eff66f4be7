/*
 * Turns configuration text into a checked BridgeConfig and answers which slots its patterns cover.
 * Text flows from loadConfig to parseConfig, which reads line by line through the small parsers of
 * the anonymous namespace, then checks the keys against each other. A result is handed out only
 * once everything has passed. checkFiles and readPassword open the files the configuration names,
 * which parsing itself does not do, so a configuration can parse and still name a file that cannot
 * be read.
 */
#include "BridgeConfig.h"

#include <fnmatch.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace bridge {

namespace {

// '\r' counts as blank, so a file with CRLF line ends parses like one with plain newlines.
std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The whole string must be the number: "18x" leaves `end` on 'x' and is refused. `out` is written
// only on success, so a default survives a failure.
bool parseInt(const std::string& s, int lo, int hi, int& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success; a value left by an earlier
  // call would refuse a good number.
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  out = static_cast<int>(v);
  return true;
}

// Seconds with an optional fraction, from lo to hi, into milliseconds.
bool parseSeconds(const std::string& s, double lo, double hi, int& outMs) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  // Written as a negated range so that "nan", which strtod accepts and which fails both
  // comparisons, is refused too.
  if (errno != 0 || *end != '\0' || !(v >= lo && v <= hi)) return false;
  // The 0.5 rounds to the nearest millisecond instead of cutting off: 0.0126 gives 12.6, then
  // 13.1, then 13. The largest bound in use, 3600 seconds, is 3600000 and fits an int.
  outMs = static_cast<int>(v * 1000 + 0.5);
  return true;
}

// Exactly two words separated by blanks; a third one fails, so a pattern cannot itself contain a
// blank.
bool parsePattern(const std::string& value, SlotPattern& p) {
  std::istringstream in(value);
  std::string extra;
  if (!(in >> p.path >> p.slot) || (in >> extra)) return false;
  return true;
}

// Unlike validTopicLevel this allows several levels: "site/vyn" passes, while "/vyn", "vyn/" and
// "site//vyn" are refused for their empty level.
bool validTopicText(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c == '+' || c == '#' || c == '\0') return false;
  }
  return s.front() != '/' && s.back() != '/' && s.find("//") == std::string::npos;
}

}  // namespace

bool SlotPattern::matches(const std::string& compPath, const std::string& slotName) const {
  return fnmatch(path.c_str(), compPath.c_str(), 0) == 0 && fnmatch(slot.c_str(), slotName.c_str(), 0) == 0;
}

// One matching pattern is enough, and their order does not matter. An empty list allows nothing,
// so commands stay off until configured.
bool BridgeConfig::allowsCommand(const std::string& compPath, const std::string& slotName) const {
  for (const SlotPattern& p : command) {
    if (p.matches(compPath, slotName)) return true;
  }
  return false;
}

bool BridgeConfig::publishes(const std::string& compPath, const std::string& slotName) const {
  for (const SlotPattern& p : publish) {
    if (p.matches(compPath, slotName)) return true;
  }
  return false;
}

bool validTopicLevel(const std::string& s) {
  // The explicit length 4 keeps the NUL in the set; built from the bare literal, the string would
  // end before it.
  return !s.empty() && s.find_first_of(std::string("/+#\0", 4)) == std::string::npos;
}

// Fills a local BridgeConfig and moves it to `out` at the very end, so a failed parse leaves the
// caller's configuration as it was. Parsing stops at the first bad line.
bool parseConfig(const std::string& text, BridgeConfig& out, std::string& error) {
  BridgeConfig c;
  // Sets the default before the lines are read, so a "device" key overrides it. An empty VYN_DEV
  // counts as unset.
  if (const char* dev = std::getenv("VYN_DEV"); dev != nullptr && *dev != '\0') c.device = dev;
  else c.device = "/dev/vyn";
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
    // '#' starts a comment only as the first character of the trimmed line; after a value it
    // belongs to the value.
    if (t.empty() || t[0] == '#') continue;
    // The split is at the first '=', so a value may contain further ones.
    const size_t eq = t.find('=');
    if (eq == std::string::npos) return fail("expected \"key = value\", got \"" + t + "\"");
    const std::string key = trim(t.substr(0, eq));
    const std::string value = trim(t.substr(eq + 1));
    if (value.empty()) return fail("\"" + key + "\" has no value");
    if (key != "publish" && key != "command") {
      // emplace leaves an existing entry alone, so it->second still holds the line of the first
      // use for the message.
      const auto [it, fresh] = seen.emplace(key, number);
      if (!fresh) return fail("\"" + key + "\" is given again (first on line " + std::to_string(it->second) + ")");
    }
    if (key == "broker") {
      c.broker = value;
    } else if (key == "port") {
      if (!parseInt(value, 1, 65535, c.port)) return fail("port must be a number from 1 to 65535, got \"" + value + "\"");
    } else if (key == "keepalive") {
      if (!parseInt(value, 5, 3600, c.keepalive)) return fail("keepalive must be 5 to 3600 seconds, got \"" + value + "\"");
    } else if (key == "controller") {
      if (!validTopicLevel(value)) return fail("the controller's name must be one topic level (no '/', '+' or '#')");
      c.controller = value;
    } else if (key == "prefix") {
      if (!validTopicText(value)) return fail("the prefix must be a topic without '+', '#', or empty levels");
      c.prefix = value;
    } else if (key == "device") {
      c.device = value;
    } else if (key == "publish" || key == "command") {
      SlotPattern p;
      if (!parsePattern(value, p)) return fail(key + " takes two patterns, a component path and a slot name: \"" + key + " = App/* out\"");
      (key == "publish" ? c.publish : c.command).push_back(p);
    } else if (key == "tls_ca") {
      c.tlsCa = value;
    } else if (key == "tls_cert") {
      c.tlsCert = value;
    } else if (key == "tls_key") {
      c.tlsKey = value;
    } else if (key == "user") {
      c.user = value;
    } else if (key == "password_file") {
      c.passwordFile = value;
    } else if (key == "backoff") {
      std::istringstream parts(value);
      std::string lo, hi, extra;
      // The order matters: both delays must be parsed before they are compared. "backoff = 5 1"
      // gives 5000 and 1000 and is refused; equal delays are accepted.
      if (!(parts >> lo >> hi) || (parts >> extra) || !parseSeconds(lo, 0.01, 300, c.backoffMinMs) ||
          !parseSeconds(hi, 0.01, 300, c.backoffMaxMs) || c.backoffMaxMs < c.backoffMinMs) {
        return fail("backoff takes two numbers of seconds, the first delay and the longest (0.01 to 300): \"backoff = 1 30\"");
      }
    } else if (key == "engine_check") {
      if (!parseSeconds(value, 0.1, 3600, c.engineCheckMs)) {
        return fail("engine_check must be 0.1 to 3600 seconds, got \"" + value + "\"");
      }
    } else if (key == "mqtt") {
      if (value != "5" && value != "3.1.1") return fail("mqtt must be 5 or 3.1.1, got \"" + value + "\"");
      c.mqtt5 = value == "5";
    } else if (key == "password") {
      // Has its own branch so that the message can point to password_file; the value is left out
      // of the message, which may end up in a log.
      return fail("a password is not taken from the configuration: put it in a file named by password_file");
    } else {
      return fail("unknown key \"" + key + "\"");
    }
  }
  // These checks concern the file as a whole, such as a key that never came, so their messages
  // carry no line number.
  auto failAll = [&](const std::string& why) {
    error = why;
    return false;
  };
  if (c.broker.empty()) return failAll("no broker: add \"broker = <host>\"");
  if (c.controller.empty()) return failAll("no controller: add \"controller = <name>\"");
  if (c.publish.empty()) return failAll("nothing to publish: add \"publish = <path pattern> <slot pattern>\"");
  // True when exactly one of the two is set; both or neither pass.
  if (c.tlsCert.empty() != c.tlsKey.empty()) return failAll("tls_cert and tls_key go together");
  if (!c.tlsCert.empty() && c.tlsCa.empty()) return failAll("tls_cert needs tls_ca");
  if (!c.passwordFile.empty() && c.user.empty()) return failAll("password_file needs user");
  out = std::move(c);
  return true;
}

bool loadConfig(const std::string& path, BridgeConfig& out, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  if (!parseConfig(text.str(), out, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

// Opens each named file in turn and stops at the first failure; keys that were not given are
// skipped. Only opening is tried, the contents are not looked at.
bool checkFiles(const BridgeConfig& config, std::string& error) {
  const std::pair<const char*, const std::string*> files[] = {
      {"tls_ca", &config.tlsCa}, {"tls_cert", &config.tlsCert}, {"tls_key", &config.tlsKey},
      {"password_file", &config.passwordFile}};
  for (const auto& [key, path] : files) {
    if (path->empty()) continue;
    std::ifstream in(*path);
    if (!in) {
      error = std::string(key) + " " + *path + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

bool readPassword(const std::string& path, std::string& password, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "password_file " + path + ": " + std::strerror(errno);
    return false;
  }
  // Only the line end is removed, with the '\r' of a CRLF file below; blanks stay, since they may
  // be part of the password. An empty file leaves the string empty and is refused below.
  std::getline(in, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    error = "password_file " + path + ": the first line is empty";
    return false;
  }
  return true;
}

}  // namespace bridge
