// The engine thread's wake-up call: a host request (or a freed reply place)
// that arrives while the scan loop waits out the rest of its period.
//
// The loop takes a snapshot() before its free-time work and then waits with
// waitUntil(deadline, snapshot): a raise() after the snapshot, even one that
// came before the wait began, ends the wait at once, so no request waits for
// the next period. Without a raise the wait lasts to the deadline, as the
// period's sleep did.
//
// raise() may be called from any thread and costs two atomic operations when
// the engine thread is not waiting; the waits are the engine thread's.
#pragma once

#include <cstdint>

class WorkSignal final {
 public:
  WorkSignal() = delete;

  // The current count of raises.
  static uint32_t snapshot();
  // Counts a raise and wakes the waiting engine thread, if any.
  static void raise();
  // Waits until ticks() reaches `deadline` or a raise after `seen` was
  // taken; returns at once when either has happened already.
  static void waitUntil(int64_t deadline, uint32_t seen);
};
