/*
 * Three timing blocks driven by the tick clock. In the boolean and numeric delays changed()
 * records when an input moved or opens a cycle, and execute() later compares the clock with the
 * deadline and writes the output. PowerOnDelay takes its reference time in start() instead, and
 * its instances share firstStart.
 */
#include "control/Delays.h"

#include "base/SysUtil.h"

namespace control {

using core::Slot;
using core::Status::NULL_STATUS;

uint8_t firstStart = 1;

namespace {

constexpr int64_t NS_PER_S = 1'000'000'000;

// Seconds to nanoseconds, in 64 bits so no configured value overflows.
int64_t seconds(int32_t s) { return static_cast<int64_t>(s) * NS_PER_S; }

}  // namespace

// ---- BooleanDelay ----------------------------------------------------------

void BooleanDelay::changed(const Slot& s) {
  if (&s != &SLOT_IN) return;
  inputChanged_ = true;
  changeTime_ = SysUtil::ticks();
}

void BooleanDelay::execute() {
  const core::status_bool_t in = getIn();
  if (in.status & NULL_STATUS) return;  // a pending change stays pending
  const int64_t now = SysUtil::ticks();
  if (inputChanged_) {
    // Arming one delay disarms the other, which is how a change back cancels the delay under way.
    setOnDelayActive(in.value);
    setOffDelayActive(!in.value);
    inputChanged_ = false;
  }
  if (getOnDelayActive()) {
    // Recomputed at each scan, so an edit of onDelay affects a running delay: with a change at 10
    // s, raising it from 5 to 8 moves the deadline from 15 s to 18 s.
    deadline_ = changeTime_ + seconds(getOnDelay());
    if (now >= deadline_) {
      setOut({0, true});
      setOutNot({0, false});
      setOnDelayActive(false);
    }
  }
  if (getOffDelayActive()) {
    deadline_ = changeTime_ + seconds(getOffDelay());
    if (now >= deadline_) {
      setOut({0, false});
      setOutNot({0, true});
      setOffDelayActive(false);
    }
  }
}

// ---- NumericDelay ----------------------------------------------------------

void NumericDelay::startCycle(int64_t now) {
  cycleStart_ = now;
  stepping_ = true;
  nextStep_ = now + seconds(getUpdateTime());
}

void NumericDelay::changed(const Slot& s) {
  if (getUpdateTime() <= 0) {
    stepping_ = false;
    return;
  }
  if (&s == &SLOT_IN) {
    // A running cycle is not restarted; execute() reads `in` afresh and steps toward the new
    // target at the time already set.
    if (!stepping_) startCycle(SysUtil::ticks());
  } else if (&s == &SLOT_UPDATE_TIME) {
    // Re-timed from the start of the cycle, so the step may be due at once.
    if (stepping_) nextStep_ = cycleStart_ + seconds(getUpdateTime());
    else startCycle(SysUtil::ticks());
  }
}

void NumericDelay::start() { stepping_ = false; }

void NumericDelay::execute() {
  if (!stepping_) return;
  const int64_t now = SysUtil::ticks();
  if (now < nextStep_) return;
  const double out = getOut().value;
  const double in = getIn().value;  // whatever its status
  const double step = getMaxStepSize();
  // Timed from now rather than from the missed deadline, so a late scan causes no burst of
  // catch-up steps.
  nextStep_ = now + seconds(getUpdateTime());
  if (out < in) {
    double next = out + step;
    // From 0 toward 10 with a step of 4 the output goes 4, 8, then 10, because 12 is not below the
    // target.
    if (!(next < in)) {
      next = in;
      stepping_ = false;
    }
    setOut({0, next});
  } else if (out > in) {
    double next = out - step;
    if (!(next > in)) {
      next = in;
      stepping_ = false;
    }
    setOut({0, next});
  }
  // Equal, or either NaN: nothing written; the cycle stays open.
}

// ---- PowerOnDelay ----------------------------------------------------------

void PowerOnDelay::start() {
  if (firstStart != 0) {
    startTime_ = SysUtil::ticks();
    setOut(false);
  } else {
    setOut(true);
  }
}

void PowerOnDelay::execute() {
  // Cleared here and not in start(), so each instance started before the first execute() still
  // gets its delay.
  firstStart = 0;
  // Once true the output is not evaluated again; this also covers the start() branch that leaves
  // startTime_ unset.
  if (getOut()) return;
  setOut(SysUtil::ticks() - startTime_ > seconds(getStartDelay()));
}

}  // namespace control
