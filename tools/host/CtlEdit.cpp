// vynctl add, rm, rename, link and unlink: COMPONENT_REQ and LINK_REQ.
#include "CtlRunner.h"
#include "SlotText.h"
#include "comm/WireMsg.h"
#include "comm/WireValue.h"

namespace vynctl::detail {

namespace {

using namespace core::MsgErr;

// Whether a link converts a value of type `from` into type `to` (the
// engine's conversion table by value type id: bool ... status_double, Buf);
// for any other pair a link would carry nothing.
bool linkCarries(uint8_t from, uint8_t to) {
  // Bit t set: the source type converts into type t.
  constexpr uint16_t ALL_VALUES = 0x0FFE;  // bool ... status_double
  constexpr uint16_t TARGETS[13] = {
      0,           // void
      ALL_VALUES,  // bool
      ALL_VALUES,  // byte
      0x0FFA,      // short: all but byte
      0x0BB2,      // int: bool, int, long, double, sbool, sint, sdouble
      0x0122,      // long: bool, long, sbool
      0x0DC2,      // float: bool, float, double, sbool, sfloat, sdouble
      0x0982,      // double: bool, double, sbool, sdouble
      ALL_VALUES,  // status_bool
      0x0BB2,      // status_int: as int
      0x0DC2,      // status_float: as float
      0x0982,      // status_double: as double
      0x1000,      // Buf: Buf only
  };
  return from < 13 && to < 13 && (TARGETS[from] >> to & 1) != 0;
}

// The path of a child `name` of the component at `parent`.
std::string childPath(const std::string& parent, const std::string& name) {
  // The App's own path is ".", which never prefixes a child: "." and "pump" give "pump", while
  // "a/b" and "pump" give "a/b/pump".
  return parent == "." ? name : parent + "/" + name;
}

// "Plant/a" -> "Plant.a", as COMPONENT_QUERY names it; the App is "".
std::string dotted(std::string path) {
  if (path == ".") return "";
  for (char& ch : path) {
    if (ch == '/') ch = '.';
  }
  return path;
}

}  // namespace

std::string Runner::whyAddFailed(const std::string& parent) {
  // The engine refuses a second child of the same name, a type it cannot
  // make an instance of, and a full component table; the first two can be
  // told from here.
  std::string wirePath = childPath(parent, args_.name);
  for (char& ch : wirePath) {
    if (ch == '/') ch = '.';
  }
  uint16_t existing = 0;
  if (calls_.componentId(wirePath, existing).ok()) {
    return parent + " already has a child " + args_.name + " (id " + std::to_string(existing) + ")";
  }
  const host::CatalogType* type = nullptr;
  if (findType(args_.typeName, type) == 0 && type == nullptr) {
    return args_.typeName + " cannot be added: it is not among the types the engine's catalog offers "
                            "(vynctl types lists them)";
  }
  for (const auto& f : type != nullptr ? type->facets : std::vector<std::pair<std::string, std::string>>{}) {
    if (f.first == "singleton" && f.second == "true") {
      return "an application holds at most one " + args_.typeName + ", and this one has it already";
    }
  }
  return "the engine has no room for another component (it holds at most 65535)";
}

int Runner::add() {
  std::string parent;
  if (int r = slashPath(args_.comp, parent)) return r;
  uint16_t id = 0;
  host::Outcome o = calls_.addComponent(parent, args_.name, args_.typeName, id);
  if (!o.ok()) {
    return failed(
        o, "COMPONENT_REQ",
        {{EXCEEDED_MAX_NAME_LEN, "the name " + args_.name + " is longer than 32 characters"},
         {UNSUPPORTED_NAME, "a component name cannot hold '.' or ':'"},
         {UNKNOWN_COMPONENT, "there is no parent component " + parent},
         {PATH_TOO_DEEP, "the parent " + parent + " is too deep: a parent may be at most 10 levels below the App"},
         {INVALID_STRING_LEN, "the type name is longer than 97 bytes"},
         {UNSUPPORTED_TYPE, "the engine has no type " + args_.typeName + " (vynctl types lists them)"},
         {OPERATION_FAILED, whyAddFailed(parent)}});
  }
  // The engine keeps at most 31 characters of a name, which is all a name
  // on the command line may hold (CtlArgs), so the path is the one asked for.
  const std::string path = childPath(parent, args_.name);
  if (resolved_ != nullptr) resolved_->keep(dotted(path), id, args_.typeName);
  if (args_.json) {
    JsonObject j;
    j.str("command", "add").num("comp", id).str("path", path).str("type", args_.typeName);
    out_ << j.text() << "\n";
  } else {
    out_ << "added " << path << " (id " << id << ", " << args_.typeName << ")\n";
  }
  return EXIT_OK;
}

int Runner::rm() {
  std::string path;
  if (int r = slashPath(args_.comp, path)) return r;
  uint16_t id = 0;
  if (resolved_ != nullptr) resolved_->forget(dotted(path));
  const host::Outcome o = calls_.removeComponent(path, id);
  if (!o.ok()) {
    return failed(o, "COMPONENT_REQ",
                  {{UNKNOWN_COMPONENT, "there is no component " + path},
                   {OPERATION_FAILED, path == "." ? std::string("the App itself cannot be removed")
                                                  : "the engine could not remove " + path + "; its log says why"}});
  }
  if (args_.json) {
    JsonObject j;
    j.str("command", "rm").num("comp", id).str("path", path);
    out_ << j.text() << "\n";
  } else {
    out_ << "removed " << path << " (id " << id << ")\n";
  }
  return EXIT_OK;
}

int Runner::rename() {
  std::string path;
  if (int r = slashPath(args_.comp, path)) return r;
  uint16_t id = 0;
  if (resolved_ != nullptr) resolved_->forget(dotted(path));
  host::Outcome o = calls_.renameComponent(path, args_.name, id);
  if (!o.ok()) {
    return failed(o, "COMPONENT_REQ",
                  {{UNKNOWN_COMPONENT, "there is no component " + path},
                   {INVALID_STRING_LEN, "the new name is longer than 32 characters"},
                   {OPERATION_FAILED, "the engine refused the name " + args_.name +
                                          ": a name has 1 to 31 characters and no '.' or ':'"}});
  }
  std::string name;
  o = calls_.name(id, name);
  if (!o.ok()) return failed(o, "COMPONENT_QUERY");
  const size_t slash = path.rfind('/');
  const std::string newPath = path == "." ? "." : childPath(slash == std::string::npos ? "." : path.substr(0, slash), name);
  if (args_.json) {
    JsonObject j;
    j.str("command", "rename").num("comp", id).str("from", path).str("path", newPath).str("name", name);
    out_ << j.text() << "\n";
  } else {
    out_ << "renamed " << path << " to " << name << " (id " << id << ")\n";
  }
  return EXIT_OK;
}

int Runner::checkNewLink(const Resolved (&ends)[2], const host::CatalogSlot* const (&slots)[2],
                         const std::string (&paths)[2], const std::string (&names)[2]) {
  // What the catalog tells: a link feeds its target slot every scan, which
  // is pointless for a slot the component sets itself, and an action's
  // argument travels to an action only.
  const host::CatalogSlot* from = slots[0];
  const host::CatalogSlot* to = slots[1];
  if (to != nullptr && isReadOnlySlot(*to)) {
    return fail(EXIT_USAGE, "TARGET_READ_ONLY",
                names[1] + " of " + paths[1] + " (" + ends[1].typeName + ") is " + readOnlyWhy(*to) +
                    ": the component sets it itself, so no link may feed it");
  }
  for (int end = 0; end < 2; ++end) {
    if (slots[end] != nullptr && slots[end]->isAction) {
      return fail(EXIT_USAGE, "SLOT_KINDS",
                  names[end] + " of " + paths[end] + " is an action: a link carries the value of one property "
                  "into another and never invokes an action (vynctl invoke does)");
    }
  }
  if (from != nullptr && to != nullptr && !linkCarries(from->typeId, to->typeId)) {
    return fail(EXIT_USAGE, "SLOT_KINDS",
                "a link from " + names[0] + " (" + from->slotType + ") to " + names[1] + " (" + to->slotType +
                    ") would carry nothing: no " + from->slotType + " value converts to " + to->slotType +
                    " (a link never narrows: double to float, long to int and text to numbers are not made)");
  }
  // A target slot takes one link: find the one it has.
  std::vector<host::LinkEnd> in, out;
  const host::Outcome o = calls_.links(ends[1].id, in, out);
  if (!o.ok()) return 0;  // an engine that cannot list links judges it itself
  const uint8_t toId = to != nullptr ? to->id : 255;
  for (const host::LinkEnd& e : in) {
    if (to == nullptr || e.toSlot != toId) continue;
    std::string source;
    const CompRef self{true, e.other, "", "", ""};
    if (slashPath(self, source) != 0) source = "component " + std::to_string(e.other);
    const host::CatalogType* st = nullptr;
    std::string stName;
    if (calls_.typeName(e.other, stName).ok()) findType(stName, st);
    const bool same = e.other == ends[0].id && from != nullptr && e.fromSlot == from->id;
    return fail(EXIT_ERROR_REPLY, same ? "LINK_EXISTS" : "TARGET_LINKED",
                same ? "the link " + paths[0] + " " + names[0] + " -> " + paths[1] + " " + names[1] + " exists already"
                     : names[1] + " of " + paths[1] + " is linked already, from " + source + " " +
                           slotName(st, e.fromSlot) + " (a target slot takes one link: vynctl unlink it first)");
  }
  return 0;
}

int Runner::link(bool add) {
  // Both ends resolved first, so that a missing component or slot is named
  // exactly, and slots given by id can travel by name.
  const CompRef* refs[2] = {&args_.comp, &args_.target};
  std::string paths[2];
  std::string slots[2];
  Resolved ends[2];
  const host::CatalogSlot* endSlots[2] = {nullptr, nullptr};
  for (int end = 0; end < 2; ++end) {
    Resolved& r = ends[end];
    if (int e = resolve(*refs[end], r)) {
      return e;
    }
    if (int e = slashPath(*refs[end], paths[end])) return e;
    const SlotRef& ref = args_.slots[end];
    if (ref.byId && r.type == nullptr) {
      return fail(EXIT_USAGE, "UNKNOWN_TYPE",
                  "type " + r.typeName + " is not in the engine's catalog: name the slot of " + paths[end] +
                      " by its name");
    }
    if (!ref.byId && r.type == nullptr) {
      slots[end] = ref.name;  // the engine judges it
      continue;
    }
    const host::CatalogSlot* slot;
    uint8_t id;
    if (int e = resolveSlot(r.type, r.typeName, ref, slot, id)) return e;
    if (slot == nullptr) {
      return fail(EXIT_USAGE, "UNKNOWN_SLOT", "no slot " + std::to_string(id) + " in " + r.typeName);
    }
    slots[end] = slot->name;
    endSlots[end] = slot;
  }
  const std::string text = paths[0] + " " + slots[0] + " -> " + paths[1] + " " + slots[1];
  if (add) {
    if (int e = checkNewLink(ends, endSlots, paths, slots)) return e;
  }
  const host::Outcome o = calls_.link(add, paths[0], slots[0], paths[1], slots[1]);
  if (!o.ok()) {
    return failed(
        o, "LINK_REQ",
        {{UNKNOWN_COMPONENT, "there is no component " + paths[0] + " or " + paths[1]},
         {UNKNOWN_SLOT, "there is no slot " + slots[0] + " in " + paths[0] + " or " + slots[1] + " in " + paths[1]},
         {UNKNOWN_LINK, "there is no link " + text},
         {INVALID_STRING_LEN, "a slot name is longer than 32 characters"},
         {GENERAL_FAILURE, "a path or a slot name is too long for the engine"},
         {OPERATION_FAILED, add ? "the engine could not link them: slot " + slots[1] + " of " + paths[1] +
                                      " has a link already (a target slot takes one link)"
                                : "the engine could not remove the link: one of its ends is gone"}});
  }
  if (args_.json) {
    JsonObject j;
    j.str("command", add ? "link" : "unlink").str("from", paths[0]).str("fromSlot", slots[0]);
    j.str("to", paths[1]).str("toSlot", slots[1]);
    out_ << j.text() << "\n";
  } else {
    out_ << (add ? "linked " : "unlinked ") << text << "\n";
  }
  return EXIT_OK;
}

}  // namespace vynctl::detail
