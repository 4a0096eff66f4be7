// The onboard points against the terminal simulator in-process: terminal
// conflicts and their recovery, the status rules, override and auto,
// scaling and tolerance, output deltas and minimum times, and injected
// channel failures. Each scan is one execute().
#include <gtest/gtest.h>

#include <cmath>

#include "io/AnalogPoints.h"
#include "io/DigitalPoints.h"
#include "io/Point.h"
#include "support/MakeBlock.h"
#include "support/SimIoFixture.h"

namespace {

using corvane::AnalogInput;
using corvane::AnalogOutput;
using corvane::DigitalInput;
using corvane::DigitalOutput;
using corvane::Point;
namespace simio = platform::simio;

// These class constants, paired with a terminal index, are what outputs() and fail() take, so
// outputs(AO, 6) and outputs(DO, 6) are different terminals.
constexpr int UI = simio::UNIVERSAL_INPUT;
constexpr int AO = simio::ANALOG_OUTPUT;
constexpr int DO = simio::DIGITAL_OUTPUT;
constexpr int64_t MS = 1'000'000;

class IoPoints : public testing_support::SimIoFixture {};

// ---- conflicts ----------------------------------------------------------------

TEST_F(IoPoints, TwoInputsOnOneTerminalFaultAndTheSurvivorRecoversAfterADelete) {
  // Set before the point exists, so the first good read can return it; 4.5 is exact in float,
  // which lets the later double comparison use EXPECT_EQ.
  simio::setValue(ui(3), 4.5f);
  AnalogInput& a = addPoint<AnalogInput>("a", 3);
  EXPECT_EQ(a.getStatus(), Point::STALE);
  AnalogInput& b = addPoint<AnalogInput>("b", 3);
  EXPECT_EQ(b.getStatus(), Point::FAULT) << "conflict found at its own start";
  // Point a started alone on the terminal and saw no conflict then, so it keeps STALE until an
  // execution looks again.
  a.execute();
  EXPECT_EQ(a.getStatus(), Point::FAULT) << "conflict applied at the next execution";
  EXPECT_EQ(a.getOut().status, Point::FAULT) << "status copied into out";

  // Removing a ends the conflict, but b keeps the FAULT in its status until its own next
  // execution.
  ASSERT_TRUE(app.removeComp(a));
  EXPECT_EQ(b.getStatus(), Point::FAULT);
  b.execute();  // restarts, then reads in the same execution
  EXPECT_EQ(b.getStatus(), 0);
  EXPECT_EQ(b.getOut().value, 4.5);
  EXPECT_EQ(outputs(UI, 3).mode, simio::MODE_VOLTAGE) << "the channel was started again";
}

TEST_F(IoPoints, SameIndexOfDifferentTerminalClassesDoesNotConflict) {
  AnalogOutput& ao = addPoint<AnalogOutput>("ao", 3);
  DigitalOutput& dout = addPoint<DigitalOutput>("do", 3);
  EXPECT_FALSE(ao.conflict());
  EXPECT_FALSE(dout.conflict());
  EXPECT_EQ(ao.getStatus(), Point::STALE);
  EXPECT_EQ(dout.getStatus(), Point::STALE);
}

TEST_F(IoPoints, AnalogDigitalAndPulseInputsOnOneUniversalInputConflict) {
  AnalogInput& a = addPoint<AnalogInput>("a", 7);
  DigitalInput& d = addPoint<DigitalInput>("d", 7);
  // No execute() has run since d was added, so conflict() answers from the points registered now,
  // not from the stored status.
  EXPECT_TRUE(a.conflict());
  EXPECT_TRUE(d.conflict());
}

TEST_F(IoPoints, ThreePointsOnOneTerminalRecoverOnlyWhenOneIsLeft) {
  AnalogInput& a = addPoint<AnalogInput>("a", 5);
  AnalogInput& b = addPoint<AnalogInput>("b", 5);
  AnalogInput& c = addPoint<AnalogInput>("c", 5);
  EXPECT_TRUE(a.conflict() && b.conflict() && c.conflict());
  // Two points are still left on terminal 5, so executing them must not restart either one.
  ASSERT_TRUE(app.removeComp(a));
  b.execute();
  c.execute();
  EXPECT_TRUE(b.conflict() && c.conflict());
  EXPECT_EQ(b.getStatus(), Point::FAULT);
  EXPECT_EQ(c.getStatus(), Point::FAULT);
  ASSERT_TRUE(app.removeComp(b));
  // The conflict is gone as soon as b is removed, while the status recovers only through the
  // execute() that follows.
  EXPECT_FALSE(c.conflict());
  c.execute();
  EXPECT_EQ(c.getStatus(), 0);
  EXPECT_EQ(Point::inUseUtil.ids().size(), 1u);
}

TEST_F(IoPoints, MovingAConflictingPointToAFreeTerminalClearsBoth) {
  AnalogInput& a = addPoint<AnalogInput>("a", 3);
  AnalogInput& b = addPoint<AnalogInput>("b", 3);
  // Brings a into FAULT first, so the later status 0 is a recovery from the conflict and not just
  // a first read.
  a.execute();
  ASSERT_EQ(a.getStatus(), Point::FAULT);
  b.setPointIndex(4);  // starts b again on its new terminal
  EXPECT_FALSE(a.conflict());
  EXPECT_FALSE(b.conflict());
  EXPECT_EQ(b.getStatus(), Point::STALE);
  a.execute();
  EXPECT_EQ(a.getStatus(), 0);
  EXPECT_EQ(outputs(UI, 4).mode, simio::MODE_VOLTAGE);
}

TEST_F(IoPoints, APointInConflictDrivesNothingEvenWhenOverridden) {
  AnalogOutput& a = addPoint<AnalogOutput>("a", 6);
  a.setIn(2.0);
  // Both terminals get their value while a and d are still alone on them: 2.0 on the analog one,
  // off on the digital one.
  a.execute();
  DigitalOutput& d = addPoint<DigitalOutput>("d", 6);
  d.execute();
  AnalogOutput& b = addPoint<AnalogOutput>("b", 6);
  DigitalOutput& e = addPoint<DigitalOutput>("e", 6);
  ASSERT_TRUE(b.conflict() && e.conflict());
  // Counted after the conflict exists, so a difference can only come from the two overrides.
  const uint64_t aoWrites = outputs(AO, 6).writes;
  const uint64_t doWrites = outputs(DO, 6).writes;
  // On a healthy output doOverride() writes at once, without an execute(), so the counts can be
  // compared directly after these calls.
  b.doOverride(9.0);
  e.doOverride(true);
  EXPECT_EQ(outputs(AO, 6).writes, aoWrites);
  EXPECT_EQ(outputs(AO, 6).value, 2.0f) << "the terminal keeps the other point's value";
  EXPECT_EQ(outputs(DO, 6).writes, doWrites);
  EXPECT_FALSE(outputs(DO, 6).state);
  // FAULT alone: the override does not add OVERRIDDEN to a point in conflict.
  EXPECT_EQ(b.getStatus(), Point::FAULT);
}

TEST_F(IoPoints, PointIndexIsClampedOnEveryPathAndANewPointHoldsZero) {
  AnalogInput& a = addPoint<AnalogInput>("a", 3);
  auto fresh = testing_support::make<AnalogInput>();
  // Index 0 means no terminal has been set. Both ways of writing the index hold it to 1 ... 64, so
  // writing 0 stores 1 and does not bring this state back.
  EXPECT_EQ(fresh->getPointIndex(), 0);
  EXPECT_EQ(fresh->getPointType(), 2);
  const struct {
    int set, stored;
  } cases[] = {{0, 1}, {-7, 1}, {100, 64}, {64, 64}, {12, 12}};
  for (const auto& c : cases) {
    a.setPointIndex(c.set);
    EXPECT_EQ(a.getPointIndex(), c.stored) << "setter, " << c.set;
    // The generic store takes a slot rather than calling setPointIndex(), so the range has to be
    // kept on this path too.
    a.setInt(a.findSlot("pointIndex"), c.set);  // as the host writes it
    EXPECT_EQ(a.getPointIndex(), c.stored) << "generic store, " << c.set;
  }
}

TEST_F(IoPoints, RegistryIgnoresComponentsThatAreNotPointsOrGone) {
  core::Component& folder = app.add(app, "f", core::Folder::TYPE);
  Point::inUseUtil.started(folder.id);
  // No component has this id, so it is not registered, and the size below counts the folder alone.
  Point::inUseUtil.started(999);
  EXPECT_EQ(Point::inUseUtil.ids().size(), 1u) << "a folder is kept: it names a component";
  EXPECT_EQ(Point::inUseUtil.getStatus(folder), Point::FAULT);
  EXPECT_EQ(Point::inUseUtil.ids()[0], folder.id);
  // The conflict search now meets the folder's id in the registry and must pass over it without
  // treating it as a point.
  AnalogInput& a = addPoint<AnalogInput>("a", 3);
  EXPECT_FALSE(a.conflict());
  // Stopping an id that is not registered changes nothing: the folder and a remain.
  Point::inUseUtil.stopped(999);
  EXPECT_EQ(Point::inUseUtil.ids().size(), 2u);
}

// ---- channel start and failures ----------------------------------------------

TEST_F(IoPoints, InjectedStartFailureFaultsWithoutRetryUntilStartedAgain) {
  // Injected before addPoint(), because adding the point already starts its channel.
  fail(UI, 9, simio::FAIL_START);
  AnalogInput& a = addPoint<AnalogInput>("a", 9);
  EXPECT_EQ(a.getStatus(), Point::FAULT);
  // The id holds the terminal index in its low byte: universal input 9 gives 0x0209. Analog
  // outputs have 0x03 in the high byte and digital outputs 0x05, as the next test shows.
  EXPECT_TRUE(logged("Unable to start AiPoint id=0x0209 objID=" + std::to_string(a.id)));
  heal(UI, 9);
  // Unlike a conflict, which an execution clears by restarting the point, a failed start is left
  // alone until something calls for a new start.
  a.execute();
  EXPECT_EQ(a.getStatus(), Point::FAULT) << "no retry at execution";
  a.setMode(2);  // a start again
  EXPECT_EQ(a.getStatus(), Point::STALE);
  EXPECT_EQ(outputs(UI, 9).mode, simio::MODE_RESISTANCE) << "the latest start's mode";
}

TEST_F(IoPoints, StartFailureMessagesOfEachType) {
  fail(UI, 1, simio::FAIL_START);
  fail(AO, 1, simio::FAIL_START);
  fail(DO, 1, simio::FAIL_START);
  DigitalInput& di = addPoint<DigitalInput>("di", 1);
  AnalogOutput& ao = addPoint<AnalogOutput>("ao", 1);
  DigitalOutput& dout = addPoint<DigitalOutput>("do", 1);
  EXPECT_EQ(di.getStatus(), Point::FAULT);
  EXPECT_EQ(ao.getStatus(), Point::FAULT);
  EXPECT_EQ(dout.getStatus(), Point::FAULT);
  EXPECT_TRUE(logged("Unable to start DiPoint id=0x0201"));
  EXPECT_TRUE(logged("Unable to start AoPoint id=0x0301"));
  EXPECT_TRUE(logged("Unable to start DoPoint id=0x0501"));
}

TEST_F(IoPoints, PointWithoutTerminalWaitsSilentlyUntilItsIndexIsSet) {
  // Added while the app is not running and then started by hand, so that the start happens with
  // the index still 0.
  app.running = false;
  auto& a = static_cast<AnalogInput&>(app.add(app, "a", AnalogInput::TYPE));
  app.running = true;
  a.start();
  EXPECT_EQ(a.getPointIndex(), 0);
  EXPECT_EQ(a.getStatus(), Point::FAULT) << "no terminal, no reading";
  EXPECT_FALSE(logged("Unable to start")) << "a point not configured yet is no error";
  a.setPointIndex(4);
  EXPECT_EQ(a.getStatus(), Point::STALE) << "started once its terminal is set";
  // Injected before the index is set, since setPointIndex() starts the point on terminal 6
  // straight away.
  fail(UI, 6, simio::FAIL_START);
  a.setPointIndex(6);
  EXPECT_TRUE(logged("Unable to start AiPoint id=0x0206")) << "a configured point's failure is still logged";
}

TEST_F(IoPoints, StopLeavesTheChannelAloneInFault) {
  AnalogInput& a = addPoint<AnalogInput>("a", 2);
  a.stop();
  EXPECT_EQ(outputs(UI, 2).mode, simio::NOT_STARTED);
  fail(UI, 3, simio::FAIL_START);
  AnalogInput& b = addPoint<AnalogInput>("b", 3);
  heal(UI, 3);
  // Starts the channel directly through the I/O layer, so it is running while b still holds FAULT
  // from its own failed start.
  ASSERT_EQ(io_->startAnalog(0x0203, 0), 0);  // someone else's start
  b.stop();
  EXPECT_EQ(outputs(UI, 3).mode, simio::MODE_VOLTAGE) << "a point in fault does not stop the channel";
  // Stopping takes a point out of the registry even when it is in fault; otherwise it would go on
  // conflicting with later points on its terminal.
  EXPECT_TRUE(Point::inUseUtil.ids().empty());
}

TEST_F(IoPoints, ReadFailuresMarkDownAndStaleUnlessDisabled) {
  AnalogInput& a = addPoint<AnalogInput>("a", 4);
  DigitalInput& d = addPoint<DigitalInput>("d", 5);
  // One good scan clears the STALE of the start, so the DOWN_STALE further down can only come from
  // the failed read.
  a.execute();
  d.execute();
  ASSERT_EQ(a.getStatus(), 0);
  ASSERT_EQ(d.getStatus(), 0);
  fail(UI, 4, simio::FAIL_READ);
  fail(UI, 5, simio::FAIL_READ);
  a.execute();
  d.execute();
  EXPECT_EQ(a.getStatus(), Point::DOWN_STALE);
  EXPECT_EQ(d.getStatus(), Point::DOWN_STALE);
  EXPECT_EQ(a.getOut().status, Point::DOWN_STALE);
  heal(UI, 4);
  a.execute();
  EXPECT_EQ(a.getStatus(), 0) << "the next success clears down and stale";
  // Replaces the whole status, so the last check shows that a failed read adds neither down nor
  // stale to a disabled point.
  a.setStatus(Point::DISABLED);
  fail(UI, 4, simio::FAIL_READ);
  a.execute();
  EXPECT_EQ(a.getStatus(), Point::DISABLED);
}

// ---- AnalogInput ------------------------------------------------------------------

TEST_F(IoPoints, AnalogInputScalesUnlessScaleIsZero) {
  AnalogInput& a = addPoint<AnalogInput>("a", 1);
  simio::setValue(ui(1), 2.0f);
  const struct {
    double scale, offset, out;
  } cases[] = {{1.0, 0.0, 2.0}, {2.5, 1.0, 6.0}, {-1.0, 0.5, -1.5}, {0.0, 5.0, 2.0}};
  for (const auto& c : cases) {
    a.setScale(c.scale);
    a.setOffset(c.offset);
    a.execute();
    EXPECT_EQ(a.getOut().value, c.out) << "scale " << c.scale << " offset " << c.offset;
  }
}

TEST_F(IoPoints, AnalogInputPublishesOnlyChangesOfAtLeastTheTolerance) {
  AnalogInput& a = addPoint<AnalogInput>("a", 1);
  a.setTolerance(0.5);
  const struct {
    float reading;
    double out;
  } scans[] = {{10.0f, 10.0}, {10.3f, 10.0}, {10.6f, 10.6f}, {10.2f, 10.6f}, {10.1f, 10.1f}};
  for (const auto& s : scans) {
    simio::setValue(ui(1), s.reading);
    a.execute();
    EXPECT_DOUBLE_EQ(a.getOut().value, s.out) << "reading " << s.reading;
  }
  // A negative tolerance is stored as 0. With no tolerance left to hold the value back, it is the
  // NaN itself that keeps out at 10.1.
  a.setTolerance(-1.0);
  EXPECT_EQ(a.getTolerance(), 0.0);
  simio::setValue(ui(1), std::nanf(""));
  a.execute();
  EXPECT_DOUBLE_EQ(a.getOut().value, 10.1f) << "a NaN reading is never published";
}

TEST_F(IoPoints, AnalogInputOverrideHoldsOutUntilAuto) {
  AnalogInput& a = addPoint<AnalogInput>("a", 1);
  simio::setValue(ui(1), 3.0f);
  // Called through the action slot before the first scan, so the point is still STALE when the
  // override arrives.
  a.invokeDouble(AnalogInput::SLOT_OVERRIDE, 42.0);
  EXPECT_EQ(a.getStatus(), Point::OVERRIDDEN) << "stale removed";
  EXPECT_EQ(a.getOut().value, 42.0);
  const uint64_t reads = outputs(UI, 1).reads;
  a.execute();
  EXPECT_EQ(a.getOut().value, 42.0);
  EXPECT_EQ(outputs(UI, 1).reads, reads) << "no reads while overridden";
  // Auto clears the status at once; the terminal's 3.0 reaches out only with the next scan.
  a.invokeVoid(AnalogInput::SLOT_AUTO);
  EXPECT_EQ(a.getStatus(), 0);
  a.execute();
  EXPECT_EQ(a.getOut().value, 3.0);

  a.setStatus(Point::DISABLED);
  a.doOverride(7.0);
  EXPECT_EQ(a.getStatus(), Point::DISABLED) << "a disabled point is not marked overridden";
}

// ---- AnalogOutput -----------------------------------------------------------------

TEST_F(IoPoints, AnalogOutputWritesFirstAlwaysThenOnlyPastDelta) {
  AnalogOutput& o = addPoint<AnalogOutput>("o", 2);
  o.setIn(5.0);
  o.execute();
  EXPECT_EQ(outputs(AO, 2).writes, 1u);
  EXPECT_EQ(outputs(AO, 2).value, 5.0f);
  EXPECT_EQ(o.getStatus(), 0);
  EXPECT_EQ(o.getOut().value, 5.0);
  // 5.005 is 0.005 from the 5.0 last written and is held back; 5.02 is 0.02 away and is written.
  o.setIn(5.005);
  o.execute();
  EXPECT_EQ(outputs(AO, 2).writes, 1u) << "within delta";
  o.setIn(5.02);
  o.execute();
  EXPECT_EQ(outputs(AO, 2).writes, 2u);
  o.setScale(2.0f);
  o.execute();
  EXPECT_EQ(outputs(AO, 2).value, 10.04f);
  // The output shows what the terminal was given, 5.02 x 2 rounded to float, so the double 10.04
  // would not match.
  EXPECT_EQ(o.getOut().value, static_cast<double>(10.04f));
}

TEST_F(IoPoints, AnalogOutputWriteFailureRetriesAndDisabledShowsNothing) {
  AnalogOutput& o = addPoint<AnalogOutput>("o", 2);
  fail(AO, 2, simio::FAIL_WRITE);
  o.setIn(1.0);
  o.execute();
  EXPECT_EQ(o.getStatus(), Point::DOWN_STALE);
  heal(AO, 2);
  // The command is still 1.0. A failed write must not count as the last one written, or the delta
  // check would suppress this retry.
  o.execute();
  EXPECT_EQ(o.getStatus(), 0) << "the failed write is tried again";
  EXPECT_EQ(outputs(AO, 2).value, 1.0f);
  o.setStatus(Point::DISABLED);
  fail(AO, 2, simio::FAIL_WRITE);
  o.setIn(3.0);
  o.execute();
  EXPECT_EQ(o.getStatus(), Point::DISABLED);
}

TEST_F(IoPoints, AnalogOutputOverrideWritesUnscaledAndAutoResumes) {
  AnalogOutput& o = addPoint<AnalogOutput>("o", 2);
  o.setScale(10.0f);
  o.setIn(1.0);
  o.execute();
  ASSERT_EQ(outputs(AO, 2).value, 10.0f);
  // The override value goes out as it is, 3 and not 3 x 10, and the scan after it does not bring
  // the scaled command back.
  o.doOverride(3.0);
  EXPECT_EQ(outputs(AO, 2).value, 3.0f);
  EXPECT_EQ(o.getStatus(), Point::OVERRIDDEN);
  o.execute();
  EXPECT_EQ(outputs(AO, 2).value, 3.0f);
  fail(AO, 2, simio::FAIL_WRITE);
  o.doOverride(4.0);
  EXPECT_TRUE(logged("Failed to write AO point 2!"));
  // A failed override write adds DOWN only, whereas a failed write during a scan adds stale as
  // well.
  EXPECT_EQ(o.getStatus(), Point::OVERRIDDEN | Point::DOWN);
  heal(AO, 2);
  o.doAuto();
  // The command has not changed since the first scan, yet it must be written again because the
  // override left 3.0 on the terminal.
  o.execute();
  EXPECT_EQ(outputs(AO, 2).value, 10.0f);
  EXPECT_EQ(o.getStatus(), 0);
}

// ---- DigitalInput -----------------------------------------------------------------

TEST_F(IoPoints, DigitalInputFollowsTheStateThroughPolarity) {
  DigitalInput& d = addPoint<DigitalInput>("d", 6);
  simio::setState(ui(6), true);
  d.execute();
  EXPECT_TRUE(d.getOut().value);
  EXPECT_EQ(d.getOut().status, 0);
  d.setPolarity(true);
  d.execute();
  EXPECT_FALSE(d.getOut().value);
  // With reversed polarity the closed input would read false, so the true seen after the scan can
  // only be the override.
  d.doOverride(true);
  simio::setState(ui(6), true);
  d.execute();
  EXPECT_TRUE(d.getOut().value);
  d.doAuto();
  d.execute();
  EXPECT_FALSE(d.getOut().value);
}

// ---- DigitalOutput ----------------------------------------------------------------

TEST_F(IoPoints, DigitalOutputReversePolarityWritesTheInverse) {
  DigitalOutput& o = addPoint<DigitalOutput>("o", 1);
  o.setPolarity(true);
  o.setIn(false);
  o.execute();
  EXPECT_TRUE(outputs(DO, 1).state);
  // The output shows the state written to the terminal, after the polarity, and not the command.
  EXPECT_TRUE(o.getOut().value);
  EXPECT_EQ(o.getStatus(), 0);
}

TEST_F(IoPoints, DigitalOutputHoldsOnForMinOn) {
  DigitalOutput& o = addPoint<DigitalOutput>("o", 1);
  o.setMinOn(5000);
  o.setIn(true);
  o.execute();  // switched on at t0
  ASSERT_TRUE(outputs(DO, 1).state);
  fake.advance(1000 * MS);
  o.setIn(false);
  // The first pass runs 1 s after switching on and the last at 4 s; its closing advance brings the
  // clock to 5 s. The off command stays pending throughout.
  for (int s = 1; s < 5; ++s) {
    o.execute();
    EXPECT_TRUE(outputs(DO, 1).state) << s << " s after switching on";
    EXPECT_TRUE(o.getOut().value);
    fake.advance(1000 * MS);
  }
  o.execute();  // t0 + 5 s
  EXPECT_FALSE(outputs(DO, 1).state) << "off at the first execution from the deadline on";
  EXPECT_FALSE(o.getOut().value);
}

TEST_F(IoPoints, DigitalOutputMinOnHoldStandsUntilItsLastNanosecond) {
  DigitalOutput& o = addPoint<DigitalOutput>("o", 1);
  o.setMinOn(5000);
  o.setIn(true);
  o.execute();
  o.setIn(false);
  // One nanosecond short of the 5 s minimum the relay is still held; the next advance lands
  // exactly on the deadline, which already allows the switch.
  fake.advance(5000 * MS - 1);
  o.execute();
  EXPECT_TRUE(outputs(DO, 1).state);
  fake.advance(1);
  o.execute();
  EXPECT_FALSE(outputs(DO, 1).state);
}

TEST_F(IoPoints, DigitalOutputHoldsOffForMinOffAndAZeroMinimumEndsTheHold) {
  DigitalOutput& o = addPoint<DigitalOutput>("o", 1);
  o.setMinOff(2000);
  o.setIn(true);
  o.execute();
  o.setIn(false);
  // With no minimum on time set the relay drops at once, and the 2 s off hold starts here.
  o.execute();
  ASSERT_FALSE(outputs(DO, 1).state);
  o.setIn(true);
  fake.advance(1500 * MS);
  o.execute();
  EXPECT_FALSE(outputs(DO, 1).state) << "held off";
  // No time passes between this and the next scan, so the relay switches because the minimum is
  // read anew and not because the hold ran out at 2 s.
  o.setMinOff(0);
  o.execute();
  EXPECT_TRUE(outputs(DO, 1).state) << "minOff 0 ended the hold";
  o.setMinOn(-3);
  EXPECT_EQ(o.getMinOn(), 0);
}

TEST_F(IoPoints, DigitalOutputOverrideToTheCurrentStateCallsNothing) {
  DigitalOutput& o = addPoint<DigitalOutput>("o", 1);
  o.setIn(true);
  o.execute();
  const uint64_t writes = outputs(DO, 1).writes;
  o.invokeBool(DigitalOutput::SLOT_OVERRIDE, true);
  EXPECT_EQ(outputs(DO, 1).writes, writes);
  EXPECT_EQ(o.getStatus(), Point::OVERRIDDEN);
  // This one differs from the relay's state and is therefore written at once, without a scan.
  o.doOverride(false);
  EXPECT_FALSE(outputs(DO, 1).state);
  o.doAuto();
  // The command stayed true during the override, so the first automatic scan switches the relay
  // back on.
  o.execute();
  EXPECT_TRUE(outputs(DO, 1).state);
  fail(DO, 1, simio::FAIL_WRITE);
  o.doOverride(false);
  EXPECT_TRUE(logged("Failed to write DO point 1!"));
  EXPECT_EQ(o.getStatus(), Point::OVERRIDDEN | Point::DOWN);
}

TEST_F(IoPoints, DisabledDigitalOutputWriteFailureGainsNothing) {
  DigitalOutput& o = addPoint<DigitalOutput>("o", 1);
  // A good scan first, so the point is neither stale nor down when it is disabled.
  o.execute();
  o.setStatus(Point::DISABLED);
  fail(DO, 1, simio::FAIL_WRITE);
  o.setIn(true);
  o.execute();
  EXPECT_EQ(o.getStatus(), Point::DISABLED);
  o.setStatus(0);
  // The command is still true and its write still fails. That the scan reports it now shows the
  // earlier failure was not recorded as a completed switch.
  o.execute();
  EXPECT_EQ(o.getStatus(), Point::DOWN_STALE);
}

}  // namespace
