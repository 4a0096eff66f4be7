// Boolean gates, comparators and demultiplexers: how each treats an absent
// or invalid input is what tells them apart.
#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "control.logic/LogicKit_auto.h"
#include "control/Compare.h"
#include "control/Logic.h"
#include "core/App.h"
#include "core/Sys.h"
#include "support/RecordingCovMonitor.h"
#include "support/MakeBlock.h"

namespace {

using core::status_bool_t;
using core::status_double_t;

// Feeds boolean gates, comparators and demultiplexers with pairs of status byte and value, and
// checks the pairs that come out. A test makes a block, stores inputs through its setters, calls
// execute() and then reads the outputs; execute() has to come in between, since it computes them.
// The case tables hold inputs beside expected results, and where one block serves a whole table,
// each row sets all its inputs again. The last test counts change notifications rather than
// looking at values.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr uint8_t N = 0x40;  // null
constexpr uint8_t F = 0x02;  // fault

using testing_support::make;

// core::Sys::app is global and outlives each test, so modsPending is cleared afterwards and cannot
// carry over into the next one.
class LogicBlocks : public ::testing::Test {
 protected:
  void TearDown() override { core::Sys::app.modsPending = false; }
};

TEST_F(LogicBlocks, KitHoldsTheTypesInIdOrderAndEveryOneExecutes) {
  const core::Type* types[] = {
      &control::And::TYPE,       &control::BooleanDemux::TYPE,  &control::Equal::TYPE,
      &control::GreaterThan::TYPE, &control::GreaterThanEqual::TYPE, &control::LessThan::TYPE,
      &control::LessThanEqual::TYPE, &control::Not::TYPE,       &control::NotEqual::TYPE,
      &control::NumericDemux::TYPE, &control::Or::TYPE,         &control::Xor::TYPE,
  };
  const core::Kit& kit = control::LogicKit::kit();
  // The loop below indexes both tables up to 11, so a wrong count has to stop the test here.
  ASSERT_EQ(kit.typeCount, 12);
  for (int id = 0; id < 12; ++id) {
    SCOPED_TRACE(types[id]->name);
    // Compares addresses: the kit must refer to the TYPE objects themselves, and the position in
    // the list must be the id. A new type that shifts the ids has to be inserted at the same place
    // here.
    EXPECT_EQ(&kit.type(id), types[id]);
    EXPECT_TRUE(types[id]->executes()) << "the scan engine would skip it";
  }
}

// The gates skip only null inputs; an input with any other status bit
// (fault, down, stale, disabled) takes part with its value.
TEST_F(LogicBlocks, AndOrSkipNullInputsOnly) {
  // In the first row only a and c count, both true, so both gates give true with status 0 although
  // c is in fault. With four null inputs nothing is combined, and the null result keeps each
  // gate's neutral value: true for And, false for Or. The last row's 0x60 is null plus overridden,
  // and the null bit alone is enough to skip the input.
  const struct {
    status_bool_t a, b, c, d;
    status_bool_t andOut, orOut;
  } cases[] = {
      {{0, true}, {N, false}, {F, true}, {N, false}, {0, true}, {0, true}},
      {{N, false}, {N, false}, {N, false}, {N, false}, {N, true}, {N, false}},
      {{N, true}, {N, true}, {N, true}, {N, true}, {N, true}, {N, false}},  // null values do not count
      {{0x10, false}, {0, true}, {N, true}, {N, true}, {0, false}, {0, true}},
      {{N, true}, {N, true}, {N, true}, {0x01, false}, {0, false}, {0, false}},
      {{0, true}, {0, true}, {0, true}, {0x04, true}, {0, true}, {0, true}},
      {{0x60, true}, {0, false}, {N, false}, {N, false}, {0, false}, {0, false}},  // null with other bits
  };
  auto andGate = make<control::And>();
  auto orGate = make<control::Or>();
  int row = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(row++);
    andGate->setInA(tc.a);
    andGate->setInB(tc.b);
    andGate->setInC(tc.c);
    andGate->setInD(tc.d);
    andGate->execute();
    EXPECT_EQ(andGate->getOut(), tc.andOut);
    orGate->setInA(tc.a);
    orGate->setInB(tc.b);
    orGate->setInC(tc.c);
    orGate->setInD(tc.d);
    orGate->execute();
    EXPECT_EQ(orGate->getOut(), tc.orOut);
  }
}

