// The analog points: AnalogInput reads a universal input's measurement
// (voltage or resistance mode), scales it and publishes it past a
// tolerance; AnalogOutput drives an analog output with its scaled input
// when it moved by more than delta. Both follow Point's start, conflict
// and status rules. Engine thread only.
#pragma once

#include "io/Point.h"

namespace corvane {

class AnalogInput final : public Point {
#include "corvane.io/AnalogInput_slots_auto.h"

 public:
  void execute() override;
  void changed(const core::Slot& s) override;
  void invokeVoid(const core::Slot& s) override;
  void invokeDouble(const core::Slot& s, double v) override;

  // Unless disabled or fault: overridden, not stale; out holds v.
  virtual void doOverride(double v);
  // Clears overridden; the next execution reads again.
  virtual void doAuto();

 protected:
  int startChannel() override;
  void stopChannel() override;
};

class AnalogOutput final : public Point {
#include "corvane.io/AnalogOutput_slots_auto.h"

 public:
  void execute() override;
  void invokeVoid(const core::Slot& s) override;
  void invokeDouble(const core::Slot& s, double v) override;

  // Unless disabled or fault: overridden, not stale; then v (unscaled) is
  // written when it differs from the last value written (never while the
  // point is in a terminal conflict).
  virtual void doOverride(double v);
  // Clears overridden; the next execution writes whatever differs.
  virtual void doAuto();

 protected:
  int startChannel() override;
  void stopChannel() override;
  void beforeStart(bool inConflict) override;

 private:
  bool forceWrite_ = true;
  double lastWritten_ = 0.0;
};

}  // namespace corvane
