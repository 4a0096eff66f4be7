// The PID loop: compares `setpoint` with `controlledVariable` and drives
// `out` within `min` ... `max`, sampling every `exTime` milliseconds
// whatever the scan period. The proportional gain is dimensionless, the
// integral constant in repeats per minute and the derivative constant in
// seconds. The integral is bounded so that the integral term alone stays
// within `min` ... `max`, and is rescaled when a gain changes so that the
// output does not jump; `bias` is added only without integral action;
// `direct` true inverts the output (cooling), false suits heating;
// `maxDelta` limits how far the output moves per sample. Runs on the
// engine thread; none of its run-time state is saved.
#pragma once

#include <cstdint>
#include <limits>

#include "core/Component.h"

namespace control {

class LoopPoint final : public core::Component {
#include "control.hvac/LoopPoint_slots_auto.h"

 public:
  void changed(const core::Slot& s) override;
  void start() override;
  void execute() override;

  // The accumulated error x seconds, for inspection.
  double integral() const { return integral_; }

 private:
  // The sample period, the integral gain and the integral bounds from the
  // current slots.
  void computeConstants();

  int64_t samplePeriod_ = 0;
  double integralGain_ = 0;
  double prevProportional_ = 0;
  double prevIntegral_ = 0;
  double integralUpper_ = 0;
  double integralLower_ = 0;
  int64_t lastSample_ = 0;  // 0: no sample since start or enable
  double integral_ = 0;
  double prevError_ = 0;
};

}  // namespace control
