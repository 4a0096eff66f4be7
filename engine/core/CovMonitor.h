// The change-of-value monitor told of every slot change. The host link's
// subscription table implements it; with none installed, changes cost one
// pointer test.
#pragma once

#include <cstdint>

namespace core {

class CovMonitor {
 public:
  virtual ~CovMonitor() = default;
  // Called on the engine thread for every stored change of a slot value.
  // Must not allocate or block.
  virtual void changed(uint16_t compId, uint8_t slotId) = 0;
  // Called when a component leaves the application, before it is destroyed.
  virtual void compRemoved(uint16_t compId) { (void)compId; }
};

}  // namespace core
