// vynctl tree: the component tree with ids, types and, with --values,
// every readable slot's value, with --links each component's links; vynctl
// links: the links into and out of the components of a subtree, once each.
//
// The tree is walked level by level: for each component of a level its
// name (COMPONENT_QUERY kind 1), type (kind 0), children (kind 4) and, with
// --values, its values (READ slot 255), with --links or for links, its
// links (kind 8). The components at the far end of a link outside the
// subtree are named by path (kind 2) and typed (kind 0). The engine answers requests between
// scans, so several are kept in flight (InFlight.h); all replies arrive on
// the one client, which matches them by tag.
#include <algorithm>
#include <unordered_map>

#include "CtlRunner.h"
#include "InFlight.h"
#include "ValueText.h"
#include "comm/WireMsg.h"

namespace vynctl::detail {

namespace {

// A bound for a tree that keeps growing (the engine holds at most 65535
// components).
constexpr size_t MAX_COMPONENTS = 65535;
constexpr int MAX_DEPTH = 256;

struct Node {
  uint16_t id = 0;
  int depth = 0;
  size_t parent = 0;
  std::string name;
  std::string typeName;
  const host::CatalogType* type = nullptr;
  std::vector<uint16_t> children;
  std::vector<host::PropValue> values;
  std::vector<host::LinkEnd> linksIn;
  std::vector<host::LinkEnd> linksOut;
};

// A component at the far end of a link, outside the walked subtree.
struct FarEnd {
  uint16_t id = 0;
  std::string dottedPath;
  std::string typeName;
  const host::CatalogType* type = nullptr;
  host::Outcome outcome;
};

// "App.Plant.k" -> "Plant/k"; the App is ".".
std::string slashFromDotted(const std::string& dotted) {
  const size_t dot = dotted.find('.');
  if (dot == std::string::npos) return ".";
  std::string p = dotted.substr(dot + 1);
  std::replace(p.begin(), p.end(), '.', '/');
  return p;
}

// One request of the walk: what to ask about which node.
enum class Ask { NAME, TYPE, CHILDREN, VALUES, LINKS };
struct Job {
  size_t node;
  Ask ask;
  host::Outcome outcome;
};

const char* what(Ask a) { return a == Ask::VALUES ? "READ" : "COMPONENT_QUERY"; }

}  // namespace

int Runner::tree() {
  Resolved root;
  if (args_.comp.byId) {
    root.id = args_.comp.id;
  } else {
    const host::Outcome o = calls_.componentId(args_.comp.wirePath, root.id);
    if (!o.ok()) {
      return failed(o, "COMPONENT_QUERY", {{core::MsgErr::UNKNOWN_COMPONENT, "there is no component " + args_.comp.text}});
    }
  }

  std::vector<Node> nodes;
  std::unordered_map<uint16_t, size_t> seen;
  const bool withLinks = args_.links || args_.command == Command::LINKS;
  std::string rootPath;
  if (withLinks) {
    const host::Outcome o = calls_.path(root.id, rootPath);
    if (!o.ok()) {
      return failed(o, "COMPONENT_QUERY", {{core::MsgErr::INVALID_OBJECT_ID, "there is no component " + args_.comp.text},
                                           {core::MsgErr::PATH_TOO_DEEP, "the component is too deep to be named by path"}});
    }
  }
  nodes.push_back(Node{});
  nodes[0].id = root.id;
  seen[root.id] = 0;
  size_t levelStart = 0;
  while (levelStart < nodes.size()) {
    const size_t levelEnd = nodes.size();
    std::vector<Job> jobs;
    for (size_t n = levelStart; n < levelEnd; ++n) {
      jobs.push_back({n, Ask::NAME, {}});
      jobs.push_back({n, Ask::TYPE, {}});
      jobs.push_back({n, Ask::CHILDREN, {}});
      if (args_.values) jobs.push_back({n, Ask::VALUES, {}});
      if (withLinks) jobs.push_back({n, Ask::LINKS, {}});
    }
    host::inFlight(jobs.size(), host::REQUESTS_IN_FLIGHT, [&](size_t i) {
      Job& j = jobs[i];
      Node& node = nodes[j.node];
      switch (j.ask) {
        case Ask::NAME: j.outcome = calls_.name(node.id, node.name); break;
        case Ask::TYPE: j.outcome = calls_.typeName(node.id, node.typeName); break;
        case Ask::CHILDREN: j.outcome = calls_.children(node.id, node.children); break;
        case Ask::VALUES: j.outcome = calls_.read(node.id, {}, node.values); break;
        case Ask::LINKS: j.outcome = calls_.links(node.id, node.linksIn, node.linksOut); break;
      }
    });
    for (const Job& j : jobs) {
      if (j.outcome.ok()) continue;
      const std::string which = "component " + std::to_string(nodes[j.node].id);
      if (j.ask == Ask::LINKS) {
        return failed(j.outcome, what(j.ask),
                      {{core::MsgErr::INVALID_ACTION, "this engine cannot list links (it is older than vynctl)"},
                       {core::MsgErr::INVALID_OBJECT_ID, "there is no " + which + " (was it removed meanwhile?)"}});
      }
      return failed(j.outcome, what(j.ask),
                    {{core::MsgErr::INVALID_OBJECT_ID, "there is no " + which + " (was it removed meanwhile?)"},
                     {core::MsgErr::EXCEEDED_MAX_MSG_SZ, which + " has more children than one reply can list"},
                     {core::MsgErr::EXCEEDED_MAX_MSG_SIZE, "the values of " + which + " do not fit in one reply"}});
    }
    for (size_t n = levelStart; n < levelEnd; ++n) {
      if (int e = findType(nodes[n].typeName, nodes[n].type)) return e;
      const std::vector<uint16_t> children = nodes[n].children;
      for (uint16_t child : children) {
        if (seen.count(child) != 0 || nodes.size() >= MAX_COMPONENTS || nodes[n].depth >= MAX_DEPTH) {
          host::Outcome bad;
          bad.badReply = true;
          return failed(bad, "COMPONENT_QUERY (the tree holds a loop or does not end)");
        }
        seen[child] = nodes.size();
        Node c;
        c.id = child;
        c.depth = nodes[n].depth + 1;
        c.parent = n;
        nodes.push_back(std::move(c));
      }
    }
    levelStart = levelEnd;
  }

  // Every link end by path and type: the walked nodes' paths follow from
  // the root's, the far ends are asked for.
  std::vector<std::string> paths(nodes.size());
  std::unordered_map<uint16_t, FarEnd> far;
  if (withLinks) {
    paths[0] = slashFromDotted(rootPath);
    for (size_t n = 1; n < nodes.size(); ++n) {
      const std::string& up = paths[nodes[n].parent];
      paths[n] = up == "." ? nodes[n].name : up + "/" + nodes[n].name;
    }
    for (const Node& node : nodes) {
      for (const auto* list : {&node.linksIn, &node.linksOut}) {
        for (const host::LinkEnd& e : *list) {
          if (seen.count(e.other) == 0) far[e.other].id = e.other;
        }
      }
    }
    std::vector<FarEnd*> ends;
    for (auto& [id, end] : far) ends.push_back(&end);
    host::inFlight(ends.size(), host::REQUESTS_IN_FLIGHT, [&](size_t i) {
      FarEnd& e = *ends[i];
      e.outcome = calls_.path(e.id, e.dottedPath);
      if (e.outcome.ok()) e.outcome = calls_.typeName(e.id, e.typeName);
    });
    for (FarEnd* e : ends) {
      if (!e->outcome.ok()) {
        return failed(e->outcome, "COMPONENT_QUERY",
                      {{core::MsgErr::INVALID_OBJECT_ID,
                        "there is no component " + std::to_string(e->id) + " (was it removed meanwhile?)"}});
      }
      if (int r = findType(e->typeName, e->type)) return r;
    }
  }
  // The path and type of a link's far end.
  auto endOf = [&](uint16_t id) -> std::pair<std::string, const host::CatalogType*> {
    const auto at = seen.find(id);
    if (at != seen.end()) return {paths[at->second], nodes[at->second].type};
    const FarEnd& e = far[id];
    return {slashFromDotted(e.dottedPath), e.type};
  };
  struct LinkText {
    std::string from, fromSlot, to, toSlot;
  };
  auto linkIn = [&](const Node& node, size_t n, const host::LinkEnd& e) {
    const auto [path, type] = endOf(e.other);
    return LinkText{path, slotName(type, e.fromSlot), paths[n], slotName(node.type, e.toSlot)};
  };
  auto linkOut = [&](const Node& node, size_t n, const host::LinkEnd& e) {
    const auto [path, type] = endOf(e.other);
    return LinkText{paths[n], slotName(node.type, e.fromSlot), path, slotName(type, e.toSlot)};
  };
  auto linkJson = [&](const LinkText& l) {
    JsonObject j;
    j.str("from", l.from).str("fromSlot", l.fromSlot).str("to", l.to).str("toSlot", l.toSlot);
    return j.text();
  };

  if (args_.command == Command::LINKS) {
    // Each link once: every link into a walked node, and the links out of
    // walked nodes to components outside the subtree.
    std::vector<LinkText> all;
    for (size_t n = 0; n < nodes.size(); ++n) {
      for (const host::LinkEnd& e : nodes[n].linksIn) all.push_back(linkIn(nodes[n], n, e));
      for (const host::LinkEnd& e : nodes[n].linksOut) {
        if (seen.count(e.other) == 0) all.push_back(linkOut(nodes[n], n, e));
      }
    }
    if (args_.json) {
      std::string list = "[";
      for (const LinkText& l : all) list += (list.size() > 1 ? "," : "") + linkJson(l);
      JsonObject j;
      j.str("command", "links").raw("links", list + "]");
      out_ << j.text() << "\n";
    } else {
      for (const LinkText& l : all) out_ << l.from << " " << l.fromSlot << " -> " << l.to << " " << l.toSlot << "\n";
    }
    return EXIT_OK;
  }

  if (args_.json) {
    // Children before their parents: every child's text is ready when its
    // parent's is built (children always come after their parent).
    std::vector<std::string> text(nodes.size());
    for (size_t n = nodes.size(); n-- > 0;) {
      const Node& node = nodes[n];
      JsonObject j;
      j.num("id", node.id).str("name", node.name).str("type", node.typeName);
      if (args_.values) j.raw("values", valuesJson(node.type, node.values));
      if (withLinks) {
        std::string in = "[", out = "[";
        for (const host::LinkEnd& e : node.linksIn) in += (in.size() > 1 ? "," : "") + linkJson(linkIn(node, n, e));
        for (const host::LinkEnd& e : node.linksOut) {
          out += (out.size() > 1 ? "," : "") + linkJson(linkOut(node, n, e));
        }
        JsonObject l;
        l.raw("in", in + "]").raw("out", out + "]");
        j.raw("links", l.text());
      }
      std::string list = "[";
      for (uint16_t child : node.children) {
        if (list.size() > 1) list += ",";
        list += text[seen[child]];
      }
      j.raw("children", list + "]");
      text[n] = j.text();
      for (uint16_t child : node.children) std::string().swap(text[seen[child]]);
    }
    JsonObject j;
    j.str("command", "tree").raw("root", text[0]);
    out_ << j.text() << "\n";
    return EXIT_OK;
  }

  // Depth first, children in child-list order.
  std::vector<size_t> stack = {0};
  while (!stack.empty()) {
    const size_t n = stack.back();
    const Node& node = nodes[n];
    stack.pop_back();
    const std::string indent(static_cast<size_t>(node.depth) * 2, ' ');
    out_ << indent << node.name << " (" << node.id << ") " << node.typeName << "\n";
    if (args_.values) printValueLines(node.type, node.values, indent + "  .");
    if (withLinks) {
      for (const host::LinkEnd& e : node.linksIn) {
        const LinkText l = linkIn(node, n, e);
        out_ << indent << "  " << l.toSlot << " <- " << l.from << " " << l.fromSlot << "\n";
      }
      for (const host::LinkEnd& e : node.linksOut) {
        const LinkText l = linkOut(node, n, e);
        out_ << indent << "  " << l.fromSlot << " -> " << l.to << " " << l.toSlot << "\n";
      }
    }
    for (size_t i = node.children.size(); i-- > 0;) stack.push_back(seen[node.children[i]]);
  }
  return EXIT_OK;
}

}  // namespace vynctl::detail
