// Signal conditioning: a two-threshold comparator, a clamp and a ten-point
// characteristic curve. They keep no state between scans beyond their
// outputs; everything runs on the engine thread.
#pragma once

#include "core/Component.h"

namespace control {

// `out` turns true when `in` reaches `risingEdge` and false when it falls
// to `fallingEdge`, and holds between them. With `risingEdge` below
// `fallingEdge` the sense is inverted: low values set, high values clear.
class Hysteresis final : public core::Component {
#include "control.util/Hysteresis_slots_auto.h"

 public:
  void execute() override;
};

// A valid `in` limited to `highLmt` first, then to `lowLmt`; an invalid one
// gives a null `out`.
class Limiter final : public core::Component {
#include "control.util/Limiter_slots_auto.h"

 public:
  void execute() override;
};

// A piecewise-linear curve through the points (x1, y1) ... (x10, y10), in
// ascending or descending order of x. All ten points take part, so points
// beyond those a curve needs must continue it. An input outside the curve
// gives (0, NaN), an invalid input a null `out`.
class Linearize final : public core::Component {
#include "control.util/Linearize_slots_auto.h"

 public:
  static constexpr unsigned POINTS = 10;

  // Point coordinates by index 1 ... 10: the getters read point 1 for an
  // index outside that range, the setters ignore it.
  double getX(unsigned index) const { return getDouble(member(SLOT_X1, index)); }
  double getY(unsigned index) const { return getDouble(member(SLOT_Y1, index)); }
  bool setX(unsigned index, double v) { return index >= 1 && index <= POINTS && setDouble(member(SLOT_X1, index), v); }
  bool setY(unsigned index, double v) { return index >= 1 && index <= POINTS && setDouble(member(SLOT_Y1, index), v); }

  void execute() override;

 private:
  // The slot of family member `index` (1-based), found through the slot
  // table from the first member; member 1 for an index out of range.
  static const core::Slot& member(const core::Slot& first, unsigned index) {
    if (index < 1 || index > POINTS) index = 1;
    return TYPE.slot(first.id + static_cast<int>(index) - 1);
  }
};

}  // namespace control
