// Two-way switches: `out` follows `inTrue` while `inSwitch` is true and
// `inFalse` while it is false. A null or otherwise invalid `inSwitch` gives
// a null `out`; an invalid picked input gives the null status with the
// input's value kept. Stateless; everything runs on the engine thread.
#pragma once

#include "core/Component.h"

namespace control {

class BooleanSwitch final : public core::Component {
#include "control.util/BooleanSwitch_slots_auto.h"

 public:
  void execute() override;
};

// The base of EnumSwitch, which adds only the enumeration text.
class IntegerSwitch : public core::Component {
#include "control.util/IntegerSwitch_slots_auto.h"

 public:
  void execute() override;
};

// An IntegerSwitch whose values the host names through `enumRange`; the
// block never reads that text.
class EnumSwitch final : public IntegerSwitch {
#include "control.util/EnumSwitch_slots_auto.h"
};

class NumericSwitch final : public core::Component {
#include "control.util/NumericSwitch_slots_auto.h"

 public:
  void execute() override;
};

}  // namespace control
