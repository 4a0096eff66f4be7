#include "comm/CommService.h"

namespace core {

void CommService::start() {
  commLog().setLevel(getLogLevel());
  commLog().trace("CommService::start");
}

void CommService::stop() { commLog().trace("CommService::stop"); }

void CommService::changed(const Slot& s) {
  if (&s == &SLOT_LOG_LEVEL) commLog().setLevel(getLogLevel());
}

Log& CommService::commLog() {
  static Log log("Comm", 4);
  return log;
}

}  // namespace core
