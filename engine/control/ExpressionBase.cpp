/*
 * Holds what expression evaluation needs regardless of the deriving class: the reaction to a new
 * program, defaults for blocks without inputs or outputs, and the fault reporting. process() runs
 * the program through processAs(), which hands the outcome to report() to be stored and returned.
 * A new program raises programChanged_, which stays set until the deriving block clears it.
 */
#include "control/ExpressionBase.h"

#include "control/ExpressionEval.h"

namespace control {

using core::status_double_t;

const char* ExpressionBase::faultText(int code) {
  switch (code) {
    case ExprErr::OK: return "";
    case ExprErr::INVALID_OP_CODE: return "Invalid op code";
    case ExprErr::INVALID_INPUT: return "Invalid input";
    case ExprErr::INVALID_OUTPUT: return "Invalid output";
    case ExprErr::NUMBER_OVERRUN: return "Overrun reading number";
    case ExprErr::EXTRA_OPERATION: return "Extra operation";
    case ExprErr::EXTRA_OPERAND: return "Extra operand";
    case ExprErr::NO_END: return "No end";
    case ExprErr::MODULO_BY_ZERO: return "Modulo with divisor=0";
    case ExprErr::SQRT_OF_NEGATIVE: return "Square root of negative value";
    case ExprErr::INVALID_POW: return "Invalid pow() arguments";
    default: return "Processing error";
  }
}

void ExpressionBase::changed(const core::Slot& s) {
  if (&s != &SLOT_OP_CODES) return;
  setFaultCause("");
  setStatus(0);
  programChanged_ = true;
}

int ExpressionBase::getInput(unsigned, status_double_t*) { return -1; }
int ExpressionBase::setOutput(unsigned, status_double_t) { return -1; }

int ExpressionBase::process() { return processAs<ExpressionBase>(); }

int ExpressionBase::report(ExprOutcome o) {
  int result = o.result;
  // Leftover values become a fault only after an otherwise successful run, so they never mask an
  // earlier error: {OK, 1} turns into EXTRA_OPERAND, {NO_END, 1} stays NO_END.
  if (result == ExprErr::OK && o.depth != 0) result = ExprErr::EXTRA_OPERAND;
  // The common case, a success after a success, compares one byte.
  const core::buf_t* fault = getFaultCause();
  if (result != ExprErr::OK || fault->used != 1 || fault->data[0] != 0) setFaultCause(faultText(result));
  setStatus(result == ExprErr::OK ? 0 : core::Status::FAULT);
  return result;
}

}  // namespace control
