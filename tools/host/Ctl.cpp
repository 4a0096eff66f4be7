/*
 * Runs one vynctl command from argument list to exit code. vynctlMain() parses the arguments,
 * opens the device on a helper thread under a time-out and hands the client to a Runner, whose
 * run() dispatches to the command's method. read(), write() and invoke() first resolve the
 * component into compId_, typeName_ and type_, then the slots, then talk to the engine and print.
 * Their helper steps return 0 to go on; another value is an exit code whose error is already
 * reported, so callers just pass it up. The stop state is process-wide because a signal handler
 * must reach it.
 */
#include "Ctl.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "CtlExpr.h"
#include "CtlRunner.h"
#include "HostProtocol.h"
#include "SlotText.h"
#include "ValueText.h"
#include "comm/WireMsg.h"
#include "comm/WireValue.h"
#include "StopSignals.h"

namespace vynctl {

namespace {

constexpr int WATCH_REREAD_MS = 1000;

std::atomic<bool> stopFlag{false};
// Holds a borrowed pointer: the text must stay alive until it is replaced or taken out, since the
// signal handler may pass it to unlink at any moment.
std::atomic<const char*> pendingTemp{nullptr};
// Set when timedOpen() gives up while its helper thread may still be inside the open.
std::atomic<bool> abandonedOpen{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");

// The first signal asks the command to stop cleanly; a second one, for a
// command that does not come to an end (an engine that does not answer),
// ends the process at once.
void onStopSignal(int) {
  // unlink and _exit may be called from a signal handler, which exit() may not. _exit also runs no
  // destructors, so one that waits for a silent engine cannot hold the process.
  if (stopRequested()) {
    removePendingTemp();
    _exit(EXIT_INTERRUPTED);
  }
  requestStop();
}

// Commands that run until they are done or stopped; they end cleanly on
// SIGINT and SIGTERM instead of dying with half a file or a subscription.
bool stopsOnSignal(Command c) {
  return c == Command::WATCH || c == Command::PULL || c == Command::PUSH || c == Command::DISCOVER;
}

void installStopHandlers() {
  struct sigaction act {};
  act.sa_handler = onStopSignal;
  sigemptyset(&act.sa_mask);
  // SA_RESTART lets the system calls that support it resume after the signal, so a stop is noticed
  // where the code asks stopRequested() and not as a stray EINTR.
  act.sa_flags = SA_RESTART;
  sigaction(SIGINT, &act, nullptr);
  sigaction(SIGTERM, &act, nullptr);
}

}  // namespace

// Relaxed order is enough because the flag stands alone: no other data is published through it.
void requestStop() { stopFlag.store(true, std::memory_order_relaxed); }
bool stopRequested() { return stopFlag.load(std::memory_order_relaxed); }
void clearStop() { stopFlag.store(false, std::memory_order_relaxed); }

void setPendingTemp(const char* path) { pendingTemp.store(path); }

bool openAbandoned() { return abandonedOpen.load(); }

void removePendingTemp() {
  // The exchange takes the path out in one step, so the handler and ordinary code cannot both
  // unlink the same name.
  if (const char* p = pendingTemp.exchange(nullptr)) unlink(p);
}

namespace detail {

// The text is encoded on the way in, so text() can copy each fragment without knowing its type.
JsonObject& JsonObject::str(const char* key, const std::string& s) { return raw(key, jsonString(s)); }

std::string JsonObject::text() const {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  for (const auto& [key, fragment] : members_) {
    const std::string k = validUtf8(key);
    w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size()));
    // Fragments are JSON already, written by the helpers of ValueText.h.
    w.RawValue(fragment.data(), fragment.size(), rapidjson::kObjectType);
  }
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

// Returns the process's exit code. The prefetch has to start before the dispatch, as the chosen
// method runs to its end there; a command outside the first switch loads the catalog only when it
// asks for it.
int Runner::run() {
  // The commands that name slots or print values need the catalog: it is
  // got while their first requests are in flight.
  switch (args_.command) {
    case Command::READ:
    case Command::WRITE:
    case Command::INVOKE:
    case Command::TREE:
    case Command::LINKS:
    case Command::WATCH:
    case Command::APPLY:
    case Command::EXPORT: catalog_.prefetch(); break;
    default: break;
  }
  switch (args_.command) {
    case Command::READ: return read();
    case Command::WRITE: return write();
    case Command::INVOKE: return invoke();
    case Command::TREE:
    case Command::LINKS: return tree();
    case Command::TYPES: return types();
    case Command::DESCRIBE: return describe();
    case Command::COMPLETE: return complete();
    case Command::ADD: return add();
    case Command::RM: return rm();
    case Command::RENAME: return rename();
    case Command::LINK: return link(true);
    case Command::UNLINK: return link(false);
    case Command::WATCH: return watch();
    case Command::PULL: return pull();
    case Command::PUSH: return push();
    case Command::EXPR: return expr();
    case Command::MODULES: return modules();
    case Command::MATCH: return match();
    case Command::DISCOVER: return discover();
    case Command::APPLY: return apply();
    case Command::EXPORT: return exportApp();
    case Command::NONE: break;
  }
  return fail(EXIT_USAGE, "USAGE", "no command given");
}

// Reports one failure for people on err and, in JSON mode, as one object on out, so a script that
// reads the output still gets an object to parse. It hands `code` back so that callers can report
// and return in one statement. An errorCode of 0 means the engine sent none, and the "code" member
// is left out.
int Runner::fail(int code, const char* name, const std::string& message, int errorCode) {
  if (progressWidth_ > 0) {
    err_ << "\n";  // end a progress line that is being redrawn
    progressWidth_ = 0;
  }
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

// Turns an outcome that is not ok() into a message and an exit code. An error code in a
// well-formed reply is handled first, with the first matching entry of `meanings` added as a plain
// explanation; then come the transport failures, each with its own wording.
int Runner::failed(const host::Outcome& o, const std::string& what, std::initializer_list<Meaning> meanings) {
  if (o.result == host::Result::OK && o.error != 0) {
    const char* name = core::MsgErrorToStr::errorToString(static_cast<unsigned>(o.error));
    std::string message = std::string("the engine answered ") + name + " (" + std::to_string(o.error) + ") to " + what;
    for (const Meaning& m : meanings) {
      if (m.code == o.error) {
        message += ": " + m.text;
        break;
      }
    }
    return fail(EXIT_ERROR_REPLY, name, message, o.error);
  }
  switch (o.result) {
    case host::Result::TIMEOUT: {
      char secs[32];
      // %g drops trailing zeros: 1500 ms reads as 1.5 s and 2000 ms as 2 s.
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
    // A result of OK without an error code comes here when the reply itself was malformed, and
    // falls through to BAD_REPLY.
    case host::Result::OK: break;
  }
  return fail(EXIT_CONNECTION, "BAD_REPLY", std::string("malformed reply to ") + what);
}

// Copies both answers out under the lock, so no reference into the map outlives it. On a miss the
// two outputs are left as they were.
bool ResolvedPaths::find(const std::string& wirePath, uint16_t& id, std::string& typeName) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto at = paths_.find(wirePath);
  if (at == paths_.end()) return false;
  id = at->second.first;
  typeName = at->second.second;
  return true;
}

void ResolvedPaths::keep(const std::string& wirePath, uint16_t id, const std::string& typeName) {
  std::lock_guard<std::mutex> lock(mu_);
  paths_[wirePath] = {id, typeName};
}

void ResolvedPaths::forget(const std::string& wirePath) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = paths_.begin(); it != paths_.end();) {
    const std::string& p = it->first;
    // Only a dot after the prefix makes a path a descendant: forgetting "a.b" drops "a.b" and
    // "a.b.c" but keeps "a.bc".
    const bool below = p == wirePath || (p.size() > wirePath.size() && p.compare(0, wirePath.size(), wirePath) == 0 &&
                                         p[wirePath.size()] == '.');
    // An erased iterator must not be advanced, so the walk goes on from the one erase() returns.
    it = below ? paths_.erase(it) : std::next(it);
  }
}

// Takes up to two queries: path to id, then id to type name. A path already in resolved_ skips
// both; a reference by id bypasses that store, which is keyed by path. Success does not promise a
// type: r.type may be null, see findType().
int Runner::resolve(const CompRef& ref, Resolved& r) {
  if (!ref.byId && resolved_ != nullptr && resolved_->find(ref.wirePath, r.id, r.typeName)) {
    return findType(r.typeName, r.type);
  }
  if (ref.byId) {
    r.id = ref.id;
  } else {
    const host::Outcome o = calls_.componentId(ref.wirePath, r.id);
    if (!o.ok()) return failed(o, "COMPONENT_QUERY", {{core::MsgErr::UNKNOWN_COMPONENT, "there is no component " + ref.text}});
  }
  const host::Outcome o = calls_.typeName(r.id, r.typeName);
  if (!o.ok()) {
    return failed(o, "COMPONENT_QUERY",
                  {{core::MsgErr::INVALID_OBJECT_ID, "there is no component with id " + std::to_string(r.id)}});
  }
  // Kept only once both answers are in, so an entry has its id and its type name together.
  if (!ref.byId && resolved_ != nullptr) resolved_->keep(ref.wirePath, r.id, r.typeName);
  return findType(r.typeName, r.type);
}

// Returns 0 with a null type in two cases: the catalog lacks the name, or the engine answered but
// gave no usable catalog. Callers must therefore test the type before they use it. The first call
// may wait for the prefetch or for a whole transfer.
int Runner::findType(const std::string& typeName, const host::CatalogType*& type) {
  type = nullptr;
  host::Outcome o;
  std::string error;
  const host::Catalog* catalog = catalog_.get(o, error);
  if (catalog != nullptr) {
    type = catalog->findType(typeName);
    return 0;
  }
  // Without an answer the engine cannot be used; an engine that serves no
  // catalog (or a broken one) still answers by slot id.
  if (o.result != host::Result::OK) return failed(o, "the type catalog's transfer");
  // One warning per Runner: a command that looks up many types would otherwise repeat it for each
  // of them.
  if (!catalogWarned_) {
    catalogWarned_ = true;
    std::string why = error;
    if (o.error != 0) {
      why += std::string(": the engine answered ") + core::MsgErrorToStr::errorToString(static_cast<unsigned>(o.error));
    }
    err_ << "vynctl: " << why << "; slots are known by id only\n";
  }
  return 0;
}

int Runner::resolveComponent() {
  Resolved r;
  // The members are set only after the whole lookup has succeeded, so a failure does not leave a
  // mix of old and new values.
  if (int e = resolve(args_.comp, r)) return e;
  compId_ = r.id;
  typeName_ = r.typeName;
  type_ = r.type;
  return 0;
}

// By id this succeeds even when the catalog does not know the slot: `slot` is then null, and the
// caller decides whether it can go on. By name it needs the type, and a return of 0 means `slot`
// is set.
int Runner::resolveSlot(const host::CatalogType* type, const std::string& typeName, const SlotRef& ref,
                        const host::CatalogSlot*& slot, uint8_t& id) {
  if (ref.byId) {
    id = ref.id;
    slot = type != nullptr ? type->slot(id) : nullptr;
    return 0;
  }
  if (type == nullptr) {
    return fail(EXIT_USAGE, "UNKNOWN_TYPE",
                "type " + typeName + " is not in the engine's catalog: name the slot by its id");
  }
  slot = type->findSlot(ref.name);
  if (slot == nullptr) return fail(EXIT_USAGE, "UNKNOWN_SLOT", "no slot " + ref.name + " in " + typeName);
  id = slot->id;
  return 0;
}

int Runner::resolveSlotIds(std::vector<uint8_t>& ids) {
  // With no slots named `ids` stays empty, which a read takes as a request for all slots.
  for (const SlotRef& ref : args_.slots) {
    const host::CatalogSlot* slot;
    uint8_t id;
    if (int r = resolveSlot(ref, slot, id)) return r;
    ids.push_back(id);
  }
  return 0;
}

// Words an INVALID_PROP_ID reply, whose code alone does not say which slot was meant. The first id
// the catalog lacks gets the blame. When the type is unknown, or the catalog knows every id, all
// of them are listed: 3 and 9 end the message with "slots 3, 9".
std::string Runner::missingSlot(const std::vector<uint8_t>& ids) const {
  if (type_ != nullptr) {
    for (uint8_t id : ids) {
      if (type_->slot(id) == nullptr) {
        return typeName_ + " has no slot " + std::to_string(id) + " (its slots are 0.." +
               std::to_string(type_->slots.size() - 1) + ": vynctl describe " + typeName_ + ")";
      }
    }
  }
  std::string list;
  for (uint8_t id : ids) list += (list.empty() ? "" : ", ") + std::to_string(id);
  return "component " + std::to_string(compId_) + " (" + typeName_ + ") lacks one of the slots " + list;
}

int Runner::slashPath(const CompRef& ref, std::string& path) {
  if (!ref.slashPath.empty()) {
    path = ref.slashPath;
    return 0;
  }
  std::string dotted;
  const host::Outcome o = calls_.path(ref.id, dotted);
  if (!o.ok()) {
    return failed(o, "COMPONENT_QUERY",
                  {{core::MsgErr::INVALID_OBJECT_ID, "there is no component with id " + std::to_string(ref.id)},
                   {core::MsgErr::PATH_TOO_DEEP, "the component is too deep in the tree to be named by path"}});
  }
  // The App's own name comes first; the names below it make the path.
  const size_t dot = dotted.find('.');
  // "App.a.b" becomes "a/b" below, while a lone "App" has no names under it and becomes ".".
  if (dot == std::string::npos) {
    path = ".";
    return 0;
  }
  path = dotted.substr(dot + 1);
  // This test must come before the dots are replaced: afterwards a '/' inside a name would look
  // like a separator and the path would name another component.
  if (path.find('/') != std::string::npos || path.empty()) {
    return fail(EXIT_USAGE, "UNNAMEABLE",
                "component " + std::to_string(ref.id) + " (" + path + ") has a name holding '/': no path can name it");
  }
  for (char& c : path) {
    if (c == '.') c = '/';
  }
  return 0;
}

std::string Runner::slotName(const host::CatalogType* type, uint8_t id) {
  const host::CatalogSlot* s = type != nullptr ? type->slot(id) : nullptr;
  return s == nullptr ? "slot " + std::to_string(id) : s->name;
}

// Keyed by slot name, because an enumeration refers to its text slot by name and enumRangeOf()
// looks it up that way.
void Runner::rememberEnumTexts(const host::CatalogType* type, const std::vector<host::PropValue>& values,
                               std::map<std::string, std::string>& texts) {
  for (const host::PropValue& p : values) {
    const host::CatalogSlot* s = type != nullptr ? type->slot(p.slot) : nullptr;
    if (s != nullptr && s->isText) texts[s->name] = valueText(p.value, true);
  }
}

// A slot may take the names of its values from a text slot of the same component. This finds the
// text slots behind `ids`, takes each once even if several slots share it, and reads them in one
// request into enumTexts_.
int Runner::loadEnumTexts(const std::vector<uint8_t>& ids) {
  if (type_ == nullptr || ids.empty()) return 0;  // all slots: the texts come with the values
  std::vector<uint8_t> wanted;
  for (uint8_t id : ids) {
    const host::CatalogSlot* s = type_->slot(id);
    const host::CatalogSlot* ref = s != nullptr ? type_->findSlot(enumRangeSlot(*s)) : nullptr;
    if (ref != nullptr && ref->isText && std::find(wanted.begin(), wanted.end(), ref->id) == wanted.end()) {
      wanted.push_back(ref->id);
    }
  }
  if (wanted.empty()) return 0;
  std::vector<host::PropValue> values;
  const host::Outcome o = calls_.read(compId_, wanted, values);
  // Without them the values show as numbers; a lost engine fails here.
  if (o.result != host::Result::OK) return failed(o, "READ");
  rememberEnumTexts(type_, values, enumTexts_);
  return 0;
}

// The result is null or points to `storage`, so it is good only as long as the caller's EnumRange.
// A text slot that has not been read is passed on as a null pointer, and slotEnumRange() decides
// without it.
const EnumRange* Runner::enumRangeOf(const host::CatalogType* type, const host::CatalogSlot* slot,
                                     const std::map<std::string, std::string>& texts, EnumRange& storage) {
  if (type == nullptr || slot == nullptr) return nullptr;
  const std::string ref = enumRangeSlot(*slot);
  const auto it = ref.empty() ? texts.end() : texts.find(ref);
  return slotEnumRange(*slot, it == texts.end() ? nullptr : &it->second, storage) ? &storage : nullptr;
}

std::string Runner::valueJson(const host::CatalogType* type, const host::PropValue& p,
                              const std::map<std::string, std::string>& texts) const {
  const host::CatalogSlot* slot = type != nullptr ? type->slot(p.slot) : nullptr;
  JsonObject j;
  j.num("slot", p.slot);
  if (slot != nullptr) j.str("name", slot->name);
  j.str("type", typeIdName(p.value.typeId)).raw("value", jsonValue(p.value, slot != nullptr && slot->isText));
  if (host::Value::isStatusType(p.value.typeId)) {
    std::string bits = "[";
    // The opening bracket is the one character present at first, so a size above 1 means an
    // element is already there and a comma is due.
    for (const std::string& n : statusNames(p.value.status)) bits += (bits.size() > 1 ? "," : "") + jsonString(n);
    j.num("status", p.value.status).raw("statusBits", bits + "]");
  }
  EnumRange range;
  const std::string name = valueName(p.value, slot, enumRangeOf(type, slot, texts, range));
  if (!name.empty()) j.str("valueName", name);
  return j.text();
}

std::string Runner::valuesJson(const host::CatalogType* type, const std::vector<host::PropValue>& values) const {
  // enumTexts_ belongs to the command's own component. Another type may have text slots of the
  // same names with other content, so it starts from an empty map and uses only what its own
  // values bring.
  std::map<std::string, std::string> texts = type == type_ ? enumTexts_ : std::map<std::string, std::string>{};
  rememberEnumTexts(type, values, texts);
  std::string list = "[";
  for (const host::PropValue& p : values) list += (list.size() > 1 ? "," : "") + valueJson(type, p, texts);
  return list + "]";
}

void Runner::printValueLines(const host::CatalogType* type, const std::vector<host::PropValue>& values,
                             const std::string& indent) {
  // The enumerations named by text slots come from the values themselves,
  // or, for the command's own component, from what loadEnumTexts read.
  std::map<std::string, std::string> texts = type == type_ ? enumTexts_ : std::map<std::string, std::string>{};
  rememberEnumTexts(type, values, texts);
  for (const host::PropValue& p : values) {
    const host::CatalogSlot* slot = type != nullptr ? type->slot(p.slot) : nullptr;
    EnumRange range;
    const EnumRange* r = enumRangeOf(type, slot, texts, range);
    out_ << indent << slotName(type, p.slot) << " = " << slotText(p.value, slot, r, args_.raw) << "\n";
  }
}

void Runner::printValues(const std::vector<host::PropValue>& values) {
  if (args_.json) {
    JsonObject j;
    j.str("command", commandName(args_.command)).num("comp", compId_).str("type", typeName_);
    j.raw("values", valuesJson(type_, values));
    out_ << j.text() << "\n";
    return;
  }
  printValueLines(type_, values, "");
}

int Runner::read() {
  if (int r = resolveComponent()) return r;
  std::vector<uint8_t> ids;
  if (int r = resolveSlotIds(ids)) return r;
  std::vector<host::PropValue> values;
  const host::Outcome o = calls_.read(compId_, ids, values);
  if (!o.ok()) return failed(o, "READ", {{core::MsgErr::INVALID_PROP_ID, missingSlot(ids)}});
  // Comes after the main read, so a slot the component lacks is reported by that read with the
  // wording of missingSlot().
  if (int r = loadEnumTexts(ids)) return r;
  printValues(values);
  return EXIT_OK;
}

// Unlike read(), this cannot do without the catalog: the text is parsed by the slot's description,
// so a slot unknown there is refused even when given by id. It expects args_.slots to hold at
// least one entry.
int Runner::write() {
  if (int r = resolveComponent()) return r;
  const host::CatalogSlot* slot;
  uint8_t id;
  if (int r = resolveSlot(args_.slots[0], slot, id)) return r;
  if (slot == nullptr) {
    return fail(EXIT_USAGE, "UNKNOWN_SLOT",
                "slot " + std::to_string(id) + " of " + typeName_ + " is not in the engine's catalog");
  }
  if (slot->isAction) return fail(EXIT_USAGE, "ACTION", slot->name + " is an action: use invoke");
  if (isReadOnlySlot(*slot) && !args_.force) {
    // The engine writes whatever it is asked; the catalog says which slots
    // the component keeps for itself.
    // An action that sets it is the way to change it.
    std::string action;
    // The facet is JSON text with its quotes, so the slot's name is compared in that form: slot
    // setpoint matches "setpoint" in quotes. If several actions set the slot, the last one is
    // suggested.
    for (const host::CatalogSlot& a : type_->slots) {
      if (a.isAction && a.facet("defaultParam") == jsonString(slot->name)) action = a.name;
    }
    return fail(EXIT_USAGE, "READ_ONLY",
                slot->name + " of " + typeName_ + " is " + readOnlyWhy(*slot) +
                    (readOnlyWhy(*slot) == "an output" ? ": the component sets it itself" : "") +
                    ", so it is not written (" +
                    (action.empty() ? "" : "its action " + action + " sets it: vynctl invoke " + args_.comp.text + " " +
                                               action + " <value>; ") +
                    "--force writes it anyway)");
  }
  // Loaded before the parse, so that the value can be given by a name from a text slot.
  if (int r = loadEnumTexts({id})) return r;
  EnumRange range;
  const EnumRange* r = enumRangeOf(type_, slot, enumTexts_, range);
  host::Value v;
  std::string error;
  if (!parseSlotValue(args_.value, *slot, r, args_.status, v, error)) return fail(EXIT_USAGE, "USAGE", error);
  host::Outcome o = calls_.write(compId_, id, v);
  if (!o.ok()) {
    return failed(o, "WRITE",
                  {{core::MsgErr::PROP_NOT_WRITEABLE, slot->name + " is the target of a link, which sets it every scan "
                                                                   "(vynctl links lists it; unlink it to write here)"}});
  }
  // Show what the slot holds now: a clamped slot may hold less.
  std::vector<host::PropValue> values;
  o = calls_.read(compId_, {id}, values);
  if (!o.ok()) return failed(o, "READ");
  printValues(values);
  return EXIT_OK;
}

// The slot is looked up twice. The first look answers for a known type and reports UNKNOWN_ACTION;
// resolveSlot() then covers an unknown type, where a name fails as UNKNOWN_TYPE and an id comes
// through with a null slot.
int Runner::invoke() {
  if (int r = resolveComponent()) return r;
  const host::CatalogSlot* slot = nullptr;
  uint8_t id = args_.slots[0].id;
  if (type_ != nullptr && !args_.slots[0].byId) slot = type_->findSlot(args_.slots[0].name);
  if (type_ != nullptr && args_.slots[0].byId) slot = type_->slot(id);
  if (slot == nullptr && type_ != nullptr) {
    const std::string which = args_.slots[0].byId ? std::to_string(id) : args_.slots[0].name;
    return fail(EXIT_USAGE, "UNKNOWN_ACTION", "no action " + which + " in " + typeName_ + " (vynctl describe " +
                                                  typeName_ + " lists its slots)");
  }
  if (int r = resolveSlot(args_.slots[0], slot, id)) return r;
  // Only an id in a type the catalog lacks gets here. Without the slot's description the type of
  // the argument is unknown, so nothing is sent.
  if (slot == nullptr) {
    return fail(EXIT_USAGE, "UNKNOWN_SLOT",
                "slot " + std::to_string(id) + " of " + typeName_ + " is not in the engine's catalog");
  }
  if (!slot->isAction) {
    return fail(EXIT_USAGE, "NOT_ACTION", std::string(slot->name) + " is not an action: use write");
  }
  const uint8_t typeId = slot->typeId;
  host::Value arg;
  // The slot's type decides what must be given: void refuses a value, a type id above TYPE_DOUBLE
  // is refused altogether, and the others need one.
  if (typeId == core::wire::TYPE_VOID) {
    if (args_.hasValue) return fail(EXIT_USAGE, "USAGE", std::string(slot->name) + " takes no argument");
  } else if (typeId > core::wire::TYPE_DOUBLE) {
    return fail(EXIT_USAGE, "USAGE",
                std::string(slot->name) + " takes a " + typeIdName(typeId) + " argument, which cannot be sent");
  } else {
    if (!args_.hasValue) {
      return fail(EXIT_USAGE, "USAGE", std::string(slot->name) + " needs a " + typeIdName(typeId) + " argument");
    }
    // The slot whose value the action sets (its defaultParam) lends the
    // argument its enumeration's names: manualSet heat.
    const std::string param = slot->facet("defaultParam");
    // The facet still has its JSON quotes, so more than 2 characters means a name lies between
    // them. For "setpoint" in quotes, 10 characters, substr(1, 8) gives the bare name.
    const host::CatalogSlot* target =
        param.size() > 2 && type_ != nullptr ? type_->findSlot(param.substr(1, param.size() - 2)) : nullptr;
    EnumRange range;
    const EnumRange* names = nullptr;
    if (target != nullptr) {
      // `names` will point into `range`, which is why both are declared outside this block and
      // live until the parse.
      if (int r = loadEnumTexts({target->id})) return r;
      names = enumRangeOf(type_, target, enumTexts_, range);
    }
    std::string error;
    if (!parseSlotValue(args_.value, *slot, names, -1, arg, error)) return fail(EXIT_USAGE, "USAGE", error);
  }
  // Set here for both paths, since a void action never went through parseSlotValue().
  arg.typeId = typeId;
  const host::Outcome o = calls_.invoke(compId_, id, arg);
  if (!o.ok()) {
    return failed(o, "INVOKE", {{core::MsgErr::INVALID_PROP_ID, "no action " + slot->name + " in component " +
                                                                     std::to_string(compId_)}});
  }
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

}  // namespace detail

// For callers that already hold an open client. The Runner lives for this call only, so what it
// has resolved is not carried over to the next command.
int runCommand(const CtlArgs& args, host::HostClient& client, std::ostream& out, std::ostream& err) {
  return detail::Runner(args, client, out, err).run();
}

namespace {

// Gives the same two outputs as Runner::fail(), for failures that come before there is a client to
// build a Runner with.
int failBeforeRun(const CtlArgs& args, int code, const char* name, const std::string& message, std::ostream& out,
                  std::ostream& err) {
  err << "vynctl: " << message << "\n";
  if (args.json) {
    detail::JsonObject j;
    j.str("command", commandName(args.command)).str("error", name).str("message", message);
    out << j.text() << "\n";
  }
  return code;
}

// HostClient::open on a thread of its own, so that an engine that does not
// answer the open (a frozen engine holds its device's open requests)
// cannot hold vynctl past its time-out. An abandoned open finishes, or
// dies with the process, on its own.
struct PendingOpen {
  // Guards the result fields below. The waiter tests `finished` under it, because a wake-up alone
  // does not prove that the open has ended.
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;
  host::Result result = host::Result::DISCONNECTED;
  int openErrno = 0;
  std::unique_ptr<host::HostClient> client;
};

// After TIMED_OUT or STOPPED the open may still be running; after the other two it has ended.
enum class OpenEnd { OPENED, FAILED, TIMED_OUT, STOPPED };

// Waits for the open until it ends, the time-out passes or a stop is asked for. `client` is set
// only on OPENED, and `openErrno` only once the open has ended.
OpenEnd timedOpen(const CtlArgs& args, const host::HostClient::Options& options,
                  std::unique_ptr<host::HostClient>& client, int& openErrno) {
  auto pending = std::make_shared<PendingOpen>();
  // The open may wait in the kernel for a frozen engine: this thread, not
  // the opening one, takes the Ctrl-C that ends the wait.
  std::thread opener;
  {
    host::StopSignalsBlocked blocked;
    // The thread may outlive this call and `args`, so it shares ownership of `pending` and takes
    // copies of the device name and the options.
    opener = std::thread([pending, device = args.device, options] {
      std::unique_ptr<host::HostClient> c;
      int e = 0;
      const host::Result r = host::HostClient::open(device.c_str(), options, c, &e);
      // Locked only after open() has returned: held across it, the mutex would block the waiter
      // for as long as the engine is silent.
      std::lock_guard<std::mutex> lock(pending->mu);
      pending->result = r;
      pending->openErrno = e;
      pending->client = std::move(c);
      pending->finished = true;
      pending->done.notify_all();
    });
  }
  // Detached before the wait, because returning early with a joinable std::thread would end the
  // process.
  opener.detach();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(args.timeoutMs);
  std::unique_lock<std::mutex> lock(pending->mu);
  // `finished` is tested before the clock, so an open that ended just after the deadline still
  // counts.
  while (!pending->finished) {
    if (stopRequested() || std::chrono::steady_clock::now() >= deadline) {
      abandonedOpen.store(true);
      return stopRequested() ? OpenEnd::STOPPED : OpenEnd::TIMED_OUT;
    }
    // The end of the open wakes this at once. The 50 ms limit serves the stop flag, as a signal
    // handler cannot notify a condition variable; a stop or the deadline is thus seen about 50 ms
    // late at most.
    pending->done.wait_for(lock, std::chrono::milliseconds(50));
  }
  openErrno = pending->openErrno;
  if (pending->result != host::Result::OK) return OpenEnd::FAILED;
  client = std::move(pending->client);
  return OpenEnd::OPENED;
}

}  // namespace

// Version, help and the expression dump are answered before the device is touched, so they work
// with no engine running. After that the order matters: handlers, open, then the command.
int vynctlMain(int argc, const char* const* argv, const char* envDevice, std::ostream& out, std::ostream& err) {
  CtlArgs args;
  std::string error;
  if (!parseArgs(argc, argv, envDevice, args, error)) {
    // One line and where to look, not the whole usage.
    return failBeforeRun(args, EXIT_USAGE, "USAGE", error + " (see " + helpHint(args.command) + ")", out, err);
  }
  if (args.version) {
    out << "vynctl " << VYN_VERSION << "\n";
    return EXIT_OK;
  }
  if (args.help) {
    out << usageText(args.command);
    return EXIT_OK;
  }
  if (args.command == Command::EXPR && args.dump) return dumpExpression(args, out, err);
  args.liveProgress = isatty(STDERR_FILENO) == 1;
  args.cacheDir = host::defaultCacheDir();
  // Installed before the open, so that Ctrl-C during the wait ends as INTERRUPTED. Other commands
  // keep the signals' existing disposition.
  if (stopsOnSignal(args.command)) installStopHandlers();
  std::unique_ptr<host::HostClient> client;
  int openErrno = 0;
  host::HostClient::Options options;
  // Another vynctl reading the device meanwhile takes the waiting reader's
  // place; a watch takes it back at this period.
  if (args.command == Command::WATCH) options.rereadMs = WATCH_REREAD_MS;
  switch (timedOpen(args, options, client, openErrno)) {
    case OpenEnd::OPENED: break;
    case OpenEnd::STOPPED: return failBeforeRun(args, EXIT_INTERRUPTED, "INTERRUPTED", "interrupted", out, err);
    case OpenEnd::TIMED_OUT: {
      char secs[32];
      std::snprintf(secs, sizeof secs, "%g", args.timeoutMs / 1000.0);
      return failBeforeRun(args, EXIT_TIMEOUT, "TIMEOUT",
                           "the device " + args.device + " did not open within " + secs +
                               " s (the engine does not answer)",
                           out, err);
    }
    case OpenEnd::FAILED: {
      // The text uses the error number handed back by timedOpen(), not errno: the open ran on
      // another thread, and errno is separate for each.
      const std::string message =
          openErrno == ENODEV
              ? args.device + " is not the engine's device (a plain file or a FIFO: is the engine running? "
                              "the device is set by --dev or VYN_DEV)"
          : openErrno == EACCES
              ? "cannot open " + args.device + ": " + std::strerror(openErrno) +
                    " (the device is for root and the group \"vyn\": sudo usermod -aG vyn $USER, then log in "
                    "again)"
              : "cannot open " + args.device + ": " + std::strerror(openErrno) +
                    " (is the engine running? the device is set by --dev or VYN_DEV)";
      return failBeforeRun(args, EXIT_CONNECTION, "CANNOT_OPEN", message, out, err);
    }
  }
  // The other cases have returned, so the open succeeded and `client` has been handed over.
  return runCommand(args, *client, out, err);
}

}  // namespace vynctl
