// The expression evaluator on op codes written by hand: results, the
// accumulated status of outputs, every fault with its text, malformed
// programs at the edges of the slot, and what a new program does to the
// outputs of ExprMath.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "control.math/MathKit_auto.h"
#include "control.util/UtilKit_auto.h"
#include "control/ExprMath.h"
#include "control/ExpressionBase.h"
#include "core/App.h"
#include "core/Sys.h"
#include "support/MakeBlock.h"
#include "support/RecordingCovMonitor.h"

namespace {

using core::status_double_t;
using testing_support::make;
using Bytes = std::vector<uint8_t>;

// It stands in both as an input that is numerically undefined but has a valid status, and as the
// value of an output that could not be computed.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// What an output holds when the current program has not written it. Compare with FAULT_NAN: the
// status byte is the same, so only the value tells an untouched output from one written out of
// invalid inputs.
constexpr status_double_t NULL_VALUE{0x40, 0.0};
// A check against this constant can pass only if the equality of status_double_t takes two NaN
// values as equal, which plain double comparison does not.
constexpr status_double_t FAULT_NAN{0x40, NaN};

// Copies the text up to its first zero byte, so an empty result means that no fault is recorded.
std::string faultCause(const control::ExpressionBase& b) {
  return reinterpret_cast<const char*>(b.getFaultCause()->data);
}

class ExprBlocks : public ::testing::Test {
 protected:
  // The flag lives in the static app object and so outlasts a single test; resetting it here keeps
  // one test from leaving it set for the next.
  void TearDown() override { core::Sys::app.modsPending = false; }

