#include "control/ExprMath.h"

namespace control {

int ExprMath::getInput(unsigned index, core::status_double_t* value) {
  if (index < 1 || index > INPUTS) return ExprErr::INVALID_INPUT;
  *value = getStatusDouble(member(SLOT_IN1, INPUTS, index));
  return 0;
}

int ExprMath::setOutput(unsigned index, core::status_double_t value) {
  if (index < 1 || index > OUTPUTS) return ExprErr::INVALID_OUTPUT;
  setStatusDouble(member(SLOT_OUT1, OUTPUTS, index), value);
  return 0;
}

void ExprMath::execute() {
  if (programChanged_) {
    for (unsigned i = 1; i <= OUTPUTS; ++i) setOut(i, core::Status::DEFAULT_NULL_DOUBLE_STATUS);
    programChanged_ = false;
  }
  process();
}

}  // namespace control
