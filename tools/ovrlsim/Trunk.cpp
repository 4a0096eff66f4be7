/*
 * Keeps a list of simulated modules, answers driver commands against it in the caller's data
 * block, and lets the control side change it. Commands enter through devctl, which hands module
 * messages to handleMessage and blocking waits to wait. Changes to a module set its reportDue or
 * offlineDue flag and notify cv_; buildReport later turns a flag into a message and clears it.
 * Public operations take mu_, while the private helpers expect it to be held already, because the
 * mutex is not recursive. A module normally gets an address, then is polled, and only then has its
 * reports delivered.
 */
#include "Trunk.h"

#include <errno.h>
#include <string.h>

#include <sstream>

#include "platform/OvrlWire.h"

namespace ovrlsim {

namespace ovrl = platform::ovrl;

// Each pair of digits gives one byte, high digit first: "1F" is 1 * 16 + 15 = 31. On false, the
// bytes before the bad pair have already been written to out.
bool parseUid(const std::string& t, uint8_t out[6]) {
  if (t.size() != 12) return false;
  for (int i = 0; i < 6; ++i) {
    unsigned v = 0;
    for (int j = 0; j < 2; ++j) {
      char c = t[size_t(2 * i + j)];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + unsigned(d);
    }
    out[i] = uint8_t(v);
  }
  return true;
}

// The 13 bytes hold 12 digits and the terminator. Letters come out in upper case, whichever case
// parseUid read.
std::string uidText(const uint8_t uid[6]) {
  char b[13];
  snprintf(b, sizeof(b), "%02X%02X%02X%02X%02X%02X", uid[0], uid[1], uid[2], uid[3], uid[4],
           uid[5]);
  return b;
}

// The extra %c detects trailing text: "1.2" converts two fields and passes, "1.2x" converts three
// and is refused.
static bool parseVersion(const std::string& v, uint8_t* major, uint8_t* minor) {
  unsigned a, b;
  char tail;
  if (sscanf(v.c_str(), "%u.%u%c", &a, &b, &tail) != 2 || a > 255 || b > 255) return false;
  *major = uint8_t(a);
  *minor = uint8_t(b);
  return true;
}

std::string Trunk::configure(const std::string& text) {
  std::lock_guard<std::mutex> g(mu_);
  // The old modules go before the new text is read, so after an error the list holds just the
  // modules from the lines ahead of the bad one.
  modules_.clear();
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    // Blank and comment lines count too, so the number in an error matches the line in the text.
    ++n;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::string err = addLocked(line);
    if (!err.empty()) return "line " + std::to_string(n) + ": " + err;
  }
  return "";
}

std::string Trunk::addLine(const std::string& line) {
  std::lock_guard<std::mutex> g(mu_);
  return addLocked(line);
}

// The caller holds mu_. Both halves are built in locals and appended only after the last check, so
// a refused line leaves the list unchanged.
std::string Trunk::addLocked(const std::string& line) {
  std::istringstream in(line);
  std::string model, word;
  in >> model;
  if (model != "xb16" && model != "xb34") return "unknown model \"" + model + "\" (xb16 or xb34)";
  Module a, b;
  bool pair = model == "xb34";
  a.type = pair ? 11 : 10;
  b.type = 12;
  bool haveUid = false;
  while (in >> word) {
    size_t eq = word.find('=');
    if (eq == std::string::npos) return "\"" + word + "\" is not key=value";
    std::string k = word.substr(0, eq), v = word.substr(eq + 1);
    if (k == "name") {
      if (v.empty() || v.size() > 31) return "name must have 1 to 31 characters";
      a.name = b.name = v;
    } else if (k == "uid") {
      if (!parseUid(v, a.uid)) return "uid must be 12 hexadecimal digits";
      // The halves of a pair share one UID; handleMessage needs the type as well to tell them
      // apart.
      memcpy(b.uid, a.uid, 6);
      haveUid = true;
    } else if (k == "version" || (pair && k == "version2")) {
      Module& m = k == "version" ? a : b;
      if (!parseVersion(v, &m.major, &m.minor)) return "version must be MAJOR.MINOR (0..255)";
    } else if (k == "late" || (pair && k == "late2")) {
      char* end = nullptr;
      long x = strtol(v.c_str(), &end, 10);
      // The empty check is needed because strtol on "" gives 0 with end at the terminator, which
      // would otherwise pass as a valid 0. Trailing text such as "5x" fails on *end.
      if (v.empty() || *end != '\0' || x < 0 || x > 100) return k + " must be 0 to 100";
      (k == "late" ? a : b).discoverHold = int(x);
    } else if (k == "address" || (pair && k == "address2")) {
      char* end = nullptr;
      long x = strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || x < 1 || x > 16) return k + " must be 1 to 16";
      (k == "address" ? a : b).address = uint8_t(x);
    } else {
      return "unknown key \"" + k + "\"";
    }
  }
  if (a.name.empty()) return "name= is missing";
  if (!haveUid) return "uid= is missing";
  for (const Module& m : modules_)
    if (m.name == a.name) return "module \"" + a.name + "\" exists already";
  // A pair takes two of the 32 places: with 31 modules present an xb16 still fits, an xb34 does
  // not.
  if (modules_.size() + (pair ? 2 : 1) > 32) return "too many modules";
  modules_.push_back(a);
  if (pair) modules_.push_back(b);
  return "";
}

