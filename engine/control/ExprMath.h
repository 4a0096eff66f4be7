// Up to four outputs computed from up to sixteen inputs by the program of
// ExpressionBase, evaluated once per scan. Input op codes 1..16 read
// in1..in16, output op codes 1..4 write out1..out4. A new program makes all
// four outputs null before it first runs, so an output the new program no
// longer writes keeps no stale value. Engine thread only.
#pragma once

#include "control/ExpressionBase.h"

namespace control {

class ExprMath final : public ExpressionBase {
#include "control.math/ExprMath_slots_auto.h"

 public:
  static constexpr unsigned INPUTS = 16;
  static constexpr unsigned OUTPUTS = 4;

  // in1..in16 and out1..out4 by index: the getters read member 1 for an
  // index out of range, the setters ignore it (and return false).
  core::status_double_t getIn(unsigned index) const { return getStatusDouble(member(SLOT_IN1, INPUTS, index)); }
  core::status_double_t getOut(unsigned index) const { return getStatusDouble(member(SLOT_OUT1, OUTPUTS, index)); }
  bool setIn(unsigned index, const core::status_double_t& v) {
    return index >= 1 && index <= INPUTS && setStatusDouble(member(SLOT_IN1, INPUTS, index), v);
  }
  bool setOut(unsigned index, const core::status_double_t& v) {
    return index >= 1 && index <= OUTPUTS && setStatusDouble(member(SLOT_OUT1, OUTPUTS, index), v);
  }

  // 0 for 1..16, else 2.
  int getInput(unsigned index, core::status_double_t* value) override;
  // 0 for 1..4, else 3.
  int setOutput(unsigned index, core::status_double_t value) override;
  void execute() override;

 private:
  static const core::Slot& member(const core::Slot& first, unsigned count, unsigned index) {
    if (index < 1 || index > count) index = 1;
    return TYPE.slot(first.id + static_cast<int>(index) - 1);
  }
};

}  // namespace control
