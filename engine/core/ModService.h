// The service that writes configuration changes made since the last save
// to the mods file.
#pragma once

#include <cstdint>

#include "core/Log.h"
#include "core/Service.h"

namespace core {

class ModService final : public Service {
#include "core.sys/ModService_slots_auto.h"

 public:
  void changed(const Slot& s) override;

  // The "Mod" log; its level follows logLevel.
  static Log& modLog();
};

}  // namespace core
