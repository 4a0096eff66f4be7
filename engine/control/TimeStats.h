// Statistics of an input over time. Both blocks ignore their input until
// the application has reached steady state (App::isSteadyState: running,
// and its timeToSteadyState has passed since it started), so that start-up
// transients do not enter the statistics; the first block to see the time
// pass sets the application's flag for all. Only valid inputs are sampled
// (one sample per scan); the outputs carry status 0 once there is a
// sample, whatever the input's status bits. Nothing is persisted.
// Everything runs on the engine thread.
#pragma once

#include <cstdint>

#include "core/Component.h"

namespace control {

// The lowest (`minOut`) and highest (`maxOut`) sample since the last reset:
// the `reset` action and start() restart with the next sample, and so does
// every scan in which `r` is true. Both outputs start null.
class MinMaxOverTime final : public core::Component {
#include "control.math/MinMaxOverTime_slots_auto.h"

 public:
  void invokeVoid(const core::Slot& s) override;
  void start() override;
  void execute() override;
  // The next sample sets both outputs; the outputs keep their values until then.
  virtual void doReset();

 private:
  bool resetPending_ = false;
};

// The mean of the samples over periods of `time` milliseconds. In the first
// period after start() or a reset, `out` follows the running mean every
// scan; afterwards it changes once per period, to the mean of that period's
// samples (a period without samples leaves it as it is). A period ends at
// the first scan after its end and the next is counted from that scan.
class TimeAverage final : public core::Component {
#include "control.math/TimeAverage_slots_auto.h"

 public:
  void invokeVoid(const core::Slot& s) override;
  void start() override;
  void execute() override;
  // Starts a first period again; its end stays where it was.
  virtual void doReset();

 private:
  void closePeriod(int64_t now);

  bool firstPeriod_ = false;
  int32_t count_ = 0;
  double total_ = 0.0;
  int64_t periodEnd_ = 0;
};

}  // namespace control
