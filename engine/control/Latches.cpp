/*
 * Each scan compares the inputs with those saved by the previous one, sets `out`, then saves them;
 * start() seeds the first comparison.
 */
#include "control/Latches.h"

namespace control {

void SetResetLatch::start() {
  lastSet_ = getSet();
  lastReset_ = getReset();
}

void SetResetLatch::execute() {
  const bool set = getSet();
  const bool reset = getReset();
  bool out = getOut();
  if (set && !lastSet_) out = true;
  if (reset && !lastReset_) out = false;  // after set: reset wins a tie
  setOut(out);
  lastSet_ = set;
  lastReset_ = reset;
}

void ToggleLatch::start() {
  // An `in` already true on the first enabled scan therefore counts as an edge and inverts `out`.
  lastIn_ = false;
  lastEnable_ = true;
}

void ToggleLatch::execute() {
  const bool in = getIn();
  const bool enable = getEnable();
  if (!enable) {
    setOut(false);
  } else if (!lastEnable_ && in) {
    setOut(true);
  } else if (in && !lastIn_) {
    setOut(!getOut());
  }
  lastIn_ = in;
  lastEnable_ = enable;
}

}  // namespace control
