// vynbacnet's configuration file, in vynbridge's form (host::readKeyValues):
// one "key = value" per line, '#' starts a comment line, blank lines are
// ignored, an error names its line, and every key but expose and command
// is given at most once.
//
//   instance = 1234             the device's instance, 0..4194302 (required)
//   name = ahu1                 the device's name (default: the App's name)
//   port = 47808                the UDP port
//   bind = 127.0.0.1            the IPv4 address to listen on (default
//                               loopback: a site names its interface)
//   broadcast = 127.255.255.255 where I-Am, I-Have and unconfirmed
//                               notifications go (default: the bound
//                               interface's broadcast; 127.255.255.255 on
//                               loopback; never 255.255.255.255 unless set)
//   device = /dev/vyn           the engine's device (default $VYN_DEV, else /dev/vyn)
//   expose = <path> <slot>      slots that become objects: glob patterns
//                               (fnmatch) on the component path ('/' between
//                               names, the App's own name first) and on the
//                               slot name; repeatable (at least one)
//   command = <path> <slot>     exposed slots that accept writes (none:
//                               nothing is writable)
//   description = text, location = text
//   vendor_id = 0               the vendor identifier the device reports
//   rescan = 30                 seconds between reads of the component tree
//                               that notice added, removed and renamed
//                               components (0: only at start and reconnect;
//                               each read costs three requests per component)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KeyValueFile.h"

namespace bacnet {

using SlotPattern = host::SlotPattern;

struct BacnetConfig {
  int64_t instance = -1;
  std::string name;
  int port = 47808;
  std::string bind = "127.0.0.1";
  std::string broadcast;  // empty: derived from bind
  std::string device;
  std::vector<SlotPattern> expose;
  std::vector<SlotPattern> command;
  std::string description;
  std::string location;
  int vendorId = 0;
  int rescanSeconds = 30;

  bool exposes(const std::string& compPath, const std::string& slotName) const;
  bool allowsCommand(const std::string& compPath, const std::string& slotName) const;
};

// Parses the text of a configuration file. True, or false with a reason
// naming the line ("line 3: ...").
bool parseConfig(const std::string& text, BacnetConfig& out, std::string& error);
// Reads and parses the file at `path`.
bool loadConfig(const std::string& path, BacnetConfig& out, std::string& error);
// The broadcast address for `bind` when none is configured: the
// interface's own (from its netmask), 127.255.255.255 for loopback. False
// when no interface holds that address.
bool defaultBroadcast(const std::string& bind, std::string& broadcast, std::string& error);

}  // namespace bacnet
