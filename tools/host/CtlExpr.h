// vynctl expr: compiles an expression for an expression block (such as
// control.math::ExprMath) and writes the block's `opCodes` and `expr`, or,
// with --dump, only shows the op codes (no engine needed).
#pragma once

#include <ostream>

#include "CtlArgs.h"

namespace vynctl {

// expr --dump: compiles args.value and prints the op codes (text: their
// hex and a listing; --json: one object). EXIT_OK, or EXIT_USAGE for an
// expression that does not compile.
int dumpExpression(const CtlArgs& args, std::ostream& out, std::ostream& err);

}  // namespace vynctl
