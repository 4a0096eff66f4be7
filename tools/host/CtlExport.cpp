// vynctl export: the live application, or a subtree of it, as the lines
// of vynctl apply that rebuild it on an empty application.
//
// The tree is walked as tree --values --links walks it (name, type,
// children, every readable value and the links of each component, several
// requests in flight). The lines come in three parts, each depth first
// with children in child-list order, so that a component exists before
// anything names it and a slot is written before a link drives it:
//   add <parent> <name> <kit::Type>     every component but the App and
//                                       the services an empty application
//                                       already holds
//   write <comp> <slot> <value>         each value the application keeps
//                                       (configuration slots, inputs set by
//                                       hand; no action, no link's target)
//                                       that is not a new component's; with
//                                       --force where the slot is one the
//                                       host does not write by hand (a
//                                       read-only slot an action sets)
//   link <from> <slot> <to> <slot>      each link into an exported
//                                       component whose source is exported
//                                       or held by an empty application
// Words are quoted as apply reads them back (CtlLine.h). The text depends
// on nothing but the application, so exporting a rebuilt copy gives it
// again.
//
// export --app writes the live application as an application file, as the
// engine saves one: the component tree with ids and kept values, the kits
// it uses with the engine's checksums, the links by "id.slot", the
// engine's product and vendor (from its platform service).
#include <algorithm>
#include <functional>
#include <cmath>
#include <unordered_map>

#include "CtlLine.h"
#include "CtlRunner.h"
#include "InFlight.h"
#include "SlotText.h"
#include "ValueText.h"
#include "comm/WireMsg.h"

