#include "BacnetConfig.h"

#include <arpa/inet.h>
#include <fnmatch.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace bacnet {

namespace {

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool parseInt(const std::string& s, int64_t lo, int64_t hi, int64_t& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

bool parsePattern(const std::string& value, SlotPattern& p) {
  std::istringstream in(value);
  std::string extra;
  return (in >> p.path >> p.slot) && !(in >> extra);
}

bool validIpv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

}  // namespace

bool SlotPattern::matches(const std::string& compPath, const std::string& slotName) const {
  return fnmatch(path.c_str(), compPath.c_str(), 0) == 0 && fnmatch(slot.c_str(), slotName.c_str(), 0) == 0;
}

bool BacnetConfig::exposes(const std::string& compPath, const std::string& slotName) const {
  for (const SlotPattern& p : expose) {
    if (p.matches(compPath, slotName)) return true;
  }
  return false;
}

bool BacnetConfig::allowsCommand(const std::string& compPath, const std::string& slotName) const {
  for (const SlotPattern& p : command) {
    if (p.matches(compPath, slotName)) return true;
  }
  return false;
}

bool parseConfig(const std::string& text, BacnetConfig& out, std::string& error) {
  BacnetConfig c;
  if (const char* dev = std::getenv("VYN_DEV"); dev != nullptr && *dev != '\0') c.device = dev;
  else c.device = "/dev/vyn";
  std::istringstream in(text);
  std::string line;
  int number = 0;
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
    int64_t n = 0;
    if (key == "instance") {
      if (!parseInt(value, 0, 4194302, c.instance)) return fail("instance must be a number from 0 to 4194302, got \"" + value + "\"");
    } else if (key == "name") {
      c.name = value;
    } else if (key == "port") {
      if (!parseInt(value, 1, 65535, n)) return fail("port must be a number from 1 to 65535, got \"" + value + "\"");
      c.port = static_cast<int>(n);
    } else if (key == "bind") {
      if (!validIpv4(value)) return fail("bind must be an IPv4 address, got \"" + value + "\"");
      c.bind = value;
    } else if (key == "broadcast") {
      if (!validIpv4(value)) return fail("broadcast must be an IPv4 address, got \"" + value + "\"");
      c.broadcast = value;
    } else if (key == "device") {
      c.device = value;
    } else if (key == "expose" || key == "command") {
      SlotPattern p;
      if (!parsePattern(value, p)) return fail(key + " takes two patterns, a component path and a slot name: \"" + key + " = App/* out\"");
      (key == "expose" ? c.expose : c.command).push_back(p);
    } else if (key == "description") {
      c.description = value;
    } else if (key == "location") {
      c.location = value;
    } else if (key == "vendor_id") {
      if (!parseInt(value, 0, 65535, n)) return fail("vendor_id must be a number from 0 to 65535, got \"" + value + "\"");
      c.vendorId = static_cast<int>(n);
    } else if (key == "rescan") {
      if (!parseInt(value, 0, 86400, n)) return fail("rescan must be 0 to 86400 seconds, got \"" + value + "\"");
      c.rescanSeconds = static_cast<int>(n);
    } else {
      return fail("unknown key \"" + key + "\"");
    }
  }
  if (c.instance < 0) {
    error = "no device instance: add \"instance = <0..4194302>\"";
    return false;
  }
  if (c.expose.empty()) {
    error = "nothing to expose: add \"expose = <path pattern> <slot pattern>\"";
    return false;
  }
  out = std::move(c);
  return true;
}

bool loadConfig(const std::string& path, BacnetConfig& out, std::string& error) {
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

bool defaultBroadcast(const std::string& bind, std::string& broadcast, std::string& error) {
  in_addr a{};
  if (inet_pton(AF_INET, bind.c_str(), &a) != 1) {
    error = "bind " + bind + " is not an IPv4 address";
    return false;
  }
  const uint32_t host = ntohl(a.s_addr);
  if ((host >> 24) == 127) {
    broadcast = "127.255.255.255";
    return true;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    error = std::string("listing the interfaces: ") + std::strerror(errno);
    return false;
  }
  bool found = false;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* addr = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (addr->sin_addr.s_addr != a.s_addr) continue;
    const auto* mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
    in_addr b{};
    b.s_addr = addr->sin_addr.s_addr | ~mask->sin_addr.s_addr;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &b, text, sizeof text);
    broadcast = text;
    found = true;
    break;
  }
  freeifaddrs(list);
  if (!found) error = "no interface holds " + bind + ": set \"broadcast = <address>\"";
  return found;
}

}  // namespace bacnet
