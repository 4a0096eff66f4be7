// The timing kit on a fake clock that only the test moves: deadlines met at
// the first scan at or after them, delays restarted by a change back, the
// stepping delay, the one-shot with and without retriggering, the power-on
// delay and the countdown timer.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "control/Delays.h"
#include "control/Pulses.h"
#include "core/App.h"
#include "core/Sys.h"
#include "platform/FakeEnv.h"
#include "support/MakeBlock.h"

namespace {

using core::status_bool_t;
using core::status_double_t;
using testing_support::make;

constexpr int64_t MS = 1'000'000;
constexpr int64_t S = 1'000'000'000;

class TimingBlocks : public ::testing::Test {
 protected:
  void TearDown() override { core::Sys::app.modsPending = false; }

  // Moves the clock to `ms` milliseconds after the test's start.
  void at(int64_t ms) { ASSERT_TRUE(clock.setMonotonicNs(t0_ + ms * MS)) << ms; }

  // Starts the test's time again, later: the clock only goes forward.
  void restartTime() { t0_ += 1'000'000 * S; }

  platform::FakeEnv clock;
  platform::ScopedEnv scoped{&clock};

 private:
  int64_t t0_ = clock.monotonicNs() + 1000 * S;
};

// ---- BooleanDelay --------------------------------------------------------------

TEST_F(TimingBlocks, BooleanDelayTimesEachDelayFromTheChange) {
  auto d = make<control::BooleanDelay>();
  d->setOnDelay(5);
  d->setOffDelay(2);
  const struct {
    int64_t ms;
    int in;  // -1: unchanged
    status_bool_t out;
    bool onActive, offActive;
  } scans[] = {
      {0, 1, {0x40, false}, true, false},       // both outputs null until a delay completes
      {3000, 0, {0x40, false}, false, true},    // a change back cancels the on-delay
      {4999, -1, {0x40, false}, false, true},
      {5000, -1, {0, false}, false, false},     // off-delay from 3 s: met at 5 s exactly
      {6000, 1, {0, false}, true, false},
      {10999, -1, {0, false}, true, false},
      {11000, -1, {0, true}, false, false},
      {11500, 0, {0, true}, false, true},
      {11700, 1, {0, true}, true, false},       // back before the off-delay ended
      {16699, -1, {0, true}, true, false},
      {16700, -1, {0, true}, false, false},     // already true: the on-delay just ends
      {17000, 0, {0, true}, false, true},
      {19250, -1, {0, false}, false, false},    // the first scan after 19 s
  };
  for (const auto& s : scans) {
    at(s.ms);
    if (s.in >= 0) d->setIn({0, s.in == 1});
    d->execute();
    EXPECT_EQ(d->getOut(), s.out) << s.ms << " ms";
    EXPECT_EQ(d->getOutNot(), (status_bool_t{s.out.status, s.out.status == 0 && !s.out.value})) << s.ms << " ms";
    EXPECT_EQ(d->getOnDelayActive(), s.onActive) << s.ms << " ms";
    EXPECT_EQ(d->getOffDelayActive(), s.offActive) << s.ms << " ms";
  }
}

// The on-delay example: true for 3 s gives nothing; true for 6 s gives
// true from 5 s, false at the first scan after the fall (off-delay 0).
TEST_F(TimingBlocks, BooleanDelayShortPulseNeverShows) {
  auto d = make<control::BooleanDelay>();
  d->setOnDelay(5);
  at(0);
  d->setIn({0, false});
  d->execute();
  d->setIn({0, true});
  for (int64_t ms = 0; ms <= 3000; ms += 500) {
    at(ms);
    d->execute();
    EXPECT_FALSE(d->getOut().value) << ms;
    EXPECT_TRUE(d->getOnDelayActive()) << ms;
  }
  d->setIn({0, false});
  d->execute();
  EXPECT_FALSE(d->getOut().value);
  EXPECT_FALSE(d->getOnDelayActive());

  at(10000);
  d->setIn({0, true});
  at(14999);
  d->execute();
  EXPECT_FALSE(d->getOut().value);
  at(15000);
  d->execute();
  EXPECT_EQ(d->getOut(), (status_bool_t{0, true}));
  at(16000);
  d->setIn({0, false});
  at(16250);
  d->execute();
  EXPECT_EQ(d->getOut(), (status_bool_t{0, false}));
  EXPECT_EQ(d->getOutNot(), (status_bool_t{0, true}));
}

// A null input freezes the block, a pending change included; fault and
// the like are ignored.
TEST_F(TimingBlocks, BooleanDelayNullInputFreezesIt) {
  auto d = make<control::BooleanDelay>();
  d->setOnDelay(1);
  at(0);
  d->setIn({0x40, true});
  d->execute();
  at(5000);
  d->execute();
  EXPECT_EQ(d->getOut().status, 0x40);
  EXPECT_FALSE(d->getOnDelayActive()) << "the change is still pending";
  d->setIn({0x02, true});  // fault: timed from now
  d->execute();
  EXPECT_TRUE(d->getOnDelayActive());
  at(6000);
  d->execute();
  EXPECT_EQ(d->getOut(), (status_bool_t{0, true}));
}

// ---- NumericDelay --------------------------------------------------------------

TEST_F(TimingBlocks, NumericDelayStepsTowardsTheInput) {
  auto d = make<control::NumericDelay>();
  d->start();
  d->setUpdateTime(2);
  d->setMaxStepSize(1);
  d->setOut({0, 0});
  at(0);
  // Setting updateTime started a cycle at its own change; a fresh one now.
  d->start();
  d->setIn({0, 3.5});
  const struct {
    int64_t ms;
    status_double_t out;
    bool stepping;
  } scans[] = {
      {1999, {0, 0}, true}, {2000, {0, 1}, true}, {3000, {0, 1}, true}, {4000, {0, 2}, true},
      {6100, {0, 3}, true}, {8099, {0, 3}, true}, {8100, {0, 3.5}, false}, {20000, {0, 3.5}, false},
  };
  for (const auto& s : scans) {
    at(s.ms);
    d->execute();
    EXPECT_EQ(d->getOut(), s.out) << s.ms << " ms";
    EXPECT_EQ(d->stepping(), s.stepping) << s.ms << " ms";
  }
  // Downwards, and a change while stepping keeps the cycle's timing.
  at(30000);
  d->setIn({0, 1.0});
  at(31000);
  d->setIn({0, 0.25});
  at(32000);
  d->execute();
  EXPECT_EQ(d->getOut(), (status_double_t{0, 2.5}));
  at(34000);
  d->execute();
  EXPECT_EQ(d->getOut(), (status_double_t{0, 1.5}));
  at(36000);
  d->execute();
  EXPECT_EQ(d->getOut(), (status_double_t{0, 0.5}));
  at(38000);
  d->execute();
  EXPECT_EQ(d->getOut(), (status_double_t{0, 0.25}));
  EXPECT_FALSE(d->stepping());
}

TEST_F(TimingBlocks, NumericDelayUpdateTimeRetimesTheCycle) {
  auto d = make<control::NumericDelay>();
  d->setMaxStepSize(10);
  at(0);
  d->setIn({0, 4});
  d->execute();
  EXPECT_EQ(d->getOut().status, 0x40) << "updateTime 0: never steps";
  EXPECT_FALSE(d->stepping());
  at(100000);
  d->execute();
  EXPECT_EQ(d->getOut().status, 0x40);

  at(200000);
  d->setUpdateTime(10);  // starts a cycle from now
  at(205000);
  d->setUpdateTime(3);   // re-timed from the cycle start: due at 203 s, so now
  d->execute();
  EXPECT_EQ(d->getOut(), (status_double_t{0, 4})) << "from the stored 0 by at most 10";
  EXPECT_FALSE(d->stepping());
}

// With maxStepSize 0 the value stays but the status becomes valid; equal
// values write nothing and leave the cycle open.
TEST_F(TimingBlocks, NumericDelayZeroStepAndEqualValues) {
  auto d = make<control::NumericDelay>();
  d->setUpdateTime(1);
  at(0);
  d->start();
  d->setIn({0x02, 0.0});  // statuses are not looked at: equal to the stored output
  at(1000);
  d->execute();
  EXPECT_EQ(d->getOut(), (status_double_t{0x40, 0})) << "equal: nothing written";
  EXPECT_TRUE(d->stepping());
  d->setIn({0, 2});
  at(2000);
  d->execute();
  EXPECT_EQ(d->getOut(), (status_double_t{0, 0})) << "step 0: status 0, value kept";
  EXPECT_TRUE(d->stepping());
}

// ---- OneShot -------------------------------------------------------------------

TEST_F(TimingBlocks, OneShotPulsesOnRisingEdges) {
  for (bool retrig : {false, true}) {
    SCOPED_TRACE(retrig ? "canRetrig" : "no retrigger");
    restartTime();
    auto o = make<control::OneShot>();
    EXPECT_EQ(o->getPulseWidth(), 500);
    o->setCanRetrig(retrig);
    at(0);
    o->setIn(true);
    o->start();
    o->execute();
    EXPECT_FALSE(o->getOut()) << "true at start is no edge";
    o->setIn(false);
    at(1000);
    o->execute();
    const struct {
      int64_t ms;
      bool in, out, outRetrig;
    } scans[] = {
        {2000, true, true, true},    {2250, true, true, true},   {2299, false, true, true},
        {2300, true, true, true},    // a second edge 300 ms in
        {2499, true, true, true},    {2500, true, false, true},  // 500 ms after the first edge
        {2799, true, false, true},   {2800, true, false, false}, // 500 ms after the second
        {9000, true, false, false},  // held true: no new pulse
    };
    for (const auto& s : scans) {
      at(s.ms);
      o->setIn(s.in);
      o->execute();
      EXPECT_EQ(o->getOut(), retrig ? s.outRetrig : s.out) << s.ms << " ms";
    }
  }
}

TEST_F(TimingBlocks, OneShotClearEndsThePulse) {
  auto o = make<control::OneShot>();
  o->setPulseWidth(10000);
  o->start();
  at(0);
  o->setIn(true);
  o->execute();
  ASSERT_TRUE(o->getOut());
  o->invokeVoid(control::OneShot::SLOT_CLEAR);
  EXPECT_FALSE(o->getOut());
  at(100);
  o->execute();
  EXPECT_FALSE(o->getOut());
  o->setIn(false);
  o->execute();
  at(200);
  o->setIn(true);
  o->execute();
  EXPECT_TRUE(o->getOut()) << "a later edge fires again";
}

TEST_F(TimingBlocks, SettersClampTheirRanges) {
  auto o = make<control::OneShot>();
  o->setPulseWidth(0);
  EXPECT_EQ(o->getPulseWidth(), 1);
  o->setPulseWidth(90'000'000);
  EXPECT_EQ(o->getPulseWidth(), 86'400'000);
  auto t = make<control::Timer>();
  EXPECT_EQ(t->getTime(), 0) << "the initial 0 stays until set";
  t->setTime(-3);
  EXPECT_EQ(t->getTime(), 1);
  auto d = make<control::BooleanDelay>();
  d->setOnDelay(-1);
  d->setOffDelay(-1);
  EXPECT_EQ(d->getOnDelay(), 0);
  EXPECT_EQ(d->getOffDelay(), 0);
  auto n = make<control::NumericDelay>();
  n->setUpdateTime(-5);
  EXPECT_EQ(n->getUpdateTime(), 0);
  auto p = make<control::PowerOnDelay>();
  EXPECT_EQ(p->getStartDelay(), 60);
  p->setStartDelay(-5);
  EXPECT_EQ(p->getStartDelay(), 0);
}

// ---- PowerOnDelay --------------------------------------------------------------

TEST_F(TimingBlocks, PowerOnDelayDelaysOnlyTheFirstStart) {
  control::firstStart = 1;
  auto a = make<control::PowerOnDelay>();
  auto zero = make<control::PowerOnDelay>();
  a->setStartDelay(10);
  zero->setStartDelay(0);
  at(0);
  a->start();
  zero->start();
  EXPECT_FALSE(a->getOut());
  EXPECT_FALSE(zero->getOut());
  a->execute();
  zero->execute();
  EXPECT_FALSE(zero->getOut()) << "no tick past the start time yet";
  EXPECT_EQ(control::firstStart, 0);
  at(1);
  zero->execute();
  EXPECT_TRUE(zero->getOut());
  at(10000);
  a->execute();
  EXPECT_FALSE(a->getOut()) << "strictly greater than the delay";
  at(10001);
  a->execute();
  EXPECT_TRUE(a->getOut());
  a->setStartDelay(1000);
  a->execute();
  EXPECT_TRUE(a->getOut()) << "stays true";

  auto late = make<control::PowerOnDelay>();  // started after the first execute
  late->start();
  EXPECT_TRUE(late->getOut());
  control::firstStart = 1;
}

// ---- Timer ---------------------------------------------------------------------

TEST_F(TimingBlocks, TimerCountsDownOncePerRisingOfRun) {
  auto t = make<control::Timer>();
  t->setTime(10);
  t->start();
  at(0);
  t->execute();
  EXPECT_FALSE(t->getOut());
  t->setRun(true);
  const struct {
    int64_t ms;
    bool out;
    int32_t left;
  } scans[] = {
      {0, true, 10},    {500, true, 9},    {1000, true, 9},  {1001, true, 8},  {9999, true, 0},
      {10000, true, 0}, {10001, false, 0}, {20000, false, 0},  // expired while run stays true
  };
  for (const auto& s : scans) {
    at(s.ms);
    t->execute();
    EXPECT_EQ(t->getOut(), s.out) << s.ms << " ms";
    EXPECT_EQ(t->getLeft(), s.left) << s.ms << " ms";
  }
  t->setRun(false);
  at(21000);
  t->execute();
  EXPECT_FALSE(t->getOut());
  t->setRun(true);
  at(22000);
  t->execute();
  EXPECT_EQ(t->getLeft(), 10) << "a new rising, a new countdown";
  EXPECT_TRUE(t->getOut());
}

TEST_F(TimingBlocks, TimerActions) {
  auto t = make<control::Timer>();
  t->setTime(10);
  t->start();
  at(0);
  t->setRun(true);
  t->execute();
  at(4000);
  t->execute();
  ASSERT_EQ(t->getLeft(), 6);
  t->invokeVoid(control::Timer::SLOT_START_TIMER);
  t->execute();
  EXPECT_EQ(t->getLeft(), 10) << "restarted during the countdown";
  at(13500);
  t->execute();
  EXPECT_EQ(t->getLeft(), 0);
  EXPECT_TRUE(t->getOut());
  t->setTime(20);  // a countdown under way keeps its end
  at(14001);
  t->execute();
  EXPECT_FALSE(t->getOut());
  t->invokeVoid(control::Timer::SLOT_START_TIMER);
  t->execute();
  EXPECT_EQ(t->getLeft(), 20) << "the new time for the next countdown";
  t->invokeVoid(control::Timer::SLOT_RESET_TIMER);
  EXPECT_FALSE(t->getOut());
  EXPECT_FALSE(t->getRun());
  EXPECT_EQ(t->getLeft(), 0);
  at(15000);
  t->execute();
  EXPECT_FALSE(t->getOut());
}

// Never set, `time` is 0: a rising of run gives a pulse of one scan.
TEST_F(TimingBlocks, TimerWithoutTimeGivesOneScan) {
  auto t = make<control::Timer>();
  t->start();
  at(0);
  t->setRun(true);
  t->execute();
  EXPECT_TRUE(t->getOut());
  EXPECT_EQ(t->getLeft(), 0);
  at(250);
  t->execute();
  EXPECT_FALSE(t->getOut());
}

}  // namespace
