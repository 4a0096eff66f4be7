// Edge-triggered latches. Each remembers the inputs of its previous scan, so
// only a change seen from one scan to the next acts (a pulse shorter than a
// scan is lost). Everything runs on the engine thread.
#pragma once

#include "core/Component.h"

namespace control {

// `out` goes true on a rising edge of `set` and false on a rising edge of
// `reset`; when both rise in the same scan, reset wins. Levels do nothing.
class SetResetLatch final : public core::Component {
#include "control.latches/SetResetLatch_slots_auto.h"

 public:
  void start() override;
  void execute() override;

 private:
  bool lastSet_ = false;
  bool lastReset_ = false;
};

// Each rising edge of `in` inverts `out` while `enable` is true; `enable`
// false holds `out` false, and enabling while `in` is already true sets
// `out` at once.
class ToggleLatch final : public core::Component {
#include "control.latches/ToggleLatch_slots_auto.h"

 public:
  void start() override;
  void execute() override;

 private:
  bool lastIn_ = false;
  bool lastEnable_ = false;
};

}  // namespace control
