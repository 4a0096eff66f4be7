#include "base/WorkSignal.h"

#include <atomic>

#include "platform/Env.h"

namespace {

std::atomic<uint32_t> raises{0};
// Whether the engine thread is in (or entering) a wait. The raise counts
// first and then looks; the waiter says it waits first and then looks at
// the count: with both sequentially consistent, either the waiter sees the
// new count or the raiser sees the waiter and wakes it.
std::atomic<bool> waiting{false};

}  // namespace

uint32_t WorkSignal::snapshot() { return raises.load(); }

void WorkSignal::raise() {
  raises.fetch_add(1);
  if (waiting.load()) platform::wakeWaiters(raises);
}

void WorkSignal::waitUntil(int64_t deadline, uint32_t seen) {
  waiting.store(true);
  platform::env().waitUntilNs(deadline, raises, seen);
  waiting.store(false);
}
