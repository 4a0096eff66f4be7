// The arithmetic blocks of kit "control.math": the four-input family, the
// two-input operations, the one-input functions, Round and Reset.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>

#include "control.math/MathKit_auto.h"
#include "control/Arithmetic.h"
#include "control/MathFunctions.h"
#include "core/App.h"
#include "core/Sys.h"
#include "support/RecordingCovMonitor.h"
#include "support/MakeBlock.h"

namespace {

using core::status_double_t;
using core::status_float_t;

// Checks arithmetic blocks by storing inputs of status and value, calling execute() and comparing
// the output with a table row. The blocks differ in what an invalid input does: some skip it, some
// answer with null, and some pass its status on, so the expected status matters as much as the
// number. Results are mostly compared through same(), because == cannot tell -0 from 0. Blocks
// with memory, such as the divide-by-zero flag, run through their rows in order on one instance.
// The closing test counts change notifications, where NaN stored over NaN must stay silent.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr status_double_t N{0x40, 0.0};  // a null input or result

using testing_support::make;

status_double_t ok(double v) { return {0, v}; }

// Status and value, with NaN equal to NaN and the sign of zero told apart.
::testing::AssertionResult same(const status_double_t& actual, const status_double_t& expected) {
  // NaN is unequal to itself under ==, so it needs its own flag. The flag also bypasses the
  // signbit test, which makes NaN of either sign match. For other values the signbit test is what
  // separates -0.0 from 0.0.
  const bool nan = std::isnan(actual.value) && std::isnan(expected.value);
  if (actual.status == expected.status &&
      (nan || (actual.value == expected.value &&
               std::signbit(actual.value) == std::signbit(expected.value)))) {
    return ::testing::AssertionSuccess();
  }
  // The status is cast to int because a uint8_t would print as a character. std::hex stays in
  // force for the rest of the stream but affects integers only, so the doubles still print in
  // decimal.
  return ::testing::AssertionFailure() << "got (0x" << std::hex << int(actual.status) << ", " << actual.value
                                       << "), expected (0x" << int(expected.status) << ", " << expected.value
                                       << ")";
}

// The tests share the global core::Sys::app; clearing modsPending after each one keeps them
// independent of the order they run in.
class MathBlocks : public ::testing::Test {
 protected:
  void TearDown() override { core::Sys::app.modsPending = false; }
};

TEST_F(MathBlocks, KitTableHoldsTheTypesAtTheirIds) {
  const core::Kit& kit = control::MathKit::kit();
  const char* const names[] = {"AbsValue", "Add",     "Average",  "Divide", "Exponential", "ExprMath",
                               "Maximum",  "MinMaxOverTime", "Minimum", "Modulus", "Multiply", "Negative",
                               "Power",    "Reset",   "Round",    "SquareRoot", "Subtract", "TimeAverage"};
  // Has to be an ASSERT: the loop takes its bound from the kit and would read past names[] if the
  // kit held more types.
  ASSERT_EQ(kit.typeCount, std::size(names));
  for (int id = 0; id < kit.typeCount; ++id) {
    SCOPED_TRACE(id);
    if (names[id] == nullptr) {
      EXPECT_TRUE(kit.type(id).isNull()) << "kept for a type built later";
    } else {
      EXPECT_STREQ(kit.type(id).name, names[id]);
      EXPECT_EQ(kit.type(id).id, id);
    }
  }
  // Spot checks beside the name loop: id 1 must be the Add::TYPE object itself and not merely a
  // type of that name, and a lookup by name must end at the same entry as the id. An unknown name
  // gives a type whose isNull() is true.
  EXPECT_EQ(&kit.type(1), &control::Add::TYPE);
  EXPECT_EQ(&kit.findType("TimeAverage"), &kit.type(17));
  EXPECT_TRUE(kit.findType("NoSuchBlock").isNull());
}

// ---- the four-input family ----------------------------------------------

enum Family { ADD, MULTIPLY, AVERAGE, MAXIMUM, MINIMUM };

template <class T>
status_double_t runFamily(const status_double_t (&in)[4]) {
  // Inputs are numbered from 1 and the array from 0, hence in[i - 1]. The block is new for each
  // case, so no input or result remains from the row before.
  auto b = make<T>();
  for (unsigned i = 1; i <= 4; ++i) b->setIn(i, in[i - 1]);
  b->execute();
  return b->getOut();
}

// Table rows choose their block at run time, while the template needs its type at compile time;
// the switch joins the two. A new member of the family needs an enumerator and a case here.
status_double_t runFamily(Family f, const status_double_t (&in)[4]) {
  switch (f) {
    case ADD: return runFamily<control::Add>(in);
    case MULTIPLY: return runFamily<control::Multiply>(in);
    case AVERAGE: return runFamily<control::Average>(in);
    case MAXIMUM: return runFamily<control::Maximum>(in);
    case MINIMUM: return runFamily<control::Minimum>(in);
  }
  return {};
}

TEST_F(MathBlocks, FourInputFamilyUsesOnlyValidInputs) {
  // The invalid inputs carry 100 so that one taken in by mistake shows in the result: overridden 2
  // plus 3 must give 5, and a fault input that leaked in would make it 105.
  const status_double_t fault{0x02, 100.0}, down{0x04, 100.0}, stale{0x10, 100.0}, disabled{0x01, 100.0};
  const status_double_t overridden{0x20, 2.0};  // overridden is still valid
  // Average divides by the number of valid inputs: 1 and 4 give 2.5, where dividing by four would
  // give 1.25. For Maximum and Minimum the position of NaN matters: as the first valid input it
  // stays, since no later value compares greater or less, but after 3 it fails the comparison and
  // 3 stays. With no valid input, all five give null with value 0.
  const struct {
    Family f;
    status_double_t in[4];
    status_double_t out;
  } cases[] = {
      {ADD, {N, N, ok(5), N}, ok(5)},
      {ADD, {N, N, N, N}, N},
      {ADD, {ok(1), ok(2), ok(3), ok(4)}, ok(10)},
      {ADD, {fault, down, stale, disabled}, N},
      {ADD, {overridden, ok(3), fault, N}, ok(5)},
      {ADD, {{0x40, 9.0}, ok(-1), N, N}, ok(-1)},  // a null input's value is ignored
      {MULTIPLY, {N, N, N, N}, N},                  // 0, not the empty product 1
      {MULTIPLY, {N, N, N, ok(7)}, ok(7)},
      {MULTIPLY, {ok(2), ok(3), ok(4), ok(5)}, ok(120)},
      {MULTIPLY, {ok(2), fault, ok(-3), stale}, ok(-6)},
      {AVERAGE, {ok(1), N, ok(4), N}, ok(2.5)},
      {AVERAGE, {N, N, N, N}, N},
      {AVERAGE, {ok(-3), down, N, N}, ok(-3)},
      {MAXIMUM, {ok(3), ok(7), ok(7), N}, ok(7)},
      {MAXIMUM, {ok(kNaN), ok(7), N, N}, ok(kNaN)},  // nothing compares greater than NaN
      {MAXIMUM, {ok(3), ok(kNaN), ok(1), N}, ok(3)},
      {MAXIMUM, {N, ok(-5), ok(-9), stale}, ok(-5)},
      {MAXIMUM, {N, N, N, N}, N},
      {MINIMUM, {ok(3), ok(1), ok(1), fault}, ok(1)},
      {MINIMUM, {ok(kNaN), ok(-7), N, N}, ok(kNaN)},
      {MINIMUM, {ok(2), N, ok(-kInf), ok(0)}, ok(-kInf)},
      {MINIMUM, {N, N, N, N}, N},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(same(runFamily(cases[i].f, cases[i].in), cases[i].out)) << "case " << i;
  }
}

template <class T>
void checkIndexedAccessors() {
  SCOPED_TRACE(T::TYPE.name);
  auto b = make<T>();
  // setIn() returns true when the stored value changes, so a new block must answer true for each
  // of the four.
  for (unsigned i = 1; i <= 4; ++i) EXPECT_TRUE(b->setIn(i, ok(10.0 * i)));
  // The named getters show where each index landed; the loop after them alone would miss two
  // indexes swapped in both setter and getter.
  EXPECT_EQ(b->getIn1(), ok(10));
  EXPECT_EQ(b->getIn2(), ok(20));
  EXPECT_EQ(b->getIn3(), ok(30));
  EXPECT_EQ(b->getIn4(), ok(40));
  for (unsigned i = 1; i <= 4; ++i) EXPECT_EQ(b->getIn(i), ok(10.0 * i));
  // Outside 1..4 the getter reads in1 and the setter stores nothing.
  EXPECT_EQ(b->getIn(0), ok(10));
  EXPECT_EQ(b->getIn(5), ok(10));
  EXPECT_FALSE(b->setIn(0, ok(-1)));
  EXPECT_FALSE(b->setIn(5, ok(-1)));
  // The largest unsigned value: adding even 1 to it wraps round to 0, so a range check made after
  // such arithmetic would let this index through.
  EXPECT_FALSE(b->setIn(0xFFFFFFFFu, ok(-1)));
  for (unsigned i = 1; i <= 4; ++i) EXPECT_EQ(b->getIn(i), ok(10.0 * i)) << i;
  // execute() has not run, so out still holds its initial null; a write that went past in4 or
  // before in1 into that slot would show here.
  EXPECT_EQ(b->getOut(), N) << "the output slot is not reached";
  EXPECT_FALSE(b->setIn(2, ok(20))) << "an unchanged value";
}

TEST_F(MathBlocks, IndexedInputAccessorsReachIn1ToIn4Only) {
  checkIndexedAccessors<control::Add>();
  checkIndexedAccessors<control::Multiply>();
  checkIndexedAccessors<control::Average>();
  checkIndexedAccessors<control::Maximum>();
  checkIndexedAccessors<control::Minimum>();
}

// ---- two-input operations -----------------------------------------------

template <class T>
status_double_t runPair(T& b, const status_double_t& in1, const status_double_t& in2) {
  // The caller passes the block and keeps it between calls, unlike runFamily(). The Divide test
  // depends on that, as its flag must survive from one step to the next.
  b.setIn1(in1);
  b.setIn2(in2);
  b.execute();
  return b.getOut();
}

TEST_F(MathBlocks, SubtractPassesInvalidStatusesThrough) {
  // Invalid statuses are combined bit by bit: fault 0x02 with null 0x40 gives 0x42, and 0x01 with
  // 0x04 gives 0x05. When both inputs are null the result is 0x40 alone, although 0x42 and 0x50
  // combined would be 0x52. The overridden bit is not carried over. The value is NaN in these
  // cases, not the 0 that other blocks use, whereas infinity minus infinity is NaN with a valid
  // status.
  const struct {
    status_double_t in1, in2, out;
  } cases[] = {
      {ok(5), ok(2), ok(3)},
      {{0x20, 5}, ok(7), ok(-2)},           // overridden is valid
      {ok(5), N, {0x40, kNaN}},
      {{0x02, 5}, N, {0x42, kNaN}},
      {N, N, {0x40, kNaN}},
      {{0x42, 1}, {0x50, 2}, {0x40, kNaN}},  // both null: only the null bit
      {{0x10, 1}, ok(2), {0x10, kNaN}},
      {{0x01, 1}, {0x04, 2}, {0x05, kNaN}},
      {ok(kInf), ok(kInf), ok(kNaN)},
  };
  auto b = make<control::Subtract>();
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(same(runPair(*b, cases[i].in1, cases[i].in2), cases[i].out)) << "case " << i;
  }
}

