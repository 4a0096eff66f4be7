// Zone temperature control: setpoint selection by occupancy and an on/off
// thermostat. Both compute from their slots alone. Everything runs on the
// engine thread.
#pragma once

#include "core/Component.h"

namespace control {

// The cooling and heating setpoints of the `occupancy` state (0
// unoccupied, 2 standby, anything else occupied) plus `spOffset` become
// `effCoolSp` and `effHeatSp`; cooling is active (and `effSp` the cooling
// setpoint) when `cv` is at or above their middle, heating otherwise. Each
// cooling setpoint is kept at least `minDiff` above its heating partner:
// the value just written gives way (a cooling setpoint set too low is
// raised, a heating setpoint set too high is lowered; a new `minDiff`
// raises the cooling setpoints).
class SetPoint final : public core::Component {
#include "control.hvac/SetPoint_slots_auto.h"

 public:
  static constexpr int32_t UNOCCUPIED = 0;
  static constexpr int32_t OCCUPIED = 1;
  static constexpr int32_t STANDBY = 2;

  void changed(const core::Slot& s) override;
  void execute() override;

 private:
  // Restores the minimum distance between a cooling and a heating setpoint
  // by moving the cooling one up (adjustCooling) or the heating one down.
  void setSp(const core::Slot& cooling, const core::Slot& heating, bool adjustCooling);
};

// An on/off thermostat with a band of `diff` around `sp`: above the band
// `lower` (the cooling call) turns on, below it `raise` (the heating call);
// a call ends when `cv` crosses `sp`. `out` follows `raise` when
// `isHeating`, else `lower`. An invalid `cv` makes all three null.
class Tstat final : public core::Component {
#include "control.hvac/Tstat_slots_auto.h"

 public:
  void execute() override;
};

}  // namespace control
