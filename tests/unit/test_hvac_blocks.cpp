// The floating actuator (RaiseLower) with its daily reset read from a
// CurrentTime service, the setpoint selection and the thermostat. Clocks
// are the test's: the tick clock and the wall clock move together by
// advance(). Expected values are worked out by hand from the blocks' rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "base/SysUtil.h"
#include "control/CurrentTime.h"
#include "control/RaiseLower.h"
#include "control/Thermostat.h"
#include "support/AppWorkDir.h"
#include "support/MakeBlock.h"

namespace {

using control::CurrentTime;
using control::RaiseLower;
using control::SetPoint;
using control::Tstat;
using core::status_bool_t;
using testing_support::make;

constexpr int64_t MS = 1'000'000;
constexpr int64_t S = 1'000 * MS;

class RaiseLowerTest : public testing_support::AppWorkDir {
 protected:
  // The wall clock at a UTC calendar time.
  void setWall(int year, int month1, int day, int hour, int minute) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month1 - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    ASSERT_TRUE(fake.setRealtimeNs(static_cast<int64_t>(timegm(&t)) * S));
  }
  // A CurrentTime service in the App, started.
  CurrentTime& addClock() {
    auto& c = static_cast<CurrentTime&>(app.add(app, "time", CurrentTime::TYPE));
    c.start();
    return c;
  }
  // Moves both clocks on by `ms`, lets the clock service work and scans the block.
  void run(RaiseLower& rl, int64_t ms) {
    fake.advance(ms * MS);
    if (clock_ != nullptr) clock_->work();
    rl.execute();
  }
  bool logged(const std::string& text) const {
    for (const auto& e : fake.logEntries()) {
      if (e.text.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The state and both relays.
  static std::string state(const RaiseLower& rl) {
    return std::to_string(rl.getFunction()) + (rl.getRaise() ? " raise" : "") + (rl.getLower() ? " lower" : "") +
           " out " + std::to_string(static_cast<int>(rl.getOut()));
  }

  CurrentTime* clock_ = nullptr;
};

const std::string STATIC = "1 out 7";
const std::string RAISING = "3 raise out 10";
const std::string LOWERING = "2 lower out 4";
const std::string RESET_RAISING = "4 raise out 10";
const std::string RESET_LOWERING = "5 lower out 4";

TEST_F(RaiseLowerTest, StartClosesTheActuatorThenPulsesFollowTheCommand) {
  auto rl = make<RaiseLower>();  // drive time 60 s, deadband 0.5
  rl->start();
  EXPECT_TRUE(logged("RaiseLower: No CurrentTime found."));
  EXPECT_EQ(state(*rl), RESET_LOWERING) << "a closing reset of twice the drive time";
  run(*rl, 119'999);
  EXPECT_EQ(state(*rl), RESET_LOWERING);
  run(*rl, 1);
  EXPECT_EQ(state(*rl), STATIC);
  EXPECT_EQ(rl->getVirtualPosition(), 0.0);

  // From 20 % to 50 %: 30 % of 60 s is 18 s of raising.
  rl->setVirtualPosition(20);
  rl->setIn(50);
  EXPECT_EQ(rl->getLastValidIn(), 50.0);
  EXPECT_EQ(state(*rl), RAISING);
  run(*rl, 17'999);
  EXPECT_EQ(state(*rl), RAISING);
  run(*rl, 1);
  EXPECT_EQ(state(*rl), STATIC);
  EXPECT_EQ(rl->getVirtualPosition(), 50.0);

  // Within half the deadband nothing moves; beyond it a 0.3 % pulse of 180 ms.
  rl->setIn(50.2);
  EXPECT_EQ(rl->getLastValidIn(), 50.0);
  EXPECT_EQ(state(*rl), STATIC);
  rl->setIn(50.3);
  EXPECT_EQ(state(*rl), RAISING);
  run(*rl, 179);
  EXPECT_EQ(state(*rl), RAISING);
  run(*rl, 1);
  EXPECT_EQ(state(*rl), STATIC);
  EXPECT_DOUBLE_EQ(rl->getVirtualPosition(), 50.3);

  // Lowering to 20: 30.3 % is 18.18 s.
  rl->setIn(20);
  EXPECT_EQ(state(*rl), LOWERING);
  run(*rl, 18'179);
  EXPECT_EQ(state(*rl), LOWERING);
  run(*rl, 1);
  EXPECT_EQ(state(*rl), STATIC);
  EXPECT_EQ(rl->getVirtualPosition(), 20.0);
}

TEST_F(RaiseLowerTest, NewCommandCutsTheMovementShort) {
  auto rl = make<RaiseLower>();
  rl->start();
  run(*rl, 120'000);
  rl->setVirtualPosition(20);
  rl->setIn(50);  // 18 s
  run(*rl, 6'000);
  // A third of the way: 20 + 6/18 x 30 = 30, which is the new command.
  rl->setIn(30);
  EXPECT_DOUBLE_EQ(rl->getVirtualPosition(), 30.0);
  EXPECT_EQ(state(*rl), STATIC);
  // Cut short again, going the other way: 4 s into a 12 s lowering to 10.
  rl->setIn(10);
  EXPECT_EQ(state(*rl), LOWERING);
  run(*rl, 4'000);
  rl->setIn(60);  // 30 - 4/12 x 20 = 23.33..., then raising 36.67 % = 22 s
  EXPECT_NEAR(rl->getVirtualPosition(), 30.0 - 20.0 / 3, 1e-9);
  EXPECT_EQ(state(*rl), RAISING);
  run(*rl, 22'000);
  EXPECT_EQ(state(*rl), STATIC);
  EXPECT_EQ(rl->getVirtualPosition(), 60.0);
}

TEST_F(RaiseLowerTest, EndCommandsDriveAgainstTheEndStopAndResetsTakeCommandsAtTheirEnd) {
  auto rl = make<RaiseLower>();
  rl->setDriveTimeMs(500);
  EXPECT_EQ(rl->getDriveTimeMs(), 1000) << "at least a second";
  rl->setDriveTimeMs(60'000);
  rl->start();
  run(*rl, 120'000);
  rl->setIn(150);
  EXPECT_EQ(rl->getIn(), 100.0) << "held to 0 ... 100";
  EXPECT_EQ(state(*rl), RESET_RAISING);
  // A command during the reset waits for its end.
  run(*rl, 60'000);
  rl->setIn(40);
  EXPECT_EQ(rl->getLastValidIn(), 40.0);
  EXPECT_EQ(state(*rl), RESET_RAISING);
  run(*rl, 59'999);
  EXPECT_EQ(state(*rl), RESET_RAISING);
  run(*rl, 1);
  // At 100 %, then down to 40: 60 % is 36 s.
  EXPECT_EQ(rl->getVirtualPosition(), 100.0);
  EXPECT_EQ(state(*rl), LOWERING);
  run(*rl, 36'000);
  EXPECT_EQ(state(*rl), STATIC);
  EXPECT_EQ(rl->getVirtualPosition(), 40.0);

  // The reset action closes fully and comes back; invoked again during the
  // reset it starts the reset time again.
  rl->invokeVoid(RaiseLower::SLOT_RESET);
  EXPECT_EQ(state(*rl), RESET_LOWERING);
  run(*rl, 100'000);
  rl->invokeVoid(RaiseLower::SLOT_RESET);
  run(*rl, 100'000);
  EXPECT_EQ(state(*rl), RESET_LOWERING);
  run(*rl, 20'000);
  EXPECT_EQ(rl->getVirtualPosition(), 0.0);
  EXPECT_EQ(state(*rl), RAISING);  // back to 40: 24 s
  run(*rl, 24'000);
  EXPECT_EQ(rl->getVirtualPosition(), 40.0);

  // stop() counts the part of a movement travelled and leaves the relays.
  rl->setIn(70);  // 18 s
  run(*rl, 9'000);
  rl->stop();
  EXPECT_DOUBLE_EQ(rl->getVirtualPosition(), 55.0);
  EXPECT_EQ(state(*rl), RAISING);
}

TEST_F(RaiseLowerTest, DailyResetAtItsTimeOncePerDay) {
  setWall(2024, 6, 1, 23, 50);
  clock_ = &addClock();
  auto rl = make<RaiseLower>();  // daily reset at 23:55
  rl->start();
  EXPECT_FALSE(logged("No CurrentTime found"));
  run(*rl, 120'000);  // 23:52
  rl->setIn(50);
  run(*rl, 30'000);
  ASSERT_EQ(state(*rl), STATIC);
  ASSERT_EQ(rl->getVirtualPosition(), 50.0);
  // 23:54:59.
  run(*rl, 149'000);
  ASSERT_EQ(clock_->getMinute(), 54);
  EXPECT_EQ(state(*rl), STATIC);
  run(*rl, 1'001);  // 23:55:00.001, more than a second after the last refresh
  EXPECT_EQ(state(*rl), RESET_LOWERING);
  run(*rl, 120'000);
  EXPECT_EQ(rl->getVirtualPosition(), 0.0);
  EXPECT_EQ(state(*rl), RAISING) << "back to the command";
  run(*rl, 30'000);
  EXPECT_EQ(state(*rl), STATIC);
  EXPECT_EQ(rl->getVirtualPosition(), 50.0);
  // Not again the same day, nor after midnight before 23:55.
  for (int minute = 0; minute < 24 * 60 - 5; ++minute) {
    run(*rl, 60'000);
    ASSERT_EQ(state(*rl), STATIC) << clock_->getDay() << " " << int(clock_->getHour()) << ":"
                                  << int(clock_->getMinute());
  }
  // 23:52:30 on the 2nd.
  ASSERT_EQ(clock_->getDay(), 2);
  ASSERT_EQ(clock_->getHour(), 23);
  ASSERT_EQ(clock_->getMinute(), 52);
  run(*rl, 149'000);
  EXPECT_EQ(state(*rl), STATIC) << "23:54:59";
  run(*rl, 1'001);
  EXPECT_EQ(state(*rl), RESET_LOWERING) << "due again on the 2nd at 23:55";

  // Switched off, it never happens.
  run(*rl, 150'000);
  rl->setMidnightResetEnabled(false);
  for (int minute = 0; minute < 24 * 60 + 1; ++minute) {  // to 23:58:30 on the 3rd
    run(*rl, 60'000);
    ASSERT_EQ(state(*rl), STATIC);
  }
  ASSERT_EQ(clock_->getDay(), 3);
  ASSERT_EQ(clock_->getMinute(), 58);
  // Switched on again after 23:55, it comes at once: the day counts as not done.
  rl->setMidnightResetEnabled(true);
  run(*rl, 1);
  EXPECT_EQ(state(*rl), RESET_LOWERING);
}

TEST_F(RaiseLowerTest, NoDailyResetWithoutAKnownClock) {
  // The wall clock ten days before 2000: the service does not know the time.
  ASSERT_TRUE(fake.setRealtimeNs(SysUtil::EPOCH_2000_NS - 10 * 86'400 * S));
  clock_ = &addClock();
  auto rl = make<RaiseLower>();
  rl->start();
  EXPECT_FALSE(logged("No CurrentTime found"));
  run(*rl, 120'000);
  for (int minute = 0; minute < 24 * 60 + 10; ++minute) {
    run(*rl, 60'000);
    ASSERT_EQ(state(*rl), STATIC);
  }
  // The clock becomes known at 23:58: the first day only sets the reset
  // day up, as yesterday, so today's reset is still due.
  setWall(2024, 6, 3, 23, 58);
  run(*rl, 2'000);
  EXPECT_EQ(state(*rl), STATIC);
  run(*rl, 1'000);
  EXPECT_EQ(state(*rl), RESET_LOWERING);
}

// Regression: switching the daily reset off and on again while the clock
// was not known left it off for good once the clock became known.
TEST_F(RaiseLowerTest, DailyResetSwitchedOnWhileTheClockIsUnknownComesBack) {
  ASSERT_TRUE(fake.setRealtimeNs(SysUtil::EPOCH_2000_NS - 10 * 86'400 * S));
  clock_ = &addClock();
  auto rl = make<RaiseLower>();
  rl->start();
  run(*rl, 120'000);
  rl->setMidnightResetEnabled(false);
  rl->setMidnightResetEnabled(true);
  setWall(2024, 6, 3, 23, 58);
  run(*rl, 2'000);  // the clock is known: the reset day is set up as yesterday
  EXPECT_EQ(state(*rl), STATIC);
  run(*rl, 1'000);
  EXPECT_EQ(state(*rl), RESET_LOWERING);
}

// ---- SetPoint -------------------------------------------------------------------------

TEST(SetPointTest, SetpointWrittenTooCloseGivesWay) {
  auto sp = make<SetPoint>();  // cooling 30, heating 0, minDiff 2
  sp->setOccCoolSp(24);
  sp->setOccHeatSp(21);
  sp->setOccHeatSp(23);
  EXPECT_EQ(sp->getOccHeatSp(), 22.0) << "a heating setpoint too high is lowered";
  EXPECT_EQ(sp->getOccCoolSp(), 24.0);

  auto sp2 = make<SetPoint>();
  sp2->setOccCoolSp(24);
  sp2->setOccHeatSp(21);
  sp2->setOccCoolSp(22);
  EXPECT_EQ(sp2->getOccCoolSp(), 23.0) << "a cooling setpoint too low is raised";
  EXPECT_EQ(sp2->getOccHeatSp(), 21.0);

  // Each pair keeps to itself.
  sp2->setStbyHeatSp(29);
  EXPECT_EQ(sp2->getStbyHeatSp(), 28.0);
  sp2->setUnocCoolSp(-1);
  EXPECT_EQ(sp2->getUnocCoolSp(), 2.0);
  EXPECT_EQ(sp2->getOccHeatSp(), 21.0);

  // A larger minDiff raises every cooling setpoint that is now too close.
  sp2->setMinDiff(5);
  EXPECT_EQ(sp2->getOccCoolSp(), 26.0);
  EXPECT_EQ(sp2->getStbyCoolSp(), 33.0);
  EXPECT_EQ(sp2->getUnocCoolSp(), 5.0);
  EXPECT_EQ(sp2->getOccHeatSp(), 21.0);
  EXPECT_EQ(sp2->getStbyHeatSp(), 28.0);
  EXPECT_EQ(sp2->getUnocHeatSp(), 0.0);
}

TEST(SetPointTest, OccupancySelectsThePairAndCvTheMode) {
  auto sp = make<SetPoint>();
  sp->setMinDiff(0);
  sp->setUnocCoolSp(28);
  sp->setUnocHeatSp(15);
  sp->setStbyCoolSp(26);
  sp->setStbyHeatSp(18);
  sp->setOccCoolSp(24);
  sp->setOccHeatSp(20);
  const struct {
    int occupancy;
    double offset, cv;
    double effCool, effHeat;
    bool cooling;
  } cases[] = {
      {1, 0, 22, 24, 20, true},    // exactly the middle cools
      {1, 0, 21.99, 24, 20, false},
      {0, 0, 21.5, 28, 15, true},  // middle 21.5
      {0, 0, 21.4, 28, 15, false},
      {2, 0, 22, 26, 18, true},
      {2, 1.5, 23, 27.5, 19.5, false},  // middle 23.5
      {7, 0, 23, 24, 20, true},    // out of range: occupied
      {-1, -2, 20, 22, 18, true},
  };
  for (const auto& c : cases) {
    sp->setOccupancy(c.occupancy);
    sp->setSpOffset(c.offset);
    sp->setCv(c.cv);
    sp->execute();
    SCOPED_TRACE(::testing::Message() << "occupancy " << c.occupancy << " offset " << c.offset << " cv " << c.cv);
    EXPECT_EQ(sp->getEffCoolSp(), c.effCool);
    EXPECT_EQ(sp->getEffHeatSp(), c.effHeat);
    EXPECT_EQ(sp->getCoolActive(), c.cooling);
    EXPECT_EQ(sp->getHeatActive(), !c.cooling);
    EXPECT_EQ(sp->getEffSp(), c.cooling ? c.effCool : c.effHeat);
  }
  core::Sys::app.modsPending = false;
}

// ---- Tstat ----------------------------------------------------------------------------

TEST(TstatTest, CallsStartOutsideTheBandAndEndAcrossTheSetpoint) {
  const status_bool_t ON{0, true}, OFF{0, false}, NUL{0x40, false};
  auto t = make<Tstat>();
  t->setSp(20);
  t->setDiff(2);
  const struct {
    bool heating;
    core::status_double_t cv;
    status_bool_t raise, lower, out;
  } scans[] = {
      {true, {0x40, 0}, NUL, NUL, NUL},
      {true, {0, 20.5}, NUL, NUL, NUL},  // inside the band after an invalid cv: stays null
      {true, {0, 18.9}, ON, OFF, ON},  {true, {0, 19.5}, ON, OFF, ON},
      {true, {0, 20.0}, ON, OFF, ON},  {true, {0, 20.1}, OFF, OFF, OFF},
      {true, {0, 19.1}, OFF, OFF, OFF},  // back in the band: no new call
      {true, {0, 21.1}, OFF, ON, OFF},   // the cooling call shows on lower only
      {false, {0, 20.5}, OFF, ON, ON},   {false, {0, 20.0}, OFF, ON, ON},
      {false, {0, 19.9}, OFF, OFF, OFF}, {false, {0x02, 30}, NUL, NUL, NUL},
      {false, {0, 21.01}, OFF, ON, ON},
  };
  int n = 0;
  for (const auto& s : scans) {
    t->setIsHeating(s.heating);
    t->setCv(s.cv);
    t->execute();
    EXPECT_EQ(t->getRaise(), s.raise) << "scan " << n;
    EXPECT_EQ(t->getLower(), s.lower) << "scan " << n;
    EXPECT_EQ(t->getOut(), s.out) << "scan " << n;
    ++n;
  }
  // No band: a call ends as soon as cv reaches the setpoint's other side.
  auto t0 = make<Tstat>();
  t0->setSp(20);
  t0->setIsHeating(true);
  t0->setCv({0, 19.99});
  t0->execute();
  EXPECT_EQ(t0->getOut(), ON);
  t0->setCv({0, 20});
  t0->execute();
  EXPECT_EQ(t0->getOut(), ON);
  t0->setCv({0, 20.01});
  t0->execute();
  EXPECT_EQ(t0->getOut(), OFF);
  EXPECT_EQ(t0->getLower(), ON);
  core::Sys::app.modsPending = false;
}

}  // namespace
