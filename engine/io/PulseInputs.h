// The pulse inputs: a universal input in pulse mode, whose running count
// the onboard I/O library keeps and the point reads every execution.
//   PulseInputCount          publishes the count in total and out;
//   PulseInputFixedWindow    adds a rate (pulses per second × rateScale)
//                            computed once every rateInterval seconds;
//   PulseInputSlidingWindow  computes the rate over the last rateWindows
//                            steps of rateInterval / rateWindows seconds;
//   PulseInputTrigger        computes the rate only when asked
//                            (recalculateRate), over the time since the
//                            previous computation.
// All follow Point's start, conflict and status rules. Engine thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

#include "io/Point.h"

namespace corvane {

class PulseInputCount : public Point {
#include "corvane.io/PulseInputCount_slots_auto.h"

 public:
  void execute() override;
  void changed(const core::Slot& s) override;
  void invokeVoid(const core::Slot& s) override;
  void invokeDouble(const core::Slot& s, double v) override;

  // Unless disabled or fault: overridden, not stale; out holds v.
  virtual void doOverride(double v);
  // Clears overridden, restarts the rate period and shows the total in out.
  virtual void doAuto();
  // The set action: setCount(v).
  virtual void doSet(double v);
  // The reset action: setCount(0).
  virtual void doReset();
  // Presets the channel's count: status exactly 0 and total and out v, or
  // status exactly fault when the library refuses. Nothing while the point
  // is in a terminal conflict.
  virtual void setCount(double v);
  // Starts a new rate period from the current total (nothing here).
  virtual void doRestart() {}
  // Copies the status into the status part of the outputs.
  virtual void updateStatus();

 protected:
  int startChannel() override;
  void stopChannel() override;
  // Called after a successful preset (the rate types restart their period).
  virtual void afterPreset() {}
};

class PulseInputFixedWindow : public PulseInputCount {
#include "corvane.io/PulseInputFixedWindow_slots_auto.h"

 public:
  void execute() override;
  void doRestart() override;
  void updateStatus() override;

  // rate and out = pulses per second since the previous computation ×
  // rateScale; that computation's time and total are remembered.
  virtual void calculateRate();
  // The rate period has passed since windowStart.
  virtual bool isTimeUp(long long now);

 protected:
  void beforeStart(bool inConflict) override;
  void afterPreset() override { restartPending_ = true; }
  // The rate types' execution up to the timed computation: read, track
  // the total, restart a pending period at the first change of the count.
  // True when the timed computation may follow.
  bool trackCount();
  // The rate over calcTime/calcTotal against lastTime/lastTotal.
  void computeRate(int64_t now);

  bool restartPending_ = false;
  int64_t windowStart_ = 0;
  int64_t lastTime_ = 0;
  int64_t lastTotal_ = 0;
  int64_t calcTime_ = 0;
  int64_t calcTotal_ = 0;
};

class PulseInputSlidingWindow final : public PulseInputFixedWindow {
#include "corvane.io/PulseInputSlidingWindow_slots_auto.h"

 public:
  void doRestart() override;
  void calculateRate() override;
  bool isTimeUp(long long now) override;

  // Samples (time ns, total) queued for the rate (for tests).
  size_t queuedSamples() const { return samples_.size(); }

 private:
  int windows() const { return getRateWindows() < 2 ? 2 : getRateWindows(); }

  std::deque<std::pair<int64_t, int64_t>> samples_;
};

class PulseInputTrigger final : public PulseInputFixedWindow {
#include "corvane.io/PulseInputTrigger_slots_auto.h"

 public:
  void execute() override;
  void invokeVoid(const core::Slot& s) override;
  void doRestart() override;
  // Unless a period restart is pending, computes the rate now.
  virtual void doRecalculateRate();
};

}  // namespace corvane
