/*
 * Turns key/value text into a BacnetConfig and works out the broadcast address that belongs to a
 * bind address. loadConfig hands a file's text to parseConfig, which fills a local copy through
 * one callback per entry and assigns the caller's object after the required keys have been
 * checked, so a failed parse leaves that object as it was. defaultBroadcast stands apart: it takes
 * its answer from the system's interface list and not from the configuration.
 */
#include "BacnetConfig.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace bacnet {

namespace {

// inet_pton takes four decimal parts, so a host name or a short form such as 127.1 is refused.
bool validIpv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

}  // namespace

bool BacnetConfig::exposes(const std::string& compPath, const std::string& slotName) const {
  return host::anyMatches(expose, compPath, slotName);
}

bool BacnetConfig::allowsCommand(const std::string& compPath, const std::string& slotName) const {
  return host::anyMatches(command, compPath, slotName);
}

bool parseConfig(const std::string& text, BacnetConfig& out, std::string& error) {
  BacnetConfig c;
  c.device = host::defaultDevice();
  // An empty result accepts the entry; other text is the reason it was refused.
  auto entry = [&c](const std::string& key, const std::string& value) -> std::string {
    int64_t n = 0;
    if (key == "instance") {
      // The limit is one below MAX_INSTANCE, because 4194303 means "any instance" in requests and
      // cannot name a device.
      if (!host::parseInteger(value, 0, 4194302, c.instance)) return "instance must be a number from 0 to 4194302, got \"" + value + "\"";
    } else if (key == "name") {
      c.name = value;
    } else if (key == "port") {
      // The range check on the 64-bit n comes first, so the narrowing to int below cannot lose
      // digits.
      if (!host::parseInteger(value, 1, 65535, n)) return "port must be a number from 1 to 65535, got \"" + value + "\"";
      c.port = static_cast<int>(n);
    } else if (key == "bind") {
      if (!validIpv4(value)) return "bind must be an IPv4 address, got \"" + value + "\"";
      c.bind = value;
    } else if (key == "broadcast") {
      if (!validIpv4(value)) return "broadcast must be an IPv4 address, got \"" + value + "\"";
      c.broadcast = value;
    } else if (key == "device") {
      c.device = value;
    } else if (key == "expose" || key == "command") {
      return host::addSlotPattern(key, value, key == "expose" ? c.expose : c.command);
    } else if (key == "description") {
      c.description = value;
    } else if (key == "location") {
      c.location = value;
    } else if (key == "vendor_id") {
      if (!host::parseInteger(value, 0, 65535, n)) return "vendor_id must be a number from 0 to 65535, got \"" + value + "\"";
      c.vendorId = static_cast<int>(n);
    } else if (key == "rescan") {
      if (!host::parseInteger(value, 0, 86400, n)) return "rescan must be 0 to 86400 seconds, got \"" + value + "\"";
      c.rescanSeconds = static_cast<int>(n);
    } else {
      return "unknown key \"" + key + "\"";
    }
    return "";
  };
  if (!host::readKeyValues(text, {"expose", "command"}, entry, error)) return false;
  // The default of -1 doubles as "not given", since the entry check lets nothing below 0 through.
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
  return host::loadKeyValueFile(
      path, [&out](const std::string& text, std::string& e) { return parseConfig(text, out, e); }, error);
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
    // An interface can be listed without an address or a netmask, so both pointers are tested
    // before they are read.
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
  // Reached whether or not an interface matched; the address was copied into broadcast before the
  // list goes.
  freeifaddrs(list);
  if (!found) error = "no interface holds " + bind + ": set \"broadcast = <address>\"";
  return found;
}

}  // namespace bacnet