TEST_F(LogicBlocks, XorIsNullWhenEitherInputIsNullButKeepsTheValue) {
  // The value is computed even when the status is null: two null trues give null with true xor
  // true = false, and a null true with a valid false gives null with true.
  const struct {
    status_bool_t a, b, out;
  } cases[] = {
      {{0, true}, {0, false}, {0, true}},
      {{0, true}, {0, true}, {0, false}},
      {{N, true}, {0, false}, {N, true}},
      {{0, false}, {N, true}, {N, true}},
      {{N, true}, {N, true}, {N, false}},
      {{F, true}, {0x10, false}, {0, true}},  // only the null bit matters
  };
  auto x = make<control::Xor>();
  for (const auto& tc : cases) {
    x->setInA(tc.a);
    x->setInB(tc.b);
    x->execute();
    EXPECT_EQ(x->getOut(), tc.out) << int(tc.a.status) << "/" << tc.a.value << " " << int(tc.b.status) << "/"
                                   << tc.b.value;
  }
}

// Not, unlike the gates, needs a valid input; an invalid one gives null
// with the input's value passed through, not inverted.
TEST_F(LogicBlocks, NotNeedsAValidInput) {
  // The output status is either 0 or null, not a copy of the input's: fault with true becomes null
  // with true, while overridden (0x20) with true becomes a plain valid false.
  const struct {
    status_bool_t in, out;
  } cases[] = {
      {{0, true}, {0, false}},   {{0, false}, {0, true}},     {{F, true}, {N, true}},
      {{N, false}, {N, false}},  {{0x10, false}, {N, false}}, {{0x20, true}, {0, false}},  // overridden is valid
  };
  auto n = make<control::Not>();
  for (const auto& tc : cases) {
    n->setIn(tc.in);
    n->execute();
    EXPECT_EQ(n->getOut(), tc.out) << int(tc.in.status) << "/" << tc.in.value;
  }
}

template <class Block>
status_bool_t evaluate(const status_double_t& a, const status_double_t& b) {
  // A new block for each call, so a result left from an earlier comparison cannot pass for this
  // one.
  auto c = make<Block>();
  c->setInA(a);
  c->setInB(b);
  c->execute();
  return c->getOut();
}

TEST_F(LogicBlocks, ComparatorsCompareValidInputsExactly) {
  // NaN makes every comparison false except NotEqual, so GreaterThanEqual cannot be replaced by
  // the negation of LessThan. 0.1 + 0.2 is slightly more than 0.3 as a double, hence greater and
  // not equal, while 0.0 and -0.0 are equal.
  const struct {
    status_double_t a, b;
    // Equal, NotEqual, GreaterThan, GreaterThanEqual, LessThan, LessThanEqual
    bool eq, ne, gt, ge, lt, le;
  } cases[] = {
      {{0, 5.0}, {0, 5.0}, true, false, false, true, false, true},
      {{0, 5.0}, {0, 3.0}, false, true, true, true, false, false},
      {{0, -1.0}, {0, 3.0}, false, true, false, false, true, true},
      {{0, 0.1 + 0.2}, {0, 0.3}, false, true, true, true, false, false},  // no tolerance
      {{0, 0.0}, {0, -0.0}, true, false, false, true, false, true},
      {{0, kNaN}, {0, 1.0}, false, true, false, false, false, false},
      {{0, kNaN}, {0, kNaN}, false, true, false, false, false, false},
      {{0x20, 2.0}, {0, 1.0}, false, true, true, true, false, false},  // overridden is valid
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.a.value << " vs " << tc.b.value);
    // The parentheses around the braced value are needed: the preprocessor would otherwise split
    // the macro's arguments at the comma inside the braces.
    EXPECT_EQ(evaluate<control::Equal>(tc.a, tc.b), (status_bool_t{0, tc.eq}));
    EXPECT_EQ(evaluate<control::NotEqual>(tc.a, tc.b), (status_bool_t{0, tc.ne}));
    EXPECT_EQ(evaluate<control::GreaterThan>(tc.a, tc.b), (status_bool_t{0, tc.gt}));
    EXPECT_EQ(evaluate<control::GreaterThanEqual>(tc.a, tc.b), (status_bool_t{0, tc.ge}));
    EXPECT_EQ(evaluate<control::LessThan>(tc.a, tc.b), (status_bool_t{0, tc.lt}));
    EXPECT_EQ(evaluate<control::LessThanEqual>(tc.a, tc.b), (status_bool_t{0, tc.le}));
  }
}

