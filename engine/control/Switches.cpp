/*
 * Evaluates the switch blocks through one template, pick(), whose result each execute() writes
 * straight to out.
 */
#include "control/Switches.h"

namespace control {

namespace {

using core::Status::isValid;
using core::Status::NULL_STATUS;

// The switch rule shared by the three value kinds.
template <class S>
S pick(const core::status_bool_t& inSwitch, const S& inTrue, const S& inFalse) {
  if (!isValid(inSwitch.status)) return S{NULL_STATUS, {}};
  // Only the picked input counts from here on: an invalid status on the other one has no effect on
  // the result.
  const S& in = inSwitch.value ? inTrue : inFalse;
  return S{isValid(in.status) ? uint8_t{0} : NULL_STATUS, in.value};
}

}  // namespace

void BooleanSwitch::execute() { setOut(pick(getInSwitch(), getInTrue(), getInFalse())); }

void IntegerSwitch::execute() { setOut(pick(getInSwitch(), getInTrue(), getInFalse())); }

void NumericSwitch::execute() { setOut(pick(getInSwitch(), getInTrue(), getInFalse())); }

}  // namespace control