TEST_F(MathBlocks, DivideFlagsZeroDivisorsAndKeepsTheFlagOnInvalidInput) {
  // One block, in order: div0 carries over from the row before when an
  // input is invalid.
  const struct {
    // A zero divisor gives +inf only when the dividend is above 0; 0 and NaN both give -inf. A
    // divisor of -0.0 counts as zero. The rows marked kept prove something only through the row
    // before them: the flag stays true after a division by zero and false after 1 / 4, so
    // reordering the rows changes what they test. The last row has an infinite divisor, which
    // gives -0.0 and no flag.
    status_double_t in1, in2, out;
    bool div0;
  } steps[] = {
      {ok(6), ok(3), ok(2), false},
      {ok(0), ok(0), ok(-kInf), true},
      {ok(5), ok(0), ok(kInf), true},
      {ok(-5), ok(0), ok(-kInf), true},
      {ok(kNaN), ok(-0.0), ok(-kInf), true},
      {N, ok(2), N, true},           // kept
      {ok(1), {0x02, 0}, N, true},  // kept
      {ok(1), ok(4), ok(0.25), false},
      {ok(1), N, N, false},  // kept
      {ok(-1), ok(kInf), ok(-0.0), false},
  };
  auto b = make<control::Divide>();
  EXPECT_FALSE(b->getDiv0());
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_TRUE(same(runPair(*b, steps[i].in1, steps[i].in2), steps[i].out)) << "step " << i;
    EXPECT_EQ(b->getDiv0(), steps[i].div0) << "step " << i;
  }
}

