/*
 * Estimates the position of an actuator from the time it has been driven. A new command passes the
 * deadband in changed(), and doUpdate() then plans a timed movement from the virtual position.
 * execute() polls for its end, and doFinishMoving() settles the position and plans again if a
 * drive to an end stop has to be followed by a move to the command. The function slot holds the
 * state and decides whether new commands wait for a reset to end; resetDay_ limits the daily reset
 * to one a day.
 */
#include "control/RaiseLower.h"

#include <algorithm>
#include <cmath>

#include "base/SysUtil.h"
#include "control/CurrentTime.h"
#include "core/App.h"
#include "core/Log.h"
#include "core/Sys.h"

namespace control {

using core::Slot;

namespace {

constexpr int64_t NS_PER_MS = 1'000'000;

// `raise`, `lower` and the code in `out` of each state.
struct StateOutputs {
  bool raise;
  bool lower;
  double code;
};
// Indexed by the value of function, so the order must match the state constants.
constexpr StateOutputs STATE_OUTPUTS[] = {
    {false, false, 0},   // offState
    {false, false, 7},   // staticState
    {false, true, 4},    // lowerState
    {true, false, 10},   // raiseState
    {true, false, 10},   // resetRaiseState
    {false, true, 4},    // resetLowerState
};

double percent(double v) { return std::clamp(v, 0.0, 100.0); }

}  // namespace

CurrentTime* RaiseLower::currentTime() {
  core::App& app = core::Sys::app;
  core::Component* c = app.lookup(clockId_);
  // The remembered id is used only while it still leads to a CurrentTime; otherwise the service is
  // looked up again and its id kept.
  if (c != nullptr && &c->type() == &CurrentTime::TYPE) return static_cast<CurrentTime*>(c);
  core::Service* s = app.lookupService(CurrentTime::TYPE);
  clockId_ = s != nullptr ? s->id : NO_ID;
  return static_cast<CurrentTime*>(s);
}

CurrentTime* RaiseLower::knownClock() {
  CurrentTime* clock = currentTime();
  return clock != nullptr && clock->getNanos() != 0 ? clock : nullptr;
}

void RaiseLower::changeFunctionState(int32_t state) {
  const StateOutputs& o = STATE_OUTPUTS[state];
  setFunction(state);
  setRaise(o.raise);
  setLower(o.lower);
  setOut(o.code);
}

void RaiseLower::stopAndUpdateVirtualPosition(int64_t now) {
  if (moveEnd_ == 0 || moveStart_ == 0 || moveStart_ == moveEnd_) return;
  const int64_t end = moveEnd_;
  moveEnd_ = 0;
  const int32_t elapsedMs = static_cast<int32_t>((now - moveStart_) / NS_PER_MS);
  const double plannedMs = static_cast<double>(end - moveStart_) / NS_PER_MS;
  const double v = getVirtualPosition();
  // Moves by the share of the planned time that has run: from 20 towards 60, stopped after 3000 of
  // 12000 ms, gives 20 + 0.25 * 40 = 30.
  setVirtualPosition(percent(v + elapsedMs / plannedMs * (target_ - v)));
  moveStart_ = 0;
  target_ = 0.0;
}

void RaiseLower::doUpdate() {
  const int64_t now = SysUtil::ticks();
  // Must come before delta is computed, which has to start from where the interrupted movement
  // left the actuator.
  stopAndUpdateVirtualPosition(now);
  int32_t state = getFunction();
  double delta = 0.0;
  const double target = getLastValidIn();
  if (!resetUnderWay()) {
    if (target >= 100.0) {
      state = RESET_RAISE_STATE;
    } else if (target <= 0.0) {
      state = RESET_LOWER_STATE;
    } else {
      delta = target - getVirtualPosition();
      state = delta > 0 ? RAISE_STATE : delta < 0 ? LOWER_STATE : STATIC_STATE;
    }
  }
  changeFunctionState(state);
  if (state == STATIC_STATE) return;
  const int64_t driveTimeMs = getDriveTimeMs();
  // With a drive time of 60000 ms, a delta of -25 gives 15000 ms; a drive to an end stop gives
  // 120000 ms whatever the delta.
  const int64_t duration = resetUnderWay()
                               ? driveTimeMs * 2 * NS_PER_MS
                               : static_cast<int64_t>(static_cast<double>(driveTimeMs) * std::fabs(delta) *
                                                      static_cast<double>(NS_PER_MS) / 100.0);
  moveStart_ = now;
  moveEnd_ = now + duration;
  target_ = target;
}

void RaiseLower::doFinishMoving() {
  const int32_t state = getFunction();
  const double command = getLastValidIn();
  bool moveOn = false;
  if (state == RESET_LOWER_STATE) {
    setVirtualPosition(0.0);
    moveOn = command > 0.0;
  } else if (state == RESET_RAISE_STATE) {
    setVirtualPosition(100.0);
    moveOn = command < 100.0;
  } else {
    setVirtualPosition(target_);
  }
  // Leaving the reset state first lets doUpdate() choose a new state from the command; otherwise
  // it would keep the reset and repeat it.
  changeFunctionState(STATIC_STATE);
  moveStart_ = 0;
  moveEnd_ = 0;
  target_ = 0.0;
  if (moveOn) doUpdate();
}

bool RaiseLower::isResetTime() {
  CurrentTime* clock = knownClock();
  if (clock == nullptr) return false;
  if (resetDay_ == 0) {
    // Yesterday differs from today, so the next test finds the reset due if its time of day has
    // already passed.
    resetDay_ = yesterday(clock->getDay());
    return false;
  }
  return resetDay_ != -1 && clock->getDay() != resetDay_ &&
         clock->getHour() * 60 + clock->getMinute() >= getMidnightResetTime();
}

void RaiseLower::invokeVoid(const Slot& s) {
  if (&s == &SLOT_RESET) doReset();
  else Component::invokeVoid(s);
}

void RaiseLower::doReset() {
  // Marks today as done before moving, so that a manual reset also counts as the daily one.
  if (CurrentTime* clock = knownClock()) resetDay_ = clock->getDay();
  // Set before doUpdate(), which keeps a reset state it finds instead of choosing one from the
  // command.
  changeFunctionState(RESET_LOWER_STATE);
  doUpdate();
}

void RaiseLower::start() {
  CurrentTime* clock = currentTime();
  if (clock == nullptr) core::appLog().error("RaiseLower: No CurrentTime found.");
  moveStart_ = 0;
  moveEnd_ = 0;
  target_ = 0.0;
  resetDay_ = 0;
  if (getMidnightResetEnabled() && clock != nullptr && clock->getNanos() != 0) resetDay_ = yesterday(clock->getDay());
  doUpdate();
}

void RaiseLower::stop() {
  resetDay_ = -1;
  stopAndUpdateVirtualPosition(SysUtil::ticks());
}

void RaiseLower::changed(const Slot& s) {
  if (&s == &SLOT_IN) {
    const double in = percent(getIn());
    // With a deadband of 4 and a last command of 50, an input of 52 is ignored and 52.5 is taken
    // up.
    if (std::fabs(getLastValidIn() - in) > getDeadband() / 2) setLastValidIn(in);
  } else if (&s == &SLOT_LAST_VALID_IN) {
    // During a reset the command is only stored; doFinishMoving() reads it when the end stop is
    // reached.
    if (!resetUnderWay()) doUpdate();
  } else if (&s == &SLOT_MIDNIGHT_RESET_ENABLED || &s == &SLOT_MIDNIGHT_RESET_TIME) {
    if (!getMidnightResetEnabled()) {
      resetDay_ = -1;
    } else if (CurrentTime* clock = knownClock()) {
      resetDay_ = yesterday(clock->getDay());
    } else {
      // Enabled while the clock is not known: the first test with a known
      // clock sets the day up, so a reset switched off before comes back.
      resetDay_ = 0;
    }
  }
}

void RaiseLower::execute() {
  if (moveEnd_ != 0 && SysUtil::ticks() >= moveEnd_) doFinishMoving();
  if (getMidnightResetEnabled() && isResetTime()) doReset();
}

}  // namespace control
