// vynctl expr: the expression compiler's command. The expression is
// compiled before anything is sent, so an expression with a syntax error,
// or one too long for the block, changes nothing. The op codes are written
// first and the text second: should the second write fail, the block runs
// what was asked and only its editor text is stale, which the error says.
#include "CtlExpr.h"

#include <string>
#include <vector>

#include "CtlRunner.h"
#include "ExprCompiler.h"
#include "ValueText.h"

namespace vynctl {

namespace {

// The wire's value type id of a Buf.
constexpr uint8_t BUF_TYPE_ID = 12;

// Prints a compile error as vynctl prints failures; in text mode a
// syntax error also shows the expression with a caret under the fault.
int compileFailed(const CtlArgs& args, const ExprError& e, std::ostream& out, std::ostream& err) {
  const bool syntax = e.kind == ExprError::SYNTAX;
  const std::string message =
      syntax ? "syntax error at column " + std::to_string(e.column) + ": " + e.message : e.message;
  err << "vynctl: " << message << "\n";
  if (syntax && !args.json && args.value.find('\n') == std::string::npos) {
    err << "  " << args.value << "\n  " << std::string(static_cast<size_t>(e.column - 1), ' ') << "^\n";
  }
  if (args.json) {
    detail::JsonObject j;
    j.str("command", "expr").str("error", syntax ? "SYNTAX" : "TOO_LONG").str("message", message);
    if (syntax) j.num("column", e.column);
    out << j.text() << "\n";
  }
  return EXIT_USAGE;
}

}  // namespace

int dumpExpression(const CtlArgs& args, std::ostream& out, std::ostream& err) {
  std::vector<uint8_t> code;
  ExprError e;
  if (!compileExpression(args.value, code, e)) return compileFailed(args, e, out, err);
  if (args.json) {
    std::string hex = opCodeHex(code);
    std::erase(hex, ' ');
    detail::JsonObject j;
    j.str("command", "expr").str("expr", args.value).str("opCodes", hex).num("length", static_cast<long long>(code.size()));
    out << j.text() << "\n";
    return EXIT_OK;
  }
  out << "opCodes = " << opCodeHex(code) << " (" << code.size() << " bytes)\n";
  for (const std::string& line : listOpCodes(code)) out << line << "\n";
  return EXIT_OK;
}

namespace detail {

int Runner::expr() {
  std::vector<uint8_t> code;
  ExprError e;
  if (!compileExpression(args_.value, code, e)) return compileFailed(args_, e, out_, err_);
  if (int r = resolveComponent()) return r;
  const host::CatalogSlot* opSlot;
  const host::CatalogSlot* textSlot;
  uint8_t opId, textId;
  SlotRef ref;
  ref.name = "opCodes";
  if (int r = resolveSlot(ref, opSlot, opId)) return r;
  ref.name = "expr";
  if (int r = resolveSlot(ref, textSlot, textId)) return r;
  if (opSlot->typeId != BUF_TYPE_ID || opSlot->isText || textSlot->typeId != BUF_TYPE_ID || !textSlot->isText) {
    return fail(EXIT_USAGE, "NOT_EXPRESSION",
                typeName_ + " is no expression block: it needs a byte Buf opCodes and a text Buf expr");
  }
  // The compiler already keeps within the engine's slots; a catalog that
  // gives the lengths may only narrow them.
  const auto tooLong = [](size_t need, int length) { return length >= 0 && need > static_cast<size_t>(length); };
  if (tooLong(code.size(), opSlot->length) || tooLong(args_.value.size() + 1, textSlot->length)) {
    return fail(EXIT_USAGE, "TOO_LONG", "the expression does not fit the opCodes and expr slots of " + typeName_);
  }

  host::Value program;
  program.typeId = BUF_TYPE_ID;
  program.bytes = code;
  host::Outcome o = calls_.write(compId_, opId, program);
  if (!o.ok()) {
    return failed(o, "WRITE", {{core::MsgErr::PROP_NOT_WRITEABLE, "opCodes is linked and takes no writes"}});
  }
  host::Value text;
  std::string error;
  if (!parseValue(args_.value, BUF_TYPE_ID, true, -1, text, error)) return fail(EXIT_USAGE, "USAGE", error);
  o = calls_.write(compId_, textId, text);
  if (!o.ok()) {
    const int r = failed(o, "WRITE", {{core::MsgErr::PROP_NOT_WRITEABLE, "expr is linked and takes no writes"}});
    err_ << "vynctl: the block runs the new op codes; its expr text was not written\n";
    return r;
  }
  std::vector<host::PropValue> values;
  o = calls_.read(compId_, {textId, opId}, values);
  if (!o.ok()) return failed(o, "READ");
  printValues(values);
  return EXIT_OK;
}

}  // namespace detail

}  // namespace vynctl
