/*
 * Gives each point type its execution: read or write one terminal through VynXelo, turn a refusal
 * into stale, and publish the value with the status byte. Each execute begins with
 * executePrologue, so an overridden point does no scan reads or writes. doOverride stores or
 * writes its value directly, and doAuto only clears the bit, leaving the next execution to take
 * over. The output types compare against the value last written, the counter against a baseline
 * count. The invoke methods match a slot to an action and hand other slots to XeloPoint.
 */
#include "xelo/XeloPoints.h"

#include <cmath>

#include "base/SysUtil.h"
#include "core/App.h"
#include "core/Sys.h"
#include "xelo/VynXelo.h"
#include "xelo/XeloDevice.h"
#include "xelo/XeloLog.h"

namespace corvane {

namespace {
constexpr double NS_PER_S = 1e9;

unsigned char terminal(int pointIndex) { return static_cast<unsigned char>(pointIndex); }
}  // namespace

// ---- XeloAnalogInput --------------------------------------------------------------

bool XeloAnalogInput::indexValid(const XeloDevice& d) const { return d.isAIIndexValid(getPointIndex()); }

void XeloAnalogInput::resetOutputs() { setOut({static_cast<uint8_t>(getStatus()), 0.0}); }

void XeloAnalogInput::execute() {
  if (!executePrologue()) return;
  float reading = 0;
  if (VynXelo::read(deviceIndex_, terminal(getPointIndex()), &reading) < 0) {
    setStale();
  } else {
    clearStale();
    const double scale = getScale();
    // A scale of 0 means no conversion, and the offset is then left out too. With scale 2 and
    // offset 1, a reading of 3 gives 7.
    const double value = scale != 0 ? reading * scale + getOffset() : reading;
    core::status_double_t out = getOut();
    // Compares with the value last stored, not last read, so slow drift adds up until it counts:
    // with tolerance 0.5 and 10 stored, readings of 10.2 and 10.4 are passed over and 10.6 is
    // stored.
    if (std::fabs(value - out.value) >= getTolerance()) setOut({out.status, value});
  }
  // Publishes the status as setStale or clearStale left it and keeps the value, so a refused read
  // shows the old value marked stale.
  setOut({static_cast<uint8_t>(getStatus()), getOut().value});
}

void XeloAnalogInput::changed(const core::Slot& s) {
  if (&s == &SLOT_MODE) {
    // Starting over resets the output to 0, so it does not go on holding a value measured in the
    // old mode.
    if (!core::Sys::app.loading) initPoint(true);
    return;
  }
  XeloPoint::changed(s);
}

void XeloAnalogInput::doOverride(double v) {
  // Set before the output is stored, so that the stored status byte carries the overridden bit.
  setOverridden();
  setOut({static_cast<uint8_t>(getStatus()), v});
}

void XeloAnalogInput::doAuto() { clearOverridden(); }

void XeloAnalogInput::invokeVoid(const core::Slot& s) {
  if (&s == &SLOT_AUTO) doAuto();
  else XeloPoint::invokeVoid(s);
}

void XeloAnalogInput::invokeDouble(const core::Slot& s, double v) {
  if (&s == &SLOT_OVERRIDE) doOverride(v);
  else XeloPoint::invokeDouble(s, v);
}

// ---- XeloDigitalInput ---------------------------------------------------------------

bool XeloDigitalInput::indexValid(const XeloDevice& d) const { return d.isDIIndexValid(getPointIndex()); }

void XeloDigitalInput::resetOutputs() { setOut({static_cast<uint8_t>(getStatus()), false}); }

void XeloDigitalInput::execute() {
  if (!executePrologue()) return;
  bool reading = false;
  if (VynXelo::read(deviceIndex_, terminal(getPointIndex()), &reading) != 0) {
    setStale();
  } else {
    // Polarity true inverts: a reading of false is stored as true.
    setOut({getOut().status, getPolarity() ? !reading : reading});
    clearStale();
  }
  setOut({static_cast<uint8_t>(getStatus()), getOut().value});
}

void XeloDigitalInput::doOverride(bool v) {
  setOverridden();
  setOut({static_cast<uint8_t>(getStatus()), v});
}

void XeloDigitalInput::doAuto() { clearOverridden(); }

void XeloDigitalInput::invokeVoid(const core::Slot& s) {
  if (&s == &SLOT_AUTO) doAuto();
  else XeloPoint::invokeVoid(s);
}

void XeloDigitalInput::invokeBool(const core::Slot& s, bool v) {
  if (&s == &SLOT_OVERRIDE) doOverride(v);
  else XeloPoint::invokeBool(s, v);
}

// ---- XeloAnalogOutput -----------------------------------------------------------------

bool XeloAnalogOutput::indexValid(const XeloDevice& d) const { return d.isAOIndexValid(getPointIndex()); }

void XeloAnalogOutput::resetOutputs() { setOut({static_cast<uint8_t>(getStatus()), 0.0}); }

// The first execution writes whatever `in` holds, 0 included.
void XeloAnalogOutput::onInitialized() { lastWritten_ = -1.0; }

void XeloAnalogOutput::execute() {
  if (!executePrologue()) return;
  float value = static_cast<float>(getIn());
  const float scale = getScale();
  if (scale != 0) value = value * scale;
  // The move must exceed delta: with delta 0.5 and 4 last written, 4.5 is held back and 4.6 is
  // written. lastWritten_ follows only a successful write, so a refused one is tried again at the
  // next scan while the value still differs.
  if (std::fabs(value - lastWritten_) > getDelta()) {
    if (VynXelo::write(deviceIndex_, terminal(getPointIndex()), value) != 0) {
      setStale();
    } else {
      lastWritten_ = value;
      setOut({getOut().status, value});
      clearStale();
    }
  }
  setOut({static_cast<uint8_t>(getStatus()), getOut().value});
}

void XeloAnalogOutput::doOverride(double v) {
  setOverridden();
  if (v == lastWritten_) return;
  if (VynXelo::write(deviceIndex_, terminal(getPointIndex()), static_cast<float>(v)) != 0) {
    xeloLog().error("Failed to write AO point %d!", getPointIndex());
    return;
  }
  // Recorded without scale, so after doAuto the next execution compares in × scale with what the
  // override really wrote.
  lastWritten_ = v;
  setOut({static_cast<uint8_t>(getStatus()), v});
}

void XeloAnalogOutput::doAuto() { clearOverridden(); }

void XeloAnalogOutput::invokeVoid(const core::Slot& s) {
  if (&s == &SLOT_AUTO) doAuto();
  else XeloPoint::invokeVoid(s);
}

void XeloAnalogOutput::invokeDouble(const core::Slot& s, double v) {
  if (&s == &SLOT_OVERRIDE) doOverride(v);
  else XeloPoint::invokeDouble(s, v);
}

// ---- XeloDigitalOutput ------------------------------------------------------------------

bool XeloDigitalOutput::indexValid(const XeloDevice& d) const { return d.isDOIndexValid(getPointIndex()); }

void XeloDigitalOutput::resetOutputs() { setOut({static_cast<uint8_t>(getStatus()), false}); }

void XeloDigitalOutput::onInitialized() {
  lastWritten_ = false;
  // False is a valid state, so lastWritten_ alone could not make the first execution write a
  // false; this flag does, and stays set until an execution's write succeeds.
  forceWrite_ = true;
  hold_.reset();
}

void XeloDigitalOutput::changed(const core::Slot& s) {
  if (core::Sys::app.loading) return;
  // The hold takes a changed minimum time itself, so these two slots do not start the point over.
  if (&s == &SLOT_MIN_ON) return hold_.minOnChanged(getMinOn());
  if (&s == &SLOT_MIN_OFF) return hold_.minOffChanged(getMinOff());
  XeloPoint::changed(s);
}

void XeloDigitalOutput::execute() {
  if (!executePrologue()) return;
  // A change of `in` during a hold is not lost: nothing is recorded here, and the comparison with
  // lastWritten_ is made again once the hold is over.
  if (hold_.holding(getMinOn(), getMinOff(), SysUtil::ticks())) return;
  const bool wanted = getPolarity() ? !getIn() : getIn();
  if (forceWrite_ || wanted != lastWritten_) {
    if (VynXelo::write(deviceIndex_, terminal(getPointIndex()), wanted) != 0) {
      setStale();
    } else {
      forceWrite_ = false;
      lastWritten_ = wanted;
      setOut({getOut().status, wanted});
      clearStale();
      // Only a successful write starts a hold, so a refused one can be tried again at the next
      // scan.
      hold_.written(wanted, getMinOn(), getMinOff(), SysUtil::ticks());
    }
  }
  setOut({static_cast<uint8_t>(getStatus()), getOut().value});
}

void XeloDigitalOutput::doOverride(bool v) {
  setOverridden();
  if (v != lastWritten_) {
    if (VynXelo::write(deviceIndex_, terminal(getPointIndex()), v) != 0) {
      xeloLog().error("Failed to write DO point %d!", getPointIndex());
    } else {
      lastWritten_ = v;
      setOut({static_cast<uint8_t>(getStatus()), v});
    }
  }
  // Done whether or not the write succeeded, so a minimum time begun before the override does not
  // delay the first execution after doAuto.
  hold_.endHolds();
}

void XeloDigitalOutput::doAuto() { clearOverridden(); }

void XeloDigitalOutput::invokeVoid(const core::Slot& s) {
  if (&s == &SLOT_AUTO) doAuto();
  else XeloPoint::invokeVoid(s);
}

void XeloDigitalOutput::invokeBool(const core::Slot& s, bool v) {
  if (&s == &SLOT_OVERRIDE) doOverride(v);
  else XeloPoint::invokeBool(s, v);
}

// ---- XeloCounter --------------------------------------------------------------------------

bool XeloCounter::indexValid(const XeloDevice& d) const { return d.isAIIndexValid(getPointIndex()); }

void XeloCounter::onInitialized() {
  unsigned int counter = 0;
  if (VynXelo::getCounter(deviceIndex_, getPointIndex(), &counter) != 0) {
    baseline_ = 0;
    setStale();
  } else {
    baseline_ = counter;
    clearStale();
  }
  // No rate is computed until the total next changes; execute then opens the first window at that
  // moment.
  restartPending_ = true;
  const uint8_t st = static_cast<uint8_t>(getStatus());
  setRate({st, 0.0});
  setTotal({st, 0.0});
}

void XeloCounter::execute() {
  if (!executePrologue()) return;
  unsigned int counter = 0;
  if (VynXelo::getCounter(deviceIndex_, getPointIndex(), &counter) != 0) {
    setStale();
    return;
  }
  clearStale();
  const uint8_t st = static_cast<uint8_t>(getStatus());
  // Both counts become doubles before the subtraction, so a count below the baseline gives a
  // negative total instead of wrapping round. A count of 150 with baseline 100 and adjustment 20
  // gives 30.
  const double total = static_cast<double>(counter) - static_cast<double>(baseline_) - adjustment_;
  const int64_t now = SysUtil::ticks();
  if (total != getTotal().value) {
    setTotal({st, total});
    // The first changed total after a restart is the reference for the rate, so the change itself
    // does not enter the rate.
    if (restartPending_) {
      windowStart_ = now;
      lastTime_ = now;
      lastTotal_ = total;
      restartPending_ = false;
    }
  } else if (restartPending_) {
    // The total has not changed since the restart, so there is no window to measure yet.
    return;
  }
  // The window closes at the first execution more than rateInterval seconds after it opened, and
  // the rate divides by the time really elapsed. With an interval of 10, a total going from 40 to
  // 65 in 12.5 s gives 2 per second, times rateScale.
  if (static_cast<double>(now - windowStart_) > getRateInterval() * NS_PER_S) {
    windowStart_ = now;
    const double seconds = static_cast<double>(now - lastTime_) / NS_PER_S;
    if (seconds > 0) setRate({st, (total - lastTotal_) / seconds * getRateScale()});
    lastTime_ = now;
    lastTotal_ = total;
  }
}

void XeloCounter::doSet(double x) {
  // Moves the adjustment so that the last stored total would work out as x: with total 30,
  // adjustment 20 and x 5 it becomes 45, and 150 - 100 - 45 is 5. Pulses counted since that total
  // was stored come on top.
  adjustment_ = adjustment_ + getTotal().value - x;
  restartPending_ = true;
}

void XeloCounter::doReset() { doSet(0.0); }

void XeloCounter::invokeVoid(const core::Slot& s) {
  if (&s == &SLOT_RESET) doReset();
  else XeloPoint::invokeVoid(s);
}

void XeloCounter::invokeDouble(const core::Slot& s, double v) {
  if (&s == &SLOT_SET) doSet(v);
  else XeloPoint::invokeDouble(s, v);
}

}  // namespace corvane
