// The two-way switches and the signal-conditioning blocks of the utility
// kit: one execute() per case after the inputs were written.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "control/SignalUtil.h"
#include "control/Switches.h"
#include "core/App.h"
#include "core/Sys.h"
#include "support/MakeBlock.h"

namespace {

using core::status_bool_t;
using core::status_double_t;
using core::status_int_t;

// Expected outputs that hold NaN are compared through operator== of status_double_t, so that
// operator has to count two NaN values as equal. A plain == on doubles would fail those cases.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

using testing_support::make;

class UtilBlocks : public ::testing::Test {
 protected:
  // modsPending sits in the one core::Sys::app shared by the whole test process. Clearing it after
  // each test keeps a change made in one test from being seen as pending by the next.
  void TearDown() override { core::Sys::app.modsPending = false; }
};

// One switch case in integers; each switch converts the values to its kind.
struct SwitchCase {
  const char* name;
  // Written to the block as it stands, while the integer values below go through the converter of
  // the switch kind first.
  status_bool_t inSwitch;
  uint8_t trueStatus;
  int trueValue;
  uint8_t falseStatus;
  int falseValue;
  uint8_t outStatus;
  int outValue;
};

// With an invalid switch input both data inputs are valid 1, yet 0 is expected, so the value must
// come from neither. With a valid switch and an invalid picked input the status becomes 0x40 but
// the value passes: 7 gives true, 7 or 10.5, depending on the kind.
const SwitchCase SWITCH_CASES[] = {
    {"switch null", {0x40, true}, 0, 1, 0, 1, 0x40, 0},
    {"switch fault", {0x02, true}, 0, 1, 0, 1, 0x40, 0},
    {"true picks inTrue", {0, true}, 0, 1, 0, 0, 0, 1},
    {"false picks inFalse", {0, false}, 0, 0, 0, 1, 0, 1},
    {"overridden switch is valid", {0x20, true}, 0, 1, 0, 0, 0, 1},
    {"picked fault gives null with the value kept", {0, false}, 0, 0, 0x02, 7, 0x40, 7},
    {"picked null keeps its value", {0, true}, 0x40, 3, 0, 0, 0x40, 3},
    {"valid bits other than the invalid ones are not passed on", {0, true}, 0x20, 5, 0, 0, 0, 5},
};

// T is the block, S its status type and V the plain value type. V is named at the call because it
// cannot be deduced from a lambda; once given, the captureless lambda converts to the function
// pointer.
template <class T, class S, class V>
void runSwitchCases(V (*value)(int)) {
  // One block runs through all cases, so each case writes all three inputs before execute(). An
  // input left out would still hold the value of the case before.
  auto sw = make<T>();
  for (const SwitchCase& tc : SWITCH_CASES) {
    sw->setInSwitch(tc.inSwitch);
    sw->setInTrue(S{tc.trueStatus, value(tc.trueValue)});
    sw->setInFalse(S{tc.falseStatus, value(tc.falseValue)});
    sw->execute();
    EXPECT_EQ(sw->getOut(), (S{tc.outStatus, value(tc.outValue)})) << T::TYPE.name << ": " << tc.name;
  }
}

TEST_F(UtilBlocks, SwitchesPickByInSwitch) {
  runSwitchCases<control::BooleanSwitch, status_bool_t, bool>([](int v) { return v != 0; });
  runSwitchCases<control::IntegerSwitch, status_int_t, int32_t>([](int v) { return int32_t{v}; });
  runSwitchCases<control::EnumSwitch, status_int_t, int32_t>([](int v) { return int32_t{v}; });
  // The factor makes odd inputs fractional (7 becomes 10.5), so a switch that passed its values
  // through an integer would be caught.
  runSwitchCases<control::NumericSwitch, status_double_t, double>([](int v) { return v * 1.5; });
}

TEST_F(UtilBlocks, EnumSwitchIsAnIntegerSwitchWithTheEnumerationText) {
  const core::Type& e = control::EnumSwitch::TYPE;
  EXPECT_TRUE(e.is(control::IntegerSwitch::TYPE));
  EXPECT_TRUE(e.executes());
  // One slot more than the base, and it comes last: inherited slots keep their indexes and the
  // added one follows them.
  ASSERT_EQ(e.slotCount(), control::IntegerSwitch::TYPE.slotCount() + 1);
  EXPECT_EQ(&e.slot(e.slotCount() - 1), &control::EnumSwitch::SLOT_ENUM_RANGE);
  EXPECT_EQ(control::EnumSwitch::SLOT_ENUM_RANGE.length, 128);
}

TEST_F(UtilBlocks, HysteresisHoldsBetweenItsThresholds) {
  // The scans of a run build on each other, since the output is the block's memory. In the first
  // run 60 sets at the threshold itself, 50 and 40.5 hold true, 40 clears at the threshold, and
  // 59.9 holds false.
  const struct {
    double rising, falling;
    std::vector<std::pair<double, bool>> scans;  // in, expected out
  } runs[] = {
      {60, 40, {{50, false}, {60, true}, {50, true}, {40.5, true}, {40, false}, {59.9, false}, {1e9, true}}},
      {50, 50, {{50, true}, {49.99, false}, {50.01, true}}},  // the defaults
      // Inverted: low values set, high values clear.
      {40, 60, {{50, false}, {40, true}, {50, true}, {60, false}, {-1e9, true}}},
      {60, 40, {{70, true}, {NaN, true}, {0, false}, {NaN, false}}},  // NaN leaves out as it is
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(testing::Message() << "rising " << run.rising << " falling " << run.falling);
    // A new block for each run, so that the output starts at false and not at the state in which
    // the run before ended.
    auto h = make<control::Hysteresis>();
    h->setRisingEdge(run.rising);
    h->setFallingEdge(run.falling);
    for (auto [in, out] : run.scans) {
      h->setIn(in);
      h->execute();
      EXPECT_EQ(h->getOut(), out) << "in " << in;
    }
  }
}

TEST_F(UtilBlocks, LimiterClampsValidInputsHighLimitFirst) {
  // The swapped limits show the order of the checks. With low 10 and high 0, input 5 is above high
  // and gives 0, with no later raise to low; input -5 is not above high but below low and gives
  // 10. NaN fails both comparisons and passes through.
  const struct {
    double low, high;
    status_double_t in, out;
  } cases[] = {
      {0, 10, {0, 5}, {0, 5}},
      {0, 10, {0, 15}, {0, 10}},
      {0, 10, {0, -3}, {0, 0}},
      {0, 10, {0x20, 12}, {0, 10}},  // overridden is valid; the status is not passed on
      {0, 10, {0x40, 5}, {0x40, 0}},
      {0, 10, {0x02, 5}, {0x40, 0}},
      {0, 10, {0x10, 5}, {0x40, 0}},
      {10, 0, {0, 5}, {0, 0}},    // low above high: anything above high gives high
      {10, 0, {0, -5}, {0, 10}},
      {0, 10, {0, NaN}, {0, NaN}},
  };
  auto l = make<control::Limiter>();
  for (const auto& tc : cases) {
    l->setLowLmt(tc.low);
    l->setHighLmt(tc.high);
    l->setIn(tc.in);
    l->execute();
    EXPECT_EQ(l->getOut(), tc.out) << tc.low << ".." << tc.high << " in " << tc.in.value << " status "
                                   << int(tc.in.status);
  }
}

TEST_F(UtilBlocks, LinearizeInterpolatesOnTheFirstSegmentHolding) {
  struct Case {
    status_double_t in, out;
  };
  // Input 15 on the ascending curve lies halfway between x 10 and 20, so the output is 100 + 0.5 *
  // 50 = 125. On the descending curve, 10 is left out by the segment from 20 to 10 and taken by
  // the one from 10 to 0. With x1 equal to x2 the whole curve gives NaN, even for 15, which lies
  // between 10 and 20.
  const struct {
    const char* name;
    double x[10], y[10];
    std::vector<Case> cases;
  } curves[] = {
      {"ascending, the rest of x at 0",
       {0, 10, 20, 0, 0, 0, 0, 0, 0, 0},
       {0, 100, 150, 0, 0, 0, 0, 0, 0, 0},
       {{{0, 5}, {0, 50}},
        {{0, 15}, {0, 125}},
        {{0, 10}, {0, 100}},  // a shared point belongs to the first segment
        {{0, 0}, {0, 0}},
        {{0, 25}, {0, NaN}},  // beyond the curve
        {{0, -1}, {0, NaN}},
        {{0x40, 5}, {0x40, 0}},
        {{0x02, 5}, {0x40, 0}},
        {{0x20, 5}, {0, 50}}}},
      {"descending, the rest of x at 0",
       {20, 10, 0, 0, 0, 0, 0, 0, 0, 0},
       {0, 50, 100, 0, 0, 0, 0, 0, 0, 0},
       {{{0, 15}, {0, 25}},
        {{0, 5}, {0, 75}},
        {{0, 20}, {0, 0}},
        {{0, 10}, {0, 50}},
        {{0, 0}, {0, NaN}},  // a descending segment leaves out its lower end
        {{0, 21}, {0, NaN}}}},
      {"all ten points",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       {10, 20, 30, 40, 50, 60, 70, 80, 90, 100},
       {{{0, 9.5}, {0, 95}}, {{0, 10}, {0, 100}}, {{0, 1}, {0, 10}}, {{0, 10.5}, {0, NaN}}}},
      {"all ten points descending",
       {10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
       {100, 90, 80, 70, 60, 50, 40, 30, 20, 10},
       {{{0, 9.5}, {0, 95}}, {{0, 10}, {0, 100}}, {{0, 1.5}, {0, 15}}, {{0, 1}, {0, NaN}}}},
      {"x1 = x2: neither order", {5, 5, 10, 20, 30, 40, 50, 60, 70, 80}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       {{{0, 5}, {0, NaN}}, {{0, 15}, {0, NaN}}}},
  };
  for (const auto& curve : curves) {
    SCOPED_TRACE(curve.name);
    auto l = make<control::Linearize>();
    for (unsigned n = 1; n <= 10; ++n) {
      // The accessors count the points from 1, the arrays from 0.
      l->setX(n, curve.x[n - 1]);
      l->setY(n, curve.y[n - 1]);
    }
    for (const Case& tc : curve.cases) {
      l->setIn(tc.in);
      l->execute();
      EXPECT_EQ(l->getOut(), tc.out) << "in " << tc.in.value << " status " << int(tc.in.status);
    }
  }
}

TEST_F(UtilBlocks, LinearizeIndexedAccessorsFollowTheSlotTable) {
  auto l = make<control::Linearize>();
  for (unsigned n = 1; n <= 10; ++n) {
    EXPECT_TRUE(l->setX(n, n * 1.0));
    EXPECT_TRUE(l->setY(n, n * 10.0));
  }
  // Reading by slot name checks that index n reaches the slot named xn or yn. A setter and getter
  // sharing the same wrong offset would still agree with each other.
  EXPECT_EQ(l->getDouble(l->findSlot("x1")), 1.0);
  EXPECT_EQ(l->getDouble(l->findSlot("x10")), 10.0);
  EXPECT_EQ(l->getDouble(l->findSlot("y7")), 70.0);
  EXPECT_EQ(l->getY(7), 70.0);
  // Outside 1 ... 10 the getters read member 1 and the setters do nothing.
  EXPECT_FALSE(l->setX(0, 99.0));
  EXPECT_FALSE(l->setX(11, 99.0));
  EXPECT_FALSE(l->setY(11, 99.0));
  EXPECT_EQ(l->getX(0), 1.0);
  EXPECT_EQ(l->getX(11), 1.0);
  EXPECT_EQ(l->getY(1000), 10.0);
  // The full read-back shows that the refused writes of 99 landed on no member, including member
  // 1, which the getters fall back to.
  for (unsigned n = 1; n <= 10; ++n) {
    EXPECT_EQ(l->getX(n), n * 1.0);
    EXPECT_EQ(l->getY(n), n * 10.0);
  }
}

}  // namespace