TEST_F(LogicBlocks, ComparatorsGiveNullFalseUnlessBothInputsAreValid) {
  // Several rows hold values that would compare equal, such as 1.0 in fault against a valid 1.0.
  // Equal must still give false there, which shows that the status is tested before the values.
  // NotEqual gives false too, so under invalid inputs it is not the opposite of Equal.
  const struct {
    status_double_t a, b;
  } cases[] = {
      {{0, 5.0}, {N, 0.0}}, {{N, 0.0}, {0, 5.0}}, {{F, 1.0}, {0, 1.0}},
      {{0, 1.0}, {0x10, 1.0}}, {{0x01, 2.0}, {0x04, 1.0}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << int(tc.a.status) << " / " << int(tc.b.status));
    const status_bool_t nullFalse{N, false};
    EXPECT_EQ(evaluate<control::Equal>(tc.a, tc.b), nullFalse);
    EXPECT_EQ(evaluate<control::NotEqual>(tc.a, tc.b), nullFalse);
    EXPECT_EQ(evaluate<control::GreaterThan>(tc.a, tc.b), nullFalse);
    EXPECT_EQ(evaluate<control::GreaterThanEqual>(tc.a, tc.b), nullFalse);
    EXPECT_EQ(evaluate<control::LessThan>(tc.a, tc.b), nullFalse);
    EXPECT_EQ(evaluate<control::LessThanEqual>(tc.a, tc.b), nullFalse);
  }
}

TEST_F(LogicBlocks, BooleanDemuxSetsTheOutputMatchingTheInput) {
  // Output k is true when in equals startsAt + k - 1: startsAt -3 with in -1.0 is offset 2, so
  // out3. A fraction such as 2.5 matches nothing. At startsAt 2147483647 the sum must not wrap in
  // 32 bits: 2147483650.0 has to reach out4, and -2147483648.0, which a wrapped startsAt + 1 would
  // equal, has to reach none. An invalid input turns all four outputs to null false.
  const struct {
    int32_t startsAt;
    status_double_t in;
    int trueOut;  // 0: none
    uint8_t status;
  } cases[] = {
      {0, {0, 2.0}, 3, 0},
      {1, {0, 1.0}, 1, 0},
      {1, {0, 4.0}, 4, 0},
      {1, {0, 0.0}, 0, 0},
      {0, {0, 2.5}, 0, 0},
      {0, {0, 7.0}, 0, 0},
      {-3, {0, -1.0}, 3, 0},
      {1, {0, kNaN}, 0, 0},
      {2147483647, {0, 2147483650.0}, 4, 0},  // startsAt + 3 beyond the int range
      {2147483647, {0, -2147483648.0}, 0, 0},
      {1, {N, 1.0}, 0, N},
      {1, {F, 1.0}, 0, N},
  };
  auto d = make<control::BooleanDemux>();
  // Reads the default, so it has to come before the loop stores other values.
  EXPECT_EQ(d->getStartsAt(), 1);
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << "startsAt " << tc.startsAt << " in " << tc.in.value);
    d->setStartsAt(tc.startsAt);
    d->setIn(tc.in);
    d->execute();
    for (unsigned k = 1; k <= 4; ++k) {
      // k starts at 1, so a trueOut of 0 matches no output and all four are expected false.
      EXPECT_EQ(d->getOut(k), (status_bool_t{tc.status, static_cast<int>(k) == tc.trueOut})) << "out" << k;
    }
  }
}

