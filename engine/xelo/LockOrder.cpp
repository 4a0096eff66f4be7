#include "xelo/LockOrder.h"

#include <stdlib.h>

#include <atomic>

#include "xelo/XeloLog.h"

namespace corvane {
namespace {

void defaultHandler(LockRank held, LockRank wanted) {
  xeloLog().error("Lock order violated: rank %d taken while holding rank %d", int(wanted),
                  int(held));
  abort();
}

std::atomic<LockOrder::Handler> handler{&defaultHandler};

// Held ranks of this thread, innermost last.
thread_local int heldRanks[16];
thread_local int heldCount = 0;

}  // namespace

LockOrder::Handler LockOrder::setHandler(Handler h) {
  return handler.exchange(h != nullptr ? h : &defaultHandler);
}

void LockOrder::acquiring(LockRank r) {
  if (!CHECKED) return;
  if (heldCount > 0 && heldRanks[heldCount - 1] >= int(r))
    handler.load()(LockRank(heldRanks[heldCount - 1]), r);
  if (heldCount < 16) heldRanks[heldCount] = int(r);
  ++heldCount;
}

void LockOrder::released(LockRank r) {
  if (!CHECKED) return;
  // Locks may be released out of order: drop the innermost of this rank.
  int top = heldCount < 16 ? heldCount : 16;
  for (int i = top - 1; i >= 0; --i) {
    if (heldRanks[i] == int(r)) {
      for (int j = i; j + 1 < top; ++j) heldRanks[j] = heldRanks[j + 1];
      break;
    }
  }
  if (heldCount > 0) --heldCount;
}

}  // namespace corvane
