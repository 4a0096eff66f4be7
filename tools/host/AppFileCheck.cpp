/*
 * Checks an application file in one pass and stops at the first fault, which it describes in one
 * line. checkAppFile() parses the text and hands the document to a Checker, which looks at the
 * top-level keys, then walks the component tree, then the links. The walk records each component
 * by id, and the link checks look their ends up in that record, so the tree has to come first.
 * Without a catalog the kit, type and slot names go unchecked.
 */
#include "AppFileCheck.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

namespace vynctl {

namespace {

using rapidjson::Value;

constexpr int MAX_COMPONENT_ID = 65534;
// component() calls itself once per level, so this also bounds its stack use. The App is at depth
// 0; depth 64 passes and 65 is refused.
constexpr int MAX_DEPTH = 64;  // far beyond what an application nests

struct Comp {
  std::string path;  // "." for the App, else names joined by '/'
  const host::CatalogType* type = nullptr;
  std::string typeName;
};

// Serves a single run(): comps_ and linked_ fill up during the check and are not cleared, so a
// second run would find id 0 taken already.
class Checker {
 public:
  explicit Checker(const host::Catalog* catalog) : catalog_(catalog) {}

  bool run(const Value& root, std::string& error) {
    // RapidJSON's member lookups require an object, so the type of a value is tested before its
    // keys are asked for, here and in the functions below.
    if (!root.IsObject()) return fault("the file is not a JSON object", error);
    for (const char* key : {"comps", "kits", "links", "version"}) {
      if (!root.HasMember(key)) return fault(std::string("the key \"") + key + "\" is missing", error);
    }
    const Value& version = root["version"];
    if (!version.IsString() || std::string(version.GetString()) != "0.1") {
      return fault("\"version\" must be \"0.1\"", error);
    }
    if (root["kits"].IsArray()) {
      for (const Value& k : root["kits"].GetArray()) {
        if (!k.IsObject() || !k.HasMember("name") || !k["name"].IsString() || !k.HasMember("checksum") ||
            !k["checksum"].IsNumber()) {
          return fault("every entry of \"kits\" needs a \"name\" and a \"checksum\"", error);
        }
        const std::string name = k["name"].GetString();
        if (catalog_ != nullptr && catalog_->findKit(name) == nullptr) {
          return fault("\"kits\" names the kit " + name + ", which the engine does not have", error);
        }
      }
    }
    if (!root["comps"].IsArray() || root["comps"].Size() != 1) {
      return fault("\"comps\" must hold exactly one entry, the App", error);
    }
    const Value& app = root["comps"][0];
    // Runs before the App test because isApp() reads "type" without checking it; component() has
    // proved by then that its two names are there and are strings.
    if (!component(app, "", 0, error)) return false;
    if (!app.HasMember("id") || !app["id"].IsInt() || app["id"].GetInt() != 0 || !isApp(app)) {
      return fault("the entry of \"comps\" must be the App (core.sys::App) with id 0", error);
    }
    if (root["links"].IsArray()) {
      for (const Value& l : root["links"].GetArray()) {
        if (!link(l, error)) return false;
      }
    }
    return true;
  }

 private:
  // Returns false so that a caller can set the reason and fail in one return statement.
  static bool fault(const std::string& why, std::string& error) {
    error = why;
    return false;
  }

  static bool isApp(const Value& c) {
    const Value& t = c["type"];
    return std::string(t["kitName"].GetString()) == "core.sys" && std::string(t["name"].GetString()) == "App";
  }

  static std::string label(int id, const std::string& path) {
    return "component " + std::to_string(id) + " (" + path + ")";
  }

