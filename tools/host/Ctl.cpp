#include "Ctl.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "HostProtocol.h"
#include "ValueText.h"
#include "comm/AppMsg.h"
#include "core/Sys.h"
#include "core/Type.h"

namespace vynctl {

namespace {

// One JSON object, members in insertion order; values are JSON fragments.
class JsonObject final {
 public:
  JsonObject& raw(const char* key, std::string fragment) {
    members_.emplace_back(key, std::move(fragment));
    return *this;
  }
  JsonObject& str(const char* key, const std::string& s) { return raw(key, jsonString(s)); }
  JsonObject& num(const char* key, long long n) { return raw(key, std::to_string(n)); }
  std::string text() const {
    std::string s = "{";
    for (size_t i = 0; i < members_.size(); ++i) {
      if (i > 0) s += ",";
      s += jsonString(members_[i].first) + ":" + members_[i].second;
    }
    return s + "}";
  }

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

const char* commandName(Command c) {
  switch (c) {
    case Command::READ: return "read";
    case Command::WRITE: return "write";
    case Command::INVOKE: return "invoke";
    case Command::NONE: break;
  }
  return "";
}

class Runner final {
 public:
  Runner(const CtlArgs& a, host::HostClient& client, std::ostream& out, std::ostream& err)
      : args_(a), calls_(client, a.timeoutMs), client_(client), out_(out), err_(err) {}

  int run() {
    switch (args_.command) {
      case Command::READ: return read();
      case Command::WRITE: return write();
      case Command::INVOKE: return invoke();
      case Command::NONE: break;
    }
    return fail(EXIT_USAGE, "USAGE", "no command given");
  }

 private:
  // Prints the failure and returns `code`.
  int fail(int code, const char* name, const std::string& message, int errorCode = 0) {
    err_ << "vynctl: " << message << "\n";
    if (args_.json) {
      JsonObject j;
      j.str("command", commandName(args_.command)).str("error", name);
      if (errorCode != 0) j.num("code", errorCode);
      j.str("message", message);
      out_ << j.text() << "\n";
    }
    return code;
  }

  // The exit code of a failed exchange `what` (a message type name).
  int failed(const host::Outcome& o, const char* what) {
    if (o.result == host::Result::OK && o.error != 0) {
      const char* name = core::MsgErrorToStr::errorToString(static_cast<unsigned>(o.error));
      return fail(EXIT_ERROR_REPLY, name,
                  std::string("the engine answered ") + name + " (" + std::to_string(o.error) + ") to " + what,
                  o.error);
    }
    switch (o.result) {
      case host::Result::TIMEOUT: {
        char secs[32];
        std::snprintf(secs, sizeof secs, "%g", args_.timeoutMs / 1000.0);
        return fail(EXIT_TIMEOUT, "TIMEOUT", std::string("no reply to ") + what + " within " + secs + " s");
      }
      case host::Result::DISCONNECTED: {
        const int e = client_.lostErrno();
        return fail(EXIT_CONNECTION, "DISCONNECTED",
                    std::string("the engine went away (") + (e != 0 ? std::strerror(e) : "end of file") + ")");
      }
      case host::Result::REFUSED:
        return fail(EXIT_CONNECTION, "REFUSED", "the engine takes no requests now (its communication is stopped)");
      case host::Result::BUSY:
        return fail(EXIT_CONNECTION, "BUSY", "every request tag is in use");
      case host::Result::INVALID:
        return fail(EXIT_USAGE, "INVALID", std::string("the ") + what + " request cannot be built");
      case host::Result::OK: break;
    }
    return fail(EXIT_CONNECTION, "BAD_REPLY", std::string("malformed reply to ") + what);
  }

