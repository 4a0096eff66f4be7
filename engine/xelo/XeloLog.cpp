/*
 * Creates the one shared log at the first call, so initialisers of other statics can use it.
 */
#include "xelo/XeloLog.h"

namespace corvane {

core::Log& xeloLog() {
  static core::Log log("Default", 4);
  return log;
}

}  // namespace corvane
