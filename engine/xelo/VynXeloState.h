// State the protocol engine's source files share (not for other users).
#pragma once

#include <atomic>

#include "base/MsgQ.h"
#include "xelo/VynXelo.h"

namespace corvane {
namespace xstate {
extern std::atomic<int> runningStatus;
extern std::atomic<bool> discoverFinished;
extern std::atomic<bool> stopRequested;
extern MsgQ mqd;
}  // namespace xstate

// A copy of a module record's fields taken under its mutex.
IoDevFields snapModule(int row);
// Zeroes a module record, keeping its request spacing.
void clearModule(int row);

}  // namespace corvane
