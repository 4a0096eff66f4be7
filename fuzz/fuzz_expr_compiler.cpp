// vynctl's expression compiler on any text. A text it accepts must give a
// program that fits the block, ends with the end op code and is
// well-formed (worked out from its form alone), so that the engine's
// evaluator faults on it only for its values; the listing reads it whole.
// A refused text names a column within the text, or says it is too long.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ExprCompiler.h"
#include "ExprProgramCheck.h"
#include "control/ExprMath.h"
#include "core/App.h"
#include "core/Sys.h"
#include "support/MakeBlock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<uint8_t> code;
  vynctl::ExprError e;
  if (!vynctl::compileExpression(text, code, e)) {
    if (!code.empty() || e.message.empty()) std::abort();
    if (e.kind == vynctl::ExprError::SYNTAX) {
      if (e.column < 1 || e.column > static_cast<int>(size) + 1) std::abort();
    } else if (e.kind != vynctl::ExprError::TOO_LONG) {
      std::abort();
    }
    return 0;
  }
  if (code.empty() || code.size() > vynctl::EXPR_MAX_OP_CODE_BYTES || code.back() != 0x00) std::abort();
  if (*exprcheck::formFault(code.data(), static_cast<int>(code.size())) != 0) std::abort();
  if (vynctl::listOpCodes(code).empty()) std::abort();

  auto b = testing_support::make<control::ExprMath>();
  if (!b) std::abort();
  for (unsigned i = 1; i <= control::ExprMath::INPUTS; ++i) b->setIn(i, {0, i * 1.5 - 7});
  b->setOpCodes(code.data(), static_cast<int>(code.size()));
  b->execute();
  const std::string fault = reinterpret_cast<const char*>(b->getFaultCause()->data);
  if (!fault.empty() && !exprcheck::isValueFault(fault)) std::abort();
  core::Sys::app.modsPending = false;
  return 0;
}
