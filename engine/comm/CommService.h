// The application's service that owns the host communication stack.
#pragma once

#include "core/Log.h"
#include "core/Service.h"

namespace core {

class CommService final : public Service {
#include "core.comm/CommService_slots_auto.h"

 public:
  void changed(const Slot& s) override;

  // The "Comm" log; its level follows logLevel.
  static Log& commLog();
};

}  // namespace core
