// MinMaxOverTime and TimeAverage on a tick clock that only the test moves,
// with the application's steady state set up by hand: running, and a
// deadline that the clock passes when the test says so.
#include <gtest/gtest.h>

#include <cstdint>

#include "control/TimeStats.h"
#include "core/App.h"
#include "core/Sys.h"
#include "platform/FakeEnv.h"
#include "support/MakeBlock.h"

namespace {

using control::MinMaxOverTime;
using control::TimeAverage;
using core::status_double_t;
using testing_support::make;

constexpr int64_t MS = 1'000'000;
constexpr status_double_t NUL{0x40, 0};

class TimeStatsBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    app.running = true;
    app.steadyState = false;
    app.steadyStateDeadline = clock.monotonicNs() + 5000 * MS;
  }
  void TearDown() override {
    app.running = false;
    app.steadyState = false;
    app.steadyStateDeadline = core::App::UNSET_DEADLINE;
    app.modsPending = false;
  }
  // Past the application's steady-state deadline.
  void settle() { clock.advance(5001 * MS); }

  core::App& app = core::Sys::app;
  platform::FakeEnv clock;
  platform::ScopedEnv scoped{&clock};
};

TEST_F(TimeStatsBlocks, NothingIsSampledBeforeSteadyState) {
  auto mm = make<MinMaxOverTime>();
  auto avg = make<TimeAverage>();
  mm->start();
  avg->start();
  mm->setIn({0, 4});
  avg->setIn({0, 4});
  clock.advance(5000 * MS);  // at the deadline, not past it
  mm->execute();
  avg->execute();
  EXPECT_EQ(mm->getMinOut(), NUL);
  EXPECT_EQ(mm->getMaxOut(), NUL);
  EXPECT_EQ(avg->getOut(), NUL);
  EXPECT_FALSE(app.steadyState);
  clock.advance(1);
  mm->execute();
  EXPECT_TRUE(app.steadyState) << "the first block to see the deadline pass sets the flag for all";
  avg->execute();
  EXPECT_EQ(mm->getMinOut(), (status_double_t{0, 4}));
  EXPECT_EQ(avg->getOut(), (status_double_t{0, 4}));

  // An application that is not running (its flag cleared, as cleanup
  // does) samples nothing, however long past the deadline, and does not
  // set the flag.
  app.running = false;
  app.steadyState = false;
  mm->setIn({0, 1});
  mm->execute();
  EXPECT_EQ(mm->getMinOut(), (status_double_t{0, 4}));
  EXPECT_FALSE(app.steadyState);
}

TEST_F(TimeStatsBlocks, MinMaxFollowsTheExtremesAndRestartsOnReset) {
  settle();
  auto mm = make<MinMaxOverTime>();
  mm->start();
  const struct {
    status_double_t in;
    bool r;
    status_double_t min, max;
  } scans[] = {
      {{0, 5}, false, {0, 5}, {0, 5}},     {{0, 3}, false, {0, 3}, {0, 5}},
      {{0, 8}, false, {0, 3}, {0, 8}},     {{0, 8}, false, {0, 3}, {0, 8}},
      {{0, 4}, false, {0, 3}, {0, 8}},     {NUL, false, {0, 3}, {0, 8}},
      {{0x02, 1}, true, {0, 3}, {0, 8}},   // an invalid input consumes nothing, not even r
      {{0, 6}, true, {0, 6}, {0, 6}},      {{0, 7}, true, {0, 7}, {0, 7}},  // r is a level
      {{0x20, 2}, false, {0, 2}, {0, 7}},  // overridden is valid; outputs carry status 0
  };
  int n = 0;
  for (const auto& s : scans) {
    mm->setIn(s.in);
    mm->setR(s.r);
    mm->execute();
    EXPECT_EQ(mm->getMinOut(), s.min) << "scan " << n;
    EXPECT_EQ(mm->getMaxOut(), s.max) << "scan " << n;
    ++n;
  }
  // The action waits for the next valid sample and leaves the outputs.
  mm->invokeVoid(MinMaxOverTime::SLOT_RESET);
  EXPECT_EQ(mm->getMaxOut(), (status_double_t{0, 7}));
  mm->setIn(NUL);
  mm->execute();
  EXPECT_EQ(mm->getMaxOut(), (status_double_t{0, 7}));
  mm->setIn({0, 20});
  mm->execute();
  EXPECT_EQ(mm->getMinOut(), (status_double_t{0, 20}));
  EXPECT_EQ(mm->getMaxOut(), (status_double_t{0, 20}));
}

