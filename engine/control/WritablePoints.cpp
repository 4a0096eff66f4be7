/*
 * Computes the output of boolean, enum and numeric points from sixteen priority levels and a
 * fallback. An action is matched by slot address and ends in a do method that writes a level or
 * the fallback; execute() later lets winner() choose and publishes the value with its level
 * number. BooleanWritable wraps this choice in a minimum-time hold: it releases an expired hold,
 * chooses, then starts a new hold if the output changed. It alone carries state from scan to scan.
 */
#include "control/WritablePoints.h"

#include <cstddef>

#include "base/SysUtil.h"

namespace control {

using core::Slot;
using core::status_bool_t;
using core::status_double_t;
using core::status_int_t;
using core::Status::NULL_STATUS;

namespace {

constexpr int64_t NS_PER_S = 1'000'000'000;

// The first valid level from 1 up, as (0, its value), with its number; the
// fallback as stored and level 17 when no level is valid. The levels are
// consecutive slots of one value type from `firstOffset` on (a test checks
// the layout of every point type), so the walk reads one status byte per
// level.
template <class V>
V winner(const core::Component& c, uint16_t firstOffset, const V& fallback, int32_t& level) {
  // Status byte of level 1; a step of sizeof(V) reaches that of the next level, so no value is
  // read until a level has won.
  const uint8_t* status = c.slotData + firstOffset + offsetof(V, status);
  unsigned n = 0;
#pragma GCC unroll 16
  for (; n < WritablePoint::LEVELS; ++n) {
    if ((status[n * sizeof(V)] & core::Status::INVALID_MASK) == 0) break;
  }
  if (n == WritablePoint::LEVELS) {
    level = WritablePoint::FALLBACK_LEVEL;
    return fallback;
  }
  // n counts from 0: with levels 1 to 7 invalid and level 8 valid the walk stops at n = 7 and
  // reports level 8. The result carries status 0, whatever other status bits that level had.
  level = static_cast<int32_t>(n + 1);
  return V{0, c.slotAt<V>(static_cast<uint16_t>(firstOffset + n * sizeof(V))).value};
}

}  // namespace

// ---- WritablePoint ---------------------------------------------------------

void WritablePoint::setPriSlotToDefault(const Slot& s) {
  switch (s.typeId()) {
    case core::VT_STATUS_BOOL: setStatusBool(s, core::Status::DEFAULT_NULL_BOOL_STATUS); break;
    case core::VT_STATUS_INT: setStatusInt(s, core::Status::DEFAULT_NULL_INT_STATUS); break;
    case core::VT_STATUS_DOUBLE: setStatusDouble(s, core::Status::DEFAULT_NULL_DOUBLE_STATUS); break;
    default: break;
  }
}

// Slots are compared by address, so s has to be the type's own slot object, not a copy.
bool WritablePoint::acceptsLink(const Slot& s) const {
  const core::Type& t = type();
  return &s != &t.findSlot("in1") && &s != &t.findSlot("in6") && &s != &t.findSlot("in8");
}

// ---- BooleanWritable -------------------------------------------------------

void BooleanWritable::invokeVoid(const Slot& s) {
  if (&s == &SLOT_EMERGENCY_ACTIVE) doEmergencyActive();
  else if (&s == &SLOT_EMERGENCY_INACTIVE) doEmergencyInactive();
  else if (&s == &SLOT_EMERGENCY_AUTO) doEmergencyAuto();
  else if (&s == &SLOT_ACTIVE) doActive();
  else if (&s == &SLOT_INACTIVE) doInactive();
  else if (&s == &SLOT_AUTO) doAuto();
  else Component::invokeVoid(s);
}

void BooleanWritable::invokeBool(const Slot& s, bool v) {
  if (&s == &SLOT_SET) doSet(v);
  else Component::invokeBool(s, v);
}

void BooleanWritable::doEmergencyActive() { setIn(EMERGENCY_LEVEL, {0, true}); }
// False is a valid value and wins over every lower level; only the auto action, which makes the
// level null, lets the lower ones count again.
void BooleanWritable::doEmergencyInactive() { setIn(EMERGENCY_LEVEL, {0, false}); }
void BooleanWritable::doEmergencyAuto() { setPriSlotToDefault(SLOT_IN1); }
void BooleanWritable::doActive() { setIn(MANUAL_LEVEL, {0, true}); }
void BooleanWritable::doInactive() { setIn(MANUAL_LEVEL, {0, false}); }
void BooleanWritable::doAuto() { setPriSlotToDefault(SLOT_IN8); }
void BooleanWritable::doSet(bool v) { setFallback({0, v}); }

void BooleanWritable::start() {
  if (!getSetMinInactiveTimeOnStart()) return;
  // Keeps a true at levels 7 to 16 or in the fallback from the output, while levels 1 to 5 still
  // override it.
  setIn(HOLD_LEVEL, {0, false});
  inactiveHoldEnd_ = SysUtil::ticks() + static_cast<int64_t>(getMinInactiveTime()) * NS_PER_S;
}

// Example with a minimum active time of 5 s and no higher level valid: level 10 turns true at tick
// T, and level 6 holds true until T + 5,000,000,000. If level 10 turns false after 2 s, level 6
// still wins. The first scan past the end releases level 6, and level 10's false goes out.
void BooleanWritable::execute() {
  const status_bool_t fallback = getFallback();
  // The clock is read only when a hold runs or may start.
  int64_t now = 0;
  bool haveNow = false;
  // One reading serves the whole scan, so expiry tests and new end times refer to the same
  // instant.
  auto ticks = [&]() {
    if (!haveNow) {
      now = SysUtil::ticks();
      haveNow = true;
    }
    return now;
  };
  // A hold whose end has passed is over; an end equal to now has not.
  if (activeHoldEnd_ > 0 && activeHoldEnd_ < ticks()) activeHoldEnd_ = 0;
  if (inactiveHoldEnd_ > 0 && inactiveHoldEnd_ < ticks()) inactiveHoldEnd_ = 0;
  // With no hold left, level 6 stops counting in this same scan.
  // (Nothing to release, the common case, is told without the call.)
  if (activeHoldEnd_ == 0 && inactiveHoldEnd_ == 0 && !(getStatusBool(SLOT_IN6) == core::Status::DEFAULT_NULL_BOOL_STATUS)) {
    // Both holds share level 6, so it is released only when neither runs, and before the choice
    // below, or the expired value would win once more.
    setPriSlotToDefault(SLOT_IN6);
  }

  int32_t level = 0;
  const status_bool_t candidate = winner(*this, SLOT_IN1.offset, fallback, level);
  bool isNew;
  bool mayHold = true;
  if (level == FALLBACK_LEVEL) {
    // The fallback may be null, so its status is compared too; a null one is published but starts
    // no hold.
    isNew = !(candidate == lastOut_);
    mayHold = (candidate.status & NULL_STATUS) == 0;
  } else {
    // A change of level alone is not new: when level 6 takes over from the level that started the
    // hold, the value is the same and the hold is not restarted.
    isNew = !(lastOut_.status == 0 && lastOut_.value == candidate.value);
  }
  if (isNew && mayHold) {
    if (candidate.value) {
      const int32_t minActive = getMinActiveTime();
      if (minActive > 0) {
        setIn(HOLD_LEVEL, {0, true});
        activeHoldEnd_ = ticks() + static_cast<int64_t>(minActive) * NS_PER_S;
      }
    } else {
      const int32_t minInactive = getMinInactiveTime();
      if (minInactive > 0) {
        setIn(HOLD_LEVEL, {0, false});
        inactiveHoldEnd_ = ticks() + static_cast<int64_t>(minInactive) * NS_PER_S;
      }
    }
  }
  lastOut_ = candidate;
  setOut(candidate);
  // The choice was made before level 6 was written, so a scan that starts a hold reports the level
  // that caused it.
  setSourceLevel(level);
}

// ---- EnumWritable ----------------------------------------------------------

void EnumWritable::invokeVoid(const Slot& s) {
  if (&s == &SLOT_EMERGENCY_AUTO) doEmergencyAuto();
  else if (&s == &SLOT_MANUAL_AUTO) doManualAuto();
  else Component::invokeVoid(s);
}

void EnumWritable::invokeInt(const Slot& s, int32_t v) {
  if (&s == &SLOT_EMERGENCY_SET) doEmergencySet(v);
  else if (&s == &SLOT_MANUAL_SET) doManualSet(v);
  else if (&s == &SLOT_SET) doSet(v);
  else Component::invokeInt(s, v);
}

void EnumWritable::doEmergencySet(int32_t v) { setIn(EMERGENCY_LEVEL, {0, v}); }
void EnumWritable::doEmergencyAuto() { setPriSlotToDefault(SLOT_IN1); }
void EnumWritable::doManualSet(int32_t v) { setIn(MANUAL_LEVEL, {0, v}); }
void EnumWritable::doManualAuto() { setPriSlotToDefault(SLOT_IN8); }
void EnumWritable::doSet(int32_t v) { setFallback({0, v}); }

void EnumWritable::execute() {
  int32_t level = 0;
  setOut(winner(*this, SLOT_IN1.offset, getFallback(), level));
  setSourceLevel(level);
}

// ---- NumericWritable -------------------------------------------------------

void NumericWritable::invokeVoid(const Slot& s) {
  if (&s == &SLOT_EMERGENCY_AUTO) doEmergencyAuto();
  else if (&s == &SLOT_MANUAL_AUTO) doManualAuto();
  else Component::invokeVoid(s);
}

void NumericWritable::invokeDouble(const Slot& s, double v) {
  if (&s == &SLOT_EMERGENCY_SET) doEmergencySet(v);
  else if (&s == &SLOT_MANUAL_SET) doManualSet(v);
  else if (&s == &SLOT_SET) doSet(v);
  else Component::invokeDouble(s, v);
}

void NumericWritable::doEmergencySet(double v) { setIn(EMERGENCY_LEVEL, {0, v}); }
void NumericWritable::doEmergencyAuto() { setPriSlotToDefault(SLOT_IN1); }
void NumericWritable::doManualSet(double v) { setIn(MANUAL_LEVEL, {0, v}); }
void NumericWritable::doManualAuto() { setPriSlotToDefault(SLOT_IN8); }
void NumericWritable::doSet(double v) { setFallback({0, v}); }

// No hold here: the result depends only on the present slots, and a level wins by its status,
// whatever its number, even NaN.
void NumericWritable::execute() {
  int32_t level = 0;
  setOut(winner(*this, SLOT_IN1.offset, getFallback(), level));
  setSourceLevel(level);
}

}  // namespace control