TEST_F(MathBlocks, ModulusTakesTheSignOfTheDividend) {
  // The result follows the dividend's sign: -5.5 by 2 leaves -1.5, and 5 by -3 leaves 2. A zero
  // divisor gives NaN with a valid status, unlike Divide's signed infinity. An invalid input gives
  // plain null, so stale 0x10 is not passed on as Subtract would do.
  const struct {
    status_double_t in1, in2, out;
  } cases[] = {
      {ok(5.5), ok(2), ok(1.5)},  {ok(-5.5), ok(2), ok(-1.5)}, {ok(5), ok(-3), ok(2)},
      {ok(5), ok(0), ok(kNaN)},   {ok(-0.0), ok(3), ok(-0.0)}, {ok(5), N, N},
      {{0x10, 5}, ok(3), N},
  };
  auto b = make<control::Modulus>();
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(same(runPair(*b, cases[i].in1, cases[i].in2), cases[i].out)) << "case " << i;
  }
}

TEST_F(MathBlocks, PowerSpecialCases) {
  // Base zero has its own rules and differs from std::pow: a NaN exponent gives +inf instead of
  // NaN, and -0.0 to the power -1 gives +inf instead of -inf. A negative base needs a whole
  // exponent, so -8 to the power 1/3 is NaN. For the large exponents, 1e10 is whole and even, so
  // -2 overflows to +inf and -0.5 shrinks to 0. 3e9 + 0.5 is exact as a double, and its fraction
  // must still be noticed.
  const struct {
    status_double_t in1, in2, out;
  } cases[] = {
      {ok(0), ok(0), ok(1)},
      {ok(0), ok(-2), ok(kInf)},
      {ok(0), ok(3), ok(0)},
      {ok(0), ok(kNaN), ok(kInf)},
      {ok(-0.0), ok(-1), ok(kInf)},
      {ok(-8), ok(1.0 / 3.0), ok(kNaN)},
      {ok(-2), ok(3), ok(-8)},
      {ok(-2), ok(-2), ok(0.25)},
      {ok(2), ok(0.5), ok(std::sqrt(2.0))},
      {ok(-2), ok(kNaN), ok(kNaN)},
      // Exponents beyond the 32-bit integer range: whole ones are powers,
      // fractional ones are not.
      {ok(-2), ok(1e10), ok(kInf)},
      {ok(-0.5), ok(1e10), ok(0)},
      {ok(-2), ok(3e9 + 0.5), ok(kNaN)},
      {ok(-2), ok(kInf), ok(kInf)},
      {ok(2), N, N},
      {{0x02, 2}, ok(2), N},
  };
  auto b = make<control::Power>();
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(same(runPair(*b, cases[i].in1, cases[i].in2), cases[i].out)) << "case " << i;
  }
}

