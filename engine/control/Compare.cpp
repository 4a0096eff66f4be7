/*
 * Each execute() passes itself and a standard function object to compare(), which reads both
 * inputs once, applies the operator to the bare values and writes value and status in one setOut
 * call.
 */
#include "control/Compare.h"

#include <functional>

namespace control {

namespace {

// The evaluation every comparator shares; Op is the block's comparison.
template <class Block, class Op>
void compare(Block& block, Op op) {
  const core::status_double_t a = block.getInA();
  const core::status_double_t b = block.getInB();
  if (core::Status::isValid(a.status) && core::Status::isValid(b.status)) {
    // The result carries status 0 rather than a mix of the two input status words.
    block.setOut({0, op(a.value, b.value)});
  } else {
    block.setOut(core::Status::DEFAULT_NULL_BOOL_STATUS);
  }
}

}  // namespace

void Equal::execute() { compare(*this, std::equal_to<double>()); }
void NotEqual::execute() { compare(*this, std::not_equal_to<double>()); }
void GreaterThan::execute() { compare(*this, std::greater<double>()); }
void GreaterThanEqual::execute() { compare(*this, std::greater_equal<double>()); }
void LessThan::execute() { compare(*this, std::less<double>()); }
void LessThanEqual::execute() { compare(*this, std::less_equal<double>()); }

}  // namespace control
