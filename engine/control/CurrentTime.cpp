/*
 * Publishes the wall clock as slots. start(), the refresh action and work() all end in
 * doRefresh(), which breaks the time down in time_ and then copies the fields out. Only work() is
 * rate-limited, and it measures its interval with the tick clock.
 */
#include "control/CurrentTime.h"

#include <algorithm>
#include <limits>

#include "base/SysUtil.h"
#include "core/App.h"
#include "core/Sys.h"

namespace control {

namespace {
constexpr int64_t SECONDS_PER_MINUTE = 60;
}  // namespace

void CurrentTime::invokeVoid(const core::Slot& s) {
  if (&s == &SLOT_REFRESH) doRefresh();
  else Service::invokeVoid(s);
}

void CurrentTime::start() { doRefresh(); }

bool CurrentTime::work() {
  const int64_t ticks = SysUtil::ticks();
  if (workedOnce_ && ticks - lastRefresh_ <= REFRESH_INTERVAL_NS) return false;
  workedOnce_ = true;
  lastRefresh_ = ticks;
  doRefresh();
  return true;
}

int64_t CurrentTime::now() { return SysUtil::getTime(); }

void CurrentTime::doRefresh() {
  const int64_t t = now();
  // Also returns the offset to 0, so switching useUtcOffset off takes effect at the next refresh.
  time_.reset();
  if (getUseUtcOffset()) {
    // Minutes to seconds, held to the width of the record's offset.
    const int64_t seconds = static_cast<int64_t>(core::Sys::app.getUtcOffset()) * SECONDS_PER_MINUTE;
    time_.offset = static_cast<int32_t>(std::clamp<int64_t>(seconds, std::numeric_limits<int32_t>::min(),
                                                            std::numeric_limits<int32_t>::max()));
  }
  if (time_.fromNanos(t) != 0) return;
  // `nanos` stays in UTC; the offset shifts only the calendar fields below.
  setNanos(t);
  setYear(time_.year);
  setMonth(time_.month);
  setDay(time_.day);
  setDayOfWeek(time_.dayOfWeek);
  setHour(time_.hour);
  setMinute(time_.minute);
  setSecond(time_.second);
}

}  // namespace control