// ---- one-input functions ------------------------------------------------

TEST_F(MathBlocks, OneInputFunctions) {
  enum Which { NEG, ROOT, EXP };
  // Negating 0 must give -0.0, which rules out computing 0 - x, as that yields +0. The root of -1
  // and the exponential of 1000 leave the range of ordinary numbers, yet their status stays 0:
  // null appears only for an invalid input.
  const struct {
    Which which;
    status_double_t in, out;
  } cases[] = {
      {NEG, ok(2), ok(-2)},
      {NEG, ok(0), ok(-0.0)},  // the sign bit flips
      {NEG, ok(-0.0), ok(0)},
      {NEG, {0x20, -kInf}, ok(kInf)},
      {NEG, ok(kNaN), ok(kNaN)},
      {NEG, {0x04, 2}, N},
      {ROOT, ok(9), ok(3)},
      {ROOT, ok(-1), ok(kNaN)},
      {ROOT, ok(-0.0), ok(-0.0)},
      {ROOT, ok(kInf), ok(kInf)},
      {ROOT, {0x40, 4}, N},
      {EXP, ok(0), ok(1)},
      {EXP, ok(1), ok(std::exp(1.0))},
      {EXP, ok(-kInf), ok(0)},
      {EXP, ok(1000), ok(kInf)},
      {EXP, {0x10, 0}, N},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // A fresh block per case: the setters take -0 and 0 as equal, so one
    // would not store the other.
    const auto& tc = cases[i];
    status_double_t out{};
    switch (tc.which) {
      case NEG: {
        auto b = make<control::Negative>();
        b->setIn(tc.in);
        b->execute();
        out = b->getOut();
        break;
      }
      case ROOT: {
        auto b = make<control::SquareRoot>();
        b->setIn(tc.in);
        b->execute();
        out = b->getOut();
        break;
      }
      case EXP: {
        auto b = make<control::Exponential>();
        // Exponential names its input in1, where the two other blocks have in, so the three cases
        // cannot share one helper as they stand.
        b->setIn1(tc.in);
        b->execute();
        out = b->getOut();
        break;
      }
    }
    EXPECT_TRUE(same(out, tc.out)) << "case " << i;
  }
}

