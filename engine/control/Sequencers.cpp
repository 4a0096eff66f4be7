#include "control/Sequencers.h"

#include <cmath>

#include "base/SysUtil.h"

namespace control {

using core::Slot;

namespace {

constexpr int64_t NS_PER_S = 1'000'000'000;

// Truncation towards zero into a 32-bit integer; NaN gives 0 and values
// beyond the range its ends (a plain conversion of those is undefined).
int32_t truncToInt(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace

// ---- ReheatSequence -----------------------------------------------------------

bool ReheatSequence::callsForOn(unsigned i, bool on) const {
  const double t = threshold(i);
  const double in = getIn();
  return on ? t <= in + getHysteresis() : in >= t;
}

void ReheatSequence::changed(const Slot& s) {
  if (!s.isConfig()) return;  // outputs and the input: nothing to do
  if (&s == &SLOT_DELAY && getDelay() == 0) {
    delayEnd_ = 0;
    setDelayActive(false);
  }
}

void ReheatSequence::start() {
  delayRunning_ = false;
  delayEnd_ = 0;
}

void ReheatSequence::execute() {
  int desired = 0;
  if (!getEnable()) {
    for (unsigned i = 1; i <= STAGES; ++i) writeOut(i, false);
    setDesiredOn(0);
    setCurrentOn(0);
    return;
  }
  if (getDelay() <= 0) {
    for (unsigned i = 1; i <= STAGES; ++i) {
      const bool want = callsForOn(i, out(i));
      writeOut(i, want);
      desired += want;
    }
  } else {
    const int64_t now = SysUtil::ticks();
    const bool waiting = delayRunning_ && delayEnd_ > 0 && now < delayEnd_;
    if (!waiting) {
      delayRunning_ = false;
      delayEnd_ = 0;
    }
    for (unsigned i = 1; i <= STAGES; ++i) {
      const bool on = out(i);
      const bool want = callsForOn(i, on);
      desired += want;
      if (!waiting && !delayRunning_ && want != on) {
        writeOut(i, want);
        delayRunning_ = true;
        delayEnd_ = now + static_cast<int64_t>(getDelay()) * NS_PER_S;
      }
    }
    setDelayActive(delayRunning_);
  }
  // The stages on, counted from the outputs themselves, so that the count
  // always matches them (an output written from outside included).
  int on = 0;
  for (unsigned i = 1; i <= STAGES; ++i) on += out(i);
  setDesiredOn(static_cast<uint8_t>(desired));
  setCurrentOn(static_cast<uint8_t>(on));
}

// ---- SequenceLinear -------------------------------------------------------------

void SequenceLinear::computeRange() {
  const double inMin = getInMin();
  const double inMax = getInMax();
  const bool ascending = inMax > inMin;
  lowIn_ = ascending ? inMin : inMax;
  highIn_ = ascending ? inMax : inMin;
  const int32_t numOuts = getNumOuts();
  rangeInvalid_ = numOuts == 0 || lowIn_ == highIn_;
  if (!rangeInvalid_) setDelta((highIn_ - lowIn_) / numOuts);
}

void SequenceLinear::changed(const Slot& s) {
  if (!s.isConfig()) return;  // outputs and the input: nothing to do
  if (&s == &SLOT_IN_MIN || &s == &SLOT_IN_MAX) {
    computeRange();
  } else if (&s == &SLOT_NUM_OUTS) {
    computeRange();
    for (unsigned i = static_cast<unsigned>(getNumOuts()) + 1; i <= OUTS; ++i) setOut(i, false);
  } else if (&s == &SLOT_DELAY) {
    if (getDelay() == 0) {
      stepEnd_ = 0;
      steppingUp_ = steppingDown_ = false;
      setOnDelayActive(false);
      setOffDelayActive(false);
    }
  } else if (&s == &SLOT_IS_ROTATING) {
    lead_ = 1;
  }
}

void SequenceLinear::start() {
  computeRange();
  steppingUp_ = steppingDown_ = false;
  setOnDelayActive(false);
  setOffDelayActive(false);
  stepEnd_ = 0;
  lead_ = 1;
  nextRotation_ = 0;
}

int SequenceLinear::computeStages() const {
  if (rangeInvalid_) return 0;
  const double in = getIn();
  const float offset = static_cast<float>(in - lowIn_);
  int stages = truncToInt(static_cast<float>(offset / getDelta()));
  // One step of hysteresis on the way down; a negative count is never
  // below (compared unsigned, as the published byte).
  if (static_cast<unsigned>(stages) < getDesiredOn() && in > lowIn_) ++stages;
  const int numOuts = getNumOuts();
  if (stages < 0) stages = 0;
  if (stages > numOuts) stages = numOuts;
  return stages;
}

void SequenceLinear::writePattern(int target) {
  const int n = getNumOuts();
  // A lead beyond the outputs (numOuts reduced meanwhile) is brought back
  // into them, so that the block on is always `target` outputs long.
  if (lead_ > n) lead_ = (lead_ - 1) % n + 1;
  const int lead = lead_;
  if (lead + target > n) {  // the block wraps after output n
    const int wrapEnd = (lead + target - 1) % n;
    writeOuts(n, [=](int i) { return i >= lead || i <= wrapEnd; });
  } else {
    writeOuts(n, [=](int i) { return lead <= i && i < lead + target; });
  }
}

void SequenceLinear::applyPattern(int target, int64_t now) {
  const int current = getCurrentOn();
  const int n = getNumOuts();
  if (!getIsRotating()) {
    if (target == current) return;
    writeOuts(n, [target](int i) { return i <= target; });
    return;
  }
  if (target == current) {
    if (now == 0) now = SysUtil::ticks();  // read only when a rotation may be due
    if (now < nextRotation_) return;
    lead_ = lead_ + 1 > n ? 1 : lead_ + 1;
    writePattern(target);
    nextRotation_ = now + static_cast<int64_t>(getRotateTime()) * NS_PER_S;
    return;
  }
  if (target < current) lead_ = (lead_ + (current - target) - 1) % n + 1;
  writePattern(target);
}

void SequenceLinear::step(int stages, int64_t now) {
  const int current = getCurrentOn();
  int target = current;
  if (current != stages) {
    (current < stages ? steppingUp_ : steppingDown_) = true;
    stepEnd_ = now + static_cast<int64_t>(getDelay()) * NS_PER_S;
    target = current < stages ? current + 1 : current - 1;
  }
  applyPattern(target, now);
  setCurrentOn(static_cast<uint8_t>(target));
}

void SequenceLinear::execute() {
  const int stages = computeStages();
  // Steps need the time; a rotation reads it only when the count is steady.
  const int64_t now = getDelay() > 0 ? SysUtil::ticks() : 0;
  if (getDelay() > 0) {
    steppingUp_ = getOnDelayActive();
    steppingDown_ = getOffDelayActive();
    if (steppingUp_ || steppingDown_) {
      if (now >= stepEnd_) {
        steppingUp_ = steppingDown_ = false;
        step(stages, now);
      }
    } else {
      step(stages, now);
    }
    setOnDelayActive(steppingUp_);
    setOffDelayActive(steppingDown_);
  } else {
    applyPattern(stages, now);
    setCurrentOn(static_cast<uint8_t>(stages));
  }
  setDesiredOn(static_cast<uint8_t>(stages));
  setOvfl(getIn() > highIn_);
}

}  // namespace control
