// The remote I/O points against a simulated trunk in-process: terminal
// conflicts within a device, index checks, reads and writes through the
// protocol engine's tables, output deltas and minimum times, overrides,
// the counter's set and rate, and slot changes while the file loads.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/XeloAppFixture.h"

namespace {

using namespace corvane;

// The shared setup of the tests below: two saved devices on one simulated trunk, and the points
// hung under them by each test. The base SetUp() has to come first, since savedXb16() and
// savedXb34() rely on what it prepares; `a` and `b` point at the components those calls return.
class XeloPointComponents : public testing_support::XeloAppFixture {
 protected:
  void SetUp() override {
    XeloAppFixture::SetUp();
    a = &savedXb16("a", "0102030405A6", 1);
    b = &savedXb34("b", "1112131415B6", 2, 3);
  }
  Xelo16Device* a = nullptr;
  Xelo34Device* b = nullptr;
};

TEST_F(XeloPointComponents, UniversalInputPointsOfOneDeviceConflictOtherDevicesDoNot) {
  auto& ai = point<XeloAnalogInput>(*a, "ai", 3);
  auto& n = point<XeloCounter>(*a, "n", 3);
  auto& other = point<XeloAnalogInput>(*b, "ai", 3);
  auto& ao = point<XeloAnalogOutput>(*a, "ao", 3);  // another terminal class
  // Nothing is expected of the conflict before this run; it gives the points time to execute and
  // notice each other.
  run(1200);
  EXPECT_EQ(ai.getStatus(), XeloPoint::FAULT);
  EXPECT_EQ(n.getStatus(), XeloPoint::FAULT);
  EXPECT_EQ(other.getStatus(), 0);
  EXPECT_EQ(ao.getStatus(), 0);
  // The conflict ends when one moves to a free input.
  n.setPointIndex(4);
  // Only `n` was touched, yet `ai` has to recover too, so the check for a conflict is repeated as
  // the points execute.
  run(100);
  EXPECT_EQ(ai.getStatus(), 0);
  EXPECT_EQ(n.getStatus(), 0);
}

TEST_F(XeloPointComponents, IndexOutsideTheModelOrAParentThatIsNoDeviceIsAFault) {
  auto& do6 = point<XeloDigitalOutput>(*a, "do6", 6);
  // No run() comes before this, so the index has to be checked while the point is being created,
  // not at its first read.
  EXPECT_EQ(do6.getStatus(), XeloPoint::FAULT);
  EXPECT_EQ(countLog("point index (6) is invalid"), 1);
  auto& do6b = point<XeloDigitalOutput>(*b, "do6", 6);  // an XB-34 has ten
  run(1200);
  EXPECT_EQ(do6b.getStatus(), 0);
  auto& folder = make<core::Folder>(app, "f");
  auto& loose = point<XeloAnalogInput>(folder, "ai", 1);
  EXPECT_EQ(loose.getStatus(), XeloPoint::FAULT);
  EXPECT_EQ(countLog("Unable to get device address: id = " + std::to_string(folder.id) + " error =254"), 1);
}

TEST_F(XeloPointComponents, InputsAreReadScaledAndHeldWithinTheirTolerance) {
  auto& ai = point<XeloAnalogInput>(*a, "ai", 1);
  ai.setMode(UI_MODE_VOLTAGE);
  ai.setScale(2.0);
  ai.setOffset(1.0);
  ai.setTolerance(0.5);
  auto& di = point<XeloDigitalInput>(*b, "di", 10);  // input 2 of the secondary
  di.setPolarity(true);
  // Raw 4095 is full scale, 10 V. Raw 4000 is 9.768 V, which scales to 20.54 and is only 0.46 away
  // from the 21 last put out. Raw 3500 gives 18.09, almost 3 away, so it replaces the old value.
  ASSERT_TRUE(trunk.setRaw("a", 1, 4095));
  ASSERT_TRUE(trunk.setDigital("b", 10, true));
  run(1500);
  EXPECT_DOUBLE_EQ(ai.getOut().value, 21.0);  // 10 V × 2 + 1
  EXPECT_EQ(ai.getOut().status, 0);
  EXPECT_FALSE(di.getOut().value) << "reversed";
  ASSERT_TRUE(trunk.setRaw("a", 1, 4000));  // 20.54 after scaling: within 0.5 of 21, held
  run(200);
  EXPECT_DOUBLE_EQ(ai.getOut().value, 21.0);
  ASSERT_TRUE(trunk.setRaw("a", 1, 3500));  // 18.09: taken
  run(200);
  EXPECT_NEAR(ai.getOut().value, 3500 * 10.0 / 4095 * 2 + 1, 1e-3);
}

TEST_F(XeloPointComponents, AnalogOutputWritesZeroAtOnceThenOnlyChangesAboveDelta) {
  auto& ao = point<XeloAnalogOutput>(*a, "ao", 2);
  ao.setScale(2.0f);
  ao.setDelta(0.5);
  run(300);
  EXPECT_EQ(ao.lastWritten(), 0.0) << "0 was written although in never changed";
  EXPECT_EQ(ao.getOut().status, 0);
  // 2.0 × scale 2 = 4.0 goes to the module. Point index 2 is element 1 of the simulated device's
  // array. Delta is compared after scaling: 4.4 differs from 4.0 by 0.4, below 0.5, so 4.0 stays
  // the last value written.
  ao.setIn(2.0);
  run(200);
  EXPECT_EQ(sim("a").ao[1], VynXelo::aoCode(4.0f));
  ao.setIn(2.2);  // 4.4: within delta
  run(200);
  EXPECT_EQ(ao.lastWritten(), 4.0);
  ao.setIn(11);  // held to 10
  EXPECT_EQ(ao.getIn(), 10.0);
  ao.doOverride(1.5);  // written without scale
  run(200);
  EXPECT_EQ(ao.getStatus(), XeloPoint::OVERRIDDEN);
  EXPECT_EQ(sim("a").ao[1], VynXelo::aoCode(1.5f));
  ao.doAuto();
  run(200);
  // `in` is still 10, and scaled by 2 it would be 20; the code expected is that of 10, the same
  // limit as for `in`.
  EXPECT_EQ(sim("a").ao[1], VynXelo::aoCode(10.0f));
}

TEST_F(XeloPointComponents, DigitalOutputHoldsMinimumOnTimeAndAFailedWriteIsStaleOnly) {
  auto& dout = point<XeloDigitalOutput>(*a, "do", 1);
  dout.setMinOn(1000);
  run(300);
  dout.setIn(true);
  run(100);
  EXPECT_EQ(sim("a").dout & 1, 1);
  dout.setIn(false);
  // The output went on somewhere in the 100 before, so it has now been on for 500 to 600 of its
  // 1000. After the next 600 it is past 1100 and may drop.
  run(500);
  EXPECT_EQ(sim("a").dout & 1, 1) << "held on for minOn";
  run(600);
  EXPECT_EQ(sim("a").dout & 1, 0);

  // The engine refuses writes while paused: stale, not down.
  VynXelo::setServiceStatus(SERVICE_PAUSED);
  dout.setIn(true);
  // execute() is called directly so that exactly one write is tried while the engine is paused.
  // The next call, with the engine running again, has to clear the status by itself.
  dout.execute();
  EXPECT_EQ(dout.getStatus(), XeloPoint::STALE);
  VynXelo::setServiceStatus(SERVICE_RUNNING);
  dout.execute();
  EXPECT_EQ(dout.getStatus(), 0);
}

TEST_F(XeloPointComponents, InputOverrideHoldsTheValueUntilAuto) {
  auto& di = point<XeloDigitalInput>(*a, "di", 4);
  run(300);
  di.doOverride(true);
  EXPECT_EQ(di.getStatus(), XeloPoint::OVERRIDDEN);
  EXPECT_TRUE(di.getOut().value);
  run(100);
  EXPECT_TRUE(di.getOut().value) << "no scan read while overridden";
  di.doAuto();
  run(100);
  EXPECT_EQ(di.getStatus(), 0);
  // The simulated input was never set, so false here shows that the value comes from the trunk
  // again and the overridden true is gone.
  EXPECT_FALSE(di.getOut().value);
}

TEST_F(XeloPointComponents, CounterSetShowsAtTheNextExecutionAndCountsOnWithANewRate) {
  // The module's counter already stands at 1000 before the point exists, which makes the later
  // total of 0 meaningful.
  ASSERT_TRUE(trunk.setCounter("a", 5, 1000));
  run(300);
  auto& n = point<XeloCounter>(*a, "n", 5);
  n.setRateInterval(0.5);  // held to 1
  EXPECT_EQ(n.getRateInterval(), 1.0);
  run(100);
  EXPECT_EQ(n.getTotal().value, 0.0) << "counted from the module's counter at initialisation";
  ASSERT_TRUE(trunk.setCounter("a", 5, 1010));
  run(100);
  EXPECT_EQ(n.getTotal().value, 10.0);
  n.doSet(100);
  n.execute();
  EXPECT_EQ(n.getTotal().value, 100.0);
  // The module moves from 1010 to 1030, so 20 is added to the 100 that was set. The run of 1500 is
  // longer than the rate interval of 1, so a rate can be worked out.
  ASSERT_TRUE(trunk.setCounter("a", 5, 1030));
  run(1500);
  EXPECT_EQ(n.getTotal().value, 120.0);
  EXPECT_GT(n.getRate().value, 0.0);
  n.doReset();
  n.execute();
  EXPECT_EQ(n.getTotal().value, 0.0);
}

TEST_F(XeloPointComponents, StoppedEngineLeavesPointsDownAndUninitialised) {
  // The engine is stopped before the point is created, so the point meets a stopped engine at its
  // very first attempt to initialise.
  VynXelo::stop();
  auto& ai = point<XeloAnalogInput>(*a, "ai", 1);
  EXPECT_FALSE(ai.isInitialized());
  EXPECT_EQ(ai.getStatus(), XeloPoint::DOWN);
}

TEST_F(XeloPointComponents, SlotChangesWhileTheFileLoadsDoNothing) {
  auto& ai = point<XeloAnalogInput>(*a, "ai", 1);
  run(300);
  ASSERT_TRUE(ai.isInitialized());
  app.loading = true;
  ai.setInt(XeloPoint::SLOT_POINT_INDEX, 70);  // as the file's reader stores it
  ai.setStatus(XeloPoint::STALE);
  // No run() follows, so the expectations see just what the two slot writes did, without a later
  // execution repairing anything.
  app.loading = false;
  EXPECT_EQ(ai.getPointIndex(), 70) << "not clamped while loading";
  EXPECT_EQ(ai.getOut().status, 0) << "status not copied while loading";
  EXPECT_TRUE(ai.isInitialized());
}

}  // namespace
