// A floating (three-wire raise/lower) actuator without position feedback.
// A commanded position `in` of 0 ... 100 % (taken up as `lastValidIn` when
// it moves by more than half the `deadband`) becomes a timed raise or lower
// pulse: travelling the whole range takes `driveTimeMs`. The block keeps a
// `virtualPosition` by timing; a movement cut short by a new command counts
// the part travelled. Commands of 0 or 100 % and resets drive against the
// end stop for twice the drive time. A reset (start(), the `reset` action,
// and once a day at `midnightResetTime` minutes after midnight of the
// CurrentTime service's clock) closes the actuator fully and then moves it
// back to the command; commands that arrive during a reset are taken up
// when it ends. Without a CurrentTime service, or while its clock is not
// known, the daily reset never happens. Everything runs on the engine
// thread.
#pragma once

#include <cstdint>

#include "core/Component.h"

namespace control {

class CurrentTime;

class RaiseLower final : public core::Component {
#include "control.hvac/RaiseLower_slots_auto.h"

 public:
  // The values of `function`.
  static constexpr int32_t OFF_STATE = 0;
  static constexpr int32_t STATIC_STATE = 1;
  static constexpr int32_t LOWER_STATE = 2;
  static constexpr int32_t RAISE_STATE = 3;
  static constexpr int32_t RESET_RAISE_STATE = 4;
  static constexpr int32_t RESET_LOWER_STATE = 5;

  void invokeVoid(const core::Slot& s) override;
  void changed(const core::Slot& s) override;
  void start() override;
  void stop() override;
  void execute() override;
  // Drives fully closed (twice the drive time) and then back to the
  // command; a daily reset is then not due again today.
  virtual void doReset();

 private:
  bool resetUnderWay() const {
    const int32_t f = getFunction();
    return f == RESET_RAISE_STATE || f == RESET_LOWER_STATE;
  }
  // Writes `function`, `raise`, `lower` and the state code in `out`.
  void changeFunctionState(int32_t state);
  // Ends a movement early, moving the virtual position by the part of it
  // that has been travelled.
  void stopAndUpdateVirtualPosition(int64_t now);
  // Plans the movement to `lastValidIn` (or keeps a reset under way).
  void doUpdate();
  // The movement's time has run: the position is reached.
  void doFinishMoving();
  // Whether the daily reset is due now.
  bool isResetTime();
  // The application's CurrentTime service, or nullptr.
  CurrentTime* currentTime();
  // The CurrentTime service when its clock is known, else nullptr.
  CurrentTime* knownClock();
  // The day of the month before `day` as the reset day knows it: never 0.
  static int yesterday(int day) { return day > 1 ? day - 1 : 30; }

  int64_t moveStart_ = 0;
  int64_t moveEnd_ = 0;
  double target_ = 0.0;
  // Day of the month of the last daily reset; 0 not initialised yet, -1
  // daily reset off.
  int resetDay_ = 0;
  // Where the CurrentTime service was last found (its component id).
  uint16_t clockId_ = NO_ID;
};

}  // namespace control
