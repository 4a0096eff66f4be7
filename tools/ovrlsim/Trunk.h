// A simulated trunk: the bus-controller driver's side of its commands and
// the modules on the line (XB-16 modules and XB-34 pairs).
//
// The driver commands arrive as (command word, data block) and give one
// result, as on the controller (see platform/OvrlWire.h). Modules answer
// the module messages from the module's side: a message to no module, to
// an offline one, or one that is malformed gets the "no answer" reply
// (byte 3 set to 1), never a crash. A discover pass reports the online
// modules that have no logical address yet (a module keeps the address it
// is given until it is swapped); a module can be held out of a number of
// passes, so that the halves of an XB-34 report in different passes. Polled modules report their inputs
// through the blocking wait: one report per module whose inputs changed
// since its last report (and one when polling starts), an offline notice
// once when a polled module falls silent.
//
// Thread safety: every operation locks the trunk; wait() blocks without
// holding it.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ovrlsim {

struct Module {
  std::string name;       // of the device: both halves of an XB-34 share it
  uint8_t uid[6] = {};    // table order (the reverse of wire order)
  uint8_t type = 10;      // 10, 11 or 12
  uint8_t major = 1, minor = 0;
  uint8_t address = 0;    // 0: none yet
  int discoverHold = 0;   // discover passes that leave this module out
  bool online = true;
  uint8_t modes[8] = {};
  uint8_t dout = 0;
  uint16_t ao[4] = {};
  bool defaultsArmed = false;  // a default-outputs start was received
  uint16_t startupTimeout = 0, commLossTimeout = 0;
  uint8_t doDefaults = 0;
  uint16_t aoDefaults[4] = {};
  int defaultsWritten = 0;
  uint16_t raw[8] = {};
  uint8_t di = 0;
  uint32_t counters[8] = {};
  uint16_t statusWord = 0;
  // Driver side.
  bool polled = false;
  bool reportDue = false;
  bool offlineDue = false;
  long requests = 0;      // messages this module answered
  long outputWrites = 0;
};

class Trunk {
 public:
  // Parses a configuration text (one module or pair per line, see
  // ovrlsim --help). "" on success, else the error with its line.
  std::string configure(const std::string& text);
  // Adds one module line; "" or the error.
  std::string addLine(const std::string& line);
  bool remove(const std::string& name);

  // The driver commands. 0 or an errno value; RESULT_INTERRUPTED from a
  // wait broken off by wake().
  int devctl(uint32_t cmd, uint8_t* data, uint32_t size);
  // The blocking wait for a report, given up (RESULT_INTERRUPTED) as soon
  // as `abandoned` says the caller has gone (checked every 20 ms).
  int wait(uint8_t* data, uint32_t size, const std::function<bool()>& abandoned);
  // Makes the report in a wait's block due again (its caller went away
  // before it was delivered).
  void redeliver(const uint8_t* block);
  // Ends a blocked (and every later) wait until unwake().
  void wake();
  void unwake();
  // One polling round of the driver over the polled modules.
  void pollOnce();
  // The next due report without waiting: its length (0 when none).
  int takeReport(uint8_t* out);

  // Control. half: -1 both halves (or the XB-16), 0 primary, 1 secondary.
  // False when no such module or point. A module that comes back online
  // does so as after a restart: it keeps its address, its modes and
  // outputs are cleared.
  bool setOnline(const std::string& name, int half, bool online);
  bool setRaw(const std::string& name, int input, uint16_t raw);
  bool setDigital(const std::string& name, int input, bool on);
  bool setCounter(const std::string& name, int input, uint32_t value);
  // Leaves the module (or one half) out of the next `passes` discover
  // passes.
  bool holdFromDiscover(const std::string& name, int half, int passes);
  // The module or pair is exchanged for a new one with another UID: no
  // address, online, modes, outputs and defaults cleared, not polled.
  bool swap(const std::string& name, const uint8_t uid[6]);
  // Copies of the modules of a device (1 or 2), primary first.
  std::vector<Module> modules(const std::string& name) const;
  std::vector<Module> all() const;
  // Parameters set through the driver.
  std::string paramName() const;
  uint32_t paramValue() const;

 private:
  Module* find(const std::string& name, int half);
  Module* byAddress(uint8_t addr);
  int handleMessage(uint8_t* block);
  int buildReport(uint8_t* out);
  std::string addLocked(const std::string& line);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Module> modules_;
  bool woken_ = false;
  std::string paramName_;
  uint32_t paramValue_ = 0;
};

// "0A0B0C0D0E0F" -> bytes; false unless exactly 12 hexadecimal digits.
bool parseUid(const std::string& text, uint8_t out[6]);
std::string uidText(const uint8_t uid[6]);

}  // namespace ovrlsim
