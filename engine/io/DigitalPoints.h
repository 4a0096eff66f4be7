// The digital points: DigitalInput reads a universal input's raw state
// (after polarity); DigitalOutput drives a digital output with its input
// (after polarity) when it changed, holding each new state for at least
// minOn or minOff milliseconds. Both follow Point's start, conflict and
// status rules. Engine thread only.
#pragma once

#include <cstdint>

#include "io/MinOnOffHold.h"
#include "io/Point.h"

namespace corvane {

class DigitalInput final : public Point {
#include "corvane.io/DigitalInput_slots_auto.h"

 public:
  void execute() override;
  void changed(const core::Slot& s) override;
  void invokeVoid(const core::Slot& s) override;
  void invokeBool(const core::Slot& s, bool v) override;

  // Unless disabled or fault: overridden, not stale; out holds v.
  virtual void doOverride(bool v);
  // Clears overridden; the next execution reads again.
  virtual void doAuto();

 protected:
  int startChannel() override;
  void stopChannel() override;
};

class DigitalOutput final : public Point {
#include "corvane.io/DigitalOutput_slots_auto.h"

 public:
  void execute() override;
  void changed(const core::Slot& s) override;
  void invokeVoid(const core::Slot& s) override;
  void invokeBool(const core::Slot& s, bool v) override;

  // Unless disabled or fault: overridden, not stale; then v (without
  // polarity) is written when it differs from the state last written (never
  // while the point is in a terminal conflict), and the minimum-time holds
  // end.
  virtual void doOverride(bool v);
  // Clears overridden; the next execution writes whatever differs.
  virtual void doAuto();

 protected:
  int startChannel() override;
  void stopChannel() override;
  void beforeStart(bool inConflict) override;

 private:
  bool forceWrite_ = true;
  bool lastWritten_ = false;
  MinOnOffHold hold_;
};

}  // namespace corvane
