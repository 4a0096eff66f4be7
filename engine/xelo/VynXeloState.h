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
// A start-time mapping could not reach its modules: the end of the next
// discovery maps the devices waiting for it (pendingRemap) again.
extern std::atomic<bool> needRemap;
extern MsgQ mqd;
// 0 while the bus driver answers; else the result that showed it lost.
extern std::atomic<int> driverLostWhy;
}  // namespace xstate

// A copy of a module record's fields taken under its mutex.
IoDevFields snapModule(int row);
// Zeroes a module record, keeping its request spacing.
void clearModule(int row);

// Queues one discover pass for the command thread (without waiting, at the
// tail). False, logged, when the queue refuses it.
bool queueDiscoverTrigger();
// Forgets any discovery and replacement in progress (engine start).
// REQUIRES: no thread of the engine runs.
void resetDiscoveryState();
// mapDev into device record `pos` when it is free, else as mapDev chooses:
// the device index, or -1.
int remapInto(DevType t, DevMatchInfo_t* info, int pos);

}  // namespace corvane