TEST_F(TimeStatsBlocks, TimeAverageFollowsTheRunningMeanThenReportsOncePerPeriod) {
  auto avg = make<TimeAverage>();  // time 10000 ms
  ASSERT_EQ(avg->getTime(), 10000);
  avg->start();  // first period ends 10 s from now
  settle();      // 5.001 s
  // A 1 s scan: samples 1, 2, 3, 4, 5 at 5.001 ... 9.001 s.
  double v = 0;
  for (int i = 1; i <= 5; ++i) {
    avg->setIn({0, ++v});
    avg->execute();
    EXPECT_EQ(avg->getOut(), (status_double_t{0, (1.0 + v) / 2})) << "running mean after " << i;
    clock.advance(1000 * MS);
  }
  // 10.001 s: past the first period's end; the sample counts, the period closes.
  avg->setIn({0, 6});
  avg->execute();
  EXPECT_EQ(avg->getOut(), (status_double_t{0, 3.5}));
  // The next period runs from that scan for 10 s: samples 7 ... 16 leave
  // the output alone until a scan after its end.
  for (int s = 7; s <= 16; ++s) {
    clock.advance(1000 * MS);
    if (s == 12) {
      avg->setIn(NUL);  // a skipped sample does not count
      avg->execute();
      continue;
    }
    avg->setIn({0, static_cast<double>(s)});
    avg->execute();
    EXPECT_EQ(avg->getOut(), (status_double_t{0, 3.5})) << s;
  }
  // At 20.001 s the period end (20.001 s) is not passed yet: 16 was counted.
  EXPECT_EQ(avg->getOut(), (status_double_t{0, 3.5}));
  clock.advance(1);
  avg->setIn({0, 17});
  avg->execute();
  // Samples 7 ... 17 but 12: 10 samples summing 132 - 12 = 120.
  EXPECT_EQ(avg->getOut(), (status_double_t{0, (7 + 8 + 9 + 10 + 11 + 13 + 14 + 15 + 16 + 17) / 10.0}));

  // A reset mid-period: the output follows the running mean again until
  // the current period's end (kept) passes.
  clock.advance(2000 * MS);
  avg->invokeVoid(TimeAverage::SLOT_RESET);
  avg->setIn({0, 100});
  avg->execute();
  EXPECT_EQ(avg->getOut(), (status_double_t{0, 100}));
  clock.advance(1000 * MS);
  avg->setIn({0, 50});
  avg->execute();
  EXPECT_EQ(avg->getOut(), (status_double_t{0, 75}));
  clock.advance(7000 * MS);  // at the end kept from before the reset: still the first period
  avg->setIn({0, 50});
  avg->execute();
  EXPECT_EQ(avg->getOut(), (status_double_t{0, 200.0 / 3}));
  clock.advance(1);  // past it
  avg->setIn({0, 0});
  avg->execute();
  EXPECT_EQ(avg->getOut(), (status_double_t{0, 50})) << "the closing scan's sample counts";
  clock.advance(1000 * MS);
  avg->setIn({0, 1});
  avg->execute();
  EXPECT_EQ(avg->getOut(), (status_double_t{0, 50})) << "a steady period again";
}

TEST_F(TimeStatsBlocks, TimeAveragePeriodIsAtLeastOneMillisecond) {
  auto avg = make<TimeAverage>();
  avg->setTime(0);
  EXPECT_EQ(avg->getTime(), 1);
  avg->setTime(-50);
  EXPECT_EQ(avg->getTime(), 1);
}

}  // namespace
