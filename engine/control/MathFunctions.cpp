#include "control/MathFunctions.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace control {

using core::Slot;
using core::status_double_t;
using core::Status::isValid;
using core::Status::NULL_STATUS;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr status_double_t kNullResult{NULL_STATUS, 0.0};

// The largest finite and the smallest normal float, as doubles.
constexpr double kFloatMax = std::numeric_limits<float>::max();
constexpr double kFloatMinNormal = std::numeric_limits<float>::min();

// 2^63: doubles of smaller magnitude truncate to a signed 64-bit integer.
constexpr double kInt64Limit = 9223372036854775808.0;

}  // namespace

void AbsValue::execute() {
  const status_double_t in = getIn();
  if (!isValid(in.status)) {
    setDout(kNullResult);
    setFout({NULL_STATUS, 0.0f});
    return;
  }
  // Only a value below zero is negated: -0 stays -0 and NaN stays NaN.
  const double magnitude = in.value < 0.0 ? -in.value : in.value;
  setDout({0, magnitude});
  float f;
  if (magnitude > kFloatMax) {
    f = std::numeric_limits<float>::max();
  } else if (magnitude > 0.0 && magnitude < kFloatMinNormal) {
    f = std::numeric_limits<float>::min();
  } else {
    f = static_cast<float>(magnitude);
  }
  setFout({0, f});
}

void Negative::execute() {
  const status_double_t in = getIn();
  setOut(isValid(in.status) ? status_double_t{0, -in.value} : kNullResult);
}

void SquareRoot::execute() {
  const status_double_t in = getIn();
  if (!isValid(in.status)) {
    setOut(kNullResult);
    return;
  }
  setOut({0, in.value < 0.0 ? kNaN : std::sqrt(in.value)});
}

void Exponential::execute() {
  const status_double_t in = getIn1();
  setOut(isValid(in.status) ? status_double_t{0, std::exp(in.value)} : kNullResult);
}

void Round::start() { updateFactor(); }

void Round::changed(const Slot& s) {
  if (&s == &SLOT_DECIMAL_PLACES) updateFactor();
}

void Round::updateFactor() {
  // The setter clamps, but a loaded file or a generic write stores the
  // value as it comes; such a value counts as its clamp, which also keeps
  // the loops below short.
  int places = getDecimalPlaces();
  if (places < SLOT_MIN_DECIMAL_PLACES) places = SLOT_MIN_DECIMAL_PLACES;
  if (places > SLOT_MAX_DECIMAL_PLACES) places = SLOT_MAX_DECIMAL_PLACES;
  double f = 1.0;
  for (int i = 0; i < places; ++i) f *= 10.0;
  for (int i = places; i < 0; ++i) f /= 10.0;
  factor_ = f;
}

void Round::execute() {
  const status_double_t in = getIn();
  if (!isValid(in.status)) {
    setOut(kNullResult);
    return;
  }
  const double x = in.value * factor_;
  const double y = in.value >= 0.0 ? x + 0.5 : x - 0.5;  // halves away from zero
  double r;
  if (std::fabs(y) < kInt64Limit) {
    r = static_cast<double>(static_cast<int64_t>(y)) / factor_;
  } else {
    // Beyond the 64-bit range a double has no fraction at this scale, so
    // the input is already rounded; NaN and infinities pass through too.
    r = in.value;
  }
  setOut({0, r});
}

void Reset::execute() {
  const status_double_t in = getIn();
  if (in.status & NULL_STATUS) {
    setOut({NULL_STATUS, kNaN});
    return;
  }
  const double inLow = getInputLowLimit();
  const double inHigh = getInputHighLimit();
  if (!(inLow < inHigh)) {  // empty range, or a limit is NaN
    setOut({core::Status::FAULT, 0.0});
    return;
  }
  const double outLow = getOutputLowLimit();
  const double outHigh = getOutputHighLimit();
  double v;
  if (in.value < inLow) {
    v = outLow;
  } else if (in.value > inHigh) {
    v = outHigh;
  } else {
    v = outLow + (outHigh - outLow) / (inHigh - inLow) * (in.value - inLow);
  }
  setOut({in.status, v});
}

}  // namespace control
