// The remote I/O log: named "Default" at level 4 until the remote I/O
// service starts and names it "Xelo". Written from the engine thread and
// the protocol engine's threads (lines may interleave on the console).
#pragma once

#include "core/Log.h"

namespace corvane {

core::Log& xeloLog();

}  // namespace corvane
