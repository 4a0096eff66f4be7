// The minimum on and off times of a digital output. After a state is
// written the output holds it for minOn (on) or minOff (off) milliseconds
// of the tick clock before another state may be written; setting a minimum
// time to 0 ends its hold at once, and an override ends both holds.
// Shared by the onboard and the remote digital outputs, which behave alike.
#pragma once

#include <cstdint>

namespace corvane {

class MinOnOffHold final {
 public:
  // No hold and no deadline (a point that starts or initialises again).
  void reset() {
    endHolds();
    deadline_ = 0;
  }
  // Ends both holds and keeps the deadline (an override).
  void endHolds() {
    onActive_ = false;
    offActive_ = false;
  }
  // Forgets the deadline alone (a point that retries its initialisation).
  void clearDeadline() { deadline_ = 0; }

  // The hooks of the two minimum-time slots.
  void minOnChanged(int32_t minOn) {
    if (minOn != 0) return;
    onActive_ = false;
    deadline_ = 0;
  }
  void minOffChanged(int32_t minOff) {
    if (minOff != 0) return;
    offActive_ = false;
    deadline_ = 0;
  }

  // True while the state last written must still be held at `now`; a hold
  // whose time has passed ends here. When the on-hold ends in this call the
  // off-hold is not looked at.
  bool holding(int32_t minOn, int32_t minOff, int64_t now) {
    bool minOffTested = true;
    if (minOn > 0 && onActive_) {
      if (now < deadline_) return true;
      onActive_ = false;
      minOffTested = false;
    }
    if (minOffTested && minOff > 0 && offActive_) {
      if (now < deadline_) return true;
      offActive_ = false;
    }
    return false;
  }

  // Starts the hold of `state`, just written at `now`.
  void written(bool state, int32_t minOn, int32_t minOff, int64_t now) {
    onActive_ = state;
    offActive_ = !state;
    if (minOn > 0 && onActive_) {
      deadline_ = now + static_cast<int64_t>(minOn) * NS_PER_MS;
    } else if (minOff > 0 && offActive_) {
      deadline_ = now + static_cast<int64_t>(minOff) * NS_PER_MS;
    }
  }

 private:
  static constexpr int64_t NS_PER_MS = 1'000'000;
  bool onActive_ = false;
  bool offActive_ = false;
  int64_t deadline_ = 0;  // tick clock, ns
};

}  // namespace corvane
