/*
 * Turns host actions into writes of `out`. Each invoke override compares the slot it receives with
 * the action slots of its class, runs the matching do method and hands any other slot to
 * Component, so the base still sees what a block does not handle.
 */
#include "control/Constants.h"

namespace control {

using core::Slot;
using core::Status::NULL_STATUS;

void BooleanConst::invokeVoid(const Slot& s) {
  // Slots are matched by address, so `s` must refer to the class's own slot object; a copy with
  // equal contents would fall through to the base.
  if (&s == &SLOT_ACTIVE) doActive();
  else if (&s == &SLOT_INACTIVE) doInactive();
  else if (&s == &SLOT_SET_NULL) doSetNull();
  else Component::invokeVoid(s);
}

void BooleanConst::invokeBool(const Slot& s, bool v) {
  if (&s == &SLOT_SET) doSet(v);
  else Component::invokeBool(s, v);
}

void BooleanConst::doActive() { setOut({0, true}); }
void BooleanConst::doInactive() { setOut({0, false}); }
void BooleanConst::doSetNull() { setOut({NULL_STATUS, false}); }
void BooleanConst::doSet(bool v) { setOut({0, v}); }

void EnumConst::invokeVoid(const Slot& s) {
  if (&s == &SLOT_SET_NULL) doSetNull();
  else Component::invokeVoid(s);
}

void EnumConst::invokeInt(const Slot& s, int32_t v) {
  if (&s == &SLOT_SET) doSet(v);
  else Component::invokeInt(s, v);
}

void EnumConst::doSet(int32_t v) { setOut({0, v}); }
void EnumConst::doSetNull() { setOut({NULL_STATUS, 0}); }

void NumericConst::invokeVoid(const Slot& s) {
  if (&s == &SLOT_SET_NULL) doSetNull();
  else Component::invokeVoid(s);
}

void NumericConst::invokeDouble(const Slot& s, double v) {
  if (&s == &SLOT_SET) doSet(v);
  else Component::invokeDouble(s, v);
}

void NumericConst::doSet(double v) { setOut({0, v}); }
void NumericConst::doSetNull() { setOut({NULL_STATUS, 0.0}); }

}  // namespace control
