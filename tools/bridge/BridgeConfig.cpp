#include "BridgeConfig.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace bridge {

namespace {

bool parseInt(const std::string& s, int lo, int hi, int& out) {
  int64_t v = 0;
  if (!host::parseInteger(s, lo, hi, v)) return false;
  out = static_cast<int>(v);
  return true;
}

// Seconds with an optional fraction, from lo to hi, into milliseconds.
bool parseSeconds(const std::string& s, double lo, double hi, int& outMs) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  if (errno != 0 || *end != '\0' || !(v >= lo && v <= hi)) return false;
  outMs = static_cast<int>(v * 1000 + 0.5);
  return true;
}

bool validTopicText(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c == '+' || c == '#' || c == '\0') return false;
  }
  return s.front() != '/' && s.back() != '/' && s.find("//") == std::string::npos;
}

}  // namespace

bool BridgeConfig::allowsCommand(const std::string& compPath, const std::string& slotName) const {
  return host::anyMatches(command, compPath, slotName);
}

bool BridgeConfig::publishes(const std::string& compPath, const std::string& slotName) const {
  return host::anyMatches(publish, compPath, slotName);
}

bool validTopicLevel(const std::string& s) {
  return !s.empty() && s.find_first_of(std::string("/+#\0", 4)) == std::string::npos;
}

bool parseConfig(const std::string& text, BridgeConfig& out, std::string& error) {
  BridgeConfig c;
  c.device = host::defaultDevice();
  auto entry = [&c](const std::string& key, const std::string& value) -> std::string {
    if (key == "broker") {
      c.broker = value;
    } else if (key == "port") {
      if (!parseInt(value, 1, 65535, c.port)) return "port must be a number from 1 to 65535, got \"" + value + "\"";
    } else if (key == "keepalive") {
      if (!parseInt(value, 5, 3600, c.keepalive)) return "keepalive must be 5 to 3600 seconds, got \"" + value + "\"";
    } else if (key == "controller") {
      if (!validTopicLevel(value)) return "the controller's name must be one topic level (no '/', '+' or '#')";
      c.controller = value;
    } else if (key == "prefix") {
      if (!validTopicText(value)) return "the prefix must be a topic without '+', '#', or empty levels";
      c.prefix = value;
    } else if (key == "device") {
      c.device = value;
    } else if (key == "publish" || key == "command") {
      return host::addSlotPattern(key, value, key == "publish" ? c.publish : c.command);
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
      if (!(parts >> lo >> hi) || (parts >> extra) || !parseSeconds(lo, 0.01, 300, c.backoffMinMs) ||
          !parseSeconds(hi, 0.01, 300, c.backoffMaxMs) || c.backoffMaxMs < c.backoffMinMs) {
        return "backoff takes two numbers of seconds, the first delay and the longest (0.01 to 300): \"backoff = 1 30\"";
      }
    } else if (key == "engine_check") {
      if (!parseSeconds(value, 0.1, 3600, c.engineCheckMs)) {
        return "engine_check must be 0.1 to 3600 seconds, got \"" + value + "\"";
      }
    } else if (key == "mqtt") {
      if (value != "5" && value != "3.1.1") return "mqtt must be 5 or 3.1.1, got \"" + value + "\"";
      c.mqtt5 = value == "5";
    } else if (key == "password") {
      return "a password is not taken from the configuration: put it in a file named by password_file";
    } else {
      return "unknown key \"" + key + "\"";
    }
    return "";
  };
  if (!host::readKeyValues(text, {"publish", "command"}, entry, error)) return false;
  auto failAll = [&](const std::string& why) {
    error = why;
    return false;
  };
  if (c.broker.empty()) return failAll("no broker: add \"broker = <host>\"");
  if (c.controller.empty()) return failAll("no controller: add \"controller = <name>\"");
  if (c.publish.empty()) return failAll("nothing to publish: add \"publish = <path pattern> <slot pattern>\"");
  if (c.tlsCert.empty() != c.tlsKey.empty()) return failAll("tls_cert and tls_key go together");
  if (!c.tlsCert.empty() && c.tlsCa.empty()) return failAll("tls_cert needs tls_ca");
  if (!c.passwordFile.empty() && c.user.empty()) return failAll("password_file needs user");
  out = std::move(c);
  return true;
}

bool loadConfig(const std::string& path, BridgeConfig& out, std::string& error) {
  return host::loadKeyValueFile(
      path, [&out](const std::string& text, std::string& e) { return parseConfig(text, out, e); }, error);
}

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
  std::getline(in, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    error = "password_file " + path + ": the first line is empty";
    return false;
  }
  return true;
}

}  // namespace bridge