TEST_F(MathBlocks, AbsValueKeepsTheFloatOutputWithinNormalFloats) {
  constexpr float kFloatMax = std::numeric_limits<float>::max();
  // min() of a float is the smallest positive normal value, not the most negative one.
  constexpr float kFloatMin = std::numeric_limits<float>::min();
  // fout is held within normal floats while dout keeps the full double. 1e-40 would be a subnormal
  // float and 1e-300 would become 0, so both are raised to kFloatMin; 1e300 and infinity are
  // lowered to kFloatMax. Zero is exempt and stays zero. The -0.0 row also means that std::fabs
  // alone would not do, since it clears the sign.
  const struct {
    status_double_t in, dout;
    float fout;
  } cases[] = {
      {ok(-1e300), ok(1e300), kFloatMax},
      {ok(-2.5), ok(2.5), 2.5f},
      {ok(3), ok(3), 3.0f},
      {ok(-0.0), ok(-0.0), -0.0f},  // negative zero stays negative zero
      {ok(kNaN), ok(kNaN), std::numeric_limits<float>::quiet_NaN()},
      {ok(-kInf), ok(kInf), kFloatMax},
      {ok(static_cast<double>(kFloatMax)), ok(static_cast<double>(kFloatMax)), kFloatMax},
      {ok(1e-40), ok(1e-40), kFloatMin},
      {ok(-1e-300), ok(1e-300), kFloatMin},
      {{0x20, -7}, ok(7), 7.0f},
  };
  // One block serves all rows, and the setters take 0 and -0 as equal. The -0.0 row must therefore
  // not follow a row whose input is +0, or the negative zero would not be stored.
  auto b = make<control::AbsValue>();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& tc = cases[i];
    b->setIn(tc.in);
    b->execute();
    EXPECT_TRUE(same(b->getDout(), tc.dout)) << "case " << i;
    const status_float_t f = b->getFout();
    EXPECT_EQ(f.status, 0) << "case " << i;
    // NaN fails EXPECT_EQ even against itself, so it is tested apart. The signbit check in the
    // other branch is needed because -0.0f and 0.0f compare equal.
    if (std::isnan(tc.fout)) {
      EXPECT_TRUE(std::isnan(f.value)) << "case " << i;
    } else {
      EXPECT_EQ(f.value, tc.fout) << "case " << i;
      EXPECT_EQ(std::signbit(f.value), std::signbit(tc.fout)) << "case " << i;
    }
  }
  // The outputs still hold 7 from the last row, so finding null here shows that execute()
  // overwrites both on an invalid input.
  b->setIn({0x02, -4});
  b->execute();
  EXPECT_TRUE(same(b->getDout(), N));
  EXPECT_EQ(b->getFout(), (status_float_t{0x40, 0.0f}));
}

