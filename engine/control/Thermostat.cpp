/*
 * Keeps cooling and heating setpoints apart, derives the effective pair from occupancy, and
 * switches heating and cooling calls around a setpoint. In SetPoint, changed() repairs the spacing
 * when a setpoint or the distance is written, and execute() takes the stored pairs as they are,
 * without testing the spacing again. Tstat uses its own outputs as memory: raise and lower from
 * the previous scan decide whether a call goes on inside the band.
 */
#include "control/Thermostat.h"

namespace control {

using core::Slot;
using core::status_bool_t;

// ---- SetPoint -------------------------------------------------------------------

void SetPoint::setSp(const Slot& cooling, const Slot& heating, bool adjustCooling) {
  const double cool = getDouble(cooling);
  const double heat = getDouble(heating);
  const double minDiff = getMinDiff();
  // Written as a negation so that a NaN operand also returns here, leaving both setpoints
  // untouched.
  if (!(cool - heat < minDiff)) return;
  // The write comes back here through changed(); that pass finds the
  // distance kept (or the same value, which stores nothing) and stops.
  if (adjustCooling) {
    // With minDiff 3 and heating at 69, a cooling setpoint of 70 becomes 72; had the heating one
    // been written, it would drop to 67.
    setDouble(cooling, heat + minDiff);
  } else {
    setDouble(heating, cool - minDiff);
  }
}

void SetPoint::changed(const Slot& s) {
  if (&s == &SLOT_UNOC_COOL_SP) {
    setSp(SLOT_UNOC_COOL_SP, SLOT_UNOC_HEAT_SP, true);
  } else if (&s == &SLOT_STBY_COOL_SP) {
    setSp(SLOT_STBY_COOL_SP, SLOT_STBY_HEAT_SP, true);
  } else if (&s == &SLOT_OCC_COOL_SP) {
    setSp(SLOT_OCC_COOL_SP, SLOT_OCC_HEAT_SP, true);
  } else if (&s == &SLOT_UNOC_HEAT_SP) {
    setSp(SLOT_UNOC_COOL_SP, SLOT_UNOC_HEAT_SP, false);
  } else if (&s == &SLOT_STBY_HEAT_SP) {
    setSp(SLOT_STBY_COOL_SP, SLOT_STBY_HEAT_SP, false);
  } else if (&s == &SLOT_OCC_HEAT_SP) {
    setSp(SLOT_OCC_COOL_SP, SLOT_OCC_HEAT_SP, false);
  } else if (&s == &SLOT_MIN_DIFF) {
    setSp(SLOT_OCC_COOL_SP, SLOT_OCC_HEAT_SP, true);
    setSp(SLOT_STBY_COOL_SP, SLOT_STBY_HEAT_SP, true);
    setSp(SLOT_UNOC_COOL_SP, SLOT_UNOC_HEAT_SP, true);
  }
}

void SetPoint::execute() {
  double cool, heat;
  switch (getOccupancy()) {
    case UNOCCUPIED:
      cool = getUnocCoolSp();
      heat = getUnocHeatSp();
      break;
    case STANDBY:
      cool = getStbyCoolSp();
      heat = getStbyHeatSp();
      break;
    default:
      cool = getOccCoolSp();
      heat = getOccHeatSp();
      break;
  }
  const double offset = getSpOffset();
  const double effCool = cool + offset;
  const double effHeat = heat + offset;
  setEffCoolSp(effCool);
  setEffHeatSp(effHeat);
  // Effective setpoints of 76 and 70 meet at 73, and a cv of exactly 73 counts as cooling.
  const bool cooling = getCv() >= (effCool + effHeat) / 2;
  setCoolActive(cooling);
  setHeatActive(!cooling);
  setEffSp(cooling ? effCool : effHeat);
}

// ---- Tstat ------------------------------------------------------------------------

void Tstat::execute() {
  const core::status_double_t cv = getCv();
  if (!core::Status::isValid(cv.status)) {
    const status_bool_t none{core::Status::NULL_STATUS, false};
    setRaise(none);
    setLower(none);
    setOut(none);
    return;
  }
  const double sp = getSp();
  const double half = getDiff() * 0.5;
  if (cv.value > sp + half) {
    setLower({0, true});
    setRaise({0, false});
  } else if (cv.value < sp - half) {
    setLower({0, false});
    setRaise({0, true});
  } else if (getLower().value && cv.value < sp) {
    // With sp 70 and diff 2, a cooling call starts above 71, goes on at 70.5 and ends below 70.
    setLower({0, false});
  } else if (getRaise().value && cv.value > sp) {
    setRaise({0, false});
  }
  setOut(getIsHeating() ? getRaise() : getLower());
}

}  // namespace control
