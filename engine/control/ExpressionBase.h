// The expression evaluator: a stack machine that runs the byte program in
// `opCodes`, which the host compiled from the text in `expr`. The engine
// never parses expressions; it only evaluates.
//
// Program: instructions of one op code byte, some followed by a literal in
// network byte order, ending with END. Push op codes put an input or a
// literal on the stack, operations pop their operands and push the result,
// output op codes pop a value into an output. Inputs and outputs belong to
// the deriving block and are reached only through getInput()/setOutput().
//
// Every output written carries the combined status of the inputs pushed
// since the previous output instruction: an invalid one (mask 0x57) makes
// the output (0x40, NaN), other bits pass through.
//
// A malformed program never reads outside the slot, never loops (every
// instruction moves forward) and never overflows the stack (an
// instruction adds at most one value and takes at least one program byte,
// and the stack holds as many values as the slot holds bytes): it ends
// with a fault code, which `status` (0x02) and `faultCause` report.
// Outputs written before the faulty instruction keep their new values.
//
// Engine thread only. Evaluation allocates nothing: the stack is an array
// on the thread's stack for the length of one evaluation.
#pragma once

#include <cstdint>

#include "core/Component.h"

namespace control {

// Op codes of the program. Operands: a is the one pushed first, b the
// next, c the last.
namespace ExprOp {
constexpr uint8_t END = 0x00;
constexpr uint8_t PUSH_INPUT_FIRST = 0x10;  // 0x10..0x1F: input 1..16
constexpr uint8_t PUSH_INPUT_LAST = 0x1F;
constexpr uint8_t ADD = 0x20;         // a + b
constexpr uint8_t SUBTRACT = 0x21;    // a - b
constexpr uint8_t MULTIPLY = 0x22;    // a * b
constexpr uint8_t DIVIDE = 0x23;      // a / b, unchecked
constexpr uint8_t NEGATE = 0x24;      // sign bit of a inverted
constexpr uint8_t MODULO = 0x25;      // fmod(a, b); b = 0 is a fault
constexpr uint8_t ABS = 0x26;         // sign bit of a cleared
constexpr uint8_t SQRT = 0x27;        // a < 0 is a fault
constexpr uint8_t POW = 0x28;         // pow(a, b); a = 0 with b <= 0 is a fault
constexpr uint8_t CONDITIONAL = 0x29; // a ? b : c
constexpr uint8_t NOT = 0x30;         // 1 if a = 0
constexpr uint8_t EQUAL = 0x31;
constexpr uint8_t NOT_EQUAL = 0x32;
constexpr uint8_t AND = 0x33;
constexpr uint8_t OR = 0x34;
constexpr uint8_t GREATER = 0x35;
constexpr uint8_t GREATER_EQUAL = 0x36;
constexpr uint8_t LESS = 0x37;
constexpr uint8_t LESS_EQUAL = 0x38;
constexpr uint8_t PUSH_U8 = 0x40;     // 1-byte literal, unsigned
constexpr uint8_t PUSH_I16 = 0x41;    // 2-byte literal, signed
constexpr uint8_t PUSH_I32 = 0x42;    // 4-byte literal, signed
constexpr uint8_t PUSH_F32 = 0x43;    // 4-byte IEEE 754 single
constexpr uint8_t PUSH_F64 = 0x44;    // 8-byte IEEE 754 double
constexpr uint8_t OUTPUT_FIRST = 0x50;  // 0x50..0x53: output 1..4
constexpr uint8_t OUTPUT_LAST = 0x53;
}  // namespace ExprOp

// Evaluation results; each non-zero one has its fault text.
namespace ExprErr {
constexpr int OK = 0;
constexpr int INVALID_OP_CODE = 1;
constexpr int INVALID_INPUT = 2;
constexpr int INVALID_OUTPUT = 3;
constexpr int NUMBER_OVERRUN = 4;
constexpr int EXTRA_OPERATION = 5;
constexpr int EXTRA_OPERAND = 6;
constexpr int NO_END = 7;
constexpr int MODULO_BY_ZERO = 8;
constexpr int SQRT_OF_NEGATIVE = 9;
constexpr int INVALID_POW = 10;
}  // namespace ExprErr

// What one run of a program left: its result before the stack is
// checked, and how many values remain on the stack.
struct ExprOutcome {
  int result;
  int depth;
};

class ExpressionBase : public core::Component {
#include "control.util/ExpressionBase_slots_auto.h"

 public:
  // The values the stack can hold: one per program byte, more than any
  // program in the slot can push.
  static constexpr int STACK_CAPACITY = LEN_SLOT_OP_CODES;

  // Store the program and report it only when the bytes differ; a
  // program longer than the slot is cut to LEN_SLOT_OP_CODES bytes.
  bool setOpCodes(const core::buf_t* program) { return setBuf(SLOT_OP_CODES, program); }
  bool setOpCodes(const uint8_t* bytes, int len) { return setBufBytes(SLOT_OP_CODES, bytes, len); }

  // A new program clears the fault and asks the deriving block to reset
  // its outputs before it next evaluates.
  void changed(const core::Slot& s) override;

  // Input `index` (status and value): 0, or non-zero when there is no such
  // input. The base has none and returns -1.
  virtual int getInput(unsigned index, core::status_double_t* value);
  // Writes output `index`: 0, or non-zero when there is no such output.
  // The base has none and returns -1.
  virtual int setOutput(unsigned index, core::status_double_t value);

  // Evaluates the program once and reports the outcome in `status` and
  // `faultCause`; the result code (ExprErr).
  int process();

  // The fault text of a result code ("" for OK, "Processing error" for a
  // code without a text of its own).
  static const char* faultText(int code);

 protected:
  // process() for a final deriving class Block (this object), whose input
  // and output operations are then called directly; defined in
  // control/ExpressionEval.h.
  template <class Block>
  int processAs();

  // Set by a change of `opCodes`; the deriving block clears it.
  bool programChanged_ = false;

 private:
  // Reports the outcome of a run in `status` and `faultCause`; the result.
  int report(ExprOutcome o);
};

}  // namespace control