namespace vynctl::detail {

// One component of the walk.
struct ExportNode {
  uint16_t id = 0;
  size_t parent = 0;
  std::string name;
  std::string typeName;
  const host::CatalogType* type = nullptr;
  std::string path;  // '/' path, "." for the App
  std::vector<uint16_t> children;
  std::vector<host::PropValue> values;
  std::vector<host::LinkEnd> linksIn;
  std::vector<host::LinkEnd> linksOut;
};

namespace {

constexpr size_t MAX_COMPONENTS = 65535;

// What an engine without an application file runs: the App and these,
// which an empty application therefore already has.
struct Builtin {
  const char* path;
  const char* type;
};
constexpr Builtin EMPTY_APPLICATION[] = {
    {"Service", "core.sys::Folder"},
    {"Service/PlatformService", "core.sys::PlatformService"},
    {"Service/CommService", "core.comm::CommService"},
    {"Service/ModService", "core.sys::ModService"},
};

bool inEmptyApplication(const std::string& path, const std::string& type) {
  if (path == ".") return true;
  for (const Builtin& b : EMPTY_APPLICATION) {
    if (path == b.path && type == b.type) return true;
  }
  return false;
}


std::string childPath(const std::string& parent, const std::string& name) {
  return parent == "." ? name : parent + "/" + name;
}

// A command line of quoted words; "--" goes before the arguments when one
// of them would read as an option.
std::string commandLine(const std::string& command, const std::vector<std::string>& options,
                        const std::vector<std::string>& words) {
  std::string line = command;
  for (const std::string& o : options) line += " " + quoteWord(o);
  const bool optionLike = std::any_of(words.begin(), words.end(), [](const std::string& w) {
    return w.size() >= 2 && w.compare(0, 2, "--") == 0;
  });
  if (optionLike) line += " --";
  for (const std::string& w : words) line += " " + quoteWord(w);
  return line + "\n";
}

// Whether `v` is what the slot holds in a new component: its catalog
// default, or a zero value (0, false, empty, status 0) where the catalog
// names none.
bool isDefault(const host::CatalogSlot& slot, const host::Value& v) {
  if (host::Value::isStatusType(v.typeId) && v.status != 0) return false;
  if (!slot.defaultJson.empty()) return jsonValue(v, slot.isText) == slot.defaultJson;
  if (v.typeId == 12) return v.bytes.empty() || (slot.isText && v.bytes[0] == 0);
  return host::Value::isFloatType(v.typeId) ? v.d == 0 && !std::signbit(v.d) : v.i == 0;
}

// Whether the application keeps the slot's value, as a saved application
// file does: a configuration slot, or an input that holds other than its
// default and that no link drives.
bool kept(const host::CatalogSlot& slot, const host::Value& v, bool driven) {
  if (slot.isAction || driven) return false;
  return slot.hasFacet("config") || (slot.hasFacet("input") && !isDefault(slot, v));
}

// "App.Plant.k" -> "Plant/k"; the App is ".".
std::string slashPathOf(const std::string& dotted) {
  const size_t dot = dotted.find('.');
  if (dot == std::string::npos) return ".";
  std::string p = dotted.substr(dot + 1);
  std::replace(p.begin(), p.end(), '.', '/');
  return p;
}

std::string slotWord(const host::CatalogType* type, uint8_t id) {
  const host::CatalogSlot* s = type != nullptr ? type->slot(id) : nullptr;
  return s != nullptr ? s->name : std::to_string(id);
}

}  // namespace

namespace {

// A JSON writer of the application file's shape, indented by tabs.
struct AppFileText {
  std::string text;
  void line(int depth, const std::string& s) { text += std::string(static_cast<size_t>(depth), '\t') + s + "\n"; }
};

}  // namespace

int Runner::exportApp() {
  if (args_.exportApp && args_.comp.text != ".") {
    return fail(EXIT_USAGE, "USAGE", "export --app writes the whole application: name no component");
  }
  Resolved root;
  if (args_.comp.byId) {
    root.id = args_.comp.id;
  } else {
    const host::Outcome o = calls_.componentId(args_.comp.wirePath, root.id);
    if (!o.ok()) {
      return failed(o, "COMPONENT_QUERY", {{core::MsgErr::UNKNOWN_COMPONENT, "there is no component " + args_.comp.text}});
    }
  }
  std::string rootPath = ".";
  if (root.id != host::EngineCalls::APP_ID) {
    std::string dotted;
    const host::Outcome o = calls_.path(root.id, dotted);
    if (!o.ok()) {
      return failed(o, "COMPONENT_QUERY", {{core::MsgErr::INVALID_OBJECT_ID, "there is no component " + args_.comp.text},
                                           {core::MsgErr::PATH_TOO_DEEP, "the component is too deep to be named by path"}});
    }
    rootPath = slashPathOf(dotted);
  }

  // The walk, level by level.
  std::vector<ExportNode> nodes(1);
  nodes[0].id = root.id;
  nodes[0].path = rootPath;
  std::unordered_map<uint16_t, size_t> seen{{root.id, 0}};
  for (size_t levelStart = 0; levelStart < nodes.size();) {
    const size_t levelEnd = nodes.size();
    constexpr size_t ASKS = 5;
    std::vector<host::Outcome> outcomes((levelEnd - levelStart) * ASKS);
    host::inFlight(outcomes.size(), host::REQUESTS_IN_FLIGHT, [&](size_t i) {
      ExportNode& n = nodes[levelStart + i / ASKS];
      switch (i % ASKS) {
        case 0: outcomes[i] = calls_.name(n.id, n.name); break;
        case 1: outcomes[i] = calls_.typeName(n.id, n.typeName); break;
        case 2: outcomes[i] = calls_.children(n.id, n.children); break;
        case 3: outcomes[i] = calls_.read(n.id, {}, n.values); break;
        default: outcomes[i] = calls_.links(n.id, n.linksIn, n.linksOut); break;
      }
    });
    for (size_t i = 0; i < outcomes.size(); ++i) {
      if (outcomes[i].ok()) continue;
      const std::string which = "component " + std::to_string(nodes[levelStart + i / ASKS].id);
      return failed(outcomes[i], i % ASKS == 3 ? "READ" : "COMPONENT_QUERY",
                    {{core::MsgErr::INVALID_OBJECT_ID, "there is no " + which + " (was it removed meanwhile?)"},
                     {core::MsgErr::INVALID_ACTION, "this engine cannot list links (it is older than vynctl)"}});
    }
    for (size_t n = levelStart; n < levelEnd; ++n) {
      if (int e = findType(nodes[n].typeName, nodes[n].type)) return e;
      if (nodes[n].type == nullptr) {
        return fail(EXIT_USAGE, "UNKNOWN_TYPE",
                    "type " + nodes[n].typeName + " is not in the engine's catalog: its slots cannot be named");
      }
      const std::vector<uint16_t> children = nodes[n].children;
      for (uint16_t c : children) {
        if (seen.count(c) != 0 || nodes.size() >= MAX_COMPONENTS) {
          host::Outcome bad;
          bad.badReply = true;
          return failed(bad, "COMPONENT_QUERY (the tree holds a loop or does not end)");
        }
        seen[c] = nodes.size();
        ExportNode k;
        k.id = c;
        k.parent = n;
        nodes.push_back(std::move(k));
      }
    }
    levelStart = levelEnd;
  }
  // Paths follow from the root's once the names are in.
  for (size_t n = 1; n < nodes.size(); ++n) nodes[n].path = childPath(nodes[nodes[n].parent].path, nodes[n].name);

  if (args_.exportApp) return writeAppFile(nodes, seen);

  // Depth first, children in child-list order.
  std::vector<size_t> order;
  for (std::vector<size_t> stack = {0}; !stack.empty();) {
    const size_t n = stack.back();
    stack.pop_back();
    order.push_back(n);
    for (size_t i = nodes[n].children.size(); i-- > 0;) stack.push_back(seen[nodes[n].children[i]]);
  }

  // The sources of links into the subtree from outside it: kept when an
  // empty application holds them too (the App, a service).
  struct FarEnd {
    std::string dotted, typeName;
    host::Outcome outcome;
  };
  std::unordered_map<uint16_t, FarEnd> far;
  for (const ExportNode& node : nodes) {
    for (const host::LinkEnd& e : node.linksIn) {
      if (seen.count(e.other) == 0) far[e.other];
    }
  }
  std::vector<std::pair<const uint16_t, FarEnd>*> ends;
  for (auto& entry : far) ends.push_back(&entry);
  host::inFlight(ends.size(), host::REQUESTS_IN_FLIGHT, [&](size_t i) {
    FarEnd& f = ends[i]->second;
    f.outcome = calls_.path(ends[i]->first, f.dotted);
    if (f.outcome.ok()) f.outcome = calls_.typeName(ends[i]->first, f.typeName);
  });
  for (auto* entry : ends) {
    if (!entry->second.outcome.ok()) return failed(entry->second.outcome, "COMPONENT_QUERY");
  }

  std::string adds, writes, links;
  const std::string rootParent = rootPath.rfind('/') == std::string::npos ? "." : rootPath.substr(0, rootPath.rfind('/'));
  for (size_t n : order) {
    const ExportNode& node = nodes[n];
    if (!inEmptyApplication(node.path, node.typeName)) {
      const std::string parent = n == 0 ? rootParent : nodes[node.parent].path;
      adds += commandLine("add", {}, {parent, node.name, node.typeName});
    }
    std::vector<bool> driven(256, false);
    for (const host::LinkEnd& e : node.linksIn) driven[e.toSlot] = true;
    for (const host::PropValue& p : node.values) {
      const host::CatalogSlot* slot = node.type->slot(p.slot);
      if (slot == nullptr || !kept(*slot, p.value, driven[p.slot])) continue;
      if (isDefault(*slot, p.value)) continue;
      std::vector<std::string> options;
      if (vynctl::isReadOnlySlot(*slot)) options.push_back("--force");
      if (host::Value::isStatusType(p.value.typeId) && p.value.status != 0) {
        options.insert(options.end(), {"--status", std::to_string(p.value.status)});
      }
      writes += commandLine("write", options, {node.path, slot->name, valueText(p.value, slot->isText)});
    }
    // The engine lists a component's links in newest first; they are added
    // back oldest first, so that the copy lists them alike.
    for (auto it = node.linksIn.rbegin(); it != node.linksIn.rend(); ++it) {
      const host::LinkEnd& e = *it;
      const auto from = seen.find(e.other);
      std::string srcPath;
      const host::CatalogType* srcType = nullptr;
      if (from != seen.end()) {
        srcPath = nodes[from->second].path;
        srcType = nodes[from->second].type;
      } else {
        const FarEnd& f = far[e.other];
        srcPath = slashPathOf(f.dotted);
        if (!inEmptyApplication(srcPath, f.typeName)) continue;  // its source is not exported
        if (int r = findType(f.typeName, srcType)) return r;
      }
      links += commandLine("link", {}, {srcPath, slotWord(srcType, e.fromSlot), node.path, slotWord(node.type, e.toSlot)});
    }
  }
  emit(adds + writes + links);
  return EXIT_OK;
}

void Runner::emit(const std::string& text) {
  if (!args_.json) {
    out_ << text;
    return;
  }
  JsonObject j;
  j.str("command", "export").str(args_.exportApp ? "app" : "lines", text);
  out_ << j.text() << "\n";
}

int Runner::writeAppFile(const std::vector<ExportNode>& nodes, const std::unordered_map<uint16_t, size_t>& seen) {
  std::vector<host::KitChecksum> kits;
  host::Outcome o = calls_.kits(kits);
  if (!o.ok()) {
    return failed(o, "COMPONENT_QUERY", {{core::MsgErr::INVALID_ACTION, "this engine cannot name its kits (it is older than vynctl)"}});
  }
  // The product and vendor a file must name are the platform service's.
  std::string product, vendor;
  bool platform = false;
  for (const ExportNode& n : nodes) {
    if (n.typeName != "core.sys::PlatformService") continue;
    platform = true;
    for (const host::PropValue& p : n.values) {
      const host::CatalogSlot* slot = n.type->slot(p.slot);
      if (slot == nullptr) continue;
      if (slot->name == "platformId") product = valueText(p.value, true);
      if (slot->name == "platformVendor") vendor = valueText(p.value, true);
    }
  }
  if (!platform) return fail(EXIT_USAGE, "NO_PLATFORM", "the application has no platform service to name its product");

  AppFileText f;
  std::vector<bool> kitUsed(kits.size(), false);
  // One component and, before its closing, its children: written by
  // recursion over the walk's nodes (depth at most the engine's 12).
  std::function<void(size_t, int, bool)> comp = [&](size_t n, int d, bool last) {
    const ExportNode& node = nodes[n];
    const size_t sep = node.typeName.find("::");
    const std::string kit = node.typeName.substr(0, sep);
    for (size_t k = 0; k < kits.size(); ++k) kitUsed[k] = kitUsed[k] || kits[k].name == kit;
    f.line(d, "{");
    if (node.children.empty()) {
      f.line(d + 1, "\"children\": [],");
    } else {
      f.line(d + 1, "\"children\": [");
      for (size_t i = 0; i < node.children.size(); ++i) comp(seen.at(node.children[i]), d + 2, i + 1 == node.children.size());
      f.line(d + 1, "],");
    }
    std::vector<bool> driven(256, false);
    for (const host::LinkEnd& e : node.linksIn) driven[e.toSlot] = true;
    std::vector<std::string> props;
    for (const host::PropValue& p : node.values) {
      const host::CatalogSlot* slot = node.type->slot(p.slot);
      if (slot == nullptr || !kept(*slot, p.value, driven[p.slot])) continue;
      std::string prop = "\"name\": " + jsonString(slot->name) + ", \"value\": " + jsonValue(p.value, slot->isText);
      if (host::Value::isStatusType(p.value.typeId)) prop += ", \"status\": " + std::to_string(p.value.status);
      props.push_back("{ " + prop + " }");
    }
    if (props.empty()) {
      f.line(d + 1, "\"props\": [],");
    } else {
      f.line(d + 1, "\"props\": [");
      for (size_t i = 0; i < props.size(); ++i) f.line(d + 2, props[i] + (i + 1 < props.size() ? "," : ""));
      f.line(d + 1, "],");
    }
    f.line(d + 1, "\"id\": " + std::to_string(node.id) + ",");
    f.line(d + 1, "\"name\": " + jsonString(node.name) + ",");
    f.line(d + 1, "\"type\": { \"kitName\": " + jsonString(kit) + ", \"name\": " +
                      jsonString(node.typeName.substr(sep + 2)) + " }");
    f.line(d, last ? "}" : "},");
  };
  f.line(0, "{");
  f.line(1, "\"comps\": [");
  comp(0, 2, true);
  f.line(1, "],");
  f.line(1, "\"kits\": [");
  std::vector<std::string> kitLines;
  for (size_t k = 0; k < kits.size(); ++k) {
    if (!kitUsed[k]) continue;
    kitLines.push_back("{ \"checksum\": " + std::to_string(kits[k].checksum) + ", \"name\": " + jsonString(kits[k].name) +
                       " }");
  }
  for (size_t i = 0; i < kitLines.size(); ++i) f.line(2, kitLines[i] + (i + 1 < kitLines.size() ? "," : ""));
  f.line(1, "],");
  // Links by target id, each target's oldest first, as the engine saves
  // them (a load rebuilds the lists in the same order).
  std::vector<size_t> byId(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) byId[i] = i;
  std::sort(byId.begin(), byId.end(), [&](size_t a, size_t b) { return nodes[a].id < nodes[b].id; });
  std::vector<std::string> linkLines;
  for (size_t n : byId) {
    const ExportNode& node = nodes[n];
    for (auto it = node.linksIn.rbegin(); it != node.linksIn.rend(); ++it) {
      const ExportNode& src = nodes[seen.at(it->other)];
      linkLines.push_back("{ \"from\": \"" + std::to_string(src.id) + "." + slotWord(src.type, it->fromSlot) +
                          "\", \"to\": \"" + std::to_string(node.id) + "." + slotWord(node.type, it->toSlot) + "\" }");
    }
  }
  if (linkLines.empty()) {
    f.line(1, "\"links\": [],");
  } else {
    f.line(1, "\"links\": [");
    for (size_t i = 0; i < linkLines.size(); ++i) f.line(2, linkLines[i] + (i + 1 < linkLines.size() ? "," : ""));
    f.line(1, "],");
  }
  f.line(1, "\"version\": \"0.1\",");
  f.line(1, "\"product\": " + jsonString(product) + ",");
  f.line(1, "\"vendor\": " + jsonString(vendor));
  f.line(0, "}");
  emit(f.text);
  return EXIT_OK;
}

}  // namespace vynctl::detail
