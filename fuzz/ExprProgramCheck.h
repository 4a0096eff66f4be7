// What the fuzz targets of the expression evaluator expect of a program,
// worked out from the program format alone (no value is computed): where a
// program is malformed and which fault that gives, and which faults only
// the values can cause. Written apart from the evaluator so that the two
// check each other.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace exprcheck {

// The faults that depend on the values, not on the program's form.
inline bool isValueFault(const std::string& text) {
  return text == "Modulo with divisor=0" || text == "Square root of negative value" ||
         text == "Invalid pow() arguments";
}

// The fault the program's form gives when the values cause none, or ""
// for a well-formed program (one that ends with an empty stack).
inline const char* formFault(const uint8_t* code, int length) {
  int depth = 0;
  for (int p = 0;;) {
    if (p >= length) return "No end";
    const uint8_t op = code[p];
    int pops = 0, pushes = 1, literal = 0;
    if (op >= 0x10 && op <= 0x1F) {
      pops = 0;
    } else if (op >= 0x50 && op <= 0x53) {
      pops = 1;
      pushes = 0;
    } else if (op >= 0x40 && op <= 0x44) {
      literal = op == 0x40 ? 1 : op == 0x41 ? 2 : op == 0x44 ? 8 : 4;
      if (p + literal + 1 >= length) return "Overrun reading number";
    } else if (op == 0x00) {
      return depth == 0 ? "" : "Extra operand";
    } else if (op == 0x24 || op == 0x26 || op == 0x27 || op == 0x30) {
      pops = 1;
    } else if ((op >= 0x20 && op <= 0x28) || (op >= 0x31 && op <= 0x38)) {
      pops = 2;
    } else if (op == 0x29) {
      pops = 3;
    } else {
      return "Invalid op code";
    }
    if (depth < pops) return "Extra operation";
    depth += pushes - pops;
    p += 1 + literal;
  }
}

}  // namespace exprcheck
