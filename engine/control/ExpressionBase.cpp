#include "control/ExpressionBase.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace control {

using core::status_double_t;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Truth of an operand: non-zero, NaN included.
inline bool truth(double v) { return v != 0.0; }
inline double flag(bool v) { return v ? 1.0 : 0.0; }

// The big-endian literal of `n` bytes at `p`.
inline uint64_t literal(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// Literal length of a push op code, 0 for every other op code.
inline int literalLength(uint8_t op) {
  switch (op) {
    case ExprOp::PUSH_U8: return 1;
    case ExprOp::PUSH_I16: return 2;
    case ExprOp::PUSH_I32: case ExprOp::PUSH_F32: return 4;
    case ExprOp::PUSH_F64: return 8;
    default: return 0;
  }
}

}  // namespace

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

int ExpressionBase::process() {
  double stack[STACK_CAPACITY];
  int depth = 0;
  int result = processOpCodes(stack, depth);
  if (result == ExprErr::OK && depth != 0) result = ExprErr::EXTRA_OPERAND;
  setFaultCause(faultText(result));
  setStatus(result == ExprErr::OK ? 0 : core::Status::FAULT);
  return result;
}

int ExpressionBase::processOpCodes(double* stack, int& depth) {
  const core::buf_t* program = getOpCodes();
  // The used length never exceeds the slot, whatever a damaged value says.
  const int length = program->used < LEN_SLOT_OP_CODES ? program->used : LEN_SLOT_OP_CODES;
  const uint8_t* code = program->data;
  int popError = ExprErr::OK;
  uint8_t status = 0;  // accumulated status of the inputs pushed since the last output

  // An empty stack yields 0 and records the fault; the instruction still
  // completes and the evaluation stops right after it.
  auto pop = [&]() -> double {
    if (depth == 0) {
      popError = ExprErr::EXTRA_OPERATION;
      return 0.0;
    }
    return stack[--depth];
  };
  // Each push consumes at least one program byte, so depth stays below
  // the capacity (STACK_CAPACITY == the slot's length).
  auto push = [&](double v) { stack[depth++] = v; };

  int p = 0;
  while (true) {
    if (p >= length) return ExprErr::NO_END;
    const uint8_t op = code[p];
    if (op >= ExprOp::PUSH_INPUT_FIRST && op <= ExprOp::PUSH_INPUT_LAST) {
      status_double_t in{};
      if (getInput(op - ExprOp::PUSH_INPUT_FIRST + 1u, &in) != 0) return ExprErr::INVALID_INPUT;
      status |= in.status;
      push(in.value);
      ++p;
      continue;
    }
    if (op >= ExprOp::OUTPUT_FIRST && op <= ExprOp::OUTPUT_LAST) {
      const double v = pop();
      const status_double_t out =
          core::Status::isValid(status) ? status_double_t{status, v} : status_double_t{core::Status::NULL_STATUS, kNaN};
      if (setOutput(op - ExprOp::OUTPUT_FIRST + 1u, out) != 0) return ExprErr::INVALID_OUTPUT;
      status = 0;
      ++p;
      if (popError != ExprErr::OK) return popError;
      continue;
    }
    if (const int n = literalLength(op)) {
      // The literal and at least one byte after it lie within the program.
      if (p + n + 1 >= length) return ExprErr::NUMBER_OVERRUN;
      const uint64_t bits = literal(code + p + 1, n);
      switch (op) {
        case ExprOp::PUSH_U8: push(static_cast<double>(bits)); break;
        case ExprOp::PUSH_I16: push(static_cast<int16_t>(static_cast<uint16_t>(bits))); break;
        case ExprOp::PUSH_I32: push(static_cast<int32_t>(static_cast<uint32_t>(bits))); break;
        case ExprOp::PUSH_F32: {
          const uint32_t b32 = static_cast<uint32_t>(bits);
          float f;
          std::memcpy(&f, &b32, sizeof f);
          push(f);
          break;
        }
        default: {
          double d;
          std::memcpy(&d, &bits, sizeof d);
          push(d);
          break;
        }
      }
      p += n + 1;
      continue;
    }
    ++p;
    switch (op) {
      case ExprOp::END: return popError;
      case ExprOp::ADD: { const double b = pop(), a = pop(); push(a + b); break; }
      case ExprOp::SUBTRACT: { const double b = pop(), a = pop(); push(a - b); break; }
      case ExprOp::MULTIPLY: { const double b = pop(), a = pop(); push(a * b); break; }
      case ExprOp::DIVIDE: { const double b = pop(), a = pop(); push(a / b); break; }
      case ExprOp::NEGATE: push(-pop()); break;
      case ExprOp::MODULO: {
        const double b = pop();
        if (b == 0.0) return ExprErr::MODULO_BY_ZERO;
        const double a = pop();
        push(std::fmod(a, b));
        break;
      }
      case ExprOp::ABS: push(std::fabs(pop())); break;
      case ExprOp::SQRT: {
        const double a = pop();
        if (a < 0.0) return ExprErr::SQRT_OF_NEGATIVE;
        push(std::sqrt(a));
        break;
      }
      case ExprOp::POW: {
        const double b = pop(), a = pop();
        if (a == 0.0 && b <= 0.0) return ExprErr::INVALID_POW;
        push(std::pow(a, b));
        break;
      }
      case ExprOp::CONDITIONAL: {
        const double c = pop(), b = pop(), a = pop();
        push(truth(a) ? b : c);
        break;
      }
      case ExprOp::NOT: push(flag(!truth(pop()))); break;
      case ExprOp::EQUAL: { const double b = pop(), a = pop(); push(flag(a == b)); break; }
      case ExprOp::NOT_EQUAL: { const double b = pop(), a = pop(); push(flag(a != b)); break; }
      case ExprOp::AND: { const double b = pop(), a = pop(); push(flag(truth(a) && truth(b))); break; }
      case ExprOp::OR: { const double b = pop(), a = pop(); push(flag(truth(a) || truth(b))); break; }
      case ExprOp::GREATER: { const double b = pop(), a = pop(); push(flag(a > b)); break; }
      case ExprOp::GREATER_EQUAL: { const double b = pop(), a = pop(); push(flag(a >= b)); break; }
      case ExprOp::LESS: { const double b = pop(), a = pop(); push(flag(a < b)); break; }
      case ExprOp::LESS_EQUAL: { const double b = pop(), a = pop(); push(flag(a <= b)); break; }
      default: return ExprErr::INVALID_OP_CODE;
    }
    if (popError != ExprErr::OK) return popError;
  }
}

}  // namespace control
