#include "control/Arithmetic.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace control {

using core::status_double_t;
using core::Status::isValid;
using core::Status::NULL_STATUS;

namespace {

constexpr unsigned kInputs = 4;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr status_double_t kNullResult{NULL_STATUS, 0.0};

bool inFamily(unsigned index) { return index >= 1 && index <= kInputs; }

// Member `index` of a block's in1..in4, looked up in its slot table by the
// id of in1; an index outside 1..4 reads in1.
template <class Block>
status_double_t readMember(const Block& b, unsigned index) {
  if (!inFamily(index)) return b.getIn1();
  return b.getStatusDouble(Block::TYPE.slot(Block::SLOT_IN1.id + static_cast<int>(index) - 1));
}

// Stores member `index`; an index outside 1..4 stores nothing.
template <class Block>
bool writeMember(Block& b, unsigned index, const status_double_t& v) {
  if (!inFamily(index)) return false;
  return b.setStatusDouble(Block::TYPE.slot(Block::SLOT_IN1.id + static_cast<int>(index) - 1), v);
}

}  // namespace

status_double_t Add::getIn(unsigned index) const { return readMember(*this, index); }
bool Add::setIn(unsigned index, const status_double_t& v) { return writeMember(*this, index, v); }

// The scan's hot path: four direct reads, no table lookup, one store.
void Add::execute() {
  const status_double_t in[kInputs] = {getIn1(), getIn2(), getIn3(), getIn4()};
  double sum = 0.0;
  uint8_t status = NULL_STATUS;
  for (const status_double_t& v : in) {
    if (isValid(v.status)) {
      sum += v.value;
      status = 0;
    }
  }
  setOut({status, sum});
}

status_double_t Multiply::getIn(unsigned index) const { return readMember(*this, index); }
bool Multiply::setIn(unsigned index, const status_double_t& v) { return writeMember(*this, index, v); }

void Multiply::execute() {
  const status_double_t in[kInputs] = {getIn1(), getIn2(), getIn3(), getIn4()};
  double product = 1.0;
  bool any = false;
  for (const status_double_t& v : in) {
    if (isValid(v.status)) {
      product *= v.value;
      any = true;
    }
  }
  // Without a valid input the result is null with value 0, not the empty
  // product 1.
  setOut(any ? status_double_t{0, product} : kNullResult);
}

status_double_t Average::getIn(unsigned index) const { return readMember(*this, index); }
bool Average::setIn(unsigned index, const status_double_t& v) { return writeMember(*this, index, v); }

void Average::execute() {
  const status_double_t in[kInputs] = {getIn1(), getIn2(), getIn3(), getIn4()};
  double sum = 0.0;
  int count = 0;
  for (const status_double_t& v : in) {
    if (isValid(v.status)) {
      sum += v.value;
      ++count;
    }
  }
  setOut(count > 0 ? status_double_t{0, sum / count} : kNullResult);
}

status_double_t Maximum::getIn(unsigned index) const { return readMember(*this, index); }
bool Maximum::setIn(unsigned index, const status_double_t& v) { return writeMember(*this, index, v); }

// The first valid value, replaced only by a strictly greater one (so a
// leading NaN stays: nothing compares greater than it).
void Maximum::execute() {
  const status_double_t in[kInputs] = {getIn1(), getIn2(), getIn3(), getIn4()};
  double best = 0.0;
  bool any = false;
  for (const status_double_t& v : in) {
    if (isValid(v.status) && (!any || v.value > best)) {
      best = v.value;
      any = true;
    }
  }
  setOut(any ? status_double_t{0, best} : kNullResult);
}

status_double_t Minimum::getIn(unsigned index) const { return readMember(*this, index); }
bool Minimum::setIn(unsigned index, const status_double_t& v) { return writeMember(*this, index, v); }

void Minimum::execute() {
  const status_double_t in[kInputs] = {getIn1(), getIn2(), getIn3(), getIn4()};
  double best = 0.0;
  bool any = false;
  for (const status_double_t& v : in) {
    if (isValid(v.status) && (!any || v.value < best)) {
      best = v.value;
      any = true;
    }
  }
  setOut(any ? status_double_t{0, best} : kNullResult);
}

void Subtract::execute() {
  const status_double_t a = getIn1();
  const status_double_t b = getIn2();
  if (isValid(a.status) && isValid(b.status)) {
    setOut({0, a.value - b.value});
  } else if ((a.status & NULL_STATUS) && (b.status & NULL_STATUS)) {
    setOut({NULL_STATUS, kNaN});
  } else {
    setOut({static_cast<uint8_t>(a.status | b.status), kNaN});
  }
}

void Divide::execute() {
  const status_double_t a = getIn1();
  const status_double_t b = getIn2();
  if (!isValid(a.status) || !isValid(b.status)) {
    setOut(kNullResult);  // div0 keeps its value
    return;
  }
  const bool div0 = b.value == 0.0;
  setDiv0(div0);
  if (div0) {
    setOut({0, a.value > 0.0 ? kInf : -kInf});
  } else {
    setOut({0, a.value / b.value});
  }
}

void Modulus::execute() {
  const status_double_t a = getIn1();
  const status_double_t b = getIn2();
  if (!isValid(a.status) || !isValid(b.status)) {
    setOut(kNullResult);
    return;
  }
  setOut({0, std::fmod(a.value, b.value)});
}

void Power::execute() {
  const status_double_t a = getIn1();
  const status_double_t b = getIn2();
  if (!isValid(a.status) || !isValid(b.status)) {
    setOut(kNullResult);
    return;
  }
  const double base = a.value;
  const double exponent = b.value;
  double r;
  if (base == 0.0) {
    if (exponent == 0.0) r = 1.0;
    else if (exponent > 0.0) r = 0.0;
    else r = kInf;  // a negative or NaN exponent
  } else if (base < 0.0 && exponent != std::trunc(exponent)) {
    // A negative base has no real power with a fractional exponent. The
    // fraction is found in double, so exponents beyond the 32-bit integer
    // range and infinite ones are judged without an integer conversion;
    // NaN counts as fractional.
    r = kNaN;
  } else {
    r = std::pow(base, exponent);
  }
  setOut({0, r});
}

}  // namespace control
