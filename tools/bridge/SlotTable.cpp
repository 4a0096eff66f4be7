/*
 * Reads the engine's component tree level by level and turns it into the lookups the bridge works
 * from. discover() fills comps_ with ids, paths and catalog types; build() takes such a list with
 * the configuration and derives the published slots, command slots, topic depths and subscription
 * lists, replacing what an earlier build() left. The components' type pointers lead into the
 * catalog given to discover(), so that catalog must outlive them.
 */
#include "SlotTable.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "InFlight.h"
#include "SlotText.h"

namespace bridge {

namespace {

// For failed outcomes only: a result of OK with error 0 falls through to the last text.
std::string outcomeText(const host::Outcome& o) {
  if (o.result != host::Result::OK) return host::toString(o.result);
  if (o.error != 0) return "error reply " + std::to_string(o.error);
  return "a reply that does not parse";
}

}  // namespace

bool SlotTable::discover(host::EngineCalls& calls, const host::Catalog& catalog, int parallel, std::string& error) {
  std::vector<ComponentInfo> all;
  std::vector<ComponentInfo> level(1);
  level[0].id = host::EngineCalls::APP_ID;
  std::mutex mu;
  std::string failure;
  while (!level.empty()) {
    // Each component's name, type and children, three questions apiece,
    // all of a level in flight together.
    std::vector<std::string> names(level.size());
    std::vector<std::vector<uint16_t>> kids(level.size());
    // Request i asks question i % 3 of component i / 3: i = 4 reads the type name of level[1].
    // Each request writes a field of its own in vectors sized beforehand, so only the shared
    // failure text needs the lock.
    host::inFlight(level.size() * 3, parallel, [&](size_t i) {
      ComponentInfo& c = level[i / 3];
      host::Outcome o;
      switch (i % 3) {
        case 0: o = calls.name(c.id, names[i / 3]); break;
        case 1: o = calls.typeName(c.id, c.typeName); break;
        default: o = calls.children(c.id, kids[i / 3]); break;
      }
      if (!o.ok()) {
        std::lock_guard<std::mutex> lock(mu);
        failure = "component " + std::to_string(c.id) + ": " + outcomeText(o);
      }
    });
    // Read without the lock, which relies on inFlight() returning after its last callback. Of
    // several failures, the one written last is reported.
    if (!failure.empty()) {
      error = "reading the component tree: " + failure;
      return false;
    }
    std::vector<ComponentInfo> next;
    for (size_t i = 0; i < level.size(); ++i) {
      ComponentInfo& c = level[i];
      c.path = c.path.empty() ? names[i] : c.path + "/" + names[i];
      for (uint16_t k : kids[i]) {
        ComponentInfo child;
        child.id = k;
        child.path = c.path;  // its own name is appended when its level is read
        next.push_back(child);
      }
      c.type = catalog.findType(c.typeName);
      all.push_back(std::move(c));
    }
    level = std::move(next);
  }
  // Reached only after every level was read, so a failed walk leaves the earlier components in
  // place.
  comps_ = std::move(all);
  return true;
}

void SlotTable::build(const BridgeConfig& config, std::vector<ComponentInfo> comps) {
  config_ = config;
  comps_ = std::move(comps);
  published_.clear();
  index_.clear();
  commands_.clear();
  publishedTopics_.clear();
  subscriptions_.clear();
  std::set<int> depths;
  const std::string base = config.prefix + "/" + config.controller + "/";
  for (const ComponentInfo& c : comps_) {
    if (c.type == nullptr) continue;
    // The slashes are one fewer than the names, and the slot adds a level: "App/Plant/pid" has 2,
    // so its slots lie at 4 levels.
    depths.insert(static_cast<int>(std::count(c.path.begin(), c.path.end(), '/')) + 2);
    std::vector<uint8_t> ids;
    size_t readable = 0;
    for (const host::CatalogSlot& s : c.type->slots) {
      const std::string key = c.path + "/" + s.name;
      CommandSlot cmd;
      cmd.comp = c.id;
      cmd.slot = s.id;
      cmd.isAction = s.isAction;
      cmd.allowed = config.allowsCommand(c.path, s.name);
      cmd.target.typeId = s.typeId;
      cmd.target.isText = s.isText;
      cmd.target.length = s.length;
      // The catalog's read-only facts hold whatever the patterns say.
      if (vynctl::isReadOnlySlot(s)) cmd.readOnly = vynctl::readOnlyWhy(s);
      vynctl::slotEnumRange(s, nullptr, cmd.target.names);
      commands_[key] = cmd;
      // An action is already in commands_ here; it is neither published nor counted as readable.
      if (s.isAction) continue;
      ++readable;
      if (!config.publishes(c.path, s.name)) continue;
      PublishedSlot p;
      p.comp = c.id;
      p.slot = s.id;
      p.topic = base + key;
      p.isText = s.isText;
      p.unitJson = s.facet("unit");
      // The slot id takes the low 8 bits: component 7, slot 3 gives 7 * 256 + 3 = 1795.
      // publishedIndex() must pack its key the same way.
      index_[static_cast<uint32_t>(c.id) << 8 | s.id] = static_cast<int>(published_.size());
      publishedTopics_[p.topic] = static_cast<int>(published_.size());
      published_.push_back(std::move(p));
      ids.push_back(s.id);
    }
    // This test must come before the next one: here an empty list means nothing is published,
    // afterwards it means every readable slot is.
    if (ids.empty()) continue;
    if (ids.size() == readable) ids.clear();  // every readable slot: one entry of the engine's table
    subscriptions_[c.id] = std::move(ids);
  }
  depths_.assign(depths.begin(), depths.end());
}

int SlotTable::publishedIndex(uint16_t comp, uint8_t slot) const {
  const auto it = index_.find(static_cast<uint32_t>(comp) << 8 | slot);
  return it == index_.end() ? -1 : it->second;
}

const CommandSlot* SlotTable::commandSlot(const std::string& pathAndSlot) const {
  const auto it = commands_.find(pathAndSlot);
  return it == commands_.end() ? nullptr : &it->second;
}

}  // namespace bridge
