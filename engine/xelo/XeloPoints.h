// The five remote I/O point types. Inputs (XeloAnalogInput,
// XeloDigitalInput, XeloCounter) use a universal input of their device;
// XeloAnalogOutput an analog output, XeloDigitalOutput a digital output.
// Reads and writes go through the protocol engine's tables (VynXelo::read,
// write, getCounter) by the device's engine index; a refusal marks the
// point stale and is retried every scan. Engine thread only.
#pragma once

#include <cstdint>
#include <limits>  // the generated clamps

#include "io/MinOnOffHold.h"
#include "xelo/XeloPoint.h"

namespace corvane {

class XeloAnalogInput final : public XeloPoint {
#include "corvane.xelo/XeloAnalogInput_slots_auto.h"

 public:
  // Reads the input (volts or kilo-ohms by mode), scaled and offset, and
  // stores it when it moved by at least `tolerance`.
  void execute() override;
  void changed(const core::Slot& s) override;
  void invokeVoid(const core::Slot& s) override;
  void invokeDouble(const core::Slot& s, double v) override;
  // Live: overridden, not stale; out holds v. Reads stop while overridden.
  virtual void doOverride(double v);
  virtual void doAuto();

 protected:
  bool indexValid(const XeloDevice& device) const override;
  void resetOutputs() override;
};

class XeloDigitalInput final : public XeloPoint {
#include "corvane.xelo/XeloDigitalInput_slots_auto.h"

 public:
  void execute() override;
  void invokeVoid(const core::Slot& s) override;
  void invokeBool(const core::Slot& s, bool v) override;
  virtual void doOverride(bool v);
  virtual void doAuto();

 protected:
  bool indexValid(const XeloDevice& device) const override;
  void resetOutputs() override;
};

// Drives an analog output (volts, 0..10) with in × scale, written when it
// moved by more than `delta` from the value last written.
class XeloAnalogOutput final : public XeloPoint {
#include "corvane.xelo/XeloAnalogOutput_slots_auto.h"

 public:
  void execute() override;
  void invokeVoid(const core::Slot& s) override;
  void invokeDouble(const core::Slot& s, double v) override;
  // Overridden; v (without scale) is written when it differs from the
  // value last written.
  virtual void doOverride(double v);
  virtual void doAuto();

  double lastWritten() const { return lastWritten_; }

 protected:
  bool indexValid(const XeloDevice& device) const override;
  void resetOutputs() override;
  void onInitialized() override;

 private:
  double lastWritten_ = -1.0;
};

// Drives a digital output with in (after polarity) when it changed,
// holding each new state for at least minOn or minOff milliseconds.
class XeloDigitalOutput final : public XeloPoint {
#include "corvane.xelo/XeloDigitalOutput_slots_auto.h"

 public:
  void execute() override;
  void changed(const core::Slot& s) override;
  void invokeVoid(const core::Slot& s) override;
  void invokeBool(const core::Slot& s, bool v) override;
  // Overridden; v (without polarity) is written when it differs from the
  // state last written; the minimum-time holds end.
  virtual void doOverride(bool v);
  virtual void doAuto();

 protected:
  bool indexValid(const XeloDevice& device) const override;
  void resetOutputs() override;
  void onInitialized() override;
  void beforeRetry() override { hold_.clearDeadline(); }

 private:
  bool lastWritten_ = false;
  bool forceWrite_ = true;
  MinOnOffHold hold_;
};

// The pulse counter of a universal input: `total` counts from the module's
// counter at initialisation (or from the value of the last set/reset);
// `rate` is the count per second × rateScale over windows of rateInterval
// seconds, restarted at every set or reset.
class XeloCounter final : public XeloPoint {
#include "corvane.xelo/XeloCounter_slots_auto.h"

 public:
  void execute() override;
  void invokeVoid(const core::Slot& s) override;
  void invokeDouble(const core::Slot& s, double v) override;
  // The total becomes x at the next execution; the rate restarts.
  virtual void doSet(double x);
  virtual void doReset();

 protected:
  bool indexValid(const XeloDevice& device) const override;
  void onInitialized() override;

 private:
  uint32_t baseline_ = 0;
  double adjustment_ = 0.0;
  bool restartPending_ = false;
  int64_t windowStart_ = 0;  // tick clock, ns
  int64_t lastTime_ = 0;     // of the last rate computation
  double lastTotal_ = 0.0;
};

}  // namespace corvane
