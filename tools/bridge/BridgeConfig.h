// vynbridge's configuration file: one "key = value" per line, '#' starts a
// comment line, blank lines are ignored.
//
//   broker = localhost          host name or address of the MQTT broker (required)
//   port = 1883                 default 1883, or 8883 when a TLS file is given
//   controller = ahu1           this controller's name in the topics (required)
//   prefix = vyn                the first topic level (default "vyn")
//   device = /dev/vyn           the engine's device (default $VYN_DEV, else /dev/vyn)
//   publish = <path> <slot>     slots to publish: glob patterns (fnmatch) on
//                               the component path ('/' between names, the
//                               App's own name first) and on the slot name;
//                               repeatable (at least one)
//   command = <path> <slot>     slots and actions that may be set or invoked
//                               (none: no command topic is subscribed)
//   tls_ca = file, tls_cert = file, tls_key = file
//   user = name, password_file = file (its first line is the password)
//   keepalive = 30              seconds
//   backoff = 1 30              seconds between attempts to reach the broker
//                               or the engine: from the first, doubling, up
//                               to the second
//   engine_check = 10           seconds between two looks at the engine: its
//                               tree read again (added, removed and renamed
//                               components) and the subscriptions renewed
//   mqtt = 5                    the protocol: 5 (falls back to 3.1.1 when the
//                               broker does not speak it) or 3.1.1
//
// Every key but publish and command is given at most once. A password is
// never taken from the file itself or the command line.
#pragma once

#include <string>
#include <vector>

namespace bridge {

struct SlotPattern {
  std::string path;
  std::string slot;
  bool matches(const std::string& compPath, const std::string& slotName) const;
};

struct BridgeConfig {
  std::string broker;
  int port = 0;  // 0: the default for the transport
  std::string controller;
  std::string prefix = "vyn";
  std::string device;
  std::vector<SlotPattern> publish;
  std::vector<SlotPattern> command;
  std::string tlsCa, tlsCert, tlsKey;
  std::string user, passwordFile;
  int keepalive = 30;
  int backoffMinMs = 1000;
  int backoffMaxMs = 30000;
  int engineCheckMs = 10000;
  bool mqtt5 = true;

  bool tls() const { return !tlsCa.empty() || !tlsCert.empty(); }
  int effectivePort() const { return port != 0 ? port : (tls() ? 8883 : 1883); }
  bool allowsCommand(const std::string& compPath, const std::string& slotName) const;
  bool publishes(const std::string& compPath, const std::string& slotName) const;
};

// Parses the text of a configuration file. True, or false with a reason
// naming the line ("line 3: ...").
bool parseConfig(const std::string& text, BridgeConfig& out, std::string& error);
// Reads and parses the file at `path`.
bool loadConfig(const std::string& path, BridgeConfig& out, std::string& error);
// Whether every file the configuration names (TLS files, the password
// file) can be read. True, or false naming the key and the file.
bool checkFiles(const BridgeConfig& config, std::string& error);
// The first line of the password file. True, or false with a reason.
bool readPassword(const std::string& path, std::string& password, std::string& error);

// Whether `s` may be one MQTT topic level: not empty, no '/', '+', '#' or NUL.
bool validTopicLevel(const std::string& s);

}  // namespace bridge
