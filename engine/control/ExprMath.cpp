#include "control/ExprMath.h"

#include "control/ExpressionEval.h"

namespace control {

namespace {
constexpr int kValueSize = sizeof(core::status_double_t);
}  // namespace

// in1..in16 and out1..out4 lie one after the other in the slot data (the
// family tests check it), so the member is found by its offset.
int ExprMath::getInput(unsigned index, core::status_double_t* value) {
  if (index < 1 || index > INPUTS) return ExprErr::INVALID_INPUT;
  *value = slotAt<core::status_double_t>(static_cast<uint16_t>(SLOT_IN1.offset + (index - 1) * kValueSize));
  return 0;
}

// An output's change needs no change hook: the base's watches opCodes only.
int ExprMath::setOutput(unsigned index, core::status_double_t value) {
  if (index < 1 || index > OUTPUTS) return ExprErr::INVALID_OUTPUT;
  storeStatusAt<false>(static_cast<uint8_t>(SLOT_OUT1.id + index - 1),
                       static_cast<uint16_t>(SLOT_OUT1.offset + (index - 1) * kValueSize), value);
  return 0;
}

void ExprMath::execute() {
  if (programChanged_) {
    for (unsigned i = 1; i <= OUTPUTS; ++i) setOut(i, core::Status::DEFAULT_NULL_DOUBLE_STATUS);
    programChanged_ = false;
  }
  processAs<ExprMath>();
}

}  // namespace control