// ---- Round ----------------------------------------------------------------

TEST_F(MathBlocks, RoundHalvesAwayFromZeroAtTheConfiguredPlaces) {
  // The input is scaled by the factor, rounded and scaled back: at -1 places 14.9 becomes 1.49,
  // then 1, then 10, while 15 becomes 1.5, then 2, then 20. Requested places are held within -1 to
  // 3, so 5 acts as 3 and -7 as -1. The -0.4 row expects +0; std::round alone would return -0, and
  // same() would reject it.
  const struct {
    int places;    // requested
    int stored;    // after the setter's clamp
    double factor;
    status_double_t in, out;
  } cases[] = {
      {0, 0, 1, ok(2.5), ok(3)},
      {0, 0, 1, ok(-2.5), ok(-3)},
      {0, 0, 1, ok(2.4), ok(2)},
      {0, 0, 1, ok(-0.4), ok(0)},
      {-1, -1, 0.1, ok(14.9), ok(10)},
      {-1, -1, 0.1, ok(15), ok(20)},
      {-1, -1, 0.1, ok(-15), ok(-20)},
      {2, 2, 100, ok(1.2345), ok(1.23)},
      {3, 3, 1000, ok(-1.23456), ok(-1.235)},
      {5, 3, 1000, ok(0.1234), ok(0.123)},
      {-7, -1, 0.1, ok(123), ok(120)},
      {1, 1, 10, {0x20, 0.25}, ok(0.3)},
      // Beyond the 64-bit integer range, and not numbers: the input is
      // already whole at that scale.
      {3, 3, 1000, ok(1e300), ok(1e300)},
      {0, 0, 1, ok(-1e19), ok(-1e19)},
      {0, 0, 1, ok(kNaN), ok(kNaN)},
      {2, 2, 100, ok(-kInf), ok(-kInf)},
      {2, 2, 100, {0x10, 1.5}, N},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& tc = cases[i];
    auto r = make<control::Round>();
    r->start();
    // Set after start(), so the factor checked below must have been renewed by the setter and not
    // only at start.
    r->setDecimalPlaces(tc.places);
    EXPECT_EQ(r->getDecimalPlaces(), tc.stored) << "case " << i;
    EXPECT_EQ(r->factor(), tc.factor) << "case " << i;
    r->setIn(tc.in);
    r->execute();
    const status_double_t out = r->getOut();
    // Scaling by a factor can leave an error in the last bits, so ordinary results get the
    // tolerance of EXPECT_DOUBLE_EQ. That macro fails on NaN and ignores the sign of zero, so
    // zero, NaN and infinities go through same().
    if (std::isfinite(tc.out.value) && tc.out.value != 0) {
      EXPECT_EQ(out.status, tc.out.status) << "case " << i;
      EXPECT_DOUBLE_EQ(out.value, tc.out.value) << "case " << i;
    } else {
      EXPECT_TRUE(same(out, tc.out)) << "case " << i;
    }
  }
}

TEST_F(MathBlocks, RoundFactorFollowsStartAndAnUnclampedStoredValue) {
  auto r = make<control::Round>();
  // The factor is usable before start() or any setter has run.
  EXPECT_EQ(r->factor(), 1.0);
  // A generic write (a host's, a link's, a file's) clamps as the setter
  // does, and the factor is computed at once.
  r->setInt(control::Round::SLOT_DECIMAL_PLACES, 2000000000);
  EXPECT_EQ(r->getDecimalPlaces(), 3);
  EXPECT_EQ(r->factor(), 1000.0);
  r->setInt(control::Round::SLOT_DECIMAL_PLACES, -2000000000);
  EXPECT_EQ(r->getDecimalPlaces(), -1);
  EXPECT_EQ(r->factor(), 0.1);
  r->setIn(ok(26));
  // 26 times 0.1 is 2.6, which rounds to 3 and scales back to 30, so execute() works with the
  // factor that the clamped write left.
  r->execute();
  EXPECT_EQ(r->getOut(), ok(30));

  // A value stored without notification is taken up by start(), as if
  // clamped.
  auto s = make<control::Round>();
  for (const int32_t stored : {2, 2000000000}) {
    // Copies the bytes straight into the slot, past the setter and its clamp; the getter then
    // returns even 2000000000 unchanged. The copied variable must have the slot's width, which is
    // why it is an int32_t.
    std::memcpy(s->slotData + control::Round::SLOT_DECIMAL_PLACES.offset, &stored, sizeof stored);
    EXPECT_EQ(s->getDecimalPlaces(), stored);
    // The same block is started twice, so start() must compute the factor anew each time: 2 places
    // give 100, and 2000000000 counts as 3 and gives 1000.
    s->start();
    EXPECT_EQ(s->factor(), stored == 2 ? 100.0 : 1000.0) << stored;
  }
}