  // Resolves the component and its type; 0 or an exit code.
  int resolveComponent() {
    if (args_.comp.byId) {
      compId_ = args_.comp.id;
    } else {
      const host::Outcome o = calls_.componentId(args_.comp.wirePath, compId_);
      if (!o.ok()) return failed(o, "COMPONENT_QUERY");
    }
    const host::Outcome o = calls_.typeName(compId_, typeName_);
    if (!o.ok()) return failed(o, "COMPONENT_QUERY");
    type_ = &core::Sys::findType(typeName_.c_str());
    return 0;
  }

  // The slot record for `ref`; NULL_SLOT when the type is unknown here.
  // 0, or the usage exit code for a name that the type does not have.
  int resolveSlot(const SlotRef& ref, const core::Slot*& slot, uint8_t& id) {
    if (ref.byId) {
      id = ref.id;
      slot = &type_->slot(id);
      return 0;
    }
    if (type_->isNull()) {
      return fail(EXIT_USAGE, "UNKNOWN_TYPE",
                  "type " + typeName_ + " is unknown to this vynctl: name the slot by its id");
    }
    slot = &type_->findSlot(ref.name.c_str());
    if (slot->isNull()) return fail(EXIT_USAGE, "UNKNOWN_SLOT", "no slot " + ref.name + " in " + typeName_);
    id = slot->id;
    return 0;
  }

  std::string slotName(uint8_t id) const {
    const core::Slot& s = type_->slot(id);
    return s.isNull() ? "slot " + std::to_string(id) : std::string(s.name);
  }
  bool isText(uint8_t id) const { return type_->slot(id).isString(); }

  std::string valueJson(const host::PropValue& p) const {
    JsonObject j;
    j.num("slot", p.slot);
    if (!type_->slot(p.slot).isNull()) j.str("name", type_->slot(p.slot).name);
    j.str("type", typeIdName(p.value.typeId)).raw("value", jsonValue(p.value, isText(p.slot)));
    if (host::Value::isStatusType(p.value.typeId)) {
      std::string bits = "[";
      for (const std::string& n : statusNames(p.value.status)) bits += (bits.size() > 1 ? "," : "") + jsonString(n);
      j.num("status", p.value.status).raw("statusBits", bits + "]");
    }
    return j.text();
  }

  void printValues(const std::vector<host::PropValue>& values) {
    if (args_.json) {
      std::string list = "[";
      for (const host::PropValue& p : values) list += (list.size() > 1 ? "," : "") + valueJson(p);
      JsonObject j;
      j.str("command", commandName(args_.command)).num("comp", compId_).str("type", typeName_);
      j.raw("values", list + "]");
      out_ << j.text() << "\n";
      return;
    }
    for (const host::PropValue& p : values) {
      out_ << slotName(p.slot) << " = " << displayText(p.value, isText(p.slot)) << "\n";
    }
  }

  int read() {
    if (int r = resolveComponent()) return r;
    std::vector<uint8_t> ids;
    for (const SlotRef& ref : args_.slots) {
      const core::Slot* slot;
      uint8_t id;
      if (int r = resolveSlot(ref, slot, id)) return r;
      ids.push_back(id);
    }
    std::vector<host::PropValue> values;
    const host::Outcome o = calls_.read(compId_, ids, values);
    if (!o.ok()) return failed(o, "READ");
    printValues(values);
    return EXIT_OK;
  }

  int write() {
    if (int r = resolveComponent()) return r;
    const core::Slot* slot;
    uint8_t id;
    if (int r = resolveSlot(args_.slots[0], slot, id)) return r;
    if (slot->isNull()) {
      return fail(EXIT_USAGE, "UNKNOWN_SLOT",
                  "slot " + std::to_string(id) + " of " + typeName_ + " is unknown to this vynctl");
    }
    if (slot->isAction()) return fail(EXIT_USAGE, "ACTION", std::string(slot->name) + " is an action: use invoke");
    host::Value v;
    std::string error;
    if (!parseValue(args_.value, slot->typeId(), slot->isString(), args_.status, v, error)) {
      return fail(EXIT_USAGE, "USAGE", error);
    }
    host::Outcome o = calls_.write(compId_, id, v);
    if (!o.ok()) return failed(o, "WRITE");
    // Show what the slot holds now: a clamped slot may hold less.
    std::vector<host::PropValue> values;
    o = calls_.read(compId_, {id}, values);
    if (!o.ok()) return failed(o, "READ");
    printValues(values);
    return EXIT_OK;
  }

