// A conversion through a table the user enters: up to 20 points
// (input1, output1) ... (input20, output20). The inputs must rise strictly
// from point 1 on; the table ends before the first point that does not
// (an equal or lower input, or NaN), and `tableSize` tells how many
// points are used, `faultCause` which point broke the order. A fresh
// block (all points 0) thus uses point 1 alone and gives output1 for
// every input. Any change of a point reloads the table and recomputes at
// the next scan.
#pragma once

#include "io/Conversion.h"

namespace corvane {

class GenericTblConv final : public Conversion {
#include "corvane.conv/GenericTblConv_slots_auto.h"

 public:
  static constexpr unsigned POINTS = 20;

  void changed(const core::Slot& s) override;
  void loadConversionTable() override;
  // The `tableSize` slot.
  int getTableSize() override { return slotAt<int32_t>(SLOT_TABLE_SIZE.offset); }

  // Point k, 1 ... 20: the getters read point 1 for any other k, the
  // setters ignore it.
  double getInput(unsigned k) const { return getDouble(member(SLOT_INPUT1, k)); }
  double getOutput(unsigned k) const { return getDouble(member(SLOT_OUTPUT1, k)); }
  bool setInput(unsigned k, double v) { return k >= 1 && k <= POINTS && setDouble(member(SLOT_INPUT1, k), v); }
  bool setOutput(unsigned k, double v) { return k >= 1 && k <= POINTS && setDouble(member(SLOT_OUTPUT1, k), v); }

 private:
  static const core::Slot& member(const core::Slot& first, unsigned k) {
    if (k < 1 || k > POINTS) k = 1;
    return TYPE.slot(first.id + static_cast<int>(k) - 1);
  }
};

}  // namespace corvane
