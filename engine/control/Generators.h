// Time-based blocks: a pulse-rate meter, a square-wave generator and two
// test-signal generators. They read the monotonic clock SysUtil::ticks()
// (nanoseconds); millisecond settings are scaled by 1,000,000. Everything
// runs on the engine thread.
#pragma once

#include <cstdint>

#include "core/Component.h"

namespace control {

// The rate of rising edges of `in`, measured between consecutive edges in
// pulses per second (`pps`) and per minute (`ppm`). The first edge after
// start gives no reading; when the pulses stop the last rate is held. An
// invalid `in` gives null outputs.
class Frequency final : public core::Component {
#include "control.util/Frequency_slots_auto.h"

 public:
  void start() override;
  void execute() override;

 private:
  bool lastIn_ = false;
  bool havePrevEdge_ = false;
  int64_t prevEdgeTicks_ = 0;
};

// A square wave: `out` is true for the first `dutyCycle` percent of each
// `period`, counted from the last start or change of either setting.
class MultiVibrator final : public core::Component {
#include "control.util/MultiVibrator_slots_auto.h"

 public:
  void changed(const core::Slot& s) override;
  void start() override;
  void execute() override;

 private:
  // Starts a new cycle now and computes the on time from the settings.
  void restart();

  int64_t cycleStart_ = 0;
  int64_t onTimeNs_ = 0;
};

// When a test signal is next due and where its cycle began. Updates keep a
// fixed rate: each due time follows the previous one, not the scan that
// served it, so a late scan is followed by catch-up updates.
struct SignalClock {
  int64_t start = 0;
  int64_t nextUpdate = 0;

  // A new cycle from now, first due one interval later.
  void restart(int64_t now, int32_t updateIntervalMs);
  // Whether an update is due at `now` for a cycle of `periodMs`; if so,
  // `phase` receives the position in the cycle as a fraction in [0, 1)
  // and the next due time is set. A period of zero or less never updates.
  bool due(int64_t now, int32_t periodMs, int32_t updateIntervalMs, double& phase);
};

// A triangle, sawtooth or falling sawtooth between `offset` - `amplitude`
// and `offset` + `amplitude`, recomputed every `updateInterval`. Disabled,
// `out` carries the disabled status (0x01); an unknown `waveform` gives the
// fault status.
class Ramp final : public core::Component {
#include "control.util/Ramp_slots_auto.h"

 public:
  static constexpr int32_t TRIANGLE = 0;
  static constexpr int32_t SAWTOOTH = 1;
  static constexpr int32_t REVERT_SAWTOOTH = 2;

  void changed(const core::Slot& s) override;
  void start() override;
  void execute() override;

 private:
  SignalClock clock_;
};

// `offset` + `amplitude` x sin(2 pi x phase), recomputed every
// `updateInterval`. Disabled, `out` carries the disabled status (0x01).
class SineWave final : public core::Component {
#include "control.util/SineWave_slots_auto.h"

 public:
  void changed(const core::Slot& s) override;
  void start() override;
  void execute() override;

 private:
  SignalClock clock_;
};

}  // namespace control
