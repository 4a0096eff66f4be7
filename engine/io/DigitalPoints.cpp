/*
 * Drives one terminal per point through IoUtil. Point::start calls startChannel, and each scan
 * then passes executePrologue, transfers one state and stores the resulting status. On the output,
 * lastWritten_ is shared by scans and overrides, so each compares with what the other last wrote.
 */
#include "io/DigitalPoints.h"

#include "base/SysUtil.h"
#include "control/IoUtil.h"
#include "core/App.h"

namespace corvane {

using control::IoUtil;

// ---- DigitalInput -----------------------------------------------------------

int DigitalInput::startChannel() {
  const int rc = IoUtil::startDigital(channel(), static_cast<control::IoUtilMode>(getMode()));
  if (rc < 0) core::App::appLog().error("Unable to start DiPoint id=0x%04x", channel());
  return rc;
}

void DigitalInput::stopChannel() { IoUtil::stopDigital(channel()); }

void DigitalInput::changed(const core::Slot& s) {
  // The mode reaches the library only through startChannel, so a started point has to start again
  // to use a new one.
  if (&s == &SLOT_MODE) {
    if (started()) start();
    return;
  }
  Point::changed(s);
}

void DigitalInput::execute() {
  if (!executePrologue()) return;
  int status = getStatus();
  bool reading = false;
  if (IoUtil::read(channel(), &reading) != 0) {
    if (live(status)) status |= DOWN_STALE;
  } else {
    core::status_bool_t out = getOut();
    // With polarity set, a true reading gives a false out.
    out.value = getPolarity() ? !reading : reading;
    setOut(out);
    status &= ~DOWN_STALE;
  }
  setStatus(status);
}

void DigitalInput::doOverride(bool v) {
  overrideStatus();
  // Taken after overrideStatus, so that storing the copy does not bring back the earlier status
  // bits.
  core::status_bool_t out = getOut();
  out.value = v;
  setOut(out);
}

void DigitalInput::doAuto() { setStatus(getStatus() & ~OVERRIDDEN); }

void DigitalInput::invokeVoid(const core::Slot& s) {
  if (&s == &SLOT_AUTO) doAuto();
  else Point::invokeVoid(s);
}

void DigitalInput::invokeBool(const core::Slot& s, bool v) {
  if (&s == &SLOT_OVERRIDE) doOverride(v);
  else Point::invokeBool(s, v);
}

// ---- DigitalOutput ----------------------------------------------------------

void DigitalOutput::beforeStart(bool inConflict) {
  // A point in conflict writes nothing, so its state waits for the conflict-free start that
  // follows.
  if (inConflict) return;
  forceWrite_ = true;
  hold_.reset();
}

int DigitalOutput::startChannel() {
  const int rc = IoUtil::startDigital(channel(), control::IO_MODE_DIGITAL_OUT);
  if (rc < 0) core::App::appLog().error("Unable to start DoPoint id=0x%04x", channel());
  return rc;
}

void DigitalOutput::stopChannel() { IoUtil::stopDigital(channel()); }

void DigitalOutput::changed(const core::Slot& s) {
  if (&s == &SLOT_MIN_ON) return hold_.minOnChanged(getMinOn());
  if (&s == &SLOT_MIN_OFF) return hold_.minOffChanged(getMinOff());
  Point::changed(s);
}

void DigitalOutput::execute() {
  if (!executePrologue()) return;
  // Nothing is queued during a hold. With minOn 5000 and on written at 0 s, an input that drops at
  // 2 s is written as off by the first scan from 5 s on, and not at all if it has risen again by
  // then.
  if (hold_.holding(getMinOn(), getMinOff(), SysUtil::ticks())) return;
  const bool wanted = getPolarity() ? !getIn() : getIn();
  int status = getStatus();
  if (forceWrite_ || wanted != lastWritten_) {
    if (IoUtil::write(channel(), wanted) != 0) {
      if (live(status)) status |= DOWN_STALE;
    } else {
      // Cleared only after a successful write, so a failed one is tried again at the next scan.
      forceWrite_ = false;
      lastWritten_ = wanted;
      core::status_bool_t out = getOut();
      out.value = wanted;
      setOut(out);
      status &= ~DOWN_STALE;
      hold_.written(wanted, getMinOn(), getMinOff(), SysUtil::ticks());
    }
  }
  setStatus(status);
}

void DigitalOutput::doOverride(bool v) {
  overrideStatus();
  // A point in conflict shares its terminal with another: it drives nothing.
  if (v != lastWritten_ && !conflict()) {
    int status = getStatus();
    if (IoUtil::write(channel(), v) < 0) {
      core::App::appLog().error("Failed to write DO point %d!", getPointIndex());
      if (live(status)) status |= DOWN;
    } else {
      // Lets the first scan after doAuto compare its input with the overridden state and write
      // only a difference.
      lastWritten_ = v;
      core::status_bool_t out = getOut();
      out.value = v;
      setOut(out);
      status &= ~DOWN;
    }
    setStatus(status);
  }
  hold_.endHolds();
}

void DigitalOutput::doAuto() { setStatus(getStatus() & ~OVERRIDDEN); }

void DigitalOutput::invokeVoid(const core::Slot& s) {
  if (&s == &SLOT_AUTO) doAuto();
  else Point::invokeVoid(s);
}

void DigitalOutput::invokeBool(const core::Slot& s, bool v) {
  if (&s == &SLOT_OVERRIDE) doOverride(v);
  else Point::invokeBool(s, v);
}

}  // namespace corvane
