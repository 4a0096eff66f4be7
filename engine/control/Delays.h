// Delays of the timing kit: the on/off delay of a boolean, a numeric value
// that follows its input in timed steps, and the output that turns true a
// set time after the application starts. They read the monotonic clock
// SysUtil::ticks() (nanoseconds) and check their deadlines only when they
// execute, so a deadline is met at the first scan at or after it. Their
// run-time state is not saved. Everything runs on the engine thread.
#pragma once

#include <cstdint>

#include "core/Component.h"

namespace control {

// 1 when the process starts; the first execute() of any PowerOnDelay
// clears it for good, so a PowerOnDelay started after that (added to a
// running application, or in a restarted application) does not delay.
extern uint8_t firstStart;

// `out` turns true `onDelay` seconds after `in` became true and false
// `offDelay` seconds after it became false, timed from the moment the value
// arrived; a change back before the delay ends cancels it and times the
// other delay. A null `in` freezes everything; other status bits are
// ignored. `outNot` is the inverse; both stay null until the first delay
// completes.
class BooleanDelay final : public core::Component {
#include "control.timing/BooleanDelay_slots_auto.h"

 public:
  void changed(const core::Slot& s) override;
  void execute() override;

  // The deadline last timed, for inspection.
  int64_t deadline() const { return deadline_; }

 private:
  bool inputChanged_ = false;
  int64_t changeTime_ = 0;
  int64_t deadline_ = 0;
};

// `out` approaches `in` by at most `maxStepSize` every `updateTime` seconds
// from the change of `in` that started the cycle, takes `in` exactly when a
// step would reach it, and then waits for the next change. With
// `updateTime` 0 it never moves.
class NumericDelay final : public core::Component {
#include "control.timing/NumericDelay_slots_auto.h"

 public:
  void changed(const core::Slot& s) override;
  void start() override;
  void execute() override;

  bool stepping() const { return stepping_; }

 private:
  void startCycle(int64_t now);

  bool stepping_ = false;
  int64_t cycleStart_ = 0;
  int64_t nextStep_ = 0;
};

// `out` is false for `startDelay` seconds after the block started, then
// true for the life of the block.
class PowerOnDelay final : public core::Component {
#include "control.timing/PowerOnDelay_slots_auto.h"

 public:
  void start() override;
  void execute() override;

 private:
  int64_t startTime_ = 0;
};

}  // namespace control