bool Trunk::remove(const std::string& name) {
  std::lock_guard<std::mutex> g(mu_);
  size_t before = modules_.size();
  // Walking backwards keeps the indexes still to be visited valid after an erase, and removes both
  // halves of a pair.
  for (size_t i = modules_.size(); i-- > 0;)
    if (modules_[i].name == name) modules_.erase(modules_.begin() + long(i));
  return modules_.size() != before;
}

// Type 12 is the secondary half, so asking for half 1 of an XB-16 gives nullptr. The pointer is
// into modules_ and holds only while mu_ is held and the list is unchanged.
Module* Trunk::find(const std::string& name, int half) {
  for (Module& m : modules_) {
    if (m.name != name) continue;
    if (half < 0 || (half == 0 && m.type != 12) || (half == 1 && m.type == 12)) return &m;
  }
  return nullptr;
}

Module* Trunk::byAddress(uint8_t addr) {
  for (Module& m : modules_)
    if (m.address == addr && m.online) return &m;
  return nullptr;
}

static void toTable(const uint8_t* wire, uint8_t* uid) {
  for (int i = 0; i < 6; ++i) uid[i] = wire[5 - i];
}

// Two 12-bit values are packed in three bytes, high bits first: 0x12 0x34 0x56 gives 0x123 and
// 0x456.
static void unpack(const uint8_t* p, uint16_t a[4]) {
  a[0] = uint16_t(p[0] << 4 | p[1] >> 4);
  a[1] = uint16_t((p[1] & 0xF) << 8 | p[2]);
  a[2] = uint16_t(p[3] << 4 | p[4] >> 4);
  a[3] = uint16_t((p[4] & 0xF) << 8 | p[5]);
}

static bool validMode(int m) { return m == 0 || m == 1 || m == 2 || m == 3 || m == 5; }

