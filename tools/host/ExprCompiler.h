// The expression compiler of vynctl: turns the arithmetic a person writes
// for an expression block into the block's op codes (the stack-machine
// program the engine evaluates), and lists op codes for people to read.
//
// Language (whitespace, tabs and newlines are free; names ignore case):
//   program    statements separated by ';' (a trailing ';' is fine):
//              "out1 = in1 + in2; out2 = in1 > 20". An expression standing
//              alone, as the only statement, writes out1. Each of out1 ...
//              out4 is assigned at most once.
//   operands   in1 ... in16, numbers (12, 0.5, .5, 1e-3, 2.5E+4), '(' ')'
//   functions  abs(x), sqrt(x), pow(x, y)
//   operators, from the loosest binding to the tightest:
//     c ? a : b            a when c is not 0, else b (right to left)
//     ||                   1 when either side is not 0, else 0
//     &&                   1 when both sides are not 0, else 0
//     == !=                1 when equal / not equal, else 0
//     < <= > >=            1 when true, else 0
//     + -
//     * / %                % is the floating remainder (sign of the left side)
//     - + !                unary; ! is 1 for 0, else 0
//     ^ **                 power, right to left: 2^3^2 is 2^9, -2^2 is -4
//   Binary operators of one level group from left to right (10 - 4 - 3 is 3).
//   The op codes have no jumps: both sides of ?:, && and || are always
//   evaluated, so a sqrt of a negative value or a % by 0 on either side
//   faults the block even where the condition would not pick it.
//
// Numbers take the shortest op code that holds them exactly (an integer in
// 0..255 one byte, then 16 and 32-bit integers, single and double
// precision); a minus sign before a number is folded into it.
//
// No engine code is used here; the op code values are the block's
// program format. Any thread may call; nothing is shared.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vynctl {

// The most bytes the block holds: op codes (the `opCodes` slot) and text
// (the `expr` slot, which keeps a terminating NUL).
constexpr int EXPR_MAX_OP_CODE_BYTES = 128;
constexpr int EXPR_MAX_TEXT_BYTES = 127;

struct ExprError {
  enum Kind { NONE, SYNTAX, TOO_LONG };
  Kind kind = NONE;
  // SYNTAX: where the fault is, 1-based byte column in the text (the
  // text's length + 1 when the text ended too early).
  int column = 0;
  std::string message;  // "expected ..., found ..." and the like
};

// Compiles `text`; true with the program in `code` (ending with the end
// op code), or false with the error. A program or text longer than the
// block holds is refused with TOO_LONG.
bool compileExpression(const std::string& text, std::vector<uint8_t>& code, ExprError& error);

// One line per instruction: offset, bytes in hex, what it does
// ("   3  40 05        push 5"); bytes that are no instruction are
// listed as such.
std::vector<std::string> listOpCodes(const std::vector<uint8_t>& code);

// The bytes as lower-case hex pairs separated by blanks.
std::string opCodeHex(const std::vector<uint8_t>& code);

}  // namespace vynctl
