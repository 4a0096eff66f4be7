/*
 * Turns input changes into deadlines on the monotonic clock and compares them with the current
 * tick at each execution, so timing is only as fine as the scan. OneShot finds its edge by
 * comparing the input with that of the previous execution, which start() seeds. Timer keeps a
 * counting flag instead: the first execution with run true sets the deadline and later ones count
 * down to it.
 */
#include "control/Pulses.h"

#include "base/SysUtil.h"

namespace control {

using core::Slot;

namespace {

constexpr int64_t NS_PER_MS = 1'000'000;
constexpr int64_t NS_PER_S = 1'000'000'000;

}  // namespace

// ---- OneShot ---------------------------------------------------------------

void OneShot::invokeVoid(const Slot& s) {
  if (&s == &SLOT_CLEAR) doClear();
  else Component::invokeVoid(s);
}

void OneShot::start() { lastIn_ = getIn(); }

void OneShot::execute() {
  now_ = SysUtil::ticks();
  const bool in = getIn();
  if (in && !lastIn_ && (!getOut() || getCanRetrig())) {
    pulseEnd_ = now_ + static_cast<int64_t>(getPulseWidth()) * NS_PER_MS;
  }
  setOut(now_ < pulseEnd_);
  lastIn_ = in;
}

void OneShot::doClear() {
  now_ = 0;
  pulseEnd_ = 0;
  setOut(false);
}

// ---- Timer -----------------------------------------------------------------

void Timer::invokeVoid(const Slot& s) {
  if (&s == &SLOT_RESET_TIMER) doResetTimer();
  else if (&s == &SLOT_START_TIMER) doStartTimer();
  else Component::invokeVoid(s);
}

void Timer::changed(const Slot& s) {
  // A countdown under way keeps its end time.
  if (&s == &SLOT_TIME) duration_ = static_cast<int64_t>(getTime()) * NS_PER_S;
}

void Timer::start() {
  counting_ = false;
  endTime_ = 0;
  duration_ = static_cast<int64_t>(getTime()) * NS_PER_S;
}

void Timer::execute() {
  if (!getRun()) {
    setOut(false);
    counting_ = false;
    setLeft(0);
    return;
  }
  const int64_t now = SysUtil::ticks();
  if (!counting_) {
    endTime_ = now + duration_;
    setOut(true);
    counting_ = true;
    setLeft(getTime());
    return;
  }
  // The division drops the fraction: 1.5 s remaining shows as 1, and the last part second as 0
  // while out is still true.
  setLeft(now < endTime_ ? static_cast<int32_t>((endTime_ - now) / NS_PER_S) : 0);
  if (endTime_ < now) setOut(false);
}

void Timer::doResetTimer() {
  setOut(false);
  counting_ = false;
  setRun(false);
  setLeft(0);
}

void Timer::doStartTimer() {
  setRun(true);
  // Makes the next execution set a new deadline, even when run was already true.
  counting_ = false;
}

}  // namespace control