// Fills the block with the reply to the message in it. The driver itself
// always succeeds; a module that does not answer shows in byte 3.
int Trunk::handleMessage(uint8_t* block) {
  int len = block[0];
  uint8_t* msg = block + 1;
  // Pads a short message with zeros to four bytes so that the no-reply byte lies inside it. The
  // result is 0 because the driver call itself worked.
  auto noAnswer = [&]() {
    if (len < 4) {
      memset(msg + len, 0, size_t(4 - len));
      len = 4;
      block[0] = 4;
    }
    msg[ovrl::MSG_NOREPLY] = 1;
    return 0;
  };
  // The count byte leaves out two bytes of the message, so an 11-byte message must carry 9.
  if (len < 4 || msg[ovrl::MSG_COUNT] != len - 2 || msg[ovrl::MSG_NOREPLY] != 0) return noAnswer();
  uint8_t dest = msg[0], type = msg[2];
  if (dest == ovrl::SET_ADDRESS_DEST) {
    if (type != 2 || (len != 11 && len != 12)) return noAnswer();
    uint8_t uid[6];
    toTable(msg + 4, uid);
    uint8_t addr = msg[10];
    if (addr < 1 || addr > 16) return noAnswer();
    for (Module& m : modules_) {
      if (!m.online || memcmp(m.uid, uid, 6) != 0) continue;
      // The 11-byte form reaches type 10 only; the 12-byte form names the type in its last byte,
      // which selects one half of a pair.
      if ((len == 11 && m.type != 10) || (len == 12 && m.type != msg[11])) continue;
      m.address = addr;
      // Counted here because this path returns before the shared count at the end.
      ++m.requests;
      return 0;
    }
    return noAnswer();
  }
  if (dest < 1 || dest > 16) return noAnswer();
  Module* m = byAddress(dest);
  if (m == nullptr) return noAnswer();
  // The reply is the request left in place, changed only where a case writes into msg. A case that
  // breaks out of the switch counts as answered.
  switch (type) {
    case 3: {  // ping
      uint8_t uid[6];
      if (len != 11) return noAnswer();
      toTable(msg + 4, uid);
      if (memcmp(uid, m->uid, 6) != 0 || msg[10] != m->type) return noAnswer();
      break;
    }
    case 4:  // reset: outputs off, inputs back to their default mode
      if (len != 11) return noAnswer();
      m->dout = 0;
      memset(m->ao, 0, sizeof(m->ao));
      memset(m->modes, 0, sizeof(m->modes));
      m->defaultsArmed = false;
      break;
    case 5:
      if (len != 11) return noAnswer();
      msg[4] = m->major;
      msg[5] = m->minor;
      break;
    case 6: {
      if (len != 11 || msg[5] != 2) return noAnswer();
      uint8_t modes[8];
      for (int i = 0; i < 4; ++i) {
        // Each byte carries two modes, high half first: 0x35 sets mode 3, then mode 5.
        modes[2 * i] = msg[6 + i] >> 4;
        modes[2 * i + 1] = msg[6 + i] & 0xF;
      }
      // All eight are checked before the copy, so one bad mode leaves the old set whole.
      for (uint8_t x : modes)
        if (!validMode(x)) return noAnswer();
      memcpy(m->modes, modes, 8);
      m->reportDue = m->polled;
      break;
    }
    case 9:
      if (len != 11) return noAnswer();
      // Type 10 keeps four output bits, the other types five: 0xFF is stored as 0x0F or 0x1F.
      m->dout = uint8_t(msg[4] & (m->type == 10 ? 0x0F : 0x1F));
      unpack(msg + 5, m->ao);
      ++m->outputWrites;
      break;
    case 0x14:
      if (len != 11) return noAnswer();
      m->defaultsArmed = true;
      break;
    case 0x15:
      // Defaults are accepted only after message 0x14, and each write uses up that start. The
      // timeouts come low byte first: 0x2C 0x01 is 300.
      if (len != 15 || !m->defaultsArmed) return noAnswer();
      m->startupTimeout = uint16_t(msg[4] | msg[5] << 8);
      m->commLossTimeout = uint16_t(msg[6] | msg[7] << 8);
      m->doDefaults = uint8_t(msg[8] & (m->type == 10 ? 0x0F : 0x1F));
      unpack(msg + 9, m->aoDefaults);
      m->defaultsArmed = false;
      ++m->defaultsWritten;
      break;
    default:
      return noAnswer();
  }
  ++m->requests;
  return 0;
}

int Trunk::devctl(uint32_t cmd, uint8_t* data, uint32_t size) {
  if (cmd != ovrl::CMD_SEND_REQUEST && cmd != ovrl::CMD_DISCOVER && cmd != ovrl::CMD_ENABLE_POLL &&
      cmd != ovrl::CMD_DISABLE_POLL && cmd != ovrl::CMD_WAIT_STATUS && cmd != ovrl::CMD_SET_PARAM)
    return ENOTTY;
  if (size != ovrl::dataSize(cmd) || data == nullptr) return EINVAL;
  // Must come before the lock below, since wait locks mu_ itself. With this callback only a report
  // or wake() ends the wait.
  if (cmd == ovrl::CMD_WAIT_STATUS) return wait(data, size, [] { return false; });
  std::lock_guard<std::mutex> g(mu_);
  cv_.notify_all();  // a command may make a report due
  switch (cmd) {
    case ovrl::CMD_SEND_REQUEST:
      if (data[0] > ovrl::MSG_MAX) return EINVAL;
      return handleMessage(data);
    case ovrl::CMD_DISCOVER: {
      memset(data, 0, size);
      int n = 0;
      for (Module& m : modules_) {
        if (!m.online || m.address != 0) continue;
        // The hold counts down only in passes where the module is online and without an address. A
        // hold of 2 means it first appears in the third such pass.
        if (m.discoverHold > 0) {
          --m.discoverHold;
          continue;
        }
        // A full table does not end the loop, so the holds of later modules still count down.
        if (n == ovrl::DISCOVER_MAX) continue;
        // Byte 0 is the entry count. The UID goes back to wire order, and entry bytes not written
        // here stay zero.
        uint8_t* e = data + 1 + ovrl::DISCOVER_ENTRY * n;
        for (int i = 0; i < 6; ++i) e[4 + i] = m.uid[5 - i];
        e[10] = m.type;
        ++n;
      }
      data[0] = uint8_t(n);
      return 0;
    }
    case ovrl::CMD_ENABLE_POLL:
    case ovrl::CMD_DISABLE_POLL: {
      int addr = int(ovrl::getU32(data));
      if (addr != -1 && (addr < 1 || addr > 16)) return EINVAL;
      bool on = cmd == ovrl::CMD_ENABLE_POLL;
      for (Module& m : modules_) {
        // Address -1 selects all modules, even those without an address; their due report stays
        // pending until they get one.
        if (addr != -1 && m.address != addr) continue;
        // Only the change from unpolled to polled makes a report due; enabling again adds none.
        if (on && !m.polled) m.reportDue = true;
        m.polled = on;
      }
      return 0;
    }
    case ovrl::CMD_SET_PARAM:
      // The name is read up to its terminator, so one must lie within the field.
      if (memchr(data, 0, ovrl::PARAM_NAME) == nullptr) return EINVAL;
      paramName_ = reinterpret_cast<const char*>(data);
      paramValue_ = ovrl::getU32(data + ovrl::PARAM_NAME);
      return 0;
  }
  return ENOTTY;
}