// ---- Reset --------------------------------------------------------------

TEST_F(MathBlocks, ResetScalesAndClampsToTheOutputRange) {
  // The output is outLow + (in - inLow) x (outHigh - outLow) / (inHigh - inLow): 100 + 2.5 x -100
  // / 10 = 75, and in the range -10 to 10 an input of 0 gives 4 + 10 x 16 / 20 = 12. Clamping must
  // work for an inverted output range too, so 20 gives 0 there. The input range must have low
  // below high; a check written as high <= low would be false for NaN and miss those two rows.
  const struct {
    double inLow, inHigh, outLow, outHigh;
    status_double_t in, out;
  } cases[] = {
      {0, 10, 100, 0, ok(2.5), ok(75)},  // an inverted output range
      {0, 10, 100, 0, ok(20), ok(0)},
      {0, 10, 100, 0, ok(-1), ok(100)},
      {0, 10, 0, 100, ok(5), ok(50)},
      {0, 10, 0, 100, ok(10), ok(100)},
      {-10, 10, 4, 20, ok(0), ok(12)},
      {0, 10, 0, 100, {0x10, 5}, {0x10, 50}},  // the input's status passes through
      {0, 10, 0, 100, {0x02, 20}, {0x02, 100}},
      {0, 10, 0, 100, N, {0x40, kNaN}},
      {0, 10, 0, 100, {0x42, 5}, {0x40, kNaN}},
      {0, 0, 0, 0, ok(5), {0x02, 0}},  // the defaults: fault until configured
      {5, 5, 0, 100, ok(5), {0x02, 0}},
      {10, 0, 0, 100, ok(5), {0x02, 0}},
      {kNaN, 10, 0, 100, ok(5), {0x02, 0}},
      {0, kNaN, 0, 100, ok(5), {0x02, 0}},
      {0, 0, 0, 0, N, {0x40, kNaN}},  // null is tested first
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& tc = cases[i];
    auto r = make<control::Reset>();
    r->setInputLowLimit(tc.inLow);
    r->setInputHighLimit(tc.inHigh);
    r->setOutputLowLimit(tc.outLow);
    r->setOutputHighLimit(tc.outHigh);
    r->setIn(tc.in);
    r->execute();
    EXPECT_TRUE(same(r->getOut(), tc.out)) << "case " << i;
  }
}

// ---- change notification ------------------------------------------------

// Notifications of slot `s` of the component with id `comp`.
int eventsFor(const testing_support::RecordingCovMonitor& cov, uint16_t comp, const core::Slot& s) {
  // One monitor records the events of all blocks in the test, so both component id and slot id
  // must match. The comparison binds tighter than +=, and a match adds 1.
  int n = 0;
  for (auto [c, slot] : cov.events) n += c == comp && slot == s.id;
  return n;
}

