// The calendar breakdown (DateTimeUtil) and the CurrentTime service on a
// wall clock and a tick clock that only the test sets.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <random>

#include "base/SysUtil.h"
#include "control/CurrentTime.h"
#include "control/DateTimeUtil.h"
#include "core/App.h"
#include "core/Sys.h"
#include "platform/FakeEnv.h"
#include "support/MakeBlock.h"

namespace {

using control::CurrentTime;
using control::DateTimeUtil;
using testing_support::make;

constexpr int64_t NS = 1'000'000'000;

// Nanoseconds since 2000-01-01 00:00:00 UTC of a UTC calendar time, from
// the C library's own conversion.
int64_t at(int year, int month1, int day, int hour = 0, int minute = 0, int second = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  // The month argument runs from 1 to 12, while tm_mon, like the month in Calendar, runs from 0 to
  // 11.
  t.tm_mon = month1 - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // timegm reads the fields as UTC, so the result does not depend on the machine's time zone.
  // Times before 2000 come out negative.
  return (static_cast<int64_t>(timegm(&t)) - SysUtil::EPOCH_2000_SECONDS) * NS;
}

// The fields as the code under test holds them: month 0 is January and dayOfWeek 0 is Sunday, so
// 2000-01-01, a Saturday, is {2000, 0, 1, 6, ...}.
struct Calendar {
  int year, month, day, dayOfWeek, hour, minute, second;
  bool operator==(const Calendar&) const = default;
};
// Lets a failed comparison print a readable date, with the month shown from 1.
std::ostream& operator<<(std::ostream& o, const Calendar& c) {
  return o << c.year << "-" << c.month + 1 << "-" << c.day << " (weekday " << c.dayOfWeek << ") " << c.hour << ":"
           << c.minute << ":" << c.second;
}
// Leaves out the nanosecond field, so tests that care about it check it separately.
Calendar of(const DateTimeUtil& d) {
  return {d.year, d.month, d.day, d.dayOfWeek, d.hour, d.minute, d.second};
}

TEST(DateTimeUtil, BreaksDownMidnightsMonthEndsAndYearEnds) {
  const struct {
    const char* what;
    int64_t nanos;
    Calendar want;
  } cases[] = {
      {"the origin, a Saturday", 0, {2000, 0, 1, 6, 0, 0, 0}},
      {"the last nanosecond of 2000-01-01", at(2000, 1, 2) - 1, {2000, 0, 1, 6, 23, 59, 59}},
      {"midnight into 2000-01-02", at(2000, 1, 2), {2000, 0, 2, 0, 0, 0, 0}},
      {"2000 is a leap year (a century divisible by 400)", at(2000, 2, 28) + 24 * 3600 * NS, {2000, 1, 29, 2, 0, 0, 0}},
      {"after 2000-02-29", at(2000, 3, 1), {2000, 2, 1, 3, 0, 0, 0}},
      {"the last second of 2000", at(2000, 12, 31, 23, 59, 59), {2000, 11, 31, 0, 23, 59, 59}},
      {"2001 begins", at(2001, 1, 1), {2001, 0, 1, 1, 0, 0, 0}},
      {"2023 is a common year", at(2023, 2, 28, 23, 59, 59) + NS, {2023, 2, 1, 3, 0, 0, 0}},
      {"2024-02-29", at(2024, 2, 29, 12, 34, 56), {2024, 1, 29, 4, 12, 34, 56}},
      {"after 2024-02-29", at(2024, 2, 29, 23, 59, 59) + NS, {2024, 2, 1, 5, 0, 0, 0}},
      {"2024 ends", at(2024, 12, 31, 23, 59, 59), {2024, 11, 31, 2, 23, 59, 59}},
      {"2025 begins", at(2025, 1, 1), {2025, 0, 1, 3, 0, 0, 0}},
      {"the last second the range holds", DateTimeUtil::MAX_NANOS - 1, {2099, 11, 31, 4, 23, 59, 59}},
  };
  for (const auto& c : cases) {
    DateTimeUtil d;
    ASSERT_EQ(d.fromNanos(c.nanos), 0) << c.what;
    EXPECT_EQ(of(d), c.want) << c.what;
  }
  DateTimeUtil d;
  // The part below a second goes to nanosecond and does not disturb the calendar fields.
  ASSERT_EQ(d.fromNanos(at(2024, 2, 29, 12, 34, 56) + 123'456'789), 0);
  EXPECT_EQ(d.nanosecond, 123'456'789);
}

TEST(DateTimeUtil, HundredthYearIsNoLeapYear) {
  // 2100 lies beyond fromNanos's range; its conversion is reached shifted.
  EXPECT_FALSE(DateTimeUtil::isLeapYear(2100));
  EXPECT_TRUE(DateTimeUtil::isLeapYear(2000));
  EXPECT_TRUE(DateTimeUtil::isLeapYear(2024));
  EXPECT_FALSE(DateTimeUtil::isLeapYear(2023));
  DateTimeUtil d;
  // fromLocalNanos takes a time already shifted to local and, unlike fromNanos, converts values
  // past MAX_NANOS. One second after Sunday 2100-02-28 23:59:59 has to be Monday, March 1st.
  d.fromLocalNanos(at(2100, 2, 28, 23, 59, 59));
  EXPECT_EQ(of(d), (Calendar{2100, 1, 28, 0, 23, 59, 59}));
  d.fromLocalNanos(at(2100, 2, 28, 23, 59, 59) + NS);
  EXPECT_EQ(of(d), (Calendar{2100, 2, 1, 1, 0, 0, 0})) << "no February 29th in 2100";
}

TEST(DateTimeUtil, RefusesTimesOutsideTheCenturyAndKeepsItsFields) {
  DateTimeUtil d;
  ASSERT_EQ(d.fromNanos(at(2024, 2, 29, 12, 34, 56)), 0);
  const Calendar before = of(d);
  EXPECT_EQ(d.fromNanos(-1), -1);
  // The range is half open: 0 is accepted and MAX_NANOS itself is refused.
  EXPECT_EQ(d.fromNanos(DateTimeUtil::MAX_NANOS), -1);
  // 100 * 365.25 = 36525 days. The calendar agrees, since 2000 to 2099 holds 25 leap years: 36500
  // + 25.
  EXPECT_EQ(DateTimeUtil::MAX_NANOS, at(2100, 1, 1)) << "100 Julian years end at 2100-01-01";
  EXPECT_EQ(of(d), before);
  // Goes back to the origin and clears the offset as well.
  d.reset();
  EXPECT_EQ(of(d), (Calendar{2000, 0, 1, 6, 0, 0, 0}));
  EXPECT_EQ(d.offset, 0);
}

TEST(DateTimeUtil, OffsetShiftsTheDateBothWaysAcrossDaysAndYears) {
  const struct {
    const char* what;
    int64_t utc;
    int32_t offsetSeconds;
    Calendar want;
  } cases[] = {
      {"-5 h, same day", at(2024, 2, 29, 12, 34, 56), -300 * 60, {2024, 1, 29, 4, 7, 34, 56}},
      {"+10 h into March", at(2024, 2, 29, 20, 0, 0), 600 * 60, {2024, 2, 1, 5, 6, 0, 0}},
      {"-5 h back across the new year", at(2025, 1, 1, 2, 0, 0), -300 * 60, {2024, 11, 31, 2, 21, 0, 0}},
      {"+1 h into the new year", at(2024, 12, 31, 23, 30, 0), 3600, {2025, 0, 1, 3, 0, 30, 0}},
      {"-5 h before the origin", at(2000, 1, 1, 2, 0, 0), -300 * 60, {1999, 11, 31, 5, 21, 0, 0}},
      {"+2 h past the range's end", at(2099, 12, 31, 23, 0, 0), 7200, {2100, 0, 1, 5, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    DateTimeUtil d;
    // The offset is in seconds and has to be set before the conversion. The range check applies to
    // the UTC time, so 2000-01-01 02:00 less 5 h is accepted and gives 1999-12-31 21:00.
    d.offset = c.offsetSeconds;
    ASSERT_EQ(d.fromNanos(c.utc), 0) << c.what;
    EXPECT_EQ(of(d), c.want) << c.what;
  }
}

TEST(DateTimeUtil, AgreesWithTheCLibraryOverTheCentury) {
  // A fixed seed gives the same times on every run, so a failure can be repeated.
  std::mt19937_64 rng(2000);
  // Both bounds are inclusive, hence the - 1 to stay below the first refused value.
  std::uniform_int_distribution<int64_t> pick(0, DateTimeUtil::MAX_NANOS - 1);
  for (int i = 0; i < 20000; ++i) {
    const int64_t nanos = pick(rng);
    DateTimeUtil d;
    ASSERT_EQ(d.fromNanos(nanos), 0);
    // Nanos is never negative here, so the division rounds down to the whole second that the
    // calendar fields show.
    const time_t unix = static_cast<time_t>(nanos / NS + SysUtil::EPOCH_2000_SECONDS);
    std::tm t{};
    ASSERT_NE(gmtime_r(&unix, &t), nullptr);
    const Calendar want{t.tm_year + 1900, t.tm_mon, t.tm_mday, t.tm_wday, t.tm_hour, t.tm_min, t.tm_sec};
    // ASSERT stops at the first mismatch instead of printing up to 20000 of them.
    ASSERT_EQ(of(d), want) << nanos;
    ASSERT_EQ(d.nanosecond, nanos % NS);
  }
}

// ---- the service -----------------------------------------------------------------

class CurrentTimeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(core::Sys::app.initSlotData()); }
  // The App is shared by the whole process; an offset left set would shift the local time in later
  // tests.
  void TearDown() override {
    core::Sys::app.setUtcOffset(0);
    core::Sys::app.modsPending = false;
  }
  // The fake clock counts from 1970, so the 2000 epoch is added. A failing ASSERT leaves only this
  // helper, and the test that called it goes on.
  void setWall(int64_t nanosSince2000) { ASSERT_TRUE(clock.setRealtimeNs(SysUtil::EPOCH_2000_NS + nanosSince2000)); }
  static Calendar slots(const CurrentTime& t) {
    return {t.getYear(), t.getMonth(), t.getDay(), t.getDayOfWeek(), t.getHour(), t.getMinute(), t.getSecond()};
  }

  platform::FakeEnv clock;
  // Declared after clock because it takes its address. The service reads this clock from then on.
  platform::ScopedEnv scoped{&clock};
};

TEST_F(CurrentTimeTest, IsAServiceThatWorksInTheFreeTimeAndIsNeverScanned) {
  EXPECT_TRUE(CurrentTime::TYPE.is(core::Service::TYPE));
  EXPECT_TRUE(CurrentTime::TYPE.works());
  EXPECT_FALSE(CurrentTime::TYPE.executes());
}

TEST_F(CurrentTimeTest, StartPublishesTheWallClockInUtcOrLocalTime) {
  setWall(at(2024, 2, 29, 12, 34, 56));
  auto t = make<CurrentTime>();
  EXPECT_EQ(t->getNanos(), 0) << "not known before the first refresh";
  t->start();
  EXPECT_EQ(t->getNanos(), at(2024, 2, 29, 12, 34, 56));
  EXPECT_EQ(slots(*t), (Calendar{2024, 1, 29, 4, 12, 34, 56}));

  // The App's offset counts only with useUtcOffset; nanos stays UTC.
  core::Sys::app.setUtcOffset(-300);
  t->invokeVoid(CurrentTime::SLOT_REFRESH);
  EXPECT_EQ(slots(*t), (Calendar{2024, 1, 29, 4, 12, 34, 56}));
  // The App's offset is in minutes, unlike DateTimeUtil's: -300 turns 12:34 into 07:34. The slots
  // change only when a refresh runs, so setting the flag is not enough by itself.
  t->setUseUtcOffset(true);
  t->invokeVoid(CurrentTime::SLOT_REFRESH);
  EXPECT_EQ(slots(*t), (Calendar{2024, 1, 29, 4, 7, 34, 56}));
  EXPECT_EQ(t->getNanos(), at(2024, 2, 29, 12, 34, 56));
}

TEST_F(CurrentTimeTest, WallClockBefore2000WritesNothing) {
  ASSERT_TRUE(clock.setRealtimeNs(SysUtil::EPOCH_2000_NS - NS));
  auto t = make<CurrentTime>();
  t->start();
  EXPECT_EQ(t->getNanos(), 0);
  // Year 0 shows that the slots were never written, since a published time here has a year of 2000
  // or later.
  EXPECT_EQ(t->getYear(), 0);
  // Once the clock is set, a refresh publishes it.
  setWall(0);
  t->invokeVoid(CurrentTime::SLOT_REFRESH);
  EXPECT_EQ(slots(*t), (Calendar{2000, 0, 1, 6, 0, 0, 0}));
  // Nanos cannot tell the origin from a time not yet known; the year slot can, with 2000 against
  // 0.
  EXPECT_EQ(t->getNanos(), 0) << "the origin itself reads as 0";
  setWall(at(2000, 1, 1, 0, 0, 1));
  t->invokeVoid(CurrentTime::SLOT_REFRESH);
  EXPECT_EQ(t->getNanos(), NS);
  // Back before 2000: the slots keep the last good time.
  ASSERT_TRUE(clock.setRealtimeNs(SysUtil::EPOCH_2000_NS - NS));
  t->invokeVoid(CurrentTime::SLOT_REFRESH);
  // The refused refresh leaves both nanos and the calendar slots at one second past the origin.
  EXPECT_EQ(t->getNanos(), NS);
  EXPECT_EQ(t->getSecond(), 1);
}

TEST_F(CurrentTimeTest, WorkRefreshesOnlyAfterMoreThanASecond) {
  setWall(at(2024, 6, 1, 8, 0, 0));
  auto t = make<CurrentTime>();
  // Nothing has been refreshed yet, so the call is due without any tick time having passed.
  EXPECT_TRUE(t->work()) << "the first call refreshes at once";
  EXPECT_EQ(t->getHour(), 8);
  // The wall clock is moved without the ticks: nothing is due yet.
  setWall(at(2024, 6, 1, 9, 0, 0));
  // advance() moves the ticks and the wall clock together, whereas setWall() moves the wall clock
  // alone. work() decides by the ticks, so the jump to 9:00 stays unseen for now.
  clock.advance(500'000'000);
  EXPECT_FALSE(t->work());
  clock.advance(500'000'000);
  EXPECT_FALSE(t->work()) << "exactly one second is not more than one";
  EXPECT_EQ(t->getHour(), 8) << "advance() moved the wall clock by one second only";
  // One more nanosecond takes the tick time past a full second. The wall clock then stands at
  // 09:00:01 and 1 ns, which gives the hour and second checked below.
  clock.advance(1);
  EXPECT_TRUE(t->work());
  EXPECT_EQ(t->getHour(), 9);
  EXPECT_EQ(t->getSecond(), 1);
  // The action does not wait.
  setWall(at(2024, 6, 1, 10, 0, 0));
  t->invokeVoid(CurrentTime::SLOT_REFRESH);
  EXPECT_EQ(t->getHour(), 10);
  // The ticks have not moved since the last refresh, so no new one is due.
  EXPECT_FALSE(t->work());
}

}  // namespace
