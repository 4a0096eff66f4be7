// The time-based blocks of the utility kit, on a fake clock that only the
// test moves: the pulse-rate meter, the square wave and the two test-signal
// generators.
#include <cstring>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "control/Generators.h"
#include "core/App.h"
#include "core/Sys.h"
#include "platform/FakeEnv.h"
#include "support/MakeBlock.h"

namespace {

using core::status_double_t;

// The fake clock counts nanoseconds, so millisecond offsets are multiplied by this: at(250) sets
// the clock to base_ + 250,000,000 ns.
constexpr int64_t MS = 1'000'000;
constexpr double EPS = 1e-9;

using testing_support::make;

// Fixture whose tests share one clock per test; blocks see time pass only when at() or mark()
// moves it, so execute() calls with no move between them run at the same instant.
class GeneratorBlocks : public ::testing::Test {
 protected:
  // The flag belongs to the static app object, which outlives the fixture, so it is cleared here
  // rather than carried into the next test.
  void TearDown() override { core::Sys::app.modsPending = false; }

  // Makes the current instant time 0 of at(); the clock only goes forward,
  // so a later run first moves it on.
  void mark() {
    // Counted from wherever the previous run stopped, so the new base lies after every earlier
    // at() time and a small offset such as at(0) is not a step backwards.
    clock.advance(100'000 * MS);
    base_ = clock.monotonicNs();
  }
  // Moves the clock to `ms` milliseconds after the mark.
  void at(int64_t ms) { ASSERT_TRUE(clock.setMonotonicNs(base_ + ms * MS)) << ms; }

  // Disabled, a test signal carries the disabled status every scan;
  // enabling it again starts a new cycle, first due one interval later.
  template <class T>
  void disableAndEnable(double valueAfterOneSecond) {
    mark();
    auto g = make<T>();
    g->start();
    at(1000);
    g->execute();
    ASSERT_EQ(g->getOut().status, 0);
    g->setEnabled(false);
    // The first pass repeats 1000 ms, the instant of the last good reading, so the disabled status
    // has to appear on the very next scan without waiting for an interval.
    for (int64_t ms : {1000, 1500, 9000}) {
      at(ms);
      g->execute();
      EXPECT_EQ(g->getOut(), (status_double_t{0x01, 0})) << T::TYPE.name << " disabled at " << ms << " ms";
    }
    // No scan runs between this call and 9999 ms, so the cycle has to begin when the setter is
    // called. At 10 s the ramp then shows its value for 1 s, 200/30, and not the 66.67 it would
    // have 10 s after start().
    g->setEnabled(true);  // a new cycle from 9 s
    at(9999);
    g->execute();
    EXPECT_EQ(g->getOut(), (status_double_t{0x01, 0})) << T::TYPE.name << " not due yet";
    at(10000);
    g->execute();
    EXPECT_EQ(g->getOut().status, 0) << T::TYPE.name;
    EXPECT_NEAR(g->getOut().value, valueAfterOneSecond, EPS) << T::TYPE.name;
  }

  // Must stay declared before scoped and base_: members are initialised in declaration order, and
  // both of those use the clock.
  platform::FakeEnv clock;
  platform::ScopedEnv scoped{&clock};

 private:
  int64_t base_ = clock.monotonicNs();
};

TEST_F(GeneratorBlocks, FrequencyMeasuresBetweenRisingEdges) {
  auto f = make<control::Frequency>();
  // Gives the block a known false level before start(), so that the true at 0 ms counts as a
  // rising edge.
  f->setIn({0, false});
  f->start();
  const struct {
    int64_t ms;
    bool in;
    status_double_t pps, ppm;
  } scans[] = {
      {0, true, {0x40, 0}, {0x40, 0}},  // the first edge gives no reading
      {250, false, {0x40, 0}, {0x40, 0}},
      {500, true, {0, 2.0}, {0, 120.0}},
      {750, false, {0, 2.0}, {0, 120.0}},
      {1000, true, {0, 2.0}, {0, 120.0}},
      {1100, true, {0, 2.0}, {0, 120.0}},  // a held level is no edge
      {1125, false, {0, 2.0}, {0, 120.0}},
      {1250, true, {0, 4.0}, {0, 240.0}},
      {9000, false, {0, 4.0}, {0, 240.0}},  // the pulses stopped: the last rate is held
      {20000, false, {0, 4.0}, {0, 240.0}},
  };
  // The rate is 1000 divided by the milliseconds between rising edges, and ppm is 60 times that:
  // edges at 0 and 500 ms give 2.0 and 120, edges at 1000 and 1250 ms give 4.0 and 240. The held
  // level at 1100 ms must not move the last edge, or the second gap would come out as 150 ms.
  for (const auto& s : scans) {
    at(s.ms);
    f->setIn({0, s.in});
    f->execute();
    EXPECT_EQ(f->getPps(), s.pps) << s.ms << " ms";
    EXPECT_EQ(f->getPpm(), s.ppm) << s.ms << " ms";
  }
}

TEST_F(GeneratorBlocks, FrequencyInvalidInputGivesNullAndKeepsTheLastEdge) {
  auto f = make<control::Frequency>();
  f->setIn({0, true});
  f->start();
  f->execute();
  EXPECT_EQ(f->getPps().status, 0x40) << "in true at start is no edge";
  // A valid false scan is needed here so that the true at 100 ms is an edge; that edge is the
  // reference for the rest of the test.
  f->setIn({0, false});
  f->execute();
  at(100);
  f->setIn({0, true});
  f->execute();
  EXPECT_EQ(f->getPps(), (status_double_t{0x40, 0})) << "the first edge after start gives no reading";
  at(200);
  // The value of an invalid scan is ignored as well as reported: if this false were remembered as
  // the input level, the valid true at 600 ms would count as an edge.
  f->setIn({0x02, false});
  f->execute();
  EXPECT_EQ(f->getPps(), (status_double_t{0x40, 0}));
  EXPECT_EQ(f->getPpm(), (status_double_t{0x40, 0}));
  at(300);
  f->setIn({0x40, true});
  f->execute();
  EXPECT_EQ(f->getPps(), (status_double_t{0x40, 0}));
  at(600);
  f->setIn({0, true});
  f->execute();
  EXPECT_EQ(f->getPps(), (status_double_t{0x40, 0})) << "in was true at the last valid scan: no edge";
  // This valid false makes the next true an edge again. The gap is 850 - 100 = 750 ms, giving
  // 1.333 per second; had the scan at 600 ms moved the last edge, the result would be 4.0.
  f->setIn({0, false});
  f->execute();
  at(850);
  f->setIn({0, true});
  f->execute();
  EXPECT_EQ(f->getPps(), (status_double_t{0, 1000.0 / 750.0})) << "measured from the edge at 100 ms";
}

// The clock stands still for all three scans, so the gap between the edges is 0 ms and there is
// nothing to divide by; the output keeps its null status.
TEST_F(GeneratorBlocks, FrequencyTwoEdgesAtOneInstantGiveNoReading) {
  auto f = make<control::Frequency>();
  f->start();
  for (bool in : {true, false, true}) {
    f->setIn({0, in});
    f->execute();
  }
  EXPECT_EQ(f->getPps(), (status_double_t{0x40, 0})) << "no time passed between the edges";
}

// The output is on while the time into the cycle is at most period * duty / 100, boundary
// included: 1000 at 25 % is on at 250 ms and off at 251. That is why a duty cycle of 0 is still on
// at the exact start of each cycle.
TEST_F(GeneratorBlocks, MultiVibratorIsOnForItsDutyCycle) {
  const struct {
    int32_t period, duty;
    std::vector<std::pair<int64_t, bool>> scans;  // ms after start, expected out
  } runs[] = {
      {1000, 25,
       {{0, true}, {249, true}, {250, true}, {251, false}, {999, false}, {1000, true}, {1250, true},
        {1251, false}, {5100, true}}},
      {1000, 100, {{0, true}, {500, true}, {999, true}, {1000, true}}},
      {1000, 0, {{0, true}, {1, false}, {999, false}, {1000, true}, {1001, false}}},
      {200, 50, {{0, true}, {100, true}, {101, false}, {200, true}}},
      {3, 50, {{0, true}, {100, true}, {101, false}, {200, true}}},  // the setter raises it to 200
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(testing::Message() << "period " << run.period << " duty " << run.duty);
    mark();
    auto v = make<control::MultiVibrator>();
    v->setPeriod(run.period);
    v->setDutyCycle(run.duty);
    v->start();
    for (auto [ms, out] : run.scans) {
      at(ms);
      v->execute();
      EXPECT_EQ(v->getOut(), out) << ms << " ms";
    }
  }
}

// A changed setting drops the running phase. Without the restart at 600 ms, the scan at 1101 ms
// would be 101 ms into a cycle counted from start() and still on; with it, the scan is 501 ms in
// and off.
TEST_F(GeneratorBlocks, MultiVibratorRestartsItsCycleOnAChange) {
  auto v = make<control::MultiVibrator>();
  v->setDutyCycle(25);
  v->start();
  const struct {
    int64_t ms;
    int32_t period, duty;  // 0: leave as it is
    bool out;
  } scans[] = {
      {300, 0, 0, false},
      {600, 0, 50, true},  // a new cycle from 600 ms, on for 500 ms
      {1100, 0, 0, true},
      {1101, 0, 0, false},
      {1600, 0, 0, true},
      {1700, 2000, 0, true},  // a new cycle from 1700 ms, on for 1000 ms
      {2700, 0, 0, true},
      {2701, 0, 0, false},
      {3700, 0, 0, true},
  };
  for (const auto& s : scans) {
    at(s.ms);
    // Applied after the clock has moved and before the scan, so the new cycle starts at this row's
    // own time.
    if (s.period != 0) v->setPeriod(s.period);
    if (s.duty != 0) v->setDutyCycle(s.duty);
    v->execute();
    EXPECT_EQ(v->getOut(), s.out) << s.ms << " ms";
  }
}

// The period is held between 200 ms and 86,400,000 ms, which is 24 hours, and the duty cycle
// between 0 and 100; requests outside are stored as the nearest limit.
TEST_F(GeneratorBlocks, MultiVibratorLimitsItsSettings) {
  auto v = make<control::MultiVibrator>();
  const struct {
    int32_t requested, stored;
  } periods[] = {{50, 200}, {199, 200}, {200, 200}, {86'400'000, 86'400'000}, {86'400'001, 86'400'000}, {-1, 200}},
    duties[] = {{-5, 0}, {0, 0}, {100, 100}, {150, 100}};
  for (const auto& tc : periods) {
    v->setPeriod(tc.requested);
    EXPECT_EQ(v->getPeriod(), tc.stored) << tc.requested;
  }
  for (const auto& tc : duties) {
    v->setDutyCycle(tc.requested);
    EXPECT_EQ(v->getDutyCycle(), tc.stored) << tc.requested;
  }
  // Values stored past the setters (a loaded file, a raw write) are limited
  // when used: a period of 10 runs as 200, a duty cycle of 150 as 100.
  mark();
  v->setInt(control::MultiVibrator::SLOT_PERIOD, 10);
  v->setInt(control::MultiVibrator::SLOT_DUTY_CYCLE, 150);
  v->start();
  for (int64_t ms : {0, 50, 150, 199, 200, 333}) {
    at(ms);
    v->execute();
    EXPECT_TRUE(v->getOut()) << ms << " ms";
  }
  // A raw slot write restarts the cycle just as the setter does, and at the moment of the write:
  // on until 333 + 100 = 433 ms, on again at 333 + 200 = 533. If the change were noticed only at
  // the next scan, 434 ms would still be on.
  v->setInt(control::MultiVibrator::SLOT_DUTY_CYCLE, 50);  // restarts at 333 ms
  for (auto [ms, out] : std::vector<std::pair<int64_t, bool>>{{433, true}, {434, false}, {533, true}}) {
    at(ms);
    v->execute();
    EXPECT_EQ(v->getOut(), out) << ms << " ms";
  }
}

// With the default 30 s period and 1 s interval, the triangle rises by 200/30 per second to 100 at
// 15 s and falls back to 0 at 30 s. Between updates the output is held, so 7500 ms still shows the
// value for 7 s, and 22 s shows 8 * 200/30 because 8 s remain.
TEST_F(GeneratorBlocks, RampWaveformsOncePerUpdateInterval) {
  const struct {
    int32_t waveform;
    std::vector<std::pair<int64_t, double>> scans;  // ms after start, expected value
  } runs[] = {
      {control::Ramp::TRIANGLE,
       {{1000, 200.0 / 30}, {1500, 200.0 / 30}, {7500, 7 * 200.0 / 30}, {15000, 100}, {15500, 100},
        {22000, 8 * 200.0 / 30}, {30000, 0}, {45000, 100}}},
      {control::Ramp::SAWTOOTH, {{1000, 100.0 / 30}, {15000, 50}, {29000, 29 * 100.0 / 30}, {30000, 0}}},
      {control::Ramp::REVERT_SAWTOOTH, {{1000, 29 * 100.0 / 30}, {15000, 50}, {29000, 100.0 / 30}, {30000, 100}}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(testing::Message() << "waveform " << run.waveform);
    mark();
    auto r = make<control::Ramp>();
    r->setWaveform(run.waveform);
    r->start();
    for (int64_t ms = 0; ms < 1000; ms += 500) {
      at(ms);
      r->execute();
      EXPECT_EQ(r->getOut(), (status_double_t{0x40, 0})) << "not due before the first interval, " << ms << " ms";
    }
    // Carried across the rows so that no due update is skipped. Jumping straight to 7500 ms would
    // serve an overdue update and compute it for 7.5 s instead of holding the value for 7 s.
    int64_t now = 1000;
    for (auto [ms, value] : run.scans) {
      for (; now <= ms; now += 500) {  // a scan every 500 ms
        at(now);
        r->execute();
      }
      EXPECT_EQ(r->getOut().status, 0) << ms << " ms";
      EXPECT_NEAR(r->getOut().value, value, EPS) << ms << " ms";
    }
  }
}

TEST_F(GeneratorBlocks, RampUnknownWaveformIsAFault) {
  for (int32_t waveform : {3, -1, 1000}) {
    mark();
    auto r = make<control::Ramp>();
    r->setWaveform(waveform);
    r->start();
    at(1000);
    r->execute();
    EXPECT_EQ(r->getOut(), (status_double_t{0x02, 0})) << waveform;
  }
}

// Each scan serves at most one overdue update, but the value is computed for the time of the scan,
// not the time it was due. The rise is 200 per 30000 ms, or ms/150: 5100 ms gives 34. After 5400
// ms nothing is owed, so 36 is held until 6000 ms.
TEST_F(GeneratorBlocks, RampLateScansCatchUpAtAFixedRate) {
  auto r = make<control::Ramp>();
  r->start();
  // Due at 1 s, 2 s, ...: a scan first at 5 s serves the update due at 1 s,
  // and the following scans serve those due at 2, 3, 4 and 5 s.
  const std::pair<int64_t, double> scans[] = {
      {5000, 5000.0 / 150}, {5100, 5100.0 / 150}, {5200, 5200.0 / 150}, {5300, 5300.0 / 150},
      {5400, 5400.0 / 150}, {5500, 5400.0 / 150}, {5900, 5400.0 / 150}, {6000, 6000.0 / 150},
  };
  for (auto [ms, value] : scans) {
    at(ms);
    r->execute();
    EXPECT_NEAR(r->getOut().value, value, EPS) << ms << " ms";
  }
}

TEST_F(GeneratorBlocks, RampPeriodChangeKeepsThePhaseAndIntervalChangeRestarts) {
  auto r = make<control::Ramp>();
  r->start();
  at(15000);
  r->execute();
  EXPECT_NEAR(r->getOut().value, 100, EPS);
  r->setPeriod(60000);
  at(16000);
  r->execute();
  EXPECT_NEAR(r->getOut().value, 200.0 * 16 / 60, EPS) << "still counted from the start";
  // Besides restarting the phase, this drops the overdue updates: only two scans have run in 16 s,
  // so without the restart the scan at 16400 ms would serve one of those still owed and change the
  // value.
  r->setUpdateInterval(500);  // a new cycle from 16 s
  at(16400);
  r->execute();
  EXPECT_NEAR(r->getOut().value, 200.0 * 16 / 60, EPS) << "not due yet";
  at(16500);
  r->execute();
  EXPECT_NEAR(r->getOut().value, 200.0 * 0.5 / 60, EPS);
}

// With no usable period there is no phase to compute, so the output keeps its null start value
// even on scans where an update is due.
TEST_F(GeneratorBlocks, RampPeriodOfZeroOrLessNeverUpdates) {
  for (int32_t period : {0, -1000}) {
    mark();
    auto r = make<control::Ramp>();
    // Stored past every setter (the generic ones clamp too).
    std::memcpy(r->slotData + control::Ramp::SLOT_PERIOD.offset, &period, sizeof period);
    r->start();
    for (int64_t ms : {1000, 2000, 7500}) {
      at(ms);
      r->execute();
      EXPECT_EQ(r->getOut(), (status_double_t{0x40, 0})) << period << " at " << ms << " ms";
    }
  }
}

// Both settings share a lower limit of 50 and have no upper one: INT32_MAX is stored unchanged.
template <class T>
void limitsOfTheTestSignals() {
  auto g = make<T>();
  const struct {
    int32_t requested, stored;
  } cases[] = {{-1, 50}, {0, 50}, {49, 50}, {50, 50}, {60000, 60000}, {INT32_MAX, INT32_MAX}};
  for (const auto& tc : cases) {
    g->setPeriod(tc.requested);
    EXPECT_EQ(g->getPeriod(), tc.stored) << T::TYPE.name << " period " << tc.requested;
    g->setUpdateInterval(tc.requested);
    EXPECT_EQ(g->getUpdateInterval(), tc.stored) << T::TYPE.name << " updateInterval " << tc.requested;
  }
}

TEST_F(GeneratorBlocks, TestSignalSettingsHaveALowerLimit) {
  limitsOfTheTestSignals<control::Ramp>();
  limitsOfTheTestSignals<control::SineWave>();
}

TEST_F(GeneratorBlocks, TestSignalsDisabledAndEnabledAgain) {
  disableAndEnable<control::Ramp>(200.0 / 30);
  // One second is 1/30 of the default period, so the expected value is 50 + 50 * sin(12 degrees),
  // about 60.4.
  disableAndEnable<control::SineWave>(50.0 + 50.0 * 0.20791169081775931);  // sin(2 pi / 30)
}

TEST_F(GeneratorBlocks, SineWaveFollowsTheSineOfThePhase) {
  auto s = make<control::SineWave>();
  // The quarter-period checks at 7500, 22500 and 37500 ms need an update due at exactly those
  // times; with a 1 s interval the output would still hold the value from half a second earlier.
  s->setUpdateInterval(500);
  s->setAmplitude(50);
  s->setOffset(50);
  s->start();
  const std::pair<int64_t, double> checks[] = {
      {7500, 100}, {15000, 50}, {22500, 0}, {30000, 50}, {37500, 100},
  };
  // Starts at the first due time and scans at every interval, so each update is served on time and
  // the sine is taken at the checked instant.
  int64_t now = 500;
  for (auto [ms, value] : checks) {
    for (; now <= ms; now += 500) {
      at(now);
      s->execute();
    }
    EXPECT_EQ(s->getOut().status, 0) << ms << " ms";
    EXPECT_NEAR(s->getOut().value, value, EPS) << ms << " ms";
  }
}

}  // namespace
