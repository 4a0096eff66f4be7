// The application's service that owns the host communication stack.
//
// start() and stop() follow the application's start and stop; the log
// "Comm" follows logLevel. The stack itself is attached later; until then
// the service only keeps its log and its lifecycle trace. Engine thread only.
#pragma once

#include "core/Log.h"
#include "core/Service.h"

namespace core {

class CommService final : public Service {
#include "core.comm/CommService_slots_auto.h"

 public:
  // Applies logLevel to the "Comm" log, then traces "CommService::start".
  void start() override;
  // Traces "CommService::stop".
  void stop() override;
  void changed(const Slot& s) override;

  // The "Comm" log; its level follows logLevel.
  static Log& commLog();
};

}  // namespace core
