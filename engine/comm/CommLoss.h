// A block whose output tells whether the host has been lost: commLoss
// becomes true once communication stayed inactive for commLossDelay
// seconds, after having been active at least once since start, and false
// again on the first scan that sees it active. Engine thread only.
#pragma once

#include <cstdint>

#include "core/Component.h"

namespace core {

class CommService;

class CommLoss final : public Component {
#include "core.comm/CommLoss_slots_auto.h"

 public:
  void start() override;
  void execute() override;

 private:
  CommService* service_ = nullptr;
  bool wasActive_ = false;
  int64_t deadline_ = 0;  // monotonic ns; 0 = no delay running
};

}  // namespace core
