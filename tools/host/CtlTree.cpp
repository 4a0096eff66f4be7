// vynctl tree: the component tree with ids, types and, with --values,
// every readable slot's value.
//
// The tree is walked level by level: for each component of a level its
// name (COMPONENT_QUERY kind 1), type (kind 0), children (kind 4) and, with
// --values, its values (READ slot 255). The engine answers requests between
// scans, so they are sent a few at a time from worker threads; all replies
// arrive on the one client, which matches them by tag.
#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_map>

#include "CtlRunner.h"
#include "ValueText.h"
#include "comm/WireMsg.h"

namespace vynctl::detail {

namespace {

// Requests in flight at once. The engine queues at most 10 replies, which
// change-of-value messages share; a few in flight already hide most of the
// wait for the next scan.
constexpr int IN_FLIGHT = 4;
// A bound for a tree that keeps growing (the engine holds at most 65535
// components).
constexpr size_t MAX_COMPONENTS = 65535;
constexpr int MAX_DEPTH = 256;

struct Node {
  uint16_t id = 0;
  int depth = 0;
  std::string name;
  std::string typeName;
  const host::CatalogType* type = nullptr;
  std::vector<uint16_t> children;
  std::vector<host::PropValue> values;
};

// One request of the walk: what to ask about which node.
enum class Ask { NAME, TYPE, CHILDREN, VALUES };
struct Job {
  size_t node;
  Ask ask;
  host::Outcome outcome;
};

const char* what(Ask a) { return a == Ask::VALUES ? "READ" : "COMPONENT_QUERY"; }

// Runs job(i) for every i in [0, n) on up to `width` threads.
template <class F>
void forEachParallel(size_t n, int width, F job) {
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next++; i < n; i = next++) job(i);
  };
  std::vector<std::thread> threads;
  const size_t extra = std::min(n, static_cast<size_t>(width)) - (n > 0 ? 1 : 0);
  for (size_t t = 0; t < extra; ++t) threads.emplace_back(worker);
  worker();
  for (std::thread& t : threads) t.join();
}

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
    }
    forEachParallel(jobs.size(), IN_FLIGHT, [&](size_t i) {
      Job& j = jobs[i];
      Node& node = nodes[j.node];
      switch (j.ask) {
        case Ask::NAME: j.outcome = calls_.name(node.id, node.name); break;
        case Ask::TYPE: j.outcome = calls_.typeName(node.id, node.typeName); break;
        case Ask::CHILDREN: j.outcome = calls_.children(node.id, node.children); break;
        case Ask::VALUES: j.outcome = calls_.read(node.id, {}, node.values); break;
      }
    });
    for (const Job& j : jobs) {
      if (j.outcome.ok()) continue;
      const std::string which = "component " + std::to_string(nodes[j.node].id);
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
        nodes.push_back(std::move(c));
      }
    }
    levelStart = levelEnd;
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
    const Node& node = nodes[stack.back()];
    stack.pop_back();
    const std::string indent(static_cast<size_t>(node.depth) * 2, ' ');
    out_ << indent << node.name << " (" << node.id << ") " << node.typeName << "\n";
    if (args_.values) printValueLines(node.type, node.values, indent + "  .");
    for (size_t i = node.children.size(); i-- > 0;) stack.push_back(seen[node.children[i]]);
  }
  return EXIT_OK;
}

}  // namespace vynctl::detail
