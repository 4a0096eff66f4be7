// The pulse inputs against the terminal simulator in-process, with pulses
// and pulse rates on the swappable clock: counting, presets, override and
// auto, and the fixed, sliding and triggered rates.
#include <gtest/gtest.h>

#include "io/PulseInputs.h"
#include "support/SimIoFixture.h"

namespace {

using corvane::Point;
using corvane::PulseInputCount;
using corvane::PulseInputFixedWindow;
using corvane::PulseInputSlidingWindow;
using corvane::PulseInputTrigger;
namespace simio = platform::simio;

// One second in the nanoseconds of the swappable clock.
constexpr int64_t SEC = 1'000'000'000;

class PulseInputs : public testing_support::SimIoFixture {
 protected:
  // Runs `p` once per second for `seconds` seconds.
  void runSeconds(Point& p, int seconds) {
    // The clock moves before each scan, so the scan sees the pulses of the second just passed. One
    // large step would give the rate types a single scan instead of one per second.
    for (int i = 0; i < seconds; ++i) {
      fake.advance(SEC);
      p.execute();
    }
  }
};

TEST_F(PulseInputs, CountPublishesTheCountSinceStartInTotalAndOut) {
  simio::addPulses(ui(2), 1000);  // counted before the start: not this point's
  PulseInputCount& p = addPoint<PulseInputCount>("p", 2);
  EXPECT_EQ(p.getStatus(), Point::STALE);
  EXPECT_EQ(outputs(simio::UNIVERSAL_INPUT, 2).mode, simio::MODE_PULSE);
  simio::addPulses(ui(2), 7);
  p.execute();
  EXPECT_EQ(p.getStatus(), 0);
  EXPECT_EQ(p.getTotal().value, 7.0);
  EXPECT_EQ(p.getOut().value, 7.0);
  EXPECT_EQ(p.getTotal().status, 0);

  fail(simio::UNIVERSAL_INPUT, 2, simio::FAIL_READ);
  // A failed read keeps the last count in total and marks it through the status.
  p.execute();
  EXPECT_EQ(p.getStatus(), Point::DOWN_STALE);
  EXPECT_EQ(p.getTotal().status, Point::DOWN_STALE);
  EXPECT_EQ(p.getTotal().value, 7.0);
}

TEST_F(PulseInputs, SetPresetsTheCountAndAFailedPresetFaults) {
  PulseInputCount& p = addPoint<PulseInputCount>("p", 2);
  simio::addPulses(ui(2), 3);
  p.execute();
  // The preset goes to the channel's counter as well as to total, which is why the 2 pulses that
  // follow give 502.
  p.invokeDouble(PulseInputCount::SLOT_SET, 500.0);
  EXPECT_EQ(p.getTotal().value, 500.0) << "at once";
  EXPECT_EQ(p.getStatus(), 0);
  simio::addPulses(ui(2), 2);
  p.execute();
  EXPECT_EQ(p.getTotal().value, 502.0) << "counting goes on from the preset";
  p.invokeVoid(PulseInputCount::SLOT_RESET);
  p.execute();
  EXPECT_EQ(p.getTotal().value, 0.0);

  // A preset is a write to the channel. Its failure puts the point in fault, where a failed read
  // only gives down and stale.
  fail(simio::UNIVERSAL_INPUT, 2, simio::FAIL_WRITE);
  p.doSet(9.0);
  EXPECT_EQ(p.getStatus(), Point::FAULT);
  EXPECT_TRUE(logged("PulseInput set action error!"));
}

TEST_F(PulseInputs, APointInConflictPresetsNothing) {
  PulseInputCount& a = addPoint<PulseInputCount>("a", 2);
  simio::addPulses(ui(2), 6);
  a.execute();
  PulseInputCount& b = addPoint<PulseInputCount>("b", 2);
  ASSERT_TRUE(b.conflict());
  // The preset would overwrite the counter that a also reads. a is not executed while b is
  // present, so it takes no fault and needs no restart, which would begin its count anew.
  b.doSet(100.0);
  EXPECT_EQ(b.getStatus(), Point::FAULT);
  EXPECT_NE(b.getTotal().value, 100.0);
  ASSERT_TRUE(app.removeComp(b));
  a.execute();
  EXPECT_EQ(a.getTotal().value, 6.0) << "the other point's count is untouched";
}

TEST_F(PulseInputs, AutoAfterOverrideRestoresTheTotal) {
  PulseInputCount& p = addPoint<PulseInputCount>("p", 2);
  simio::addPulses(ui(2), 4);
  p.execute();
  p.invokeDouble(PulseInputCount::SLOT_OVERRIDE, 99.0);
  EXPECT_EQ(p.getStatus(), Point::OVERRIDDEN);
  // The channel goes on counting during the override. Auto first puts the old total of 4 back into
  // out, and the next read brings 8, so no pulses are lost.
  simio::addPulses(ui(2), 4);
  p.execute();
  EXPECT_EQ(p.getOut().value, 99.0);
  EXPECT_EQ(p.getTotal().value, 4.0) << "no reads while overridden";
  p.invokeVoid(PulseInputCount::SLOT_AUTO);
  EXPECT_EQ(p.getOut().value, 4.0);
  p.execute();
  EXPECT_EQ(p.getOut().value, 8.0);
}

TEST_F(PulseInputs, FixedWindowRateOfASteadyTwoPulsesPerSecond) {
  PulseInputFixedWindow& p = addPoint<PulseInputFixedWindow>("p", 3);
  // The scale turns pulses per second into pulses per minute: 2 x 60 = 120.
  p.setRateScale(60.0);
  simio::setRate(ui(3), 2.0);
  runSeconds(p, 1);  // the first change of the count restarts the period
  EXPECT_EQ(p.getStatus(), 0);
  // A period ends at the first scan past 60 s, here after 61 s: 122 pulses / 61 s x 60 = 120. The
  // scan at exactly 60 s computes nothing, so it shows 0 in the first period and the previous 120
  // later.
  for (int period = 1; period <= 3; ++period) {
    runSeconds(p, 60);
    EXPECT_EQ(p.getRate().value, period == 1 ? 0.0 : 120.0) << "not yet past the period " << period;
    runSeconds(p, 1);
    EXPECT_DOUBLE_EQ(p.getRate().value, 120.0) << "period " << period;
    EXPECT_DOUBLE_EQ(p.getOut().value, 120.0);
  }
  // 1 s up to the first change and three periods of 61 s make 184 s.
  EXPECT_EQ(p.getTotal().value, 2.0 * 184);
}

TEST_F(PulseInputs, FixedWindowComputesOncePerIntervalAfterTheFirstChange) {
  PulseInputFixedWindow& p = addPoint<PulseInputFixedWindow>("p", 3);
  p.setRateInterval(10.0);
  p.execute();
  // Several intervals pass without a pulse. Without a first change of the count no period is
  // running, so the rate stays 0.
  runSeconds(p, 30);
  EXPECT_EQ(p.getRate().status, 0);
  EXPECT_EQ(p.getRate().value, 0.0) << "no change of the count yet: nothing computed";
  simio::addPulses(ui(3), 5);
  p.execute();  // the first change starts the period
  runSeconds(p, 10);
  EXPECT_EQ(p.getRate().value, 0.0) << "10 s is not past the period";
  // The 5 pulses that started the period do not count in it: 22 / 11 s = 2.0, not 27 / 11 s.
  simio::addPulses(ui(3), 22);
  runSeconds(p, 1);
  EXPECT_DOUBLE_EQ(p.getRate().value, 2.0) << "22 pulses over 11 s";
  p.setRateInterval(0.2);
  EXPECT_EQ(p.getRateInterval(), 1.0);
  p.setDouble(p.findSlot("rateInterval"), -4.0);  // as the host writes it
  EXPECT_EQ(p.getRateInterval(), 1.0);
}

TEST_F(PulseInputs, SlidingWindowComputesFromTheNthStepOverTheLastN) {
  PulseInputSlidingWindow& p = addPoint<PulseInputSlidingWindow>("p", 4);
  p.setRateInterval(60.0);
  const auto step = [&](int64_t stepNs) {
    // A step is due only once its length has been exceeded, so the extra nanosecond makes every
    // call trigger exactly one.
    fake.advance(stepNs + 1);  // just past the step
    p.execute();
  };
  p.execute();
  simio::addPulses(ui(4), 1);
  p.execute();  // the first change: the restart queues the first sample
  ASSERT_EQ(p.queuedSamples(), 1u);
  simio::setRate(ui(4), 1.0);
  // With the default of 6 windows a step is 60 / 6 = 10 s. These five steps only fill the queue,
  // from one sample to six.
  for (int n = 1; n <= 5; ++n) {
    step(10 * SEC);
    EXPECT_EQ(p.getRate().value, 0.0) << "step " << n;
    EXPECT_EQ(p.queuedSamples(), static_cast<size_t>(n + 1));
  }
  step(10 * SEC);
  EXPECT_NEAR(p.getRate().value, 1.0, 1e-6) << "the sixth step covers the last 60 s";
  EXPECT_EQ(p.queuedSamples(), 6u);
  simio::setRate(ui(4), 3.0);
  step(10 * SEC);
  // The window now holds five steps at 1 pulse per second and one at 3: 50 + 30 = 80 pulses in 60
  // s, about 1.33.
  EXPECT_NEAR(p.getRate().value, (50.0 + 30.0) / 60.0, 0.05);
  for (int n = 0; n < 5; ++n) step(10 * SEC);
  EXPECT_NEAR(p.getRate().value, 3.0, 0.05);

  // Two windows is the least, which makes the step 60 / 2 = 30 s. The queue keeps its 6 samples,
  // since it does not shrink to the new number.
  p.setRateWindows(1);
  EXPECT_EQ(p.getRateWindows(), 2);
  for (int n = 0; n < 3; ++n) step(30 * SEC);
  EXPECT_EQ(p.queuedSamples(), 6u) << "one sample off and one on per computation";
  // The step becomes 60 / 8 = 7.5 s. Two steps bring the queue from 6 to 8 samples without a
  // computation, and the third computes again.
  p.setRateWindows(8);
  const double held = p.getRate().value;
  simio::setRate(ui(4), 5.0);
  step(7'500'000'000);
  step(7'500'000'000);
  EXPECT_EQ(p.getRate().value, held) << "suspended while the queue grows to 8";
  EXPECT_EQ(p.queuedSamples(), 8u);
  step(7'500'000'000);
  EXPECT_NE(p.getRate().value, held);
}

TEST_F(PulseInputs, TriggerComputesOnlyWhenAskedAndNotBeforeTheFirstChange) {
  PulseInputTrigger& p = addPoint<PulseInputTrigger>("p", 5);
  p.setRateInterval(0.5);
  EXPECT_EQ(p.getRateInterval(), 0.5) << "the trigger stores any interval";
  p.execute();
  fake.advance(SEC);
  p.invokeVoid(PulseInputTrigger::SLOT_RECALCULATE_RATE);
  EXPECT_EQ(p.getRate().value, 0.0) << "nothing before the count has changed";
  simio::addPulses(ui(5), 1);
  p.execute();  // the first change restarts the period
  // These 40 pulses belong to the period, while the single one before only started it. The
  // interval of 0.5 s passes many times in the 120 scans without a computation.
  simio::addPulses(ui(5), 40);
  runSeconds(p, 120);
  EXPECT_EQ(p.getRate().value, 0.0) << "never on time";
  p.doRecalculateRate();
  EXPECT_DOUBLE_EQ(p.getRate().value, 40.0 / 120.0);
  // The count jumps from 41 to 500. Without the restart of the period, the recalculation a second
  // later would take the jump for pulses.
  p.doSet(500.0);
  fake.advance(SEC);
  p.doRecalculateRate();
  EXPECT_DOUBLE_EQ(p.getRate().value, 40.0 / 120.0) << "a preset restarts the period";
}

TEST_F(PulseInputs, RateTypesKeepTheirStatusOnAFailedRead) {
  PulseInputFixedWindow& p = addPoint<PulseInputFixedWindow>("p", 6);
  simio::addPulses(ui(6), 1);
  // The good read clears stale first. After the failed one the status stays 0, unlike
  // PulseInputCount, which goes down and stale.
  p.execute();
  ASSERT_EQ(p.getStatus(), 0);
  fail(simio::UNIVERSAL_INPUT, 6, simio::FAIL_READ);
  p.execute();
  EXPECT_EQ(p.getStatus(), 0);
}

}  // namespace
