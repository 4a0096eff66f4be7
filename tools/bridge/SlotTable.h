// The engine's component tree as the bridge sees it: every component's
// path and type, read once at start-up, and the slots that are published
// or that commands may reach, each with its topic.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "BridgeConfig.h"
#include "Catalog.h"
#include "CommandPayload.h"
#include "HostProtocol.h"

namespace bridge {

struct PublishedSlot {
  uint16_t comp = 0;
  uint8_t slot = 0;
  std::string topic;     // <prefix>/<controller>/<path>/<slot>
  bool isText = false;
  std::string unitJson;  // the catalog's "unit" facet as JSON text, empty when none
};

struct CommandSlot {
  uint16_t comp = 0;
  uint8_t slot = 0;
  bool isAction = false;
  bool allowed = false;  // a command pattern matches it
  std::string readOnly;  // why no command may write it ("an output", "read-only"); empty when one may
  CommandTarget target;
};

struct ComponentInfo {
  uint16_t id = 0;
  std::string path;  // names from the App (its own name first) joined by '/'
  std::string typeName;
  const host::CatalogType* type = nullptr;
};

class SlotTable final {
 public:
  // Walks the tree from the App with up to `parallel` requests in flight
  // into components(); build() then makes the slot tables. True, or false
  // with a reason.
  bool discover(host::EngineCalls& calls, const host::Catalog& catalog, int parallel, std::string& error);
  // Builds the slot tables from `comps`.
  void build(const BridgeConfig& config, std::vector<ComponentInfo> comps);

  const std::vector<ComponentInfo>& components() const { return comps_; }
  const std::vector<PublishedSlot>& published() const { return published_; }
  // The index into published() of a component's slot, or -1.
  int publishedIndex(uint16_t comp, uint8_t slot) const;
  // The slot of "<path>/<slot>" (after the controller's level), or nullptr.
  const CommandSlot* commandSlot(const std::string& pathAndSlot) const;
  // Whether `topic` is one of the published topics.
  bool isPublishedTopic(const std::string& topic) const { return publishedTopics_.count(topic) != 0; }
  // The number of levels of "<path>/<slot>" the tree has (command topics
  // are subscribed at each).
  const std::vector<int>& depths() const { return depths_; }
  // The COV_REG lists: per component, its published slot ids (empty: all
  // its readable slots are published).
  const std::map<uint16_t, std::vector<uint8_t>>& subscriptions() const { return subscriptions_; }

 private:
  std::vector<ComponentInfo> comps_;
  std::vector<PublishedSlot> published_;
  std::unordered_map<uint32_t, int> index_;
  std::unordered_map<std::string, CommandSlot> commands_;
  std::unordered_map<std::string, int> publishedTopics_;
  std::vector<int> depths_;
  std::map<uint16_t, std::vector<uint8_t>> subscriptions_;
  BridgeConfig config_;
};

}  // namespace bridge
