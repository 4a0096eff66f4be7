// vynctl add, rm, rename, link and unlink: COMPONENT_REQ and LINK_REQ.
#include "CtlRunner.h"
#include "comm/WireMsg.h"

namespace vynctl::detail {

namespace {

using namespace core::MsgErr;

// The path of a child `name` of the component at `parent`.
std::string childPath(const std::string& parent, const std::string& name) {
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

int Runner::link(bool add) {
  // Both ends resolved first, so that a missing component or slot is named
  // exactly, and slots given by id can travel by name.
  const CompRef* refs[2] = {&args_.comp, &args_.target};
  std::string paths[2];
  std::string slots[2];
  for (int end = 0; end < 2; ++end) {
    Resolved r;
    if (int e = resolve(*refs[end], r)) return e;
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
  }
  const std::string text = paths[0] + " " + slots[0] + " -> " + paths[1] + " " + slots[1];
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
                                      " may already have a link (one per target slot); the engine's log says why"
                                : "the engine could not remove the link; its log says why"}});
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