TEST_F(MathBlocks, UnchangedValuesNotifyNobodyNaNOverNaNIncluded) {
  // Created before the blocks, because the counts below include events from input setters. They
  // are running totals for each slot, not numbers since the last check.
  testing_support::RecordingCovMonitor cov;

  auto add = make<control::Add>();
  // Each block gets its own id before its first write, otherwise eventsFor() could not tell whose
  // event it was.
  add->id = 1;
  add->setIn(1, ok(2));
  add->execute();
  EXPECT_EQ(eventsFor(cov, add->id, control::Add::SLOT_OUT), 1);
  add->execute();
  EXPECT_EQ(eventsFor(cov, add->id, control::Add::SLOT_OUT), 1) << "same result again";
  add->setIn(1, ok(2));
  EXPECT_EQ(eventsFor(cov, add->id, control::Add::SLOT_IN1), 1);
  add->setIn(1, ok(0));
  add->execute();  // (0, 0)
  add->setIn(1, N);
  add->execute();  // (0x40, 0): the status alone changed
  // Three changes in all: the first result 2, then (0, 0), then (0x40, 0). The last keeps the
  // value and differs only in status, which has to be reported as well.
  EXPECT_EQ(eventsFor(cov, add->id, control::Add::SLOT_OUT), 3);

  auto root = make<control::SquareRoot>();
  root->id = 2;
  root->setIn(ok(-1));
  root->execute();
  root->setIn(ok(-4));
  root->execute();  // NaN over NaN
  // The roots of -1 and -4 are both NaN, so the second run stores nothing new. A plain != would
  // see a change each time and report it on every scan.
  EXPECT_EQ(eventsFor(cov, root->id, control::SquareRoot::SLOT_OUT), 1);
  root->setIn({0x20, -4});
  root->setIn({0x20, -4});
  // The three events are -1, -4, and -4 again with the overridden bit; the repeated write adds
  // none.
  EXPECT_EQ(eventsFor(cov, root->id, control::SquareRoot::SLOT_IN), 3);

  auto sub = make<control::Subtract>();
  sub->id = 3;
  sub->setIn1(ok(kNaN));
  // Negating NaN flips its sign bit, so a comparison of raw bytes would wrongly see a new value.
  sub->setIn1(ok(-kNaN));  // any NaN equals any NaN
  EXPECT_EQ(eventsFor(cov, sub->id, control::Subtract::SLOT_IN1), 1);
  sub->execute();
  sub->execute();
  EXPECT_EQ(eventsFor(cov, sub->id, control::Subtract::SLOT_OUT), 1);

  auto div = make<control::Divide>();
  div->id = 4;
  div->setIn1(ok(1));
  div->setIn2(ok(0));
  div->execute();
  div->setIn1(ok(2));
  div->execute();  // +inf and div0 again
  // The dividend changes from 1 to 2, but the flag and the infinite result do not, so each output
  // has reported once.
  EXPECT_EQ(eventsFor(cov, div->id, control::Divide::SLOT_DIV0), 1);
  EXPECT_EQ(eventsFor(cov, div->id, control::Divide::SLOT_OUT), 1);

  auto round = make<control::Round>();
  round->id = 5;
  round->setDecimalPlaces(3);
  // The clamp must come before the comparison with the stored value; comparing the raw 7 with 3
  // would report a change that did not happen.
  round->setDecimalPlaces(7);  // clamped to the stored 3
  EXPECT_EQ(eventsFor(cov, round->id, control::Round::SLOT_DECIMAL_PLACES), 1);

  auto reset = make<control::Reset>();
  reset->id = 6;
  reset->setInputHighLimit(kNaN);
  // The limits are plain doubles without a status, and NaN over NaN has to be silent for them too.
  reset->setInputHighLimit(kNaN);
  EXPECT_EQ(eventsFor(cov, reset->id, control::Reset::SLOT_INPUT_HIGH_LIMIT), 1);
  reset->setIn(N);
  reset->execute();
  reset->execute();  // (0x40, NaN) twice
  EXPECT_EQ(eventsFor(cov, reset->id, control::Reset::SLOT_OUT), 1);

  auto abs = make<control::AbsValue>();
  abs->id = 7;
  abs->setIn(ok(kNaN));
  abs->execute();
  abs->execute();
  EXPECT_EQ(eventsFor(cov, abs->id, control::AbsValue::SLOT_DOUT), 1);
  // fout is a float slot, so this covers the NaN rule for that type beside the double in dout.
  EXPECT_EQ(eventsFor(cov, abs->id, control::AbsValue::SLOT_FOUT), 1);
}

}  // namespace
