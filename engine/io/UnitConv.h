// A linear unit conversion: out = in x scale + offset, every scan
// (scale 1.8 and offset 32 turn degrees C into F). Engine thread only.
#pragma once

#include "core/Component.h"

namespace corvane {

class UnitConv final : public core::Component {
#include "corvane.conv/UnitConv_slots_auto.h"

 public:
  void execute() override { setOut(getIn() * getScale() + getOffset()); }
};

}  // namespace corvane
