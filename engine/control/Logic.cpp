#include "control/Logic.h"

namespace control {

using core::status_bool_t;
using core::status_double_t;
using core::Status::NULL_STATUS;

namespace {

constexpr bool hasNullBit(uint8_t status) { return (status & NULL_STATUS) != 0; }

}  // namespace

void And::execute() {
  const status_bool_t in[] = {getInA(), getInB(), getInC(), getInD()};
  bool acc = true;
  bool allNull = true;
  for (const status_bool_t& v : in) {
    if (hasNullBit(v.status)) continue;
    acc = acc && v.value;
    allNull = false;
  }
  setOut({allNull ? NULL_STATUS : uint8_t{0}, acc});
}

void Or::execute() {
  const status_bool_t in[] = {getInA(), getInB(), getInC(), getInD()};
  bool acc = false;
  bool allNull = true;
  for (const status_bool_t& v : in) {
    if (hasNullBit(v.status)) continue;
    acc = acc || v.value;
    allNull = false;
  }
  setOut({allNull ? NULL_STATUS : uint8_t{0}, acc});
}

void Xor::execute() {
  const status_bool_t a = getInA();
  const status_bool_t b = getInB();
  // The value is computed even when the status is null, so that the
  // output still shows what the stored inputs give.
  const bool anyNull = hasNullBit(a.status) || hasNullBit(b.status);
  setOut({anyNull ? NULL_STATUS : uint8_t{0}, a.value != b.value});
}

void Not::execute() {
  const status_bool_t in = getIn();
  if (core::Status::isValid(in.status)) {
    setOut({0, !in.value});
  } else {
    setOut({NULL_STATUS, in.value});
  }
}

// The family's members follow each other in the slot table, so member k
// is found by the id of out1 plus k - 1.
status_bool_t BooleanDemux::getOut(unsigned index) const {
  if (index < 1 || index > OUT_COUNT) index = 1;
  return getStatusBool(TYPE.slot(SLOT_OUT1.id + static_cast<int>(index) - 1));
}

bool BooleanDemux::setOut(unsigned index, const status_bool_t& v) {
  if (index < 1 || index > OUT_COUNT) return false;
  return setStatusBool(TYPE.slot(SLOT_OUT1.id + static_cast<int>(index) - 1), v);
}

void BooleanDemux::execute() {
  const status_double_t in = getIn();
  if (!core::Status::isValid(in.status)) {
    for (unsigned k = 1; k <= OUT_COUNT; ++k) setOut(k, core::Status::DEFAULT_NULL_BOOL_STATUS);
    return;
  }
  // Compared in doubles: a fractional input matches no output, and
  // startsAt + k - 1 cannot overflow as it would in 32-bit integers.
  const double first = static_cast<double>(getStartsAt());
  for (unsigned k = 1; k <= OUT_COUNT; ++k) {
    setOut(k, {0, in.value == first + static_cast<double>(k - 1)});
  }
}

void NumericDemux::execute() {
  const status_bool_t s1 = getS1();
  if (!core::Status::isValid(s1.status)) {
    setOut1(core::Status::DEFAULT_NULL_DOUBLE_STATUS);
    setOut2(core::Status::DEFAULT_NULL_DOUBLE_STATUS);
    return;
  }
  // The input goes through as it is, status bits included.
  if (s1.value) {
    setOut2(getIn());
  } else {
    setOut1(getIn());
  }
}

}  // namespace control
