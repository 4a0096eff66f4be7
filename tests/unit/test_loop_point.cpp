// The PID loop on a fake clock: its terms and limits sample by sample, and
// closed loops against a first-order plant written here (a room heated or
// cooled by the loop's output).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "control/LoopPoint.h"
#include "core/App.h"
#include "core/Sys.h"
#include "platform/FakeEnv.h"
#include "support/MakeBlock.h"

namespace {

using control::LoopPoint;
using core::status_double_t;
using testing_support::make;

constexpr int64_t MS = 1'000'000;
constexpr int64_t S = 1'000'000'000;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

class LoopPointTest : public ::testing::Test {
 protected:
  void TearDown() override { core::Sys::app.modsPending = false; }

  // A loop sampling every scan (exTime 0) unless the test sets otherwise,
  // started at time 0: the times of at() and scan() count from here.
  std::unique_ptr<LoopPoint> loop(double kp, double ki, double kd, bool direct) {
    t0_ = clock.monotonicNs() + 1000 * S;
    now_ = 0;
    auto l = make<LoopPoint>();
    l->setProportionalConstant(kp);
    l->setIntegralConstant(ki);
    l->setDerivativeConstant(kd);
    l->setDirect(direct);
    l->setExTime(0);
    at(0);
    l->start();
    return l;
  }
  // One scan at `ms` milliseconds after the test's start with these inputs.
  void scan(LoopPoint& l, int64_t ms, double sp, double cv) {
    at(ms);
    l.setSetpoint({0, sp});
    l.setControlledVariable({0, cv});
    l.execute();
  }
  void at(int64_t ms) { ASSERT_TRUE(clock.setMonotonicNs(t0_ + ms * MS)) << ms; }

  platform::FakeEnv clock;
  platform::ScopedEnv scoped{&clock};
  int64_t now_ = 0;  // milliseconds since the loop's start, for the closed loops

