#include "control/LoopPoint.h"

#include "base/SysUtil.h"

namespace control {

using core::Slot;

namespace {

constexpr int64_t NS_PER_MS = 1'000'000;
constexpr double NS_PER_S = 1e9;

}  // namespace

void LoopPoint::computeConstants() {
  samplePeriod_ = static_cast<int64_t>(getExTime()) * NS_PER_MS;
  integralGain_ = getProportionalConstant() * getIntegralConstant() / 60.0;
  if (integralGain_ == 0.0) {
    integralUpper_ = 0.0;
    integralLower_ = 0.0;
  } else {
    integralUpper_ = getMax() / integralGain_;
    integralLower_ = getMin() / integralGain_;
  }
}

void LoopPoint::start() {
  integral_ = 0.0;
  prevError_ = 0.0;
  lastSample_ = 0;
  prevIntegral_ = getIntegralConstant();
  prevProportional_ = getProportionalConstant();
  computeConstants();
}

void LoopPoint::changed(const Slot& s) {
  // The inputs and the output change at nearly every scan and need nothing
  // here: tested first.
  if (&s == &SLOT_SETPOINT || &s == &SLOT_CONTROLLED_VARIABLE || &s == &SLOT_OUT) return;
  if (&s == &SLOT_PROPORTIONAL_CONSTANT || &s == &SLOT_INTEGRAL_CONSTANT || &s == &SLOT_DERIVATIVE_CONSTANT ||
      &s == &SLOT_MAX || &s == &SLOT_MIN || &s == &SLOT_EX_TIME) {
    computeConstants();
  }
  // The integral term is proportional to the product of the two gains and
  // the integral: rescaling the integral keeps it unchanged (bumpless).
  if (&s == &SLOT_PROPORTIONAL_CONSTANT) {
    const double kp = getProportionalConstant();
    if (kp != 0.0 && prevProportional_ != 0.0) integral_ = prevProportional_ * integral_ / kp;
    prevProportional_ = kp;
  } else if (&s == &SLOT_INTEGRAL_CONSTANT) {
    const double ki = getIntegralConstant();
    if (ki != 0.0 && prevIntegral_ != 0.0) integral_ = prevIntegral_ * integral_ / ki;
    prevIntegral_ = ki;
  } else if (&s == &SLOT_LOOP_ENABLE && getLoopEnable()) {
    integral_ = 0.0;
    lastSample_ = 0;
    prevError_ = 0.0;
  }
}

void LoopPoint::execute() {
  if (!getLoopEnable()) {
    setOut({0, 0.0});
    return;
  }
  const double sp = getSetpoint().value;
  const double cv = getControlledVariable().value;
  if (sp != sp || cv != cv) {  // NaN
    setOut({core::Status::FAULT, getOut().value});  // holds its value, reports fault
    return;
  }
  const int64_t now = SysUtil::ticks();
  const int64_t elapsed = now - lastSample_;
  if (elapsed < samplePeriod_ || elapsed == 0) return;
  // The first sample after start or enable has no previous one: it takes
  // the error as it is, without an integral step or a derivative.
  const bool first = lastSample_ == 0;
  lastSample_ = now;
  const double kp = getProportionalConstant();
  if (kp == 0.0) {
    setOut({0, getOut().value});
    return;
  }
  const double ki = getIntegralConstant();
  const double kd = getDerivativeConstant();
  const bool direct = getDirect();
  // Seconds since the last sample, and their inverse for the derivative:
  // one division per sample.
  const double dt = static_cast<double>(elapsed) * (1.0 / NS_PER_S);
  const double perSecond = NS_PER_S / static_cast<double>(elapsed);
  const double error = sp - cv;

  if (ki != 0.0 && !first) {
    integral_ += dt * error;
    // Anti-windup: the integral term alone stays within min ... max (in
    // direct action its negation does).
    if (!direct) {
      if (integral_ > integralUpper_) integral_ = integralUpper_;
      else if (integral_ < integralLower_) integral_ = integralLower_;
    } else {
      if (-integral_ > integralUpper_) integral_ = -integralUpper_;
      else if (-integral_ < integralLower_) integral_ = -integralLower_;
    }
  }
  const double p = error * kp;
  const double i = integralGain_ * integral_;  // Kp x Ki x integral / 60
  const double d = first ? 0.0 : (error - prevError_) * (kp * kd) * perSecond;
  prevError_ = error;
  double result = p + i + d;
  if (direct) result = -result;
  if (ki == 0.0) result += getBias();

  const double max = getMax();
  const double min = getMin();
  if (result > max) result = max;
  else if (result < min) result = min;

  const double maxDelta = getMaxDelta();
  if (maxDelta != 0.0) {
    const double previous = getOut().value;
    if (previous > result && previous - result > maxDelta) result = previous - maxDelta;
    if (previous <= result && result - previous > maxDelta) result = previous + maxDelta;
  }
  setOut({0, result});
}

}  // namespace control