  // Checks one component and then its children, depth first. The id, name and path are settled
  // early so that the later messages can say which component is at fault.
  bool component(const Value& c, const std::string& parentPath, int depth, std::string& error) {
    if (depth > MAX_DEPTH) return fault("the component tree is nested too deeply", error);
    if (!c.IsObject()) return fault("a component entry is not a JSON object (below " + parentPath + ")", error);
    if (!c.HasMember("id") || !c["id"].IsInt()) {
      return fault("a component entry below " + (parentPath.empty() ? "the root" : parentPath) + " has no integer \"id\"",
                   error);
    }
    const int id = c["id"].GetInt();
    if (!c.HasMember("name") || !c["name"].IsString()) {
      return fault("component " + std::to_string(id) + " has no \"name\"", error);
    }
    const std::string name = c["name"].GetString();
    // The App's own name is left out of the paths: the App is ".", its child "Plant" is "Plant",
    // and a "pid" below that is "Plant/pid".
    const std::string path = depth == 0 ? "." : (parentPath == "." ? name : parentPath + "/" + name);
    const std::string who = label(id, path);
    if (id < 0 || id > MAX_COMPONENT_ID) return fault(who + ": the id is outside 0..65534", error);
    // The count() test comes first because comps_[id] would insert an empty entry for an id not
    // yet known.
    if (comps_.count(id) != 0) return fault(who + ": id " + std::to_string(id) + " is " + comps_[id].path + "'s already", error);
    if (!c.HasMember("type") || !c["type"].IsObject() || !c["type"].HasMember("kitName") ||
        !c["type"]["kitName"].IsString() || !c["type"].HasMember("name") || !c["type"]["name"].IsString()) {
      return fault(who + ": \"type\" needs a \"kitName\" and a \"name\"", error);
    }
    if (!c.HasMember("children")) return fault(who + ": the key \"children\" is missing", error);
    if (!c.HasMember("props")) return fault(who + ": the key \"props\" is missing", error);
    Comp entry;
    entry.path = path;
    const std::string kit = c["type"]["kitName"].GetString();
    entry.typeName = kit + "::" + c["type"]["name"].GetString();
    // Only the root may be the App; run() makes the opposite test, that the root is one.
    if (depth > 0 && entry.typeName == "core.sys::App") {
      return fault(who + ": an application holds one App, the root", error);
    }
    // The kit is looked up on its own first, so that an unknown kit and an unknown type in a known
    // kit get different messages.
    if (catalog_ != nullptr) {
      if (catalog_->findKit(kit) == nullptr) return fault(who + ": the engine has no kit " + kit, error);
      entry.type = catalog_->findType(entry.typeName);
      if (entry.type == nullptr) {
        return fault(who + ": kit " + kit + " has no type " + c["type"]["name"].GetString() +
                         " that can be added (vynctl types " + kit + " lists them)",
                     error);
      }
    }
    if (c["props"].IsArray()) {
      for (const Value& p : c["props"].GetArray()) {
        if (!p.IsObject() || !p.HasMember("name") || !p["name"].IsString() || !p.HasMember("value")) {
          return fault(who + ": every entry of \"props\" needs a \"name\" and a \"value\"", error);
        }
      }
    }
    // Recorded before the children are visited, so a child that repeats the id of its parent or of
    // another ancestor is caught as a duplicate.
    comps_[id] = entry;
    if (c["children"].IsArray()) {
      for (const Value& child : c["children"].GetArray()) {
        if (!component(child, path, depth + 1, error)) return false;
      }
    } else {
      return fault(who + ": \"children\" is not an array", error);
    }
    return true;
  }

  // "12.out" into the component and the slot name.
  bool end(const Value& l, const char* key, int& id, std::string& slot, std::string& error) {
    const std::string k = key;
    if (!l.HasMember(key) || !l[key].IsString()) return fault("a link has no \"" + k + "\" text", error);
    const std::string text = l[key].GetString();
    const size_t dot = text.find('.');
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // The digits must reach exactly to the first dot and something must follow it: "12.out" has
    // digits = 2 and dot = 2 and passes, while "12.", ".out" and "1x.out" fail. At most five
    // digits are let through, which keeps std::stoi below from overflowing: its largest input is
    // 99999.
    if (dot == std::string::npos || digits == 0 || digits != dot || dot + 1 >= text.size() || dot > 5) {
      return fault("link " + k + " \"" + text + "\" is not <component id>.<slot name>", error);
    }
    id = std::stoi(text.substr(0, dot));
    slot = text.substr(dot + 1);
    // An id above the component range needs no test of its own, since no such component was ever
    // recorded.
    if (comps_.count(id) == 0) return fault("link " + k + " \"" + text + "\": there is no component " + std::to_string(id), error);
    const Comp& c = comps_[id];
    // The type is nullptr when there is no catalog, and then any slot name that is not empty
    // passes.
    if (c.type != nullptr && c.type->findSlot(slot) == nullptr) {
      return fault("link " + k + " \"" + text + "\": " + c.typeName + " (" + c.path + ") has no slot " + slot, error);
    }
    return true;
  }

  bool link(const Value& l, std::string& error) {
    if (!l.IsObject()) return fault("a link entry is not a JSON object", error);
    int from = 0, to = 0;
    std::string fromSlot, toSlot;
    if (!end(l, "from", from, fromSlot, error) || !end(l, "to", to, toSlot, error)) return false;
    // The key is the target end alone: one source may feed many targets, but a second link into
    // the same component and slot is refused, even from the same source.
    const auto target = std::make_pair(to, toSlot);
    const auto it = linked_.find(target);
    if (it != linked_.end()) {
      return fault("two links go into " + comps_[to].path + " " + toSlot + " (from " + it->second + " and from " +
                       comps_[from].path + " " + fromSlot + "): a target slot takes one link",
                   error);
    }
    linked_[target] = comps_[from].path + " " + fromSlot;
    return true;
  }

  const host::Catalog* catalog_;
  std::map<int, Comp> comps_;
  // Target component and slot, mapped to the text of the source that feeds it, kept so that the
  // message can name both links.
  std::map<std::pair<int, std::string>, std::string> linked_;
};

}  // namespace

bool checkAppFile(const std::string& text, const host::Catalog* catalog, std::string& error) {
  rapidjson::Document doc;
  // The iterative parser keeps its state off the call stack, so deeply nested JSON cannot exhaust
  // the stack before MAX_DEPTH is applied.
  doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  if (doc.HasParseError()) {
    const size_t at = doc.GetErrorOffset();
    size_t line = 1, column = 1;
    for (size_t i = 0; i < at && i < text.size(); ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    error = "line " + std::to_string(line) + ", column " + std::to_string(column) +
            ": JSON syntax: " + rapidjson::GetParseError_En(doc.GetParseError());
    return false;
  }
  return Checker(catalog).run(doc, error);
}

}  // namespace vynctl
