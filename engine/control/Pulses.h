// Pulses of the timing kit: the one-shot and the countdown timer. They read
// the monotonic clock SysUtil::ticks() (nanoseconds) and check their
// deadlines only when they execute. Their run-time state is not saved.
// Everything runs on the engine thread.
#pragma once

#include <cstdint>

#include "core/Component.h"

namespace control {

// A pulse of `pulseWidth` milliseconds on each rising edge of `in` (an
// input already true at start does not fire). With `canRetrig` an edge
// during a pulse restarts it; without, it is ignored. `clear` ends a pulse
// at once.
class OneShot final : public core::Component {
#include "control.timing/OneShot_slots_auto.h"

 public:
  void invokeVoid(const core::Slot& s) override;
  void start() override;
  void execute() override;

  virtual void doClear();

 private:
  int64_t now_ = 0;
  int64_t pulseEnd_ = 0;
  bool lastIn_ = false;
};

// A countdown of `time` seconds from each rising of `run`: `out` is true
// and `left` counts the whole seconds remaining; when it ends `out` turns
// false until `run` falls and rises again. `startTimer` restarts the
// countdown, `resetTimer` stops it and clears `run`.
class Timer final : public core::Component {
#include "control.timing/Timer_slots_auto.h"

 public:
  // Raises a value of 0 or less to 1. (The initial 0 is kept until set.)
  bool setTime(int32_t v) { return setInt(SLOT_TIME, v < 1 ? 1 : v); }

  void invokeVoid(const core::Slot& s) override;
  void changed(const core::Slot& s) override;
  void start() override;
  void execute() override;

  virtual void doResetTimer();
  virtual void doStartTimer();

 private:
  bool counting_ = false;
  int64_t endTime_ = 0;
  int64_t duration_ = 0;
};

}  // namespace control
