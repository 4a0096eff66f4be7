// vynctl modules, match and discover: commissioning remote I/O modules
// from the command line, through the device components' slots as the
// host's editor uses them.
//
// The remote I/O devices (corvane.xelo::Xelo16Device and Xelo34Device) are
// found by walking the component tree. A device shows its module in its
// slots (uid, devVersion, the module address slots, status); after each
// discovery it publishes the unmapped modules of its model in matchList:
// a sequence byte, then one 12-byte entry per module or pair (primary
// address, secondary address or 255, the six UID bytes in the order the
// uid slot shows them, the primary's and the secondary's version). A
// match writes one entry into matchInfo with the action in byte 13 (1
// winks the module, 0 maps it); discover changes discoverReq.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "Ctl.h"
#include "CtlRunner.h"
#include "InFlight.h"
#include "ValueText.h"
#include "comm/WireMsg.h"

namespace vynctl::detail {

namespace {

constexpr const char* XB16_TYPE = "corvane.xelo::Xelo16Device";
constexpr const char* XB34_TYPE = "corvane.xelo::Xelo34Device";
constexpr const char* SERVICE_TYPE = "corvane.xelo::XeloService";
// Type ids that match and discover compare with the catalog's slot before they write, and that
// they put on the value sent. A slot of another type is refused before any write.
constexpr uint8_t BUF_TYPE_ID = 12;
constexpr uint8_t INT_TYPE_ID = 4;
constexpr int ENTRY_SIZE = 12;
// The 12 entry bytes go to positions 0 to 11 and the action to position 13; byte 12 stays zero.
constexpr int MATCH_INFO_SIZE = 14;
constexpr int MATCH_ACTION_BYTE = 13;
constexpr int DOWN = 0x04;
// Bounds the walk in findXeloDevices: once this many nodes are held, further children are passed
// over without an error.
constexpr size_t MAX_COMPONENTS = 65535;
// How long discover waits for the devices' new match list.
constexpr int DISCOVERY_WAIT_MS = 60000;
// The pause before each look at the match lists in discover, which also delays its notice of a
// stop request.
constexpr int POLL_MS = 250;

// Runs job(i) for every i in [0, n) with several requests in flight.
template <class F>
void forEachParallel(size_t n, F job) {
  // Callers read the results as soon as this returns. Jobs run at the same time, so each must
  // write only fields that no other job touches.
  host::inFlight(n, host::REQUESTS_IN_FLIGHT, job);
}

// Cuts at the first NUL, so the bytes of "2.3" followed by zeros give "2.3"; without a NUL all
// bytes are kept.
std::string textOf(const host::Value& v) {
  std::string s(v.bytes.begin(), v.bytes.end());
  const size_t nul = s.find('\0');
  return nul == std::string::npos ? s : s.substr(0, nul);
}

std::string uidText(const uint8_t* uid) {
  // Twelve hex digits and the terminating NUL. The caller must provide six readable bytes. The
  // digits come out in upper case, which is why match converts the typed UID with upper().
  char t[13];
  std::snprintf(t, sizeof t, "%02X%02X%02X%02X%02X%02X", uid[0], uid[1], uid[2], uid[3], uid[4], uid[5]);
  return t;
}

std::string upper(std::string s) {
  // std::toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One listed or mapped module (or XB-34 pair).
struct Module {
  std::string uid;
  std::string model;     // "XB-16" or "XB-34"
  std::string firmware;  // "2.3", "1.4;1.5"
  std::string address;   // "1", "2,3"
  bool online = false;
  std::string device;    // the device it is matched to, "" when unmapped
  std::vector<uint8_t> entry;  // the match list entry (unmapped only)
};

// Needs ENTRY_SIZE readable bytes at e. For a pair, bytes 0 and 1 of 2 and 3 give the address
// "2,3", and bytes 8 to 11 of 1, 4, 1, 5 give the firmware "1.4;1.5". For a single module bytes 1,
// 10 and 11 are not shown.
Module fromEntry(const uint8_t* e, bool xb34) {
  Module m;
  m.uid = uidText(e + 2);
  m.model = xb34 ? "XB-34" : "XB-16";
  m.firmware = std::to_string(e[8]) + "." + std::to_string(e[9]);
  m.address = std::to_string(e[0]);
  if (xb34) {
    m.firmware += ";" + std::to_string(e[10]) + "." + std::to_string(e[11]);
    m.address += "," + std::to_string(e[1]);
  }
  // The discovery that listed it found it answering.
  m.online = true;
  m.entry.assign(e, e + ENTRY_SIZE);
  return m;
}

}  // namespace

// A remote I/O device as read from the engine.
struct XeloDeviceView {
  uint16_t id = 0;
  std::string path;
  bool xb34 = false;
  // Points to a catalog entry that the view does not own. findXeloDevices hands out no view with a
  // null type, so match and discover use it unchecked.
  const host::CatalogType* type = nullptr;
  std::vector<host::PropValue> values;
  // Result of reading the slots. It is stored here because the reads run in parallel, and is
  // examined only after all of them have ended.
  host::Outcome outcome;

