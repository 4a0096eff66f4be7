/*
 * Detects a rising edge by comparing `in` with lastIn_, which execute() and doPreset() both
 * update.
 */
#include "control/Counter.h"

namespace control {

void Counter::invokeVoid(const core::Slot& s) {
  if (&s == &SLOT_PRESET) doPreset();
  else Component::invokeVoid(s);
}

void Counter::start() { doPreset(); }

void Counter::doPreset() {
  setOut(static_cast<double>(getPresetValue()));
  lastIn_ = getIn();
}

void Counter::execute() {
  if (!getEnable()) return;
  const bool in = getIn();
  double value = getOut();
  if (in && !lastIn_) {
    value += getDir() ? 1.0 : -1.0;
    if (value < 0.0) value = 0.0;
  }
  // Applied after counting, so the preset wins over an edge in the same scan, and that edge is not
  // counted later.
  if (getPresetIn()) value = static_cast<double>(getPresetValue());
  setOut(value);
  lastIn_ = in;
}

}  // namespace control