void Trunk::pollOnce() {
  std::lock_guard<std::mutex> g(mu_);
  bool any = false;
  for (Module& m : modules_) {
    // Uses the same conditions as buildReport but clears nothing, so it wakes waiters only when
    // there is something to deliver.
    if (!m.polled || m.address == 0) continue;
    if (!m.online && !m.offlineDue) continue;
    any = any || m.reportDue || m.offlineDue;
  }
  if (any) cv_.notify_all();
}

// The first due report or notice, built now; its length, 0 when none.
int Trunk::buildReport(uint8_t* out) {
  // The caller holds mu_. Modules are served in list order, one message per call, and building a
  // message clears its flag.
  for (Module& m : modules_) {
    if (!m.polled || m.address == 0) continue;
    if (m.offlineDue) {
      m.offlineDue = false;
      m.reportDue = false;
      out[0] = m.address;
      out[1] = 2;
      out[2] = 8;
      out[3] = 1;
      return 4;
    }
    if (!m.reportDue || !m.online) continue;
    m.reportDue = false;
    // The 56 bytes hold the status word at 4, eight raw values from 6, the digital inputs at 23
    // and eight counters from 24. Bytes not written stay zero.
    memset(out, 0, 56);
    out[0] = m.address;
    out[1] = 54;
    out[2] = 7;
    out[4] = uint8_t(m.statusWord);
    out[5] = uint8_t(m.statusWord >> 8);
    for (int i = 0; i < 8; ++i) {
      out[6 + 2 * i] = uint8_t(m.raw[i]);
      out[7 + 2 * i] = uint8_t(m.raw[i] >> 8);
      ovrl::putU32(out + 24 + 4 * i, m.counters[i]);
    }
    // Digital inputs are sent inverted: only input 1 on (0x01) goes out as 0xFE.
    out[23] = uint8_t(~m.di);
    return 56;
  }
  return 0;
}

int Trunk::takeReport(uint8_t* out) {
  std::lock_guard<std::mutex> g(mu_);
  return buildReport(out);
}

int Trunk::wait(uint8_t* data, uint32_t size, const std::function<bool()>& abandoned) {
  if (size != ovrl::MSG_BLOCK_SIZE || data == nullptr) return EINVAL;
  std::unique_lock<std::mutex> g(mu_);
  uint8_t report[64];
  int n = 0;
  // abandoned is asked before buildReport, because building clears the due flag and the report
  // would be lost for a caller that has gone. It runs with mu_ held, so it must not call back into
  // the trunk.
  while (!cv_.wait_for(g, std::chrono::milliseconds(20),
                       [&] { return woken_ || (!abandoned() && (n = buildReport(report)) > 0); })) {
    if (abandoned()) return ovrl::RESULT_INTERRUPTED;
  }
  // n is still 0 when wake() ended the wait, as woken_ is tested first.
  if (n == 0) return ovrl::RESULT_INTERRUPTED;
  memset(data, 0, size);
  data[0] = uint8_t(n);
  memcpy(data + 1, report, size_t(n));
  return 0;
}

void Trunk::redeliver(const uint8_t* block) {
  std::lock_guard<std::mutex> g(mu_);
  if (block[0] < 4) return;
  for (Module& m : modules_) {
    // Only the flag is set again; the next report is built from the values of that moment, not
    // from this block. A module no longer polled is passed over.
    if (m.address != block[1] || !m.polled) continue;
    if (block[3] == 8) m.offlineDue = true;
    else m.reportDue = true;
  }
  cv_.notify_all();
}