  // Gives nullptr both when the type has no slot of that name and when the reply did not carry it.
  // The pointer leads into values, so it must not be used after values changes or the view is
  // gone.
  const host::Value* slot(const std::string& name) const {
    const host::CatalogSlot* s = type != nullptr ? type->findSlot(name) : nullptr;
    if (s == nullptr) return nullptr;
    for (const host::PropValue& p : values) {
      if (p.slot == s->id) return &p.value;
    }
    return nullptr;
  }
  // The fallback stands in for a missing slot only; a slot that holds 0 gives 0.
  long long number(const std::string& name, long long fallback) const {
    const host::Value* v = slot(name);
    return v != nullptr ? v->i : fallback;
  }
  std::string text(const std::string& name) const {
    const host::Value* v = slot(name);
    return v != nullptr ? textOf(*v) : "";
  }
  const std::vector<uint8_t>& matchList() const {
    // An empty list with static lifetime, so that a reference can be returned even when the slot
    // is missing. Otherwise the reference leads into this view's values.
    static const std::vector<uint8_t> none;
    const host::Value* v = slot("matchList");
    return v != nullptr ? v->bytes : none;
  }
  // A missing devAddress reads as -1, so it counts as not matched, just as 0 does.
  bool matched() const { return number("devAddress", -1) > 0; }
  Module module() const {
    Module m;
    m.uid = text("uid");
    m.model = xb34 ? "XB-34" : "XB-16";
    m.firmware = text("devVersion");
    m.address = xb34 ? std::to_string(number("primaryModuleAddr", 0)) + "," +
                           std::to_string(number("secondaryModuleAddr", 0))
                     : std::to_string(number("moduleAddr", 0));
    // A missing status slot falls back to DOWN, which shows the module as offline. Other bits do
    // not matter: status 5 has the bit and is offline, status 3 lacks it and is online.
    const long long st = number("status", DOWN);
    m.online = (st & DOWN) == 0;
    m.device = path;
    return m;
  }
};

// Works in two passes: a level by level walk that learns types and children, then a parallel read
// of the devices found. Returns 0 or an exit code; after an error, devices may be partly filled.
// Without a service in the subtree *service is left as it was, so the caller must preset it.
int Runner::findXeloDevices(uint16_t root, std::vector<XeloDeviceView>& devices, uint16_t* service) {
  struct Node {
    uint16_t id;
    std::string typeName;
    std::vector<uint16_t> children;
    host::Outcome typeOutcome, childOutcome;
  };
  std::vector<Node> nodes{{root, {}, {}, {}, {}}};
  std::set<uint16_t> seen{root};
  size_t levelStart = 0;
  while (levelStart < nodes.size()) {
    const size_t levelEnd = nodes.size();
    // Two jobs per node: even i asks for the type, odd i for the children. With three nodes in the
    // level, i = 5 asks for the children of the third. The vector must not grow meanwhile, as the
    // jobs hold references into it; new nodes are added only in the loop below.
    forEachParallel((levelEnd - levelStart) * 2, [&](size_t i) {
      Node& n = nodes[levelStart + i / 2];
      if (i % 2 == 0) n.typeOutcome = calls_.typeName(n.id, n.typeName);
      else n.childOutcome = calls_.children(n.id, n.children);
    });
    for (size_t i = levelStart; i < levelEnd; ++i) {
      if (!nodes[i].typeOutcome.ok()) return failed(nodes[i].typeOutcome, "COMPONENT_QUERY");
      if (!nodes[i].childOutcome.ok()) return failed(nodes[i].childOutcome, "COMPONENT_QUERY");
      for (uint16_t c : nodes[i].children) {
        // insert() reports whether the id is new, so a component listed twice, or a loop in the
        // tree, is walked once and the walk ends.
        if (nodes.size() < MAX_COMPONENTS && seen.insert(c).second) nodes.push_back({c, {}, {}, {}, {}});
      }
    }
    levelStart = levelEnd;
  }
  for (const Node& n : nodes) {
    if (service != nullptr && n.typeName == SERVICE_TYPE) *service = n.id;
    if (n.typeName != XB16_TYPE && n.typeName != XB34_TYPE) continue;
    XeloDeviceView d;
    d.id = n.id;
    d.xb34 = n.typeName == XB34_TYPE;
    if (int r = findType(n.typeName, d.type)) return r;
    // findType succeeds with a null type when the catalog lacks the name. Stopping here keeps null
    // types out of the views, whose slots are found by name through the catalog.
    if (d.type == nullptr) {
      return fail(EXIT_USAGE, "UNKNOWN_TYPE", n.typeName + " is not in the engine's catalog: its slots are unknown");
    }
    devices.push_back(std::move(d));
  }
  // Again two jobs per device: even i reads every slot, odd i asks for the path. The path job
  // leaves outcome alone because the read job may be writing it at the same moment.
  forEachParallel(devices.size() * 2, [&](size_t i) {
    XeloDeviceView& d = devices[i / 2];
    if (i % 2 == 0) {
      d.outcome = calls_.read(d.id, {}, d.values);
      return;
    }
    std::string dotted;
    if (calls_.path(d.id, dotted).ok()) {
      const size_t dot = dotted.find('.');
      // Drops the leading application name, so "App.Plant.io" becomes "Plant/io"; a path without a
      // dot is the application itself.
      d.path = dot == std::string::npos ? "." : dotted.substr(dot + 1);
      std::replace(d.path.begin(), d.path.end(), '.', '/');
    } else {
      // A path that cannot be had is not an error: the device is then shown by its id.
      d.path = std::to_string(d.id);
    }
  });
  for (const XeloDeviceView& d : devices) {
    if (!d.outcome.ok()) return failed(d.outcome, "READ");
  }
  return 0;
}

namespace {

// Every matched device's module, then every listed module once (each
// device of a model lists the same ones), then the devices not matched.
std::vector<Module> gather(const std::vector<XeloDeviceView>& devices, std::vector<std::string>& unmatched) {
  std::vector<Module> out;
  std::set<std::string> listed;
  for (const XeloDeviceView& d : devices) {
    if (d.matched()) out.push_back(d.module());
    else unmatched.push_back(std::string(d.xb34 ? "XB-34" : "XB-16") + " " + d.path);
  }
  for (const XeloDeviceView& d : devices) {
    const std::vector<uint8_t>& list = d.matchList();
    // Starts behind the sequence byte and takes whole entries only. A list of 25 bytes gives
    // entries at 1 and 13, an incomplete tail is ignored, and an empty list gives none.
    for (size_t at = 1; at + ENTRY_SIZE <= list.size(); at += ENTRY_SIZE) {
      Module m = fromEntry(list.data() + at, d.xb34);
      // Model and UID together form the key, and the first device that lists a module supplies its
      // line.
      if (listed.insert(m.model + m.uid).second) out.push_back(std::move(m));
    }
  }
  return out;
}

}  // namespace

int Runner::printModules(const std::vector<XeloDeviceView>& devices) {
  std::vector<std::string> unmatched;
  const std::vector<Module> modules = gather(devices, unmatched);
  if (args_.json) {
    std::string list = "[";
    for (const Module& m : modules) {
      JsonObject j;
      j.str("uid", m.uid).str("model", m.model).str("firmware", m.firmware).str("address", m.address);
      j.raw("online", m.online ? "true" : "false");
      // An unmapped module has a bare JSON null here, which is why the member is added with raw()
      // and only a real path is quoted.
      j.raw("device", m.device.empty() ? "null" : jsonString(m.device));
      list += (list.size() > 1 ? "," : "") + j.text();
    }
    std::string devs = "[";
    // gather() puts the model and a space before the path. Cutting six characters turns "XB-34
    // Plant/io" into "Plant/io", so the two must change together.
    for (const std::string& u : unmatched) devs += (devs.size() > 1 ? "," : "") + jsonString(u.substr(6));
    JsonObject j;
    j.str("command", commandName(args_.command)).raw("modules", list + "]").raw("unmatchedDevices", devs + "]");
    out_ << j.text() << "\n";
    return EXIT_OK;
  }
  if (modules.empty()) {
    out_ << "no modules (none matched; vynctl discover finds the modules on the trunk)\n";
  } else {
    char line[256];
    std::snprintf(line, sizeof line, "%-12s  %-5s  %-9s  %-7s  %-6s  %s\n", "UID", "MODEL", "FIRMWARE", "ADDRESS",
                  "ONLINE", "DEVICE");
    out_ << line;
    for (const Module& m : modules) {
      // The same column widths as the header above; change both together.
      std::snprintf(line, sizeof line, "%-12s  %-5s  %-9s  %-7s  %-6s  %s\n", m.uid.c_str(), m.model.c_str(),
                    m.firmware.c_str(), m.address.c_str(), m.online ? "yes" : "no",
                    m.device.empty() ? "(unmapped)" : m.device.c_str());
      out_ << line;
    }
  }
  for (const std::string& u : unmatched) out_ << "not matched: " << u << "\n";
  return EXIT_OK;
}

int Runner::modules() {
  Resolved root;
  if (int r = resolve(args_.comp, root)) return r;
  std::vector<XeloDeviceView> devices;
  if (int r = findXeloDevices(root.id, devices, nullptr)) return r;
  if (devices.empty()) {
    return fail(EXIT_USAGE, "NO_DEVICES",
                "no remote I/O device (corvane.xelo::Xelo16Device or Xelo34Device) below " + args_.comp.text);
  }
  return printModules(devices);
}

// Resolves the reference, checks the type, then reads the device by a walk that starts at it. Sets
// device only on success. Each call asks the engine anew, which match relies on to see the slots
// after its write.
int Runner::xeloDevice(const CompRef& ref, XeloDeviceView& device) {
  Resolved r;
  if (int e = resolve(ref, r)) return e;
  if (r.typeName != XB16_TYPE && r.typeName != XB34_TYPE) {
    return fail(EXIT_USAGE, "NOT_DEVICE", ref.text + " is a " + r.typeName + ", not a remote I/O device");
  }
  std::vector<XeloDeviceView> found;
  if (int e = findXeloDevices(r.id, found, nullptr)) return e;
  // The walk also returns devices below this one, so the right one is picked by id.
  for (XeloDeviceView& d : found) {
    if (d.id == r.id) {
      device = std::move(d);
      return 0;
    }
  }
  // Reached when the walk no longer shows the component as a device although resolve() just did.
  return fail(EXIT_CONNECTION, "BAD_REPLY", "the engine did not show " + ref.text + " as a device");
}

int Runner::match() {
  XeloDeviceView d;
  if (int r = xeloDevice(args_.comp, d)) return r;
  const std::string wanted = upper(args_.value);
  const std::vector<uint8_t>& list = d.matchList();
  std::vector<uint8_t> info;
  for (size_t at = 1; at + ENTRY_SIZE <= list.size(); at += ENTRY_SIZE) {
    // The UID starts at byte 2 of an entry, after the two addresses. The whole entry is copied
    // because it is what gets written back.
    if (uidText(list.data() + at + 2) == wanted) info.assign(list.begin() + at, list.begin() + at + ENTRY_SIZE);
  }
  // Asked only when the list has no such entry, to tell a module this device already has from one
  // that is unknown.
  if (info.empty() && d.matched() && upper(d.text("uid")) == wanted) {
    return fail(EXIT_USAGE, "ALREADY_MATCHED",
                d.path + " is matched to " + wanted + " already (vynctl invoke " + d.path + " wink blinks it)");
  }
  if (info.empty()) {
    return fail(EXIT_USAGE, "NOT_LISTED",
                "no module " + wanted + " in the match list of " + d.path +
                    " (vynctl modules lists the unmapped modules, vynctl discover " + d.path + " looks for new ones)");
  }
  // Grows the 12-byte entry to 14 bytes with zeros, then sets the action in the last byte.
  info.resize(MATCH_INFO_SIZE, 0);
  info[MATCH_ACTION_BYTE] = args_.wink ? 1 : 0;
  const host::CatalogSlot* slot = d.type->findSlot("matchInfo");
  if (slot == nullptr || slot->typeId != BUF_TYPE_ID) {
    return fail(EXIT_USAGE, "NOT_DEVICE", d.path + " has no matchInfo slot of bytes");
  }
  host::Value v;
  v.typeId = BUF_TYPE_ID;
  v.bytes = info;
  host::Outcome o = calls_.write(d.id, slot->id, v);
  if (!o.ok()) return failed(o, "WRITE");
  // Reads only the first 12 bytes of info, so the two added ones do not matter.
  Module m = fromEntry(info.data(), d.xb34);
  if (args_.wink) {
    if (args_.json) {
      JsonObject j;
      j.str("command", "match").str("device", d.path).str("uid", m.uid).raw("winked", "true");
      out_ << j.text() << "\n";
    } else {
      out_ << "winking " << m.model << " " << m.uid << " at address " << m.address
           << " (its digital output 1 blinks five times)\n";
    }
    return EXIT_OK;
  }
  // The engine maps in the write's change hook: the slots show the outcome.
  XeloDeviceView after;
  // A new view is needed, since d still holds the slots as they were before the write.
  if (int r = xeloDevice(args_.comp, after)) return r;
  if (after.text("uid") != m.uid) {
    return fail(EXIT_ERROR_REPLY, "NOT_MATCHED",
                "the engine did not match " + d.path + " to " + m.uid +
                    " (a device that is matched and online ignores a match; the engine's log says why)");
  }
  if (args_.json) {
    JsonObject j;
    j.str("command", "match").str("device", d.path).str("uid", m.uid).str("model", m.model);
    j.str("address", m.address).str("firmware", after.text("devVersion"));
    out_ << j.text() << "\n";
  } else {
    out_ << "matched " << d.path << " to " << m.model << " " << m.uid << " at address " << m.address
         << " (firmware " << after.text("devVersion") << ")\n";
  }
  return EXIT_OK;
}

int Runner::discover() {
  // Marks that no service was found, as findXeloDevices leaves the variable untouched in that
  // case.
  uint16_t service = 0xFFFF;
  std::vector<XeloDeviceView> devices;
  if (int r = findXeloDevices(host::EngineCalls::APP_ID, devices, &service)) return r;
  if (service == 0xFFFF) {
    return fail(EXIT_USAGE, "NO_SERVICE", "the application has no remote I/O service (corvane.xelo::XeloService)");
  }
  // A service in fault runs no engine: say why instead of waiting.
  const host::CatalogType* serviceType = nullptr;
  if (int r = findType(SERVICE_TYPE, serviceType)) return r;
  if (serviceType != nullptr) {
    const host::CatalogSlot* fault = serviceType->findSlot("fault");
    const host::CatalogSlot* cause = serviceType->findSlot("faultCause");
    std::vector<host::PropValue> values;
    if (fault != nullptr && cause != nullptr) {
      // The ids are asked for as fault, then cause, and the values are taken in that order below.
      // A reply without exactly two values skips the check, as does a catalog without the type or
      // these slots.
      const host::Outcome o = calls_.read(service, {fault->id, cause->id}, values);
      if (!o.ok()) return failed(o, "READ");
      if (values.size() == 2 && values[0].value.i != 0) {
        return fail(EXIT_ERROR_REPLY, "SERVICE_FAULT",
                    "the remote I/O service is in fault: " + textOf(values[1].value));
      }
    }
  }
  // Will point into devices, which therefore must not change for the rest of the method.
  const XeloDeviceView* d = nullptr;
  if (args_.hasTarget) {
    Resolved r;
    if (int e = resolve(args_.comp, r)) return e;
    for (const XeloDeviceView& x : devices) {
      if (x.id == r.id) d = &x;
    }
    if (d == nullptr) return fail(EXIT_USAGE, "NOT_DEVICE", args_.comp.text + " is a " + r.typeName + ", not a remote I/O device");
  } else {
    for (const XeloDeviceView& x : devices) {
      // Takes the first device that is not matched, or the first of all when every one is matched.
      // With A matched, B and C not, A is taken first, B replaces it and C does not replace B.
      if (d == nullptr || (!x.matched() && d->matched())) d = &x;
    }
    if (d == nullptr) {
      return fail(EXIT_USAGE, "NO_DEVICES", "no remote I/O device in the application to start a discovery from");
    }
  }
  const host::CatalogSlot* req = d->type->findSlot("discoverReq");
  if (req == nullptr || req->typeId != INT_TYPE_ID) return fail(EXIT_USAGE, "NOT_DEVICE", d->path + " has no discoverReq");
  // The list as read before the request is written; the loop below recognizes the new list by
  // comparing with its sequence byte.
  const std::vector<uint8_t> before = d->matchList();
  host::Value v;
  v.typeId = INT_TYPE_ID;
  // The request is a change of value, so the old value plus one is written: 7 becomes 8, and a
  // missing value counts as 0 and becomes 1.
  v.i = static_cast<int32_t>(d->number("discoverReq", 0) + 1);
  host::Outcome o = calls_.write(d->id, req->id, v);
  if (!o.ok()) return failed(o, "WRITE");
  const bool replacing = args_.hasTarget && d->matched();
  if (!args_.json) {
    // Goes to the error stream, so that standard output holds only the module table.
    err_ << "vynctl: discovery started by " << d->path
         << (replacing ? " (a replacement of its module: match the new module to complete it)" : "") << "\n";
  }
  // The device publishes a new list, with a new sequence byte, when the
  // discovery ends.
  const uint16_t id = d->id;
  // A steady clock keeps the limit unaffected by changes of the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(DISCOVERY_WAIT_MS);
  while (true) {
    std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
    std::vector<XeloDeviceView> now;
    // Reads all devices again, not just the one that started, because printModules needs every
    // list and match state. A failed request here ends the wait with its own exit code.
    if (int r = findXeloDevices(host::EngineCalls::APP_ID, now, nullptr)) return r;
    for (const XeloDeviceView& x : now) {
      // The test for an empty list must come before its first byte is read. If the old sequence
      // byte was 7, a list starting with 7 is still the old one and one starting with 8 is new; if
      // there was no list before, the first that appears counts.
      if (x.id == id && !x.matchList().empty() && (before.empty() || x.matchList()[0] != before[0])) {
        return printModules(now);
      }
    }
    // Looked at after the lists, as is the deadline, so a result that arrives in the last round is
    // still printed. The wait can thus exceed the limit by the time of one round.
    if (stopRequested()) return fail(EXIT_INTERRUPTED, "INTERRUPTED", "interrupted");
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(EXIT_TIMEOUT, "TIMEOUT", "the discovery did not end within 60 s (the engine's log says why)");
    }
  }
}

}  // namespace vynctl::detail
