/*
 * Measures a pulse rate and generates square, ramp and sine signals from differences between clock
 * readings, not by counting scans. start() sets the reference time, or for Frequency discards the
 * previous edge, and execute() works from it. MultiVibrator recomputes its output on every scan,
 * while Ramp and SineWave first ask their SignalClock whether an update is due and take the phase
 * from it.
 */
#include "control/Generators.h"

#include <algorithm>
#include <cmath>

#include "base/SysUtil.h"

namespace control {

using core::Slot;
using core::Status::isValid;
using core::Status::NULL_STATUS;

namespace {

constexpr int64_t NS_PER_MS = 1'000'000;
constexpr int64_t NS_PER_S = 1'000'000'000;
constexpr double TWO_PI = 6.283185307179586;

// The lowest period the square wave runs with, whatever is stored.
constexpr int32_t MIN_VIBRATOR_PERIOD_MS = 200;

}  // namespace

// ---- Frequency -------------------------------------------------------------

void Frequency::start() {
  const core::status_bool_t in = getIn();
  // An input already true at start is not an edge; an invalid one counts as false, so turning
  // valid and true later is.
  lastIn_ = isValid(in.status) ? in.value : false;
  havePrevEdge_ = false;
}

void Frequency::execute() {
  const core::status_bool_t in = getIn();
  if (!isValid(in.status)) {
    setPps({NULL_STATUS, 0.0});
    setPpm({NULL_STATUS, 0.0});
    return;
  }
  if (in.value && !lastIn_) {
    const int64_t now = SysUtil::ticks();
    // Two edges on the same tick leave the outputs alone, since the interval would be a zero
    // divisor. Edges 250 ms apart give 4 pps and 240 ppm.
    if (!havePrevEdge_) {
      havePrevEdge_ = true;
    } else if (now != prevEdgeTicks_) {
      const double pps = static_cast<double>(NS_PER_S) / static_cast<double>(now - prevEdgeTicks_);
      setPps({0, pps});
      setPpm({0, pps * 60.0});
    }
    prevEdgeTicks_ = now;
  }
  lastIn_ = in.value;
}

// ---- MultiVibrator ---------------------------------------------------------

void MultiVibrator::restart() {
  cycleStart_ = SysUtil::ticks();
  int64_t duty = getDutyCycle();
  if (duty < 0) duty = 0;
  if (duty > 100) duty = 100;
  const int64_t periodMs = std::max(getPeriod(), MIN_VIBRATOR_PERIOD_MS);
  // Whole milliseconds, rounded down: 33 % of 250 ms is 8250 / 100 = 82 ms.
  onTimeNs_ = duty * periodMs / 100 * NS_PER_MS;
}

void MultiVibrator::changed(const Slot& s) {
  if (&s == &SLOT_PERIOD || &s == &SLOT_DUTY_CYCLE) restart();
}

void MultiVibrator::start() { restart(); }

void MultiVibrator::execute() {
  // Needs the same lower limit as restart(), or the on time would belong to a different period.
  const int64_t periodNs = static_cast<int64_t>(std::max(getPeriod(), MIN_VIBRATOR_PERIOD_MS)) * NS_PER_MS;
  const int64_t phase = (SysUtil::ticks() - cycleStart_) % periodNs;
  setOut(phase <= onTimeNs_);
}

// ---- Ramp and SineWave -----------------------------------------------------

void SignalClock::restart(int64_t now, int32_t updateIntervalMs) {
  start = now;
  nextUpdate = now + updateIntervalMs * NS_PER_MS;
}

bool SignalClock::due(int64_t now, int32_t periodMs, int32_t updateIntervalMs, double& phase) {
  const int64_t periodNs = periodMs * NS_PER_MS;
  // Tested before the modulo, which a zero period would make a division by zero. On false, `phase`
  // is left unset, so callers must not use it.
  if (periodNs <= 0 || now < nextUpdate) return false;
  phase = static_cast<double>((now - start) % periodNs) / static_cast<double>(periodNs);
  // An interval below zero would walk the due time back without end.
  nextUpdate += std::max(updateIntervalMs, int32_t{0}) * NS_PER_MS;
  return true;
}

void Ramp::changed(const Slot& s) {
  if ((&s == &SLOT_UPDATE_INTERVAL || &s == &SLOT_ENABLED) && getEnabled()) {
    // Restarting on enable drops the time spent disabled, which would otherwise be worked off as a
    // run of catch-up updates.
    clock_.restart(SysUtil::ticks(), getUpdateInterval());
  }
}

void Ramp::start() { clock_.restart(SysUtil::ticks(), getUpdateInterval()); }

void Ramp::execute() {
  if (!getEnabled()) {
    setOut({core::Status::DISABLED, 0.0});
    return;
  }
  double m;
  if (!clock_.due(SysUtil::ticks(), getPeriod(), getUpdateInterval(), m)) return;
  const double amplitude = getAmplitude();
  const double low = getOffset() - amplitude;
  switch (getWaveform()) {
    // With offset 10 and amplitude 5, low is 5: m = 0.25 gives 10, m = 0.5 the peak 15, m = 0.75
    // again 10.
    case TRIANGLE: setOut({0, low + 4.0 * amplitude * (m < 0.5 ? m : 1.0 - m)}); break;
    case SAWTOOTH: setOut({0, low + 2.0 * amplitude * m}); break;
    case REVERT_SAWTOOTH: setOut({0, low + 2.0 * amplitude * (1.0 - m)}); break;
    default: setOut({core::Status::FAULT, 0.0}); break;
  }
}

void SineWave::changed(const Slot& s) {
  if ((&s == &SLOT_UPDATE_INTERVAL || &s == &SLOT_ENABLED) && getEnabled()) {
    clock_.restart(SysUtil::ticks(), getUpdateInterval());
  }
}

void SineWave::start() { clock_.restart(SysUtil::ticks(), getUpdateInterval()); }

void SineWave::execute() {
  if (!getEnabled()) {
    setOut({core::Status::DISABLED, 0.0});
    return;
  }
  double m;
  if (!clock_.due(SysUtil::ticks(), getPeriod(), getUpdateInterval(), m)) return;
  setOut({0, getOffset() + getAmplitude() * std::sin(TWO_PI * m)});
}

}  // namespace control