void Trunk::wake() {
  std::lock_guard<std::mutex> g(mu_);
  woken_ = true;
  cv_.notify_all();
}

void Trunk::unwake() {
  std::lock_guard<std::mutex> g(mu_);
  woken_ = false;
}

bool Trunk::setOnline(const std::string& name, int half, bool online) {
  std::lock_guard<std::mutex> g(mu_);
  bool found = false;
  for (Module& m : modules_) {
    if (m.name != name) continue;
    if (half == 0 && m.type == 12) continue;
    if (half == 1 && m.type != 12) continue;
    found = true;
    // Already in that state: the name counts as found, but no second notice or clearing follows.
    if (m.online == online) continue;
    m.online = online;
    if (!online) {
      m.offlineDue = m.polled;
    } else {
      // Back as after a restart: the address stays, modes and outputs are
      // cleared until the engine sends them again.
      memset(m.modes, 0, sizeof(m.modes));
      m.dout = 0;
      memset(m.ao, 0, sizeof(m.ao));
      m.defaultsArmed = false;
      m.reportDue = m.polled;
    }
  }
  if (found) cv_.notify_all();
  return found;
}

bool Trunk::setRaw(const std::string& name, int input, uint16_t raw) {
  std::lock_guard<std::mutex> g(mu_);
  // Inputs 9 to 16 belong to the secondary half: input 10 is index 1 there. On an XB-16 they find
  // no module and give false.
  Module* m = find(name, input > 8 ? 1 : 0);
  if (m == nullptr || input < 1 || input > (m->type == 10 ? 8 : 16) || raw > 4095) return false;
  m->raw[(input - 1) % 8] = raw;
  m->reportDue = true;
  cv_.notify_all();
  return true;
}

bool Trunk::setDigital(const std::string& name, int input, bool on) {
  std::lock_guard<std::mutex> g(mu_);
  Module* m = find(name, input > 8 ? 1 : 0);
  if (m == nullptr || input < 1 || input > (m->type == 10 ? 8 : 16)) return false;
  int bit = (input - 1) % 8;
  // Input 3 is bit 2, so the mask is 0x04.
  m->di = uint8_t(on ? m->di | 1 << bit : m->di & ~(1 << bit));
  m->reportDue = true;
  cv_.notify_all();
  return true;
}

bool Trunk::setCounter(const std::string& name, int input, uint32_t value) {
  std::lock_guard<std::mutex> g(mu_);
  Module* m = find(name, input > 8 ? 1 : 0);
  if (m == nullptr || input < 1 || input > (m->type == 10 ? 8 : 16)) return false;
  m->counters[(input - 1) % 8] = value;
  m->reportDue = true;
  cv_.notify_all();
  return true;
}

bool Trunk::holdFromDiscover(const std::string& name, int half, int passes) {
  std::lock_guard<std::mutex> g(mu_);
  bool found = false;
  for (Module& m : modules_) {
    if (m.name != name) continue;
    if (half == 0 && m.type == 12) continue;
    if (half == 1 && m.type != 12) continue;
    // Replaces what was left of an earlier hold; 0 ends it.
    m.discoverHold = passes;
    found = true;
  }
  return found;
}

bool Trunk::swap(const std::string& name, const uint8_t uid[6]) {
  std::lock_guard<std::mutex> g(mu_);
  bool found = false;
  for (Module& m : modules_) {
    if (m.name != name) continue;
    // A fresh Module supplies the cleared state, including zeroed counts; name, type and version
    // carry over. Assigning in place keeps the primary half first.
    Module fresh;
    fresh.name = m.name;
    fresh.type = m.type;
    fresh.major = m.major;
    fresh.minor = m.minor;
    memcpy(fresh.uid, uid, 6);
    m = fresh;
    found = true;
  }
  if (found) cv_.notify_all();
  return found;
}

std::vector<Module> Trunk::modules(const std::string& name) const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<Module> out;
  for (const Module& m : modules_)
    if (m.name == name) out.push_back(m);
  return out;
}

// Returns a copy, so the caller can read it without the lock while the trunk goes on changing.
std::vector<Module> Trunk::all() const {
  std::lock_guard<std::mutex> g(mu_);
  return modules_;
}

std::string Trunk::paramName() const {
  std::lock_guard<std::mutex> g(mu_);
  return paramName_;
}

uint32_t Trunk::paramValue() const {
  std::lock_guard<std::mutex> g(mu_);
  return paramValue_;
}

}  // namespace ovrlsim
