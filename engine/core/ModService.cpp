#include "core/ModService.h"

namespace core {

void ModService::changed(const Slot& s) {
  if (&s == &SLOT_LOG_LEVEL) modLog().setLevel(getLogLevel());
}

Log& ModService::modLog() {
  static Log log("Mod", 4);
  return log;
}

}  // namespace core
