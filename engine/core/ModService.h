// The service that writes configuration changes made since the last save
// to the mods file.
//
// While `enable` is on and the App has mods pending, work() writes the mods
// file (ModUtil::saveMods) at most once per `maxUpdateTime` seconds,
// counted from the service's start or its last write, so the first write
// comes no earlier than `maxUpdateTime` seconds after the start. A failed
// write keeps the changes pending, is told once in the App log and is tried
// again `maxUpdateTime` seconds later. Engine thread only.
#pragma once

#include <cstdint>

#include "core/Log.h"
#include "core/Service.h"

namespace core {

class ModService final : public Service {
#include "core.sys/ModService_slots_auto.h"

 public:
  // Sets the "Mod" log's level from logLevel and starts the wait for the
  // first write.
  void start() override;
  void stop() override;
  // Writes the mods file when it is due; always false.
  bool work() override;
  void changed(const Slot& s) override;

  // Tick time (SysUtil::ticks) of the start or of the last write.
  int64_t lastWriteTicks() const { return lastWriteTicks_; }

  // The "Mod" log; its level follows logLevel.
  static Log& modLog();

 private:
  int64_t lastWriteTicks_ = 0;
  bool failing_ = false;
};

}  // namespace core
