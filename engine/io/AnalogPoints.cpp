/*
 * Moves analog values between slots and terminals through IoUtil: inputs are read, scaled and
 * published to the out slot, outputs are scaled from the in slot and written. A cycle that gets
 * past executePrologue() edits a local copy of the status flags and stores it at the end. A failed
 * transfer leaves the out slot as it was, and a later good one clears DOWN_STALE.
 */
#include "io/AnalogPoints.h"

#include <cmath>

#include "control/IoUtil.h"
#include "core/App.h"

namespace corvane {

using control::IoUtil;

// ---- AnalogInput ------------------------------------------------------------

int AnalogInput::startChannel() {
  const int rc = IoUtil::startAnalog(channel(), static_cast<control::IoUtilMode>(getMode()));
  if (rc < 0) core::App::appLog().error("Unable to start AiPoint id=0x%04x objID=%d", channel(), id);
  return rc;
}

void AnalogInput::stopChannel() { IoUtil::stopAnalog(channel()); }

void AnalogInput::changed(const core::Slot& s) {
  if (&s == &SLOT_MODE) {
    // The mode reaches IoUtil only through startChannel(), so a running point has to start again
    // to use the new one.
    if (started()) start();
    return;
  }
  Point::changed(s);
}

void AnalogInput::execute() {
  if (!executePrologue()) return;
  int status = getStatus();
  float reading = 0.0f;
  if (IoUtil::read(channel(), &reading) < 0) {
    if (live(status)) status |= DOWN_STALE;
  } else {
    status &= ~DOWN_STALE;
    double value = reading;
    const double scale = getScale();
    // A scale of 0 passes the raw reading on and skips the offset too: 500 with scale 0.1 and
    // offset -10 gives 40, with scale 0 it stays 500.
    if (scale != 0.0) value = value * scale + getOffset();
    // The difference is taken from the published value, so slow drift adds up until it reaches the
    // tolerance.
    core::status_double_t out = getOut();
    // A NaN difference is never at least the tolerance.
    if (std::fabs(value - out.value) >= getTolerance()) {
      out.value = value;
      setOut(out);
    }
  }
  setStatus(status);
}

void AnalogInput::doOverride(double v) {
  overrideStatus();
  core::status_double_t out = getOut();
  out.value = v;
  setOut(out);
}

void AnalogInput::doAuto() { setStatus(getStatus() & ~OVERRIDDEN); }

void AnalogInput::invokeVoid(const core::Slot& s) {
  if (&s == &SLOT_AUTO) doAuto();
  else Point::invokeVoid(s);
}

void AnalogInput::invokeDouble(const core::Slot& s, double v) {
  if (&s == &SLOT_OVERRIDE) doOverride(v);
  else Point::invokeDouble(s, v);
}

// ---- AnalogOutput -----------------------------------------------------------

void AnalogOutput::beforeStart(bool) { forceWrite_ = true; }

int AnalogOutput::startChannel() {
  const int rc = IoUtil::startAnalog(channel(), control::IO_MODE_ANALOG_OUT);
  if (rc < 0) core::App::appLog().error("Unable to start AoPoint id=0x%04x", channel());
  return rc;
}

void AnalogOutput::stopChannel() { IoUtil::stopAnalog(channel()); }

void AnalogOutput::execute() {
  if (!executePrologue()) return;
  int status = getStatus();
  float value = static_cast<float>(getIn());
  const float scale = getScale();
  if (scale != 0.0f) value *= scale;
  // The change must exceed the delta: with delta 0.5 and 10 last written, 10.5 is skipped and
  // 10.75 is written.
  if (!forceWrite_ && !(std::fabs(static_cast<double>(value) - lastWritten_) > getDelta())) {
    return;
  }
  if (IoUtil::write(channel(), value) != 0) {
    if (live(status)) status |= DOWN_STALE;
  } else {
    // Cleared only after a good write, so a failed first write is tried again whatever the delta.
    forceWrite_ = false;
    lastWritten_ = value;
    core::status_double_t out = getOut();
    out.value = lastWritten_;
    setOut(out);
    status &= ~DOWN_STALE;
  }
  setStatus(status);
}

// Writes v at once and unscaled, unlike execute().
void AnalogOutput::doOverride(double v) {
  overrideStatus();
  // A point in conflict shares its terminal with another: it drives nothing.
  if (v == lastWritten_ || conflict()) return;
  int status = getStatus();
  if (IoUtil::write(channel(), static_cast<float>(v)) < 0) {
    core::App::appLog().error("Failed to write AO point %d!", getPointIndex());
    if (live(status)) status |= DOWN;
  } else {
    // Later execute() calls measure their change from the override value.
    lastWritten_ = v;
    core::status_double_t out = getOut();
    out.value = v;
    setOut(out);
    status &= ~DOWN;
  }
  setStatus(status);
}

void AnalogOutput::doAuto() { setStatus(getStatus() & ~OVERRIDDEN); }

void AnalogOutput::invokeVoid(const core::Slot& s) {
  if (&s == &SLOT_AUTO) doAuto();
  else Point::invokeVoid(s);
}

void AnalogOutput::invokeDouble(const core::Slot& s, double v) {
  if (&s == &SLOT_OVERRIDE) doOverride(v);
  else Point::invokeDouble(s, v);
}

}  // namespace corvane