  // A fresh ExprMath with in1 = 2, in2 = 3, the program stored and run once.
  std::unique_ptr<control::ExprMath> run(const Bytes& program) {
    // Each call builds a new block, so no output, fault or earlier program carries over between
    // table rows. Inputs 3 to 16 are not set here; a test that needs them has to build its own
    // block.
    auto b = make<control::ExprMath>();
    b->setIn(1, {0, 2.0});
    b->setIn(2, {0, 3.0});
    // An empty vector passes length 0 here, which is a legal call: the fault "No end" comes from
    // running the program, not from storing it.
    b->setOpCodes(program.data(), static_cast<int>(program.size()));
    b->execute();
    return b;
  }
};

TEST_F(ExprBlocks, TypesSlotsAndBase) {
  const core::Type& t = control::ExprMath::TYPE;
  EXPECT_TRUE(t.is(control::ExpressionBase::TYPE));
  EXPECT_TRUE(t.is(core::Component::TYPE));
  EXPECT_EQ(&control::MathKit::kit().type(5), &t);
  EXPECT_EQ(&control::UtilKit::kit().type(3), &control::ExpressionBase::TYPE);
  EXPECT_FALSE(control::ExpressionBase::TYPE.executes()) << "the base only evaluates when asked";
  ASSERT_EQ(t.slotCount(), 26);
  const char* const names[] = {"status", "faultCause", "expr", "opCodes", "out1", "out4", "in1", "in16"};
  // The ids are consecutive: four outputs at 6 to 9, then sixteen inputs at 10 to 25, which makes
  // 25 the last of the 26 slots. Checking the first and last of each group pins both ranges.
  const int ids[] = {2, 3, 4, 5, 6, 9, 10, 25};
  for (size_t i = 0; i < std::size(ids); ++i) EXPECT_STREQ(t.slot(ids[i]).name, names[i]);
  EXPECT_EQ(control::ExpressionBase::SLOT_OP_CODES.length, 128);
  EXPECT_FALSE(control::ExpressionBase::SLOT_OP_CODES.isString());
  EXPECT_EQ(control::ExpressionBase::SLOT_EXPR.length, 128);
  EXPECT_EQ(control::ExpressionBase::SLOT_FAULT_CAUSE.length, 64);
}

TEST_F(ExprBlocks, ProgramsComputeTheirOutputs) {
  const float onePointFive = 1.5f;
  uint32_t f32;
  // Copying the bits gives the integer image of the float without a numeric conversion, so the
  // shifts in the table below can pick out its bytes whatever the byte order of the host.
  std::memcpy(&f32, &onePointFive, 4);
  const double pi = 3.141592653589793;
  uint64_t f64;
  std::memcpy(&f64, &pi, 8);
  Bytes piProgram = {0x44};
  // Literals are stored most significant byte first. For pi the first pass shifts by 56 and yields
  // 0x40, the next shifts by 48 and yields 0x09, right behind the op code 0x44.
  for (int i = 7; i >= 0; --i) piProgram.push_back(static_cast<uint8_t>(f64 >> (8 * i)));
  piProgram.insert(piProgram.end(), {0x50, 0x00});

  // Programs are in postfix order, with the left operand pushed first: 5, 3, 0x21 gives 5 - 3 = 2.
  // The choice 0x29 takes condition, then-value, else-value. 0x24 negates the top of the stack,
  // and the remainder keeps the sign of the dividend, so -7 mod 3 is -1. Division by zero gives
  // infinity without a fault, unlike modulo.
  const struct {
    const char* what;
    Bytes program;
    double out1;
  } cases[] = {
      {"in1 + in2", {0x10, 0x11, 0x20, 0x50, 0x00}, 5},
      {"5 - 3", {0x40, 0x05, 0x40, 0x03, 0x21, 0x50, 0x00}, 2},
      {"5 > 3", {0x40, 0x05, 0x40, 0x03, 0x35, 0x50, 0x00}, 1},
      {"5 * 3", {0x40, 0x05, 0x40, 0x03, 0x22, 0x50, 0x00}, 15},
      {"3 / 2", {0x40, 0x03, 0x40, 0x02, 0x23, 0x50, 0x00}, 1.5},
      {"int16 -2", {0x41, 0xFF, 0xFE, 0x50, 0x00}, -2},
      {"uint8 255", {0x40, 0xFF, 0x50, 0x00}, 255},
      {"int32 -1", {0x42, 0xFF, 0xFF, 0xFF, 0xFF, 0x50, 0x00}, -1},
      {"int32 65536", {0x42, 0x00, 0x01, 0x00, 0x00, 0x50, 0x00}, 65536},
      {"float 1.5",
       {0x43, static_cast<uint8_t>(f32 >> 24), static_cast<uint8_t>(f32 >> 16), static_cast<uint8_t>(f32 >> 8),
        static_cast<uint8_t>(f32), 0x50, 0x00},
       1.5},
      {"double pi", piProgram, pi},
      {"-7 mod 3", {0x40, 0x07, 0x24, 0x40, 0x03, 0x25, 0x50, 0x00}, -1},
      {"abs(-3)", {0x40, 0x03, 0x24, 0x26, 0x50, 0x00}, 3},
      {"sqrt(9)", {0x40, 0x09, 0x27, 0x50, 0x00}, 3},
      {"2 pow 10", {0x40, 0x02, 0x40, 0x0A, 0x28, 0x50, 0x00}, 1024},
      {"1 ? 7 : 9", {0x40, 0x01, 0x40, 0x07, 0x40, 0x09, 0x29, 0x50, 0x00}, 7},
      {"0 ? 7 : 9", {0x40, 0x00, 0x40, 0x07, 0x40, 0x09, 0x29, 0x50, 0x00}, 9},
      {"!0", {0x40, 0x00, 0x30, 0x50, 0x00}, 1},
      {"!3", {0x40, 0x03, 0x30, 0x50, 0x00}, 0},
      {"2 == 2", {0x10, 0x40, 0x02, 0x31, 0x50, 0x00}, 1},
      {"2 != 2", {0x10, 0x40, 0x02, 0x32, 0x50, 0x00}, 0},
      {"2 && 0", {0x10, 0x40, 0x00, 0x33, 0x50, 0x00}, 0},
      {"2 || 0", {0x10, 0x40, 0x00, 0x34, 0x50, 0x00}, 1},
      {"2 >= 3", {0x10, 0x11, 0x36, 0x50, 0x00}, 0},
      {"2 < 3", {0x10, 0x11, 0x37, 0x50, 0x00}, 1},
      {"3 <= 3", {0x11, 0x11, 0x38, 0x50, 0x00}, 1},
      {"1 / 0", {0x40, 0x01, 0x40, 0x00, 0x23, 0x50, 0x00}, std::numeric_limits<double>::infinity()},
  };
  for (const auto& tc : cases) {
    const auto b = run(tc.program);
    EXPECT_EQ(b->getStatus(), 0) << tc.what << ": " << faultCause(*b);
    EXPECT_EQ(faultCause(*b), "") << tc.what;
    // The comparison is exact, with no tolerance: these results are representable, and the pi
    // literal must come through bit for bit.
    EXPECT_EQ(b->getOut1(), (status_double_t{0, tc.out1})) << tc.what << " gave " << b->getOut1().value;
  }
}

TEST_F(ExprBlocks, NaNOperandsCompareFalseButCountAsNonZero) {
  // in3 = NaN (valid status), in1 = 2.
  const struct {
    // Only the status of an input decides whether it is valid, so a NaN with status 0 takes part
    // in the arithmetic. The truth tests ask whether a value differs from zero, which holds for
    // NaN; that is why !NaN is 0 and NaN && 2 is 1.
    const char* what;
    Bytes program;
    double out1;
  } cases[] = {
      {"NaN == NaN", {0x12, 0x12, 0x31, 0x50, 0x00}, 0},
      {"NaN != NaN", {0x12, 0x12, 0x32, 0x50, 0x00}, 1},
      {"NaN > 2", {0x12, 0x10, 0x35, 0x50, 0x00}, 0},
      {"NaN >= 2", {0x12, 0x10, 0x36, 0x50, 0x00}, 0},
      {"NaN < 2", {0x12, 0x10, 0x37, 0x50, 0x00}, 0},
      {"NaN <= 2", {0x12, 0x10, 0x38, 0x50, 0x00}, 0},
      {"NaN ? 1 : 0", {0x12, 0x40, 0x01, 0x40, 0x00, 0x29, 0x50, 0x00}, 1},
      {"!NaN", {0x12, 0x30, 0x50, 0x00}, 0},
      {"NaN && 2", {0x12, 0x10, 0x33, 0x50, 0x00}, 1},
      {"NaN || 0", {0x12, 0x40, 0x00, 0x34, 0x50, 0x00}, 1},
  };
  for (const auto& tc : cases) {
    auto b = make<control::ExprMath>();
    b->setIn(1, {0, 2.0});
    b->setIn(3, {0, NaN});
    b->setOpCodes(tc.program.data(), static_cast<int>(tc.program.size()));
    b->execute();
    EXPECT_EQ(b->getStatus(), 0) << tc.what;
    EXPECT_EQ(b->getOut1(), (status_double_t{0, tc.out1})) << tc.what;
  }
}

TEST_F(ExprBlocks, SignBitOperationsAndNegativeZero) {
  // Pushes 0 and negates it for out1, then does the same followed by abs for out2. Since -0 == 0
  // is true, only signbit can tell the two results apart.
  auto b = run({0x40, 0x00, 0x24, 0x50, 0x40, 0x00, 0x24, 0x26, 0x51, 0x00});
  EXPECT_TRUE(std::signbit(b->getOut1().value)) << "-0";
  EXPECT_FALSE(std::signbit(b->getOut2().value)) << "abs(-0)";
}

TEST_F(ExprBlocks, OutputsCarryTheStatusOfTheInputsSinceThePreviousOutput) {
  auto b = make<control::ExprMath>();
  b->setIn(1, {0x40, 0.0});  // null
  b->setIn(2, {0x28, 4.0});  // overridden and bit 3: valid, passed on
  b->setIn(3, {0x80, 1.0});
  b->setIn(4, {0x02, 1.0});  // fault
  // Each output instruction takes the status gathered so far and starts again from 0. So the null
  // in1 spoils out1 but not out2, although in2 is used in both; out2 gets 0x28 | 0x80 = 0xA8 with
  // the value 4 * 1 = 4.
  const Bytes program = {0x10, 0x11, 0x20, 0x50,   // out1 = in1 + in2: null
                         0x11, 0x12, 0x22, 0x51,   // out2 = in2 * in3: 0x28 | 0x80
                         0x40, 0x07, 0x52,         // out3 = 7: no input, status 0
                         0x13, 0x53, 0x00};        // out4 = in4: fault
  b->setOpCodes(program.data(), static_cast<int>(program.size()));
  b->execute();
  // An invalid input is no program fault: the block status stays 0 and the trouble shows only in
  // the outputs, where null and fault inputs alike become status 0x40 with NaN.
  EXPECT_EQ(b->getStatus(), 0);
  EXPECT_EQ(b->getOut1(), FAULT_NAN);
  EXPECT_EQ(b->getOut2(), (status_double_t{0xA8, 4.0}));
  EXPECT_EQ(b->getOut3(), (status_double_t{0, 7.0}));
  EXPECT_EQ(b->getOut4(), FAULT_NAN);
}

TEST_F(ExprBlocks, EveryFaultHasItsTextAndStatus) {
  // Some rows have no end code on purpose. In "modulo by 0" the run stops at 0x25, so the missing
  // end is never noticed. In the row with 0x44 all eight literal bytes are present, but nothing
  // follows them: 0 + 9 < 9 is false.
  const struct {
    const char* what;
    Bytes program;
    const char* fault;
  } cases[] = {
      {"empty program", {}, "No end"},
      {"no end", {0x10, 0x50}, "No end"},
      {"operation on an empty stack", {0x20, 0x00}, "Extra operation"},
      {"one operand short", {0x10, 0x20, 0x50, 0x00}, "Extra operation"},
      {"output of an empty stack", {0x50, 0x00}, "Extra operation"},
      {"value left on the stack", {0x40, 0x01, 0x00}, "Extra operand"},
      {"literal at the very end", {0x40, 0x07}, "Overrun reading number"},
      {"literal cut short", {0x41, 0x07}, "Overrun reading number"},
      {"literal with nothing after it", {0x44, 1, 2, 3, 4, 5, 6, 7, 8}, "Overrun reading number"},
      {"0 pow 0", {0x40, 0x00, 0x40, 0x00, 0x28, 0x50, 0x00}, "Invalid pow() arguments"},
      {"0 pow -1", {0x40, 0x00, 0x41, 0xFF, 0xFF, 0x28, 0x50, 0x00}, "Invalid pow() arguments"},
      {"modulo by 0", {0x40, 0x07, 0x40, 0x00, 0x25}, "Modulo with divisor=0"},
      {"sqrt of -1", {0x40, 0x01, 0x24, 0x27, 0x50, 0x00}, "Square root of negative value"},
      {"unknown op code", {0x60}, "Invalid op code"},
      {"output 5", {0x10, 0x54, 0x00}, "Invalid op code"},
      {"between the ranges", {0x39, 0x00}, "Invalid op code"},
      {"after the literals", {0x45, 0x00}, "Invalid op code"},
      {"0xFF", {0xFF}, "Invalid op code"},
  };
  for (const auto& tc : cases) {
    const auto b = run(tc.program);
    EXPECT_EQ(b->getStatus(), 2) << tc.what;
    EXPECT_EQ(faultCause(*b), tc.fault) << tc.what;
  }
  // Codes outside the known faults, above or below, must get a fallback text and not index past a
  // table.
  EXPECT_STREQ(control::ExpressionBase::faultText(11), "Processing error");
  EXPECT_STREQ(control::ExpressionBase::faultText(-1), "Processing error");
}

TEST_F(ExprBlocks, TheFirstFaultStopsTheProgramAndEarlierOutputsStay) {
  // out1 = 2, then sqrt(-1), then out2 = 3, which never runs.
  const auto b = run({0x10, 0x50, 0x10, 0x24, 0x27, 0x51, 0x11, 0x51, 0x00});
  // The operand is in1 negated, so the root is taken of -2. The run ends there, and 0x51 further
  // on is not reached.
  EXPECT_EQ(faultCause(*b), "Square root of negative value");
  EXPECT_EQ(b->getOut1(), (status_double_t{0, 2.0}));
  EXPECT_EQ(b->getOut2(), NULL_VALUE);
  // An output instruction that popped an empty stack still writes its 0.
  const auto c = run({0x10, 0x50, 0x51, 0x11, 0x52, 0x00});
  EXPECT_EQ(faultCause(*c), "Extra operation");
  // The status is 0 because the output to out1 just before had already reset the gathered status,
  // and no input was read in between.
  EXPECT_EQ(c->getOut2(), (status_double_t{0, 0.0}));
  EXPECT_EQ(c->getOut3(), NULL_VALUE);
}

TEST_F(ExprBlocks, TheLiteralNeedsOneByteAfterItWithinTheProgram) {
  // 0x40 at offset p with its 1-byte literal needs p + 2 < length.
  EXPECT_EQ(faultCause(*run({0x40, 0x07, 0x50})), "No end") << "the literal fits, the end is missing";
  // Here 0 + 2 < 4 holds; the output code sits at offset 2 and the end at offset 3.
  EXPECT_EQ(faultCause(*run({0x40, 0x07, 0x50, 0x00})), "");
  // A program that fills the slot: 63 pushes of in1, 62 additions, the
  // output and the end make 127 bytes; one more addition of a literal
  // cannot fit its end.
  Bytes full(63, 0x10);
  // Each addition takes two values and leaves one, so 63 pushes need exactly 62 additions to leave
  // a single value, 63 * 2 = 126. One more would fault with "Extra operation", one fewer with
  // "Extra operand".
  full.insert(full.end(), 62, 0x20);
  full.insert(full.end(), {0x50, 0x00});
  ASSERT_EQ(full.size(), 127u);
  auto b = run(full);
  EXPECT_EQ(faultCause(*b), "");
  EXPECT_EQ(b->getOut1(), (status_double_t{0, 126.0}));
  // 128 pushes: the deepest stack the slot allows, then no end.
  b = run(Bytes(128, 0x10));
  // The fault is about the missing end and not about the stack, so 128 values must fit on it at
  // once.
  EXPECT_EQ(faultCause(*b), "No end");
  // Bytes beyond the slot are cut: the end never arrives.
  Bytes tooLong(127, 0x10);
  // This makes 129 bytes. The slot keeps 128, so 0x50 is still stored as the last byte and only
  // the 0x00 is lost.
  tooLong.insert(tooLong.end(), {0x50, 0x00});
  b = run(tooLong);
  EXPECT_EQ(b->getOpCodes()->used, 128);
  EXPECT_EQ(faultCause(*b), "No end");
}

TEST_F(ExprBlocks, TheBaseHasNoInputsOrOutputs) {
  auto base = make<control::ExpressionBase>();
  const struct {
    Bytes program;
    int result;
    const char* fault;
  } cases[] = {
      {{0x10, 0x00}, control::ExprErr::INVALID_INPUT, "Invalid input"},
      {{0x40, 0x01, 0x50, 0x00}, control::ExprErr::INVALID_OUTPUT, "Invalid output"},
  };
  for (const auto& tc : cases) {
    base->setOpCodes(tc.program.data(), static_cast<int>(tc.program.size()));
    // process() is called directly because the base type does not execute by itself. It returns
    // the error code and also records status and text, as a run through execute() does.
    EXPECT_EQ(base->process(), tc.result);
    EXPECT_EQ(base->getStatus(), 2);
    EXPECT_EQ(faultCause(*base), tc.fault);
  }
  core::status_double_t v{};
  // The base refuses every index tried here with -1, while ExprMath answers 2 for a bad input and
  // 3 for a bad output. Indices count from 1, so 0 and 17 lie just outside the inputs and 5 just
  // past the outputs.
  EXPECT_EQ(base->getInput(1, &v), -1);
  EXPECT_EQ(base->setOutput(1, {0, 1.0}), -1);
  auto m = make<control::ExprMath>();
  EXPECT_EQ(m->getInput(0, &v), 2);
  EXPECT_EQ(m->getInput(17, &v), 2);
  EXPECT_EQ(m->setOutput(5, {0, 1.0}), 3);
}

TEST_F(ExprBlocks, ANewProgramClearsTheFaultAndNullsTheOutputsBeforeItRuns) {
  // Leaves out1 = 2 and out2 = 3 behind and then faults on 0x60, so that there are both old
  // outputs and an old fault to clear.
  auto b = run({0x10, 0x50, 0x11, 0x51, 0x60});
  ASSERT_EQ(b->getStatus(), 2);
  ASSERT_EQ(b->getOut1(), (status_double_t{0, 2.0}));
  const Bytes next = {0x11, 0x52, 0x00};  // out3 = in2 only
  b->setOpCodes(next.data(), static_cast<int>(next.size()));
  // Status and text are reset while the program is being stored, before any execute().
  EXPECT_EQ(b->getStatus(), 0) << "cleared on the change";
  EXPECT_EQ(faultCause(*b), "");
  testing_support::RecordingCovMonitor cov;
  b->execute();
  EXPECT_EQ(b->getOut1(), NULL_VALUE) << "no longer written: null, not stale";
  EXPECT_EQ(b->getOut2(), NULL_VALUE);
  EXPECT_EQ(b->getOut3(), (status_double_t{0, 3.0}));
  EXPECT_EQ(b->getOut4(), NULL_VALUE);
  // The same program again: nothing is nulled, nothing reported.
  b->setOpCodes(next.data(), static_cast<int>(next.size()));
  // Drops what the first run reported. As the clearing comes after setOpCodes(), the check below
  // covers only the second execute().
  cov.events.clear();
  b->execute();
  EXPECT_TRUE(cov.events.empty());
  EXPECT_EQ(b->getOut3(), (status_double_t{0, 3.0}));
  // The buf_t form stores the same way.
  auto other = make<control::ExprMath>();
  // The return value says whether the stored bytes changed, which is why the identical second call
  // gives false.
  EXPECT_TRUE(other->setOpCodes(b->getOpCodes()));
  EXPECT_FALSE(other->setOpCodes(b->getOpCodes())) << "same bytes: no change";
  EXPECT_EQ(other->getOpCodes()->used, 3);
}

TEST_F(ExprBlocks, IndexedAccessors) {
  // The evaluator reaches the members by their offset from the first.
  const core::Type& t = control::ExprMath::TYPE;
  for (int i = 0; i < 16; ++i) {
    // The step of 16 bytes is the size of one member. Inserting or reordering members between in1
    // and in16 would make indexed access reach the wrong one, and this check would catch it.
    EXPECT_EQ(t.slot(control::ExprMath::SLOT_IN1.id + i).offset, control::ExprMath::SLOT_IN1.offset + 16 * i) << i;
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(t.slot(control::ExprMath::SLOT_OUT1.id + i).offset, control::ExprMath::SLOT_OUT1.offset + 16 * i) << i;
  }
  auto b = make<control::ExprMath>();
  for (unsigned i = 1; i <= 16; ++i) {
    // Status and value both differ for each index, so a mix-up of two members cannot go unseen.
    // The status is only stored and read back here; no program judges its validity.
    b->setIn(i, {static_cast<uint8_t>(i), i * 10.0});
    status_double_t v{};
    ASSERT_EQ(b->getInput(i, &v), 0);
    EXPECT_EQ(v, (status_double_t{static_cast<uint8_t>(i), i * 10.0})) << i;
    // Reads the same member by slot name, which ties the index to the name: 3 must be in3.
    EXPECT_EQ(b->getStatusDouble(t.findSlot(("in" + std::to_string(i)).c_str())), v) << i;
  }
  for (unsigned i = 1; i <= 4; ++i) {
    ASSERT_EQ(b->setOutput(i, {0, i * 2.0}), 0);
    EXPECT_EQ(b->getStatusDouble(t.findSlot(("out" + std::to_string(i)).c_str())), (status_double_t{0, i * 2.0}));
  }
  EXPECT_TRUE(b->setIn(16, {0, 16.0}));
  // Writes out of range are refused and change nothing, whereas reads out of range fall back to
  // the first member.
  EXPECT_FALSE(b->setIn(17, {0, 17.0}));
  EXPECT_FALSE(b->setIn(0, {0, 17.0}));
  EXPECT_EQ(b->getIn16(), (status_double_t{0, 16.0}));
  // Gives in1 a value different from in16, so the next check shows which end an index of 17 falls
  // back to.
  b->setIn(1, {0, 1.0});
  EXPECT_EQ(b->getIn(17), (status_double_t{0, 1.0})) << "out of range reads member 1";
  EXPECT_TRUE(b->setOut(4, {0, 4.0}));
  EXPECT_FALSE(b->setOut(5, {0, 5.0}));
  EXPECT_EQ(b->getOut(4), (status_double_t{0, 4.0}));
  // The 2.0 was put into out1 by the loop above, as 1 * 2.0, and the refused setOut(5) has left it
  // alone.
  EXPECT_EQ(b->getOut(0), (status_double_t{0, 2.0})) << "out of range reads member 1";
}

}  // namespace
