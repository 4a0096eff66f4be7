// An up/down counter of the rising edges of `in`, held at `presetValue`
// while `presetIn` is true and set to it by the `preset` action and at
// start. `out` never counts below zero. Everything runs on the engine
// thread.
#pragma once

#include "core/Component.h"

namespace control {

class Counter final : public core::Component {
#include "control.util/Counter_slots_auto.h"

 public:
  void invokeVoid(const core::Slot& s) override;
  void start() override;
  // While `enable` is false nothing is read or recorded, so an edge that
  // arrives meanwhile is counted once the counter is enabled again.
  void execute() override;
  // out = presetValue; the current `in` counts as already seen.
  virtual void doPreset();

 private:
  bool lastIn_ = false;
};

}  // namespace control
