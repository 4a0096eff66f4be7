// PlatUtil (constants, system log, file-store registration) and SysUtil
// (ticks, sleep, wall clock), run against the fake Env.
#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "comm/CatalogData.h"
#include "platform/FakeEnv.h"
#include "core/FileStore.h"
#include "base/PlatUtil.h"
#include "base/SysUtil.h"

namespace {

using platform::FakeEnv;

// Checks the platform helpers against a fake environment that the fixture installs for each of its
// tests, so log entries, sleeps and clock readings land in an object the test can set and inspect.
// The tests outside the fixture cover constants, file-store lookup and the real tick counter.
// Wall-clock values are in nanoseconds but have two origins: the fake counts from 1970 and SysUtil
// from 2000. Tests that print local time also pin the time zone, which is process-wide state.
constexpr int64_t NS = 1'000'000'000;
// The distance between the two origins: a realtime of Y2000 + NS reads as 1'000'000'000 from
// getTime().
constexpr int64_t Y2000 = 946684800LL * NS;

// Sets TZ for the life of a scope and restores it.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = getenv("TZ");
    // An unset TZ and an empty one mean different things to the C library, so the destructor needs
    // this flag besides the text.
    hadOld_ = old != nullptr;
    // Copied, because the setenv() below may invalidate the pointer getenv() returned.
    if (hadOld_) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new zone; the destructor does the same after restoring.
    tzset();
  }
  ~ScopedTz() {
    if (hadOld_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool hadOld_ = false;
  std::string old_;
};

class PlatUtilTest : public ::testing::Test {
 protected:
  // Declared before scoped, so it is built first and outlives the guard that points to it.
  FakeEnv fake;
  platform::ScopedEnv scoped{&fake};
};

TEST(PlatUtil, Constants) {
  EXPECT_STREQ(PlatUtil::getPlatformId(), "Lumo 40");
  EXPECT_STREQ(PlatUtil::getVendor(), "Corvane");
  EXPECT_EQ(PlatUtil::getMinScanPeriod(), 50);
  EXPECT_EQ(PlatUtil::getMinSleepTime(), 10);
  EXPECT_EQ(PlatUtil::LOG_CODE, 0x01902B67u);
}

// Levels outside 0 to 4 take the nearest end: -1 logs like 0 and 9 like 4.
TEST_F(PlatUtilTest, LogSystemMapsLevelsToSyslogPriorities) {
  const struct {
    int level;
    int priority;
  } cases[] = {{-1, LOG_CRIT}, {0, LOG_CRIT},    {1, LOG_ERR},  {2, LOG_WARNING},
               {3, LOG_NOTICE}, {4, LOG_INFO}, {9, LOG_INFO}};
  for (const auto& c : cases) {
    fake.clearLog();
    PlatUtil::logSystem(c.level, "level %d", c.level);
    auto entries = fake.logEntries();
    ASSERT_EQ(entries.size(), 1u) << c.level;
    EXPECT_EQ(entries[0].priority, c.priority) << c.level;
    EXPECT_EQ(entries[0].text, "level " + std::to_string(c.level));
  }
}

TEST_F(PlatUtilTest, FormattedTextWithPercentReachesTheLogUnchanged) {
  // The finished text must not be used as a format again: %s and %n would then read or write
  // through arguments that were never passed.
  PlatUtil::logSystem(1, "%s", "100% done %s %n");
  ASSERT_EQ(fake.logEntries().size(), 1u);
  EXPECT_EQ(fake.logEntries()[0].text, "100% done %s %n");
}

TEST_F(PlatUtilTest, LongTextIsCutTo1023Characters) {
  std::string text(2000, 'x');
  PlatUtil::logSystem(2, "%s", text.c_str());
  ASSERT_EQ(fake.logEntries().size(), 1u);
  EXPECT_EQ(fake.logEntries()[0].text, std::string(1023, 'x'));
}

TEST(PlatUtil, InitFileStoreRegistersPosixThenMemory) {
  // The registry is shared by the whole process, so it is cleared before and after to keep tests
  // independent.
  core::FileStore::resetForTests();
  EXPECT_TRUE(core::initFileStores(core::catalogFile()));
  EXPECT_EQ(core::FileStore::lookup("app.vyn"), &core::sysfs);
  // The leading & sends a name to the memory store; the plain name above goes to the file system.
  EXPECT_EQ(core::FileStore::lookup("&catalog.json"), &core::memfs);
  core::FileStore::resetForTests();
}

// Any time before 2000 gives -1, even one nanosecond before, never a negative difference.
TEST_F(PlatUtilTest, GetTimeCountsFrom2000) {
  const struct {
    int64_t realtime;
    long long expected;
  } cases[] = {
      {Y2000 - 365 * 86400 * NS, -1},  // 1999
      {Y2000 - 1, -1},
      {Y2000, 0},
      {Y2000 + NS, 1'000'000'000},  // 2000-01-01 00:00:01 UTC
      {0, -1},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fake.setRealtimeNs(c.realtime));
    EXPECT_EQ(SysUtil::getTime(), c.expected) << c.realtime;
  }
}

TEST_F(PlatUtilTest, SetTimeCountsFrom2000AndRefusesNegativeOrOverflow) {
  fake.setRealtimeNs(123);
  EXPECT_FALSE(SysUtil::setTime(-1));
  // Adding the 2000 offset to INT64_MAX would overflow, so it is refused before the clock is
  // touched, which still reads 123.
  EXPECT_FALSE(SysUtil::setTime(INT64_MAX));
  EXPECT_EQ(fake.realtimeNs(), 123);
  EXPECT_TRUE(SysUtil::setTime(5 * NS + 7));
  EXPECT_EQ(fake.realtimeNs(), Y2000 + 5 * NS + 7);
  EXPECT_EQ(SysUtil::getTime(), 5 * NS + 7);
  // A failure to set the clock must reach the caller, even for a valid time.
  fake.setRealtimeFails(true);
  EXPECT_FALSE(SysUtil::setTime(0));
}

TEST_F(PlatUtilTest, SleepGoesThroughTheEnvAndNegativeReturnsAtOnce) {
  int64_t start = SysUtil::ticks();
  SysUtil::sleep(-5);
  SysUtil::sleep(0);
  EXPECT_EQ(fake.sleepCalls(), 0);
  EXPECT_EQ(SysUtil::ticks(), start);
  SysUtil::sleep(20'000'000);
  EXPECT_EQ(fake.sleptNs(), 20'000'000);
  // The fake moves its monotonic clock forward by the time slept instead of waiting.
  EXPECT_EQ(SysUtil::ticks(), start + 20'000'000);
}

TEST_F(PlatUtilTest, TicksFollowTheMonotonicClock) {
  fake.setMonotonicNs(5'000'000'000);
  EXPECT_EQ(SysUtil::ticks(), 5'000'000'000);
  fake.advance(1500);
  EXPECT_EQ(SysUtil::ticks(), 5'000'001'500);
}

TEST(SysUtil, RealTicksNeverDecrease) {
  int64_t last = SysUtil::ticks();
  for (int i = 0; i < 10000; ++i) {
    int64_t now = SysUtil::ticks();
    // Equal readings are allowed, since two calls can fall within one clock step.
    ASSERT_GE(now, last);
    last = now;
  }
}

TEST_F(PlatUtilTest, AcsTimeIsTheAsctimeFormWithoutLineEnd) {
  ScopedTz utc("UTC");
  // Fractions of a second are dropped downwards: 999'999'999 ns stays in the same second, and -1
  // ns belongs to the last second of 1969.
  const struct {
    int64_t realtime;
    const char* text;
  } cases[] = {
      {Y2000 + NS, "Sat Jan  1 00:00:01 2000"},
      {Y2000 + NS + 999'999'999, "Sat Jan  1 00:00:01 2000"},
      {1'700'000'000LL * NS, "Tue Nov 14 22:13:20 2023"},
      {-1, "Wed Dec 31 23:59:59 1969"},
  };
  for (const auto& c : cases) {
    fake.setRealtimeNs(c.realtime);
    char out[64];
    // The text is 24 characters plus the NUL, bytes 0 to 24, so byte 25 must keep its filler.
    memset(out, 'Z', sizeof(out));
    SysUtil::getAcsTime(out);
    EXPECT_STREQ(out, c.text);
    EXPECT_EQ(out[25], 'Z') << "wrote past the terminator";
  }
}

TEST_F(PlatUtilTest, AcsTimeFollowsTheLocalZone) {
  // EST5 is five hours behind UTC without daylight saving, so one second past midnight becomes
  // 19:00:01 the day before.
  ScopedTz zone("EST5");
  fake.setRealtimeNs(Y2000 + NS);
  char out[25] = {};
  SysUtil::getAcsTime(out);
  EXPECT_STREQ(out, "Fri Dec 31 19:00:01 1999");
}

}  // namespace
