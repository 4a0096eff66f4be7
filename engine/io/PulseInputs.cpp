/*
 * Publishes a channel's pulse count as total and, in the rate types, a rate in counts per second
 * times rateScale. The rate types read through trackCount, which holds them back until the count
 * first moves after a start. doRestart then sets the baseline, and calculateRate measures from it.
 * They differ in when calculateRate runs and how old its baseline is.
 */
#include "io/PulseInputs.h"

#include "base/SysUtil.h"
#include "control/IoUtil.h"
#include "core/App.h"

namespace corvane {

using control::IoUtil;

namespace {
constexpr double NS_PER_SEC = 1e9;
}

// ---- PulseInputCount --------------------------------------------------------

int PulseInputCount::startChannel() {
  const int rc = IoUtil::startAnalog(channel(), static_cast<control::IoUtilMode>(getMode()));
  if (rc < 0) core::App::appLog().error("Unable to start Pulse Input Point id=0x%04x", channel());
  return rc;
}

void PulseInputCount::stopChannel() { IoUtil::stopAnalog(channel()); }

void PulseInputCount::changed(const core::Slot& s) {
  // Handled here instead of in Point::changed, so that updateStatus names the outputs that carry
  // the status.
  if (&s == &SLOT_STATUS) updateStatus();
  else Point::changed(s);
}

void PulseInputCount::updateStatus() {
  const uint8_t st = static_cast<uint8_t>(getStatus());
  setTotal({st, getTotal().value});
  setOut({st, getOut().value});
}

void PulseInputCount::execute() {
  if (!executePrologue()) return;
  int status = getStatus();
  long long count = 0;
  if (IoUtil::read(channel(), &count) < 0) {
    if (live(status)) status |= DOWN_STALE;
  } else {
    const double value = static_cast<double>(count);
    if (value != getTotal().value) {
      setTotal({getTotal().status, value});
      setOut({getOut().status, value});
    }
    status &= ~DOWN_STALE;
  }
  setStatus(status);
}

void PulseInputCount::doOverride(double v) {
  overrideStatus();
  setOut({getOut().status, v});
}

void PulseInputCount::doAuto() {
  setStatus(getStatus() & ~OVERRIDDEN);
  doRestart();
  // execute stores out only when the count moves, so without this an idle counter would go on
  // showing the overridden value.
  setOut({getOut().status, getTotal().value});
}

void PulseInputCount::doSet(double v) { setCount(v); }

void PulseInputCount::doReset() { setCount(0.0); }

void PulseInputCount::setCount(double v) {
  // A point in conflict shares its terminal with another: it presets
  // nothing.
  if (conflict()) return;
  // The cast drops the fraction: a v of 12.7 presets the channel to 12.
  if (IoUtil::write(channel(), static_cast<long long>(v)) < 0) {
    core::App::appLog().error("PulseInput set action error!");
    // Fault ends the following scans in executePrologue; a successful preset or start replaces it.
    setStatus(FAULT);
    return;
  }
  // Clears every status bit, so a preset also ends an override.
  setStatus(0);
  setTotal({getTotal().status, v});
  setOut({getOut().status, v});
  afterPreset();
}

void PulseInputCount::invokeVoid(const core::Slot& s) {
  if (&s == &SLOT_AUTO) doAuto();
  else if (&s == &SLOT_RESET) doReset();
  else Point::invokeVoid(s);
}

void PulseInputCount::invokeDouble(const core::Slot& s, double v) {
  if (&s == &SLOT_OVERRIDE) doOverride(v);
  else if (&s == &SLOT_SET) doSet(v);
  else Point::invokeDouble(s, v);
}

// ---- PulseInputFixedWindow --------------------------------------------------

void PulseInputFixedWindow::beforeStart(bool) { restartPending_ = true; }

void PulseInputFixedWindow::updateStatus() {
  PulseInputCount::updateStatus();
  setRate({static_cast<uint8_t>(getStatus()), getRate().value});
}

bool PulseInputFixedWindow::trackCount() {
  if (!executePrologue()) return false;
  long long count = 0;
  if (IoUtil::read(channel(), &count) < 0) return false;
  setStatus(0);
  const double value = static_cast<double>(count);
  if (value != getTotal().value) {
    // Stored before doRestart, which takes its baseline from total.
    setTotal({getTotal().status, value});
    if (restartPending_) {
      doRestart();
      restartPending_ = false;
    }
  } else if (restartPending_) {
    // If total is 0 and the channel keeps reading 0, no window opens. The first scan that reads 3
    // opens it with 3 as baseline.
    return false;
  }
  return true;
}

void PulseInputFixedWindow::execute() {
  if (!trackCount()) return;
  const int64_t now = SysUtil::ticks();
  if (isTimeUp(now)) {
    // Counted from this scan rather than from the planned end, so a late scan does not shorten the
    // next window.
    windowStart_ = now;
    calculateRate();
  }
}

void PulseInputFixedWindow::doRestart() {
  const int64_t now = SysUtil::ticks();
  windowStart_ = now;
  lastTotal_ = static_cast<int64_t>(getTotal().value);
  lastTime_ = now;
}

bool PulseInputFixedWindow::isTimeUp(long long now) {
  return now > windowStart_ + static_cast<int64_t>(getRateInterval() * NS_PER_SEC);
}

void PulseInputFixedWindow::computeRate(int64_t now) {
  calcTotal_ = static_cast<int64_t>(getTotal().value);
  calcTime_ = now;
  // No time since the previous computation gives no rate (not a division
  // by zero).
  if (calcTime_ > lastTime_) {
    const double seconds = static_cast<double>(calcTime_ - lastTime_) / NS_PER_SEC;
    // Going from 100 to 150 counts in 10 s with a scale of 2 gives 50 / 10 * 2 = 10.
    const double rate = static_cast<double>(calcTotal_ - lastTotal_) / seconds * getRateScale();
    setRate({getRate().status, rate});
    setOut({getOut().status, rate});
  }
  // The baseline moves on even when no rate was stored.
  lastTime_ = calcTime_;
  lastTotal_ = calcTotal_;
}

void PulseInputFixedWindow::calculateRate() { computeRate(SysUtil::ticks()); }

// ---- PulseInputSlidingWindow ------------------------------------------------

void PulseInputSlidingWindow::doRestart() {
  const int64_t now = SysUtil::ticks();
  samples_.clear();
  samples_.emplace_back(now, static_cast<int64_t>(getTotal().value));
  windowStart_ = now;
}

bool PulseInputSlidingWindow::isTimeUp(long long now) {
  // One step is the interval divided by the number of windows: 10 s in 5 windows gives a step of 2
  // s.
  return now > windowStart_ + static_cast<int64_t>(getRateInterval() / windows() * NS_PER_SEC);
}

void PulseInputSlidingWindow::calculateRate() {
  const int64_t now = SysUtil::ticks();
  // In that example doRestart stores the sample at 0 s and the steps near 2, 4, 6 and 8 s fill the
  // queue. The step near 10 s measures from 0 s, the next from 2 s, so each rate spans about the
  // whole interval.
  if (samples_.size() < static_cast<size_t>(windows())) {
    samples_.emplace_back(now, static_cast<int64_t>(getTotal().value));
    return;
  }
  lastTime_ = samples_.front().first;
  lastTotal_ = samples_.front().second;
  samples_.pop_front();
  computeRate(now);
  // computeRate left the time and total it used in these fields; they become the newest baseline.
  samples_.emplace_back(calcTime_, calcTotal_);
}

// ---- PulseInputTrigger ------------------------------------------------------

void PulseInputTrigger::execute() { trackCount(); }

void PulseInputTrigger::doRestart() {
  lastTotal_ = static_cast<int64_t>(getTotal().value);
  lastTime_ = SysUtil::ticks();
}

void PulseInputTrigger::doRecalculateRate() {
  // Until the count has moved after a start there is no baseline, and the request is dropped.
  if (!restartPending_) calculateRate();
}

void PulseInputTrigger::invokeVoid(const core::Slot& s) {
  if (&s == &SLOT_RECALCULATE_RATE) doRecalculateRate();
  else PulseInputFixedWindow::invokeVoid(s);
}

}  // namespace corvane