TEST_F(LogicBlocks, BooleanDemuxIndexedAccessorsReachOut1ToOut4) {
  auto d = make<control::BooleanDemux>();
  const core::Slot* slots[] = {&control::BooleanDemux::SLOT_OUT1, &control::BooleanDemux::SLOT_OUT2,
                               &control::BooleanDemux::SLOT_OUT3, &control::BooleanDemux::SLOT_OUT4};
  for (unsigned k = 1; k <= 4; ++k) {
    // Writing false to out1 still counts as a change, because the status goes from null to 0.
    EXPECT_TRUE(d->setOut(k, {0, k % 2 == 0}));
    // Reads through the slot as well as by index; a setter and getter with the same wrong mapping
    // would otherwise agree with each other.
    EXPECT_EQ(d->getStatusBool(*slots[k - 1]), (status_bool_t{0, k % 2 == 0})) << k;
    EXPECT_EQ(d->getOut(k), (status_bool_t{0, k % 2 == 0})) << k;
  }
  EXPECT_FALSE(d->setOut(1, {0, false})) << "unchanged";
  // Gives out1 a pair that no other output holds, so the loop below can tell that a bad index
  // reads out1, and that writing with one leaves out1 alone.
  d->setOut(1, {0x10, true});
  for (unsigned bad : {0u, 5u, 1000u}) {
    EXPECT_FALSE(d->setOut(bad, {F, false})) << bad;
    EXPECT_EQ(d->getOut(bad), (status_bool_t{0x10, true})) << "reads out1";
  }
  for (unsigned k = 2; k <= 4; ++k) EXPECT_EQ(d->getOut(k).status, 0) << "untouched by the bad indexes";
}

TEST_F(LogicBlocks, NumericDemuxRoutesToOneOutputAndFreezesTheOther) {
  auto d = make<control::NumericDemux>();
  // False sends the input to out1 and true sends it to out2; the output not chosen is left as it
  // was.
  d->setS1({0, false});
  d->setIn({0, 1.5});
  d->execute();
  EXPECT_EQ(d->getOut1(), (status_double_t{0, 1.5}));
  EXPECT_EQ(d->getOut2(), (status_double_t{N, 0.0})) << "never routed to";

  d->setS1({0, true});
  d->setIn({0, 2.5});
  d->execute();
  d->setIn({0x10, 3.5});  // stale passes through with its status
  d->execute();
  EXPECT_EQ(d->getOut1(), (status_double_t{0, 1.5})) << "holds the last value routed to it";
  EXPECT_EQ(d->getOut2(), (status_double_t{0x10, 3.5}));

  d->setIn({N, kNaN});
  d->execute();
  // Passes only if == on status_double_t takes NaN as equal to NaN, which == on plain doubles does
  // not.
  EXPECT_EQ(d->getOut2(), (status_double_t{N, kNaN})) << "copied as it is";

  for (status_bool_t s1 : {status_bool_t{N, true}, status_bool_t{F, false}}) {
    // Puts a valid value back into out1 first. Without it the second pass would find the null left
    // by the first and prove nothing. An invalid selector clears both outputs instead of freezing
    // them, and the valid 4.0 is dropped.
    d->setOut1({0, 9.0});
    d->setS1(s1);
    d->setIn({0, 4.0});
    d->execute();
    EXPECT_EQ(d->getOut1(), (status_double_t{N, 0.0})) << int(s1.status);
    EXPECT_EQ(d->getOut2(), (status_double_t{N, 0.0})) << int(s1.status);
  }
}

// An output is rewritten every scan but reported only when its status or
// value changes.
TEST_F(LogicBlocks, RepeatedScansReportOnlyRealChanges) {
  auto gt = make<control::GreaterThan>();
  auto d = make<control::BooleanDemux>();
  gt->setInA({0, 2.0});
  gt->setInB({0, 1.0});
  d->setIn({0, 2.0});
  // Created after the inputs are set, so the events counted below come from outputs alone.
  testing_support::RecordingCovMonitor cov;
  gt->execute();
  d->execute();
  const size_t first = cov.events.size();
  // One event from GreaterThan and four from the demux. Three of the demux outputs are false
  // before and after, but their status moves from null to 0, and that counts as a change.
  EXPECT_EQ(first, 5u) << "out of GreaterThan and all four demux outputs leave null";
  gt->execute();
  d->execute();
  EXPECT_EQ(cov.events.size(), first) << "same results, no notification";
  d->setIn({0, 3.0});
  // Cleared after setIn() so that the input's own event is dropped and the next count covers
  // outputs only.
  cov.events.clear();
  d->execute();
  // The input goes from 2 to 3 with startsAt 1, so out1 and out4 stay false and report nothing.
  // The two events come in output order, which the index checks below rely on.
  ASSERT_EQ(cov.events.size(), 2u) << "out2 falls, out3 rises";
  EXPECT_EQ(cov.events[0].second, control::BooleanDemux::SLOT_OUT2.id);
  EXPECT_EQ(cov.events[1].second, control::BooleanDemux::SLOT_OUT3.id);
}

}  // namespace
