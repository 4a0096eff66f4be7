// The evaluation loop of ExpressionBase, for the blocks that derive from
// it. A final deriving class instantiates it with its own type, so that
// its getInput() and setOutput() are called directly (and inlined); the
// base's process() instantiates it with ExpressionBase, calling them
// through the virtual table. Include it only where a block evaluates.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "control/ExpressionBase.h"

namespace control {

namespace expr_detail {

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

// Runs `program` over the inputs and outputs of `block`.
template <class Block>
ExprOutcome runOpCodes(Block& block, const core::buf_t* program) {
  using core::status_double_t;
  constexpr int STACK_CAPACITY = ExpressionBase::STACK_CAPACITY;
  constexpr int LEN_SLOT_OP_CODES = ExpressionBase::LEN_SLOT_OP_CODES;
  // The stack's top value stays in `top` (while depth > 0), the others in
  // `below`, so that an operation on the last two values reads one of
  // them from a register. Both stay local to this frame.
  double below[STACK_CAPACITY];
  double top = 0.0;
  int depth = 0;
  // The used length never exceeds the slot, whatever a damaged value says.
  const int length = program->used < LEN_SLOT_OP_CODES ? program->used : LEN_SLOT_OP_CODES;
  const uint8_t* code = program->data;
  int p = 0;
  int popError = ExprErr::OK;
  uint8_t status = 0;  // accumulated status of the inputs pushed since the last output

  // An empty stack yields 0 and records the fault; the instruction still
  // completes and the evaluation stops right after it.
  auto pop = [&]() -> double {
    if (depth == 0) {
      popError = ExprErr::EXTRA_OPERATION;
      return 0.0;
    }
    const double v = top;
    if (--depth > 0) top = below[depth - 1];
    return v;
  };
  // An instruction adds at most one value and takes at least one program
  // byte, so depth never exceeds the slot's length (STACK_CAPACITY).
  auto push = [&](double v) {
    if (depth > 0) below[depth - 1] = top;
    top = v;
    ++depth;
  };
  // a op b, in place when both operands are there.
  auto binary = [&](auto f) {
    if (depth >= 2) {
      --depth;
      top = f(below[depth - 1], top);
    } else {
      const double b = pop(), a = pop();
      push(f(a, b));
    }
  };
  auto compare = [&](auto f) { binary([&](double a, double b) { return flag(f(a, b)); }); };
  // Whether the n-byte literal that starts at p (right after its op code)
  // and at least one byte after it lie within the program.
  auto fits = [&](int n) { return p + n < length; };

  for (;;) {
    if (p >= length) return {ExprErr::NO_END, depth};
    const uint8_t op = code[p++];
    switch (op) {
      case 0x10: case 0x11: case 0x12: case 0x13: case 0x14: case 0x15: case 0x16: case 0x17:
      case 0x18: case 0x19: case 0x1A: case 0x1B: case 0x1C: case 0x1D: case 0x1E: case 0x1F: {
        status_double_t in{};
        if (block.getInput(op - ExprOp::PUSH_INPUT_FIRST + 1u, &in) != 0) return {ExprErr::INVALID_INPUT, depth};
        status |= in.status;
        push(in.value);
        continue;  // a push never pops
      }
      case 0x50: case 0x51: case 0x52: case 0x53: {
        const double v = pop();
        const status_double_t out = core::Status::isValid(status) ? status_double_t{status, v}
                                                                  : status_double_t{core::Status::NULL_STATUS, kNaN};
        if (block.setOutput(op - ExprOp::OUTPUT_FIRST + 1u, out) != 0) return {ExprErr::INVALID_OUTPUT, depth};
        status = 0;
        break;
      }
      case ExprOp::PUSH_U8:
        if (!fits(1)) return {ExprErr::NUMBER_OVERRUN, depth};
        push(code[p]);
        p += 1;
        continue;
      case ExprOp::PUSH_I16:
        if (!fits(2)) return {ExprErr::NUMBER_OVERRUN, depth};
        push(static_cast<int16_t>(static_cast<uint16_t>(literal(code + p, 2))));
        p += 2;
        continue;
      case ExprOp::PUSH_I32:
        if (!fits(4)) return {ExprErr::NUMBER_OVERRUN, depth};
        push(static_cast<int32_t>(static_cast<uint32_t>(literal(code + p, 4))));
        p += 4;
        continue;
      case ExprOp::PUSH_F32: {
        if (!fits(4)) return {ExprErr::NUMBER_OVERRUN, depth};
        const uint32_t bits = static_cast<uint32_t>(literal(code + p, 4));
        float f;
        std::memcpy(&f, &bits, sizeof f);
        push(f);
        p += 4;
        continue;
      }
      case ExprOp::PUSH_F64: {
        if (!fits(8)) return {ExprErr::NUMBER_OVERRUN, depth};
        const uint64_t bits = literal(code + p, 8);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        push(d);
        p += 8;
        continue;
      }
      case ExprOp::END: return {popError, depth};
      case ExprOp::ADD: binary([](double a, double b) { return a + b; }); break;
      case ExprOp::SUBTRACT: binary([](double a, double b) { return a - b; }); break;
      case ExprOp::MULTIPLY: binary([](double a, double b) { return a * b; }); break;
      case ExprOp::DIVIDE: binary([](double a, double b) { return a / b; }); break;
      case ExprOp::NEGATE: push(-pop()); break;
      case ExprOp::MODULO: {
        const double b = pop();
        if (b == 0.0) return {ExprErr::MODULO_BY_ZERO, depth};
        const double a = pop();
        push(std::fmod(a, b));
        break;
      }
      case ExprOp::ABS: push(std::fabs(pop())); break;
      case ExprOp::SQRT: {
        const double a = pop();
        if (a < 0.0) return {ExprErr::SQRT_OF_NEGATIVE, depth};
        push(std::sqrt(a));
        break;
      }
      case ExprOp::POW: {
        const double b = pop(), a = pop();
        if (a == 0.0 && b <= 0.0) return {ExprErr::INVALID_POW, depth};
        push(std::pow(a, b));
        break;
      }
      case ExprOp::CONDITIONAL: {
        const double c = pop(), b = pop(), a = pop();
        push(truth(a) ? b : c);
        break;
      }
      case ExprOp::NOT: push(flag(!truth(pop()))); break;
      case ExprOp::EQUAL: compare([](double a, double b) { return a == b; }); break;
      case ExprOp::NOT_EQUAL: compare([](double a, double b) { return a != b; }); break;
      case ExprOp::AND: compare([](double a, double b) { return truth(a) && truth(b); }); break;
      case ExprOp::OR: compare([](double a, double b) { return truth(a) || truth(b); }); break;
      case ExprOp::GREATER: compare([](double a, double b) { return a > b; }); break;
      case ExprOp::GREATER_EQUAL: compare([](double a, double b) { return a >= b; }); break;
      case ExprOp::LESS: compare([](double a, double b) { return a < b; }); break;
      case ExprOp::LESS_EQUAL: compare([](double a, double b) { return a <= b; }); break;
      default: return {ExprErr::INVALID_OP_CODE, depth};
    }
    if (popError != ExprErr::OK) return {popError, depth};
  }
}

}  // namespace expr_detail

template <class Block>
int ExpressionBase::processAs() {
  return report(expr_detail::runOpCodes(static_cast<Block&>(*this), getOpCodes()));
}

}  // namespace control
