// The wall-clock time as slots: `nanos` since 2000-01-01 00:00:00 UTC and
// its calendar breakdown, optionally in the application's local time (its
// utcOffset). A service: the scan never executes it; its work() in the
// free time refreshes the slots when more than a second has passed since
// the last refresh, so between refreshes it reads the tick clock and
// nothing else. An application holds at most one; other blocks find it
// with App::lookupService(CurrentTime::TYPE). `nanos` stays 0 until the
// first successful refresh, which users take as "time not known yet".
// Everything runs on the engine thread.
#pragma once

#include <cstdint>

#include "control/DateTimeUtil.h"
#include "core/Service.h"

namespace control {

class CurrentTime final : public core::Service {
#include "control.timing/CurrentTime_slots_auto.h"

 public:
  static constexpr int64_t REFRESH_INTERVAL_NS = 1'000'000'000;

  void invokeVoid(const core::Slot& s) override;
  // Refreshes at once.
  void start() override;
  // Refreshes when strictly more than a second has passed since the last
  // refresh by work() (or when it has never refreshed); true when it did.
  bool work() override;
  // Reads the wall clock and writes the slots that changed; when the clock
  // is before 2000 or after 2099 every slot keeps its value.
  virtual void doRefresh();
  // SysUtil::getTime(): nanoseconds since 2000-01-01 00:00:00 UTC, or -1
  // when the wall clock is earlier.
  virtual int64_t now();

 private:
  int64_t lastRefresh_ = 0;
  bool workedOnce_ = false;
  DateTimeUtil time_;
};

}  // namespace control
