// The platform Env: the POSIX clocks, swapping the Env in use, the
// forwarding wrapper and the fake used by other tests.
#include <gtest/gtest.h>
#include <syslog.h>

#include <ctime>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/WorkSignal.h"
#include "platform/Env.h"
#include "platform/FakeEnv.h"

namespace {

using platform::FakeEnv;

TEST(PosixEnv, MonotonicIsWholeMicrosecondsAndNeverDecreases) {
  platform::Env& e = platform::defaultEnv();
  int64_t last = e.monotonicNs();
  for (int i = 0; i < 10000; ++i) {
    int64_t now = e.monotonicNs();
    ASSERT_GE(now, last);
    ASSERT_EQ(now % 1000, 0) << now;
    last = now;
  }
}

TEST(PosixEnv, RealtimeIsNanosecondsSinceUnixEpoch) {
  int64_t before = static_cast<int64_t>(time(nullptr));
  int64_t ns = platform::defaultEnv().realtimeNs();
  int64_t after = static_cast<int64_t>(time(nullptr));
  EXPECT_GE(ns / 1'000'000'000, before);
  EXPECT_LE(ns / 1'000'000'000, after);
}

TEST(PosixEnv, NonPositiveSleepReturnsAtOnce) {
  platform::Env& e = platform::defaultEnv();
  int64_t start = e.monotonicNs();
  e.sleepNs(-5);
  e.sleepNs(0);
  // Generous bound: the point is that no sleep of any length took place
  // for durations that ask for none.
  EXPECT_LT(e.monotonicNs() - start, 100'000'000);
}

TEST(PosixEnv, SleepUntilWakesAtTheDeadlineAndNotBefore) {
  platform::Env& e = platform::defaultEnv();
  const int64_t deadline = e.monotonicNs() + 1'000'000;
  e.sleepUntilNs(deadline);
  const int64_t woke = e.monotonicNs();
  EXPECT_GE(woke, deadline);
  // A deadline already passed returns at once (generous bound, as above).
  e.sleepUntilNs(woke - 5'000'000);
  EXPECT_LT(e.monotonicNs() - woke, 100'000'000);
}

// The scan loop's wait: a raise from another thread ends it long before
// its deadline; a raise that came after the snapshot but before the wait
// ends it at once; without one it lasts to the deadline.
TEST(PosixEnv, WaitOnTheWorkSignalEndsAtARaiseOrTheDeadline) {
  platform::Env& e = platform::defaultEnv();
  const int64_t farAway = e.monotonicNs() + 60'000'000'000;

  uint32_t seen = WorkSignal::snapshot();
  std::thread host([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    WorkSignal::raise();
  });
  WorkSignal::waitUntil(farAway, seen);
  host.join();
  EXPECT_LT(e.monotonicNs(), farAway) << "woken by the raise";
  EXPECT_NE(WorkSignal::snapshot(), seen);

  seen = WorkSignal::snapshot();
  WorkSignal::raise();
  WorkSignal::waitUntil(farAway, seen);  // must not block

  seen = WorkSignal::snapshot();
  const int64_t deadline = e.monotonicNs() + 2'000'000;
  WorkSignal::waitUntil(deadline, seen);
  EXPECT_GE(e.monotonicNs(), deadline);
}

TEST(EnvSelection, SetEnvSwapsAndNullRestoresDefault) {
  FakeEnv fake;
  EXPECT_EQ(&platform::env(), &platform::defaultEnv());
  platform::setEnv(&fake);
  EXPECT_EQ(&platform::env(), &fake);
  platform::setEnv(nullptr);
  EXPECT_EQ(&platform::env(), &platform::defaultEnv());
  {
    platform::ScopedEnv scoped(&fake);
    EXPECT_EQ(&platform::env(), &fake);
    FakeEnv inner;
    {
      platform::ScopedEnv nested(&inner);
      EXPECT_EQ(&platform::env(), &inner);
    }
    EXPECT_EQ(&platform::env(), &fake);
  }
  EXPECT_EQ(&platform::env(), &platform::defaultEnv());
}

TEST(EnvWrapper, ForwardsEveryCallToItsTarget) {
  FakeEnv target(5000, 7000);
  platform::EnvWrapper wrapper(&target);
  EXPECT_EQ(wrapper.target(), &target);
  EXPECT_EQ(wrapper.monotonicNs(), 5000);
  EXPECT_EQ(wrapper.realtimeNs(), 7000);
  EXPECT_TRUE(wrapper.setRealtimeNs(9000));
  EXPECT_EQ(target.realtimeNs(), 9000);
  wrapper.sleepNs(300);
  EXPECT_EQ(target.sleptNs(), 300);
  EXPECT_EQ(target.monotonicNs(), 5300);
  wrapper.systemLog(LOG_WARNING, "via wrapper");
  ASSERT_EQ(target.logEntries().size(), 1u);
  EXPECT_EQ(target.logEntries()[0].priority, LOG_WARNING);
  EXPECT_EQ(target.logEntries()[0].text, "via wrapper");
}

TEST(FakeEnv, ClockMovesOnlyWhenSteppedAndNeverBack) {
  FakeEnv fake(1000, 2000);
  EXPECT_EQ(fake.monotonicNs(), 1000);
  fake.advance(500);
  EXPECT_EQ(fake.monotonicNs(), 1500);
  EXPECT_EQ(fake.realtimeNs(), 2500);
  fake.advance(-400);
  EXPECT_EQ(fake.monotonicNs(), 1500);
  EXPECT_FALSE(fake.setMonotonicNs(1499));
  EXPECT_EQ(fake.monotonicNs(), 1500);
  EXPECT_TRUE(fake.setMonotonicNs(4000));
  EXPECT_EQ(fake.monotonicNs(), 4000);
  // The wall clock may be set anywhere, backwards included.
  EXPECT_TRUE(fake.setRealtimeNs(10));
  EXPECT_EQ(fake.realtimeNs(), 10);
  fake.setRealtimeFails(true);
  EXPECT_FALSE(fake.setRealtimeNs(20));
  EXPECT_EQ(fake.realtimeNs(), 10);
}

TEST(FakeEnv, SleepAdvancesTheClockAndIsCounted) {
  FakeEnv fake(1000, 2000);
  fake.sleepNs(250);
  fake.sleepNs(-5);
  fake.sleepNs(750);
  EXPECT_EQ(fake.sleptNs(), 1000);
  EXPECT_EQ(fake.sleepCalls(), 3);
  EXPECT_EQ(fake.monotonicNs(), 2000);
  EXPECT_EQ(fake.realtimeNs(), 3000);
}

// A double sees a sleep until a deadline as one sleepNs() of the time left
// on its own clock, also through a wrapper, whose default does not reach
// past it to the real clock.
TEST(FakeEnv, SleepUntilIsOneSleepOfTheTimeLeft) {
  FakeEnv fake(1000, 2000);
  fake.sleepUntilNs(1600);
  EXPECT_EQ(fake.monotonicNs(), 1600);
  EXPECT_EQ(fake.sleptNs(), 600);
  EXPECT_EQ(fake.sleepCalls(), 1);
  fake.sleepUntilNs(1200);  // passed: no time moves
  EXPECT_EQ(fake.monotonicNs(), 1600);
  EXPECT_EQ(fake.sleepCalls(), 2);

  platform::EnvWrapper wrapper(&fake);
  wrapper.sleepUntilNs(2000);
  EXPECT_EQ(fake.monotonicNs(), 2000);
  EXPECT_EQ(fake.sleptNs(), 1000);
  EXPECT_EQ(fake.sleepCalls(), 3);
}

// A double's wait on a word is its one sleep to the deadline, unless the
// word changed already.
TEST(FakeEnv, WaitOnAWordIsOneSleepUnlessTheWordChanged) {
  FakeEnv fake(1000, 2000);
  std::atomic<uint32_t> word{7};
  fake.waitUntilNs(1500, word, 7);
  EXPECT_EQ(fake.monotonicNs(), 1500);
  EXPECT_EQ(fake.sleepCalls(), 1);
  fake.waitUntilNs(1900, word, 6);
  EXPECT_EQ(fake.monotonicNs(), 1500) << "the word differs: no wait";
  EXPECT_EQ(fake.sleepCalls(), 1);
}

TEST(FakeEnv, RecordsSystemLogEntriesInOrder) {
  FakeEnv fake;
  fake.systemLog(LOG_ERR, "first %s");
  fake.systemLog(LOG_INFO, "second");
  auto entries = fake.logEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].priority, LOG_ERR);
  EXPECT_EQ(entries[0].text, "first %s");
  EXPECT_EQ(entries[1].priority, LOG_INFO);
  EXPECT_EQ(entries[1].text, "second");
  fake.clearLog();
  EXPECT_TRUE(fake.logEntries().empty());
}

}  // namespace
