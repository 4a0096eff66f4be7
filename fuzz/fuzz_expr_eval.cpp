// The expression evaluator on any bytes. Input: a count byte n (taken
// modulo 17), n input records of 9 bytes (status, then a double), then the
// program (cut to the slot's 128 bytes as a store cuts it).
//
// Checked: status is 0 or 2 and the fault text agrees with it; a program
// that is malformed (worked out from its form alone) faults, with the
// fault of its form unless the values faulted first; a well-formed one
// faults only for its values; each output is untouched, valid with the
// inputs' status bits, or (0x40, NaN). The bytes of the slot past the
// program's length are never read: two blocks whose slots differ only
// there, or whose used length was damaged past the slot, give the same
// outputs. No crash, no hang (the fuzzer's timeout) and no stray read
// (the sanitizers).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ExprProgramCheck.h"
#include "control/ExprMath.h"
#include "core/App.h"
#include "core/Sys.h"
#include "support/MakeBlock.h"

namespace {

using control::ExprMath;
using core::status_double_t;

std::unique_ptr<ExprMath> block(const uint8_t* data, size_t size, size_t& programAt) {
  auto b = testing_support::make<ExprMath>();
  if (!b) std::abort();
  for (unsigned i = 1; i <= ExprMath::INPUTS; ++i) b->setIn(i, {0, static_cast<double>(i)});
  const unsigned n = size > 0 ? data[0] % 17 : 0;
  size_t at = 1;
  for (unsigned i = 1; i <= n && at + 9 <= size; ++i, at += 9) {
    double v;
    std::memcpy(&v, data + at + 1, sizeof v);
    b->setIn(i, {data[at], v});
  }
  programAt = at < size ? at : size;
  return b;
}

void same(const ExprMath& a, const ExprMath& b) {
  if (a.getStatus() != b.getStatus()) std::abort();
  if (std::strcmp(reinterpret_cast<const char*>(a.getFaultCause()->data),
                  reinterpret_cast<const char*>(b.getFaultCause()->data)) != 0) {
    std::abort();
  }
  for (unsigned i = 1; i <= ExprMath::OUTPUTS; ++i) {
    if (!(a.getOut(i) == b.getOut(i))) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  auto b = block(data, size, at);
  const uint8_t* program = data + at;
  const int length = static_cast<int>(std::min<size_t>(size - at, ExprMath::LEN_SLOT_OP_CODES));
  b->setOpCodes(program, static_cast<int>(size - at));
  if (b->getOpCodes()->used != length) std::abort();
  b->execute();

  const int status = b->getStatus();
  const std::string fault = reinterpret_cast<const char*>(b->getFaultCause()->data);
  if (status != 0 && status != 2) std::abort();
  if ((status == 0) != fault.empty()) std::abort();
  const std::string form = exprcheck::formFault(program, length);
  if (form.empty()) {
    if (!fault.empty() && !exprcheck::isValueFault(fault)) std::abort();
  } else if (fault != form && !exprcheck::isValueFault(fault)) {
    std::abort();
  }
  for (unsigned i = 1; i <= ExprMath::OUTPUTS; ++i) {
    const status_double_t out = b->getOut(i);
    if (out.status == 0x40 && out.value == 0.0) continue;      // untouched (null)
    if (out.status == 0x40 && std::isnan(out.value)) continue; // an invalid input
    if (!core::Status::isValid(out.status)) std::abort();
  }

  // The same program with other bytes behind it, and with a damaged used
  // length: nothing changes.
  size_t at2 = 0;
  auto c = block(data, size, at2);
  c->setOpCodes(program, length);
  core::buf_t* buf = c->getBuf(ExprMath::SLOT_OP_CODES);
  std::memset(buf->data + length, 0x44, static_cast<size_t>(buf->max - length));
  c->execute();
  same(*b, *c);
  if (length == ExprMath::LEN_SLOT_OP_CODES) {
    auto d = block(data, size, at2);
    d->setOpCodes(program, length);
    d->getBuf(ExprMath::SLOT_OP_CODES)->used = 0xFFFF;
    d->execute();
    same(*b, *d);
  }
  core::Sys::app.modsPending = false;
  return 0;
}
