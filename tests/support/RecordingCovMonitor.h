// A change-of-value monitor that records what it is told; installed for the
// lifetime of the object.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/Component.h"

namespace testing_support {

class RecordingCovMonitor final : public core::CovMonitor {
 public:
  RecordingCovMonitor() { core::Component::setCovMonitor(this); }
  ~RecordingCovMonitor() override { core::Component::setCovMonitor(nullptr); }
  void changed(uint16_t compId, uint8_t slotId) override { events.emplace_back(compId, slotId); }

  std::vector<std::pair<uint16_t, uint8_t>> events;
};

}  // namespace testing_support