 private:
  int64_t t0_ = 0;
};

TEST_F(LoopPointTest, DisabledGivesZero) {
  auto l = loop(2, 1, 0, false);
  l->setLoopEnable(false);
  for (double cv : {0.0, 50.0, NaN}) {
    scan(*l, 1000, 20, cv);
    EXPECT_EQ(l->getOut(), (status_double_t{0, 0.0})) << cv;
  }
}

// Proportional only: the bias is added, and direct action inverts.
TEST_F(LoopPointTest, ProportionalWithBias) {
  const struct {
    bool direct;
    double sp, cv, out;
  } cases[] = {
      {false, 20, 18, 54}, {true, 20, 18, 46}, {false, 20, 60, 0},  // clamped to min
      {true, 20, 80, 100},                                          // clamped to max
  };
  for (const auto& c : cases) {
    auto l = loop(2, 0, 0, c.direct);
    l->setBias(50);
    scan(*l, 1000, c.sp, c.cv);
    EXPECT_EQ(l->getOut(), (status_double_t{0, c.out})) << c.direct << " " << c.cv;
  }
}

// The first sample takes the error as it is; later ones integrate
// error x seconds with Kp x Ki / 60 per repeat and minute, without bias.
TEST_F(LoopPointTest, IntegralAndDerivativeTerms) {
  auto l = loop(2, 3, 0, false);
  l->setBias(50);
  scan(*l, 1000, 20, 18);
  EXPECT_EQ(l->getOut(), (status_double_t{0, 4})) << "P only at the first sample, no bias with integral action";
  scan(*l, 3000, 20, 18);  // 2 s of error 2
  EXPECT_DOUBLE_EQ(l->integral(), 4.0);
  EXPECT_DOUBLE_EQ(l->getOut().value, 4 + 2 * 3 * 4.0 / 60);

  auto d = loop(2, 0, 3, false);
  scan(*d, 1000, 20, 18);
  EXPECT_DOUBLE_EQ(d->getOut().value, 4) << "no derivative at the first sample";
  scan(*d, 1500, 20, 17);  // the error rose by 1 in 0.5 s
  EXPECT_DOUBLE_EQ(d->getOut().value, 3 * 2 + 1 * (2 * 3) / 0.5);
}

// A NaN input holds the output and reports fault, leaving the integral.
TEST_F(LoopPointTest, NaNInputHoldsAndFaults) {
  for (bool spNaN : {false, true}) {
    auto l = loop(1, 6, 0, false);
    l->setBias(0);
    scan(*l, 1000, 50, 40);
    scan(*l, 2000, 50, 8);  // out = 42 + 6 x 42 / 60 = 46.2
    const double integral = l->integral();
    const double out = l->getOut().value;
    ASSERT_GT(out, 0);
    scan(*l, 3000, spNaN ? NaN : 50, spNaN ? 8 : NaN);
    EXPECT_EQ(l->getOut(), (status_double_t{0x02, out}));
    EXPECT_EQ(l->integral(), integral);
    scan(*l, 4000, 50, 8);
    EXPECT_EQ(l->getOut().status, 0) << "recovers at the next sample";
  }
}

// exTime 1000 with 250 ms scans: at most one new output per second; with
// exTime 0 every scan samples.
TEST_F(LoopPointTest, SamplesAtItsOwnPeriod) {
  for (int32_t exTime : {1000, 0}) {
    auto l = loop(1, 0, 0, false);
    l->setExTime(exTime);
    int samples = 0;
    double last = -1;
    for (int i = 1; i <= 40; ++i) {  // 10 s of scans
      scan(*l, i * 250, 100, i);  // the error changes every scan
      if (l->getOut().value != last) ++samples;
      last = l->getOut().value;
    }
    EXPECT_EQ(samples, exTime == 0 ? 40 : 10) << exTime;
  }
}

TEST_F(LoopPointTest, ZeroGainHoldsTheOutput) {
  auto l = loop(1, 0, 0, false);
  scan(*l, 1000, 30, 0);
  ASSERT_EQ(l->getOut().value, 30);
  l->setProportionalConstant(0);
  scan(*l, 2000, 90, 0);
  EXPECT_EQ(l->getOut(), (status_double_t{0, 30}));
}

// Doubling the gain halves the integral: the integral term is unchanged.
TEST_F(LoopPointTest, GainChangesAreBumpless) {
  auto l = loop(2, 3, 0, false);
  scan(*l, 1000, 20, 10);
  scan(*l, 5000, 20, 10);
  const double integral = l->integral();
  ASSERT_GT(integral, 0);
  l->setProportionalConstant(4);
  EXPECT_DOUBLE_EQ(l->integral(), integral / 2);
  l->setIntegralConstant(6);
  EXPECT_DOUBLE_EQ(l->integral(), integral / 4);
  EXPECT_DOUBLE_EQ(4 * 6 * l->integral(), 2 * 3 * integral);
  // Enabling the loop again clears the integral.
  l->setLoopEnable(false);
  l->setLoopEnable(true);
  EXPECT_EQ(l->integral(), 0);
}

// maxDelta limits each sample's move, also towards a changed range.
TEST_F(LoopPointTest, MaxDeltaLimitsEachStep) {
  auto l = loop(1, 0, 0, false);
  l->setBias(20);
  scan(*l, 1000, 0, 0);
  ASSERT_EQ(l->getOut().value, 20);
  l->setMaxDelta(5);
  double expected = 20;
  for (int i = 2; i <= 6; ++i) {
    scan(*l, i * 1000, 60, 0);  // the result jumps to 80
    expected += 5;
    EXPECT_EQ(l->getOut().value, expected) << i;
  }
  l->setMax(10);  // the output approaches the new range 5 at a time
  scan(*l, 7000, 60, 0);
  EXPECT_EQ(l->getOut().value, expected - 5);
}

// min above max is not guarded: above max gives max, below that min.
TEST_F(LoopPointTest, MinAboveMax) {
  auto l = loop(1, 0, 0, false);
  l->setMin(60);
  l->setMax(40);
  scan(*l, 1000, 50, 0);
  EXPECT_EQ(l->getOut().value, 40);
  scan(*l, 2000, 30, 0);
  EXPECT_EQ(l->getOut().value, 60);
}

TEST_F(LoopPointTest, SettersClampNegativeValues) {
  auto l = make<LoopPoint>();
  l->setProportionalConstant(-1);
  l->setIntegralConstant(-1);
  l->setDerivativeConstant(-1);
  l->setMaxDelta(-1);
  l->setExTime(-1);
  EXPECT_EQ(l->getProportionalConstant(), 0.0);
  EXPECT_EQ(l->getIntegralConstant(), 0.0);
  EXPECT_EQ(l->getDerivativeConstant(), 0.0);
  EXPECT_EQ(l->getMaxDelta(), 0.0);
  EXPECT_EQ(l->getExTime(), 0);
  l->setMin(-5);  // not clamped
  EXPECT_EQ(l->getMin(), -5);
}

// ---- closed loop ------------------------------------------------------------

// A room: its temperature approaches ambient + gain x out with a time
// constant of tau seconds (gain negative for cooling).
struct Room {
  double temp;
  double ambient;
  double gain;
  double tau = 300;
  void step(double out, double seconds) {
    const double target = ambient + gain * out;
    temp += (target - temp) * (1 - std::exp(-seconds / tau));
  }
};

class ClosedLoop : public LoopPointTest {
 protected:
  // Runs `seconds` of 1 s scans; checks the output stays within min ...
  // max and moves at most maxDelta per sample. Returns the largest
  // distance from the setpoint over the last `tailSeconds`.
  double run(LoopPoint& l, Room& room, double sp, int seconds, int tailSeconds = 600) {
    double worst = 0;
    for (int i = 0; i < seconds; ++i) {
      const double before = l.getOut().status == 0 ? l.getOut().value : 0;
      now_ += 1000;
      scan(l, now_, sp, room.temp);
      const status_double_t out = l.getOut();
      EXPECT_EQ(out.status, 0) << now_;
      EXPECT_GE(out.value, l.getMin()) << now_;
      EXPECT_LE(out.value, l.getMax()) << now_;
      if (l.getMaxDelta() > 0) {
        EXPECT_LE(std::fabs(out.value - before), l.getMaxDelta() + 1e-9) << now_;
      }
      // The integral term alone stays within the output's range.
      const double iTerm = l.getProportionalConstant() * l.getIntegralConstant() * l.integral() / 60;
      EXPECT_LE(std::fabs(iTerm), l.getMax() + 1e-9) << now_;
      room.step(out.value, 1.0);
      if (i >= seconds - tailSeconds) worst = std::max(worst, std::fabs(room.temp - sp));
      if (::testing::Test::HasFailure()) break;
    }
    return worst;
  }
};

TEST_F(ClosedLoop, ReverseActionHeatsToTheSetpoint) {
  auto l = loop(10, 0.5, 0, false);
  l->setExTime(1000);
  Room room{10, 10, 0.2};
  EXPECT_LT(run(*l, room, 22, 3600), 0.05);
  EXPECT_NEAR(l->getOut().value, 60, 0.5) << "the output that holds 22 degrees";
}

TEST_F(ClosedLoop, DirectActionCoolsFromAbove) {
  auto l = loop(10, 0.5, 0, true);
  l->setExTime(1000);
  Room room{34, 34, -0.2};
  EXPECT_LT(run(*l, room, 22, 3600), 0.05);
  EXPECT_NEAR(l->getOut().value, 60, 0.5);
}

TEST_F(ClosedLoop, RateLimitedLoopStillSettles) {
  auto l = loop(10, 0.5, 2, false);
  l->setExTime(1000);
  l->setMaxDelta(2);
  Room room{10, 10, 0.2};
  EXPECT_LT(run(*l, room, 22, 3600), 0.05);
}

// An unreachable setpoint saturates the output; the integral stops at its
// bound, so when the setpoint comes within reach the output leaves the
// limit at the next sample instead of unwinding for minutes.
TEST_F(ClosedLoop, SaturatedOutputDoesNotWindUp) {
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "reverse");
    auto l = loop(10, 0.5, 0, direct);
    Room room = direct ? Room{34, 34, -0.2} : Room{10, 10, 0.2};  // reaches 14 ... 30 at most
    const double unreachable = direct ? 5 : 50;
    run(*l, room, unreachable, 3600, 0);
    ASSERT_EQ(l->getOut().value, 100);
    const double iTerm = 10 * 0.5 * l->integral() / 60;
    EXPECT_NEAR(direct ? -iTerm : iTerm, 100, 1e-9) << "the integral stopped at its bound";
    now_ += 1000;
    scan(*l, now_, 22, room.temp);
    EXPECT_LT(l->getOut().value, 100) << "out of saturation at once";
    EXPECT_LT(run(*l, room, 22, 3600), 0.05);
  }
}

}  // namespace