  int invoke() {
    if (int r = resolveComponent()) return r;
    const core::Slot* slot;
    uint8_t id;
    if (int r = resolveSlot(args_.slots[0], slot, id)) return r;
    if (slot->isNull()) {
      return fail(EXIT_USAGE, "UNKNOWN_SLOT",
                  "slot " + std::to_string(id) + " of " + typeName_ + " is unknown to this vynctl");
    }
    if (!slot->isAction()) {
      return fail(EXIT_USAGE, "NOT_ACTION", std::string(slot->name) + " is not an action: use write");
    }
    const uint8_t typeId = slot->typeId();
    host::Value arg;
    if (typeId == core::VT_VOID) {
      if (args_.hasValue) return fail(EXIT_USAGE, "USAGE", std::string(slot->name) + " takes no argument");
    } else if (typeId > core::VT_DOUBLE) {
      return fail(EXIT_USAGE, "USAGE",
                  std::string(slot->name) + " takes a " + typeIdName(typeId) + " argument, which cannot be sent");
    } else {
      if (!args_.hasValue) {
        return fail(EXIT_USAGE, "USAGE", std::string(slot->name) + " needs a " + typeIdName(typeId) + " argument");
      }
      std::string error;
      if (!parseValue(args_.value, typeId, false, -1, arg, error)) return fail(EXIT_USAGE, "USAGE", error);
    }
    arg.typeId = typeId;
    const host::Outcome o = calls_.invoke(compId_, id, arg);
    if (!o.ok()) return failed(o, "INVOKE");
    if (args_.json) {
      JsonObject j;
      j.str("command", "invoke").num("comp", compId_).str("type", typeName_).num("slot", id).str("name", slot->name);
      j.raw("invoked", "true");
      out_ << j.text() << "\n";
    } else {
      out_ << slot->name << ": invoked\n";
    }
    return EXIT_OK;
  }

  const CtlArgs& args_;
  host::EngineCalls calls_;
  host::HostClient& client_;
  std::ostream& out_;
  std::ostream& err_;
  uint16_t compId_ = 0;
  std::string typeName_;
  const core::Type* type_ = &core::Type::NULL_TYPE;
};

}  // namespace

int runCommand(const CtlArgs& args, host::HostClient& client, std::ostream& out, std::ostream& err) {
  return Runner(args, client, out, err).run();
}

int vynctlMain(int argc, const char* const* argv, const char* envDevice, std::ostream& out, std::ostream& err) {
  CtlArgs args;
  std::string error;
  if (!parseArgs(argc, argv, envDevice, args, error)) {
    err << "vynctl: " << error << "\n" << usageText(args.command);
    if (args.json) {
      JsonObject j;
      j.str("command", commandName(args.command)).str("error", "USAGE").str("message", error);
      out << j.text() << "\n";
    }
    return EXIT_USAGE;
  }
  if (args.help) {
    out << usageText(args.command);
    return EXIT_OK;
  }
  std::unique_ptr<host::HostClient> client;
  int openErrno = 0;
  const host::HostClient::Options options;
  if (host::HostClient::open(args.device.c_str(), options, client, &openErrno) != host::Result::OK) {
    const std::string message = "cannot open " + args.device + ": " + std::strerror(openErrno) +
                                " (is the engine running? the device is set by --dev or VYN_DEV)";
    err << "vynctl: " << message << "\n";
    if (args.json) {
      JsonObject j;
      j.str("command", commandName(args.command)).str("error", "CANNOT_OPEN").str("message", message);
      out << j.text() << "\n";
    }
    return EXIT_CONNECTION;
  }
  return runCommand(args, *client, out, err);
}

}  // namespace vynctl
