// vynctl's expression compiler together with the engine's evaluator: what
// the compiler makes of a text, run by an ExprMath block, gives what a
// person computes by hand; precedence and grouping; the op codes chosen
// for numbers; every syntax error with its column; programs that do not
// fit; and `vynctl expr --dump`, which needs no engine.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "Ctl.h"
#include "CtlArgs.h"
#include "ExprCompiler.h"
#include "control/ExprMath.h"
#include "core/App.h"
#include "core/Sys.h"
#include "support/MakeBlock.h"

namespace {

using core::status_double_t;
using vynctl::compileExpression;
using vynctl::ExprError;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Compiles a text and runs the op codes on a real block, so a test checks the compiler and the
// evaluator against each other.
class ExprCompilerTest : public ::testing::Test {
 protected:
  // Sys::app is shared by the whole process; a pending-modifications flag set during one test must
  // not carry over into the next.
  void TearDown() override { core::Sys::app.modsPending = false; }

  // Compiles `text` (which must compile), runs it once on a fresh block
  // with in1..in4 = 2, 3, 4, -5 and returns the block.
  std::unique_ptr<control::ExprMath> run(const std::string& text, const std::vector<status_double_t>& inputs = {}) {
    std::vector<uint8_t> code;
    ExprError e;
    EXPECT_TRUE(compileExpression(text, code, e)) << text << ": " << e.message;
    auto block = testing_support::make<control::ExprMath>();
    // Each entry is a status and a value. Status 0 is a plain valid input.
    const status_double_t defaults[] = {{0, 2.0}, {0, 3.0}, {0, 4.0}, {0, -5.0}};
    for (unsigned i = 1; i <= 4; ++i) block->setIn(i, defaults[i - 1]);
    // Given inputs replace the defaults from in1 upwards; those after the last one keep their
    // defaults. With three entries, in4 is still -5.
    for (size_t i = 0; i < inputs.size(); ++i) block->setIn(static_cast<unsigned>(i + 1), inputs[i]);
    block->setOpCodes(code.data(), static_cast<int>(code.size()));
    block->execute();
    return block;
  }
};

TEST_F(ExprCompilerTest, ExpressionsGiveWhatIsComputedByHand) {
  // in1 = 2, in2 = 3, in3 = 4, in4 = -5
  const struct {
    // Worked example: pow(in1, in2) - in4 ^ 2 is 2^3 - (-5)^2 = 8 - 25 = -17, which also shows
    // that a negative input value is squared with its sign, unlike the literal form -2 ^ 2.
    const char* text;
    double out1;
  } cases[] = {
      {"in1 + in2 * in3", 14},         // * before +
      {"(in1 + in2) * in3", 20},       // parentheses first
      {"10 - 4 - 3", 3},               // left to right
      {"100 / 10 / 5", 2},
      {"2 * 3 % 4", 2},                // (2 * 3) % 4
      {"2 ^ 3 ^ 2", 512},              // power right to left: 2 ^ 9
      {"2 ** 3", 8},
      {"-2 ^ 2", -4},                  // power before the sign
      {"(-2) ^ 2", 4},
      {"2 ^ -1", 0.5},
      {"-in1 * in2", -6},
      {"- -in1", 2},
      {"+in4", -5},
      {"7 % 3", 1},
      {"-7 % 3", -1},                  // the remainder takes the left side's sign
      {"in4 % in1", -1},
      {"abs(in4)", 5},
      {"sqrt(in3 * in3 + 9)", 5},
      {"pow(in1, 10)", 1024},
      {"pow(in1, in2) - in4 ^ 2", -17},
      {"in1 < in2", 1}, {"in2 <= in2", 1}, {"in1 > in2", 0}, {"in1 >= in2", 0},
      {"in1 == 2", 1}, {"in1 != 2", 0},
      {"in1 + in2 < 6", 1},            // arithmetic before comparison
      {"in1 < in2 == 1", 1},           // comparison before equality
      {"1 && 0", 0}, {"1 || 0", 1}, {"!0", 1}, {"!in4", 0},
      {"0 || 1 && 0", 0},              // && before ||
      {"!in1 > 0", 0},                 // (!2) > 0
      {"in1 > 1 ? in2 : in3", 3},
      {"0 ? 1 : 0 ? 2 : 3", 3},        // ?: right to left
      {"1 ? 2 : 3 + 4", 2},            // ?: loosest of all
      {"in1 > 2 || in2 > 2 ? 100 : 200", 100},
      {"0.1 + 0.2", 0.1 + 0.2},
      {"1e3 + .5 + 2.5E-1", 1000.75},
      {"in1 / 0", std::numeric_limits<double>::infinity()},
      {"  IN1\t+\nSqrt(4) ;", 4},      // blanks, case, a trailing ';'
  };
  for (const auto& tc : cases) {
    const auto block = run(tc.text);
    // A fresh block per text keeps a fault of one case out of the next. Division by zero has to
    // pass here as well: it yields infinity with status 0, whereas a modulo by zero is a fault.
    EXPECT_EQ(block->getStatus(), 0) << tc.text << ": " << reinterpret_cast<const char*>(block->getFaultCause()->data);
    // The comparison is exact. That is why 0.1 + 0.2 is expected as the same sum of doubles and
    // not as 0.3, which is a different double.
    EXPECT_EQ(block->getOut1(), (status_double_t{0, tc.out1})) << tc.text << " gave " << block->getOut1().value;
  }
}

TEST_F(ExprCompilerTest, StatementsWriteTheirOutputsAndInvalidInputsMakeThemNull) {
  auto block = run("out3 = in1 * 10; out1 = in2; out4 = in3 + in4; out2 = 7");
  // The statements name their outputs out of order, so a result landing in the wrong output shows:
  // out3 is 2 * 10 = 20 and out4 is 4 + -5 = -1.
  EXPECT_EQ(block->getOut1(), (status_double_t{0, 3}));
  EXPECT_EQ(block->getOut2(), (status_double_t{0, 7}));
  EXPECT_EQ(block->getOut3(), (status_double_t{0, 20}));
  EXPECT_EQ(block->getOut4(), (status_double_t{0, -1}));

  // Here in1 is 1, in2 carries status 0x40 and in3 is 6 with status 0x20. One program shows both a
  // status that spoils the value and one that travels along with it.
  block = run("out1 = in1 + in2; out2 = in3", {{0, 1}, {0x40, 0}, {0x20, 6}});
  // As plain doubles, NaN does not equal NaN, so this line relies on the comparison that
  // status_double_t brings along.
  EXPECT_EQ(block->getOut1(), (status_double_t{0x40, NaN})) << "in2 is null";
  EXPECT_EQ(block->getOut2(), (status_double_t{0x20, 6})) << "overridden passes through";
  // A null input is not a fault: the output becomes null while the block itself stays at status 0.
  EXPECT_EQ(block->getStatus(), 0);
}

// All these texts compile, which run() checks; the fault arises when the block executes. It shows
// as status 2 together with a cause text, so the compiler need not judge values.
TEST_F(ExprCompilerTest, FaultsOfTheValuesAreTheEvaluatorsToReport) {
  const struct {
    const char* text;
    const char* fault;
  } cases[] = {
      {"sqrt(in4)", "Square root of negative value"},
      {"in1 % 0", "Modulo with divisor=0"},
      {"pow(0, 0)", "Invalid pow() arguments"},
      // Both sides of ?: are computed.
      {"in4 < 0 ? 0 : sqrt(in4)", "Square root of negative value"},
  };
  for (const auto& tc : cases) {
    const auto block = run(tc.text);
    EXPECT_EQ(block->getStatus(), 2) << tc.text;
    EXPECT_STREQ(reinterpret_cast<const char*>(block->getFaultCause()->data), tc.fault) << tc.text;
  }
}

TEST_F(ExprCompilerTest, NumbersTakeTheShortestExactLiteral) {
  const struct {
    const char* text;
    // The expected length follows from what holds the number exactly. With its op code, 255 takes
    // two bytes, 256 three, 40000 five and 0.1 nine, because 0.1 has no exact float. A minus sign
    // on a literal is folded into it, while -in1 needs an operation of its own.
    std::vector<uint8_t> code;
  } cases[] = {
      {"in1 + in2", {0x10, 0x11, 0x20, 0x50, 0x00}},
      {"in16", {0x1F, 0x50, 0x00}},
      {"255", {0x40, 0xFF, 0x50, 0x00}},
      {"256", {0x41, 0x01, 0x00, 0x50, 0x00}},
      {"-1", {0x41, 0xFF, 0xFF, 0x50, 0x00}},
      {"-32768", {0x41, 0x80, 0x00, 0x50, 0x00}},
      {"40000", {0x42, 0x00, 0x00, 0x9C, 0x40, 0x50, 0x00}},
      {"-2147483648", {0x42, 0x80, 0x00, 0x00, 0x00, 0x50, 0x00}},
      {"2147483648", {0x43, 0x4F, 0x00, 0x00, 0x00, 0x50, 0x00}},  // 2^31 is exact in a float
      {"1.5", {0x43, 0x3F, 0xC0, 0x00, 0x00, 0x50, 0x00}},
      {"-0", {0x43, 0x80, 0x00, 0x00, 0x00, 0x50, 0x00}},          // the sign of zero is kept
      {"0.1", {0x44, 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A, 0x50, 0x00}},
      {"-in1", {0x10, 0x24, 0x50, 0x00}},
      {"in1 ? in2 : in3", {0x10, 0x11, 0x12, 0x29, 0x50, 0x00}},
      {"out4 = !in1", {0x10, 0x30, 0x53, 0x00}},
  };
  for (const auto& tc : cases) {
    std::vector<uint8_t> code;
    ExprError e;
    // Asserts instead of expecting, since comparing the bytes of a failed compilation would only
    // add a misleading second failure.
    ASSERT_TRUE(compileExpression(tc.text, code, e)) << tc.text << ": " << e.message;
    EXPECT_EQ(code, tc.code) << tc.text << " gave " << vynctl::opCodeHex(code);
  }
  // Each literal reads back as the number written.
  for (const char* text : {"255", "-32768", "40000", "-2147483648", "2147483648", "1.5", "0.1", "1e300", "5e-324"}) {
    // strtod gives the reference value. 1e300 is beyond the range of a float and 5e-324 is the
    // smallest positive double, so a detour through float would lose either.
    EXPECT_EQ(run(text)->getOut1(), (status_double_t{0, std::strtod(text, nullptr)})) << text;
  }
  // -0 and 0 compare equal, so only the sign bit tells whether the sign survived.
  EXPECT_TRUE(std::signbit(run("-0")->getOut1().value));
}

TEST_F(ExprCompilerTest, EverySyntaxErrorNamesItsColumnAndWhatWasExpected) {
  const struct {
    const char* text;
    // Counted from 1, at the start of the offending token. When the text ends too early it is one
    // past the last character: "in1 +" has five characters and reports column 6, three blanks
    // report column 4.
    int column;
    const char* message;
  } cases[] = {
      {"", 1, "expected an expression, found the end"},
      {"   ", 4, "expected an expression, found the end"},
      {";", 2, "expected an expression, found the end"},
      {"in1 +", 6, "expected an operand (a number, in1 ... in16, abs, sqrt, pow or '('), found the end"},
      {"in1 + * 2", 7, "expected an operand (a number, in1 ... in16, abs, sqrt, pow or '('), found '*'"},
      {")", 1, "expected an operand (a number, in1 ... in16, abs, sqrt, pow or '('), found ')'"},
      {"out1 = ", 8, "expected an operand (a number, in1 ... in16, abs, sqrt, pow or '('), found the end"},
      {"(in1 + 2", 9, "expected ')', found the end"},
      {"(in1 + 2))", 10, "expected an operator, ';' or the end, found ')'"},
      {"in1 2", 5, "expected an operator, ';' or the end, found the number 2"},
      {"in1 in2", 5, "expected an operator, ';' or the end, found 'in2'"},
      {"1 = 2", 3, "expected an operator, ';' or the end, found '=' (compare with '==')"},
      {"in1 ? 1", 8, "expected ':' of the condition ?:, found the end"},
      {"in1 = 2", 1, "only out1 ... out4 can be assigned, not 'in1'"},
      {"out5 = 1", 1, "there is no output out5: the outputs are out1 ... out4"},
      {"out1 = 1; out1 = 2", 11, "out1 is assigned twice"},
      {"in1; out2 = 1", 1, "expected an assignment such as out2 = ...: only an expression standing alone writes out1"},
      {"out2 = 1; in1", 11, "expected an assignment such as out2 = ...: only an expression standing alone writes out1"},
      {"in17 + 1", 1, "there is no input in17: the inputs are in1 ... in16"},
      {"2 * in0", 5, "unknown name 'in0': expected a number, in1 ... in16, abs, sqrt, pow or '('"},
      {"in01", 1, "unknown name 'in01': expected a number, in1 ... in16, abs, sqrt, pow or '('"},
      {"out1 + 1", 1, "out1 is an output and cannot be read: expressions read in1 ... in16"},
      {"foo(1)", 1, "unknown name 'foo': expected a number, in1 ... in16, abs, sqrt, pow or '('"},
      {"sqrt 4", 6, "expected '(' after sqrt, found the number 4"},
      {"sqrt(1, 2)", 7, "expected ')' (sqrt takes one argument), found ','"},
      {"pow(1)", 6, "expected ',' and the second argument of pow, found ')'"},
      {"pow(1 2)", 7, "expected ',' between the arguments of pow, found the number 2"},
      {"pow(1, 2, 3)", 9, "expected ')' (pow takes two arguments), found ','"},
      {"in1 # 2", 5, "unexpected character '#'"},
      {"in1 & in2", 5, "unexpected character '&'"},
      {"in1 +\x01", 6, "unexpected character byte 0x01"},
      {"1.2.3", 1, "malformed number 1.2.3"},
      {"12abc", 1, "malformed number 12abc"},
      {"2e", 3, "expected the digits of the exponent of 2e"},
      {"2e+ 1", 4, "expected the digits of the exponent of 2e+"},
      {"1e999", 1, "number 1e999 is too large for a double"},
  };
  for (const auto& tc : cases) {
    // Starts out filled, so that the check for an empty vector proves that a failed compilation
    // clears what the caller passed in.
    std::vector<uint8_t> code{1, 2, 3};
    ExprError e;
    EXPECT_FALSE(compileExpression(tc.text, code, e)) << tc.text;
    EXPECT_EQ(e.kind, ExprError::SYNTAX) << tc.text;
    EXPECT_EQ(e.column, tc.column) << tc.text;
    // Compares the whole message, as these texts are what a user sees; rewording one in the
    // compiler means changing it here too.
    EXPECT_EQ(e.message, tc.message) << tc.text;
    EXPECT_TRUE(code.empty()) << tc.text;
  }
}

TEST_F(ExprCompilerTest, WhatDoesNotFitTheBlockIsRefused) {
  std::vector<uint8_t> code;
  ExprError e;
  // Twelve 9-byte literals, their 11 additions, three more inputs with a
  // negation: exactly the 128 bytes the block holds.
  std::string fits;
  // The byte count: 12 * 9 = 108 for the literals and 11 for their additions make 119. The tail
  // adds 3 + 2 + 2 = 7, the store into out1 and the end mark 2 more, which gives 128.
  for (int i = 0; i < 12; ++i) fits += i == 0 ? "0.1" : "+0.1";
  fits += "+-in1+in1+in1";
  ASSERT_TRUE(compileExpression(fits, code, e)) << e.message;
  ASSERT_EQ(code.size(), 128u);
  EXPECT_EQ(run(fits)->getStatus(), 0);
  // The tail is worth -2 + 2 + 2 = 2. The sum of twelve rounded 0.1 is not exactly 1.2, hence the
  // tolerance.
  EXPECT_NEAR(run(fits)->getOut1().value, 1.2 + 2, 1e-12);

  // The extra "+1" costs a two-byte literal and one addition, so 128 becomes 131. The message
  // gives the full length needed, not the point at which the space ran out.
  EXPECT_FALSE(compileExpression(fits + "+1", code, e));
  EXPECT_EQ(e.kind, ExprError::TOO_LONG);
  EXPECT_EQ(e.message, "the expression compiles to 131 bytes of op codes, more than the 128 its block holds");
  EXPECT_TRUE(code.empty());

  // Blanks alone would be a syntax error, so the kind TOO_LONG shows that the length of the text
  // is judged before its content.
  const std::string longText(128, ' ');
  EXPECT_FALSE(compileExpression(longText, code, e));
  EXPECT_EQ(e.kind, ExprError::TOO_LONG);
  EXPECT_EQ(e.message, "the expression has 128 characters, more than the 127 its block keeps");
  EXPECT_TRUE(compileExpression(std::string(126, ' ') + "1", code, e)) << "127 characters fit";
}

// Runs vynctl's main on `args`; no device is opened by --dump.
int vynctl(const std::vector<std::string>& args, std::string& out, std::string& err) {
  std::vector<const char*> argv = {"vynctl"};
  // The pointers refer to strings owned by args, which outlives the call.
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream o, e;
  // The device path does not exist, so a command that tried to open it would fail instead of
  // reaching a running engine.
  const int code = vynctl::vynctlMain(static_cast<int>(argv.size()), argv.data(), "/nonexistent/vyn", o, e);
  out = o.str();
  err = e.str();
  return code;
}

TEST_F(ExprCompilerTest, DumpShowsTheOpCodesWithoutAnEngine) {
  std::string out, err;
  EXPECT_EQ(vynctl({"expr", "--dump", "out2 = -in1 * 2.5"}, out, err), vynctl::EXIT_OK) << err;
  // The first column is the offset of each op code in bytes. The literal 2.5 starts at 2 and takes
  // five bytes, so the multiplication follows at 7.
  EXPECT_EQ(out,
            "opCodes = 10 24 43 40 20 00 00 22 51 00 (10 bytes)\n"
            "   0  10                         push in1\n"
            "   1  24                         negate\n"
            "   2  43 40 20 00 00             push 2.5\n"
            "   7  22                         multiply\n"
            "   8  51                         out2 = pop\n"
            "   9  00                         end\n");
  EXPECT_EQ(err, "");

  // A component may be named along with --dump, and options may come before or after the words.
  // The JSON result does not mention the component.
  EXPECT_EQ(vynctl({"--json", "expr", "Calc", "in1 + in2", "--dump"}, out, err), vynctl::EXIT_OK) << err;
  EXPECT_EQ(out, "{\"command\":\"expr\",\"expr\":\"in1 + in2\",\"opCodes\":\"1011205000\",\"length\":5}\n");

  EXPECT_EQ(vynctl({"expr", "--dump", "in1 + * 2"}, out, err), vynctl::EXIT_USAGE);
  EXPECT_EQ(out, "");
  // The caret line starts with the two blanks that indent the text, then six more, which puts the
  // caret under column 7.
  EXPECT_EQ(err,
            "vynctl: syntax error at column 7: expected an operand (a number, in1 ... in16, abs, sqrt, pow or '('), "
            "found '*'\n"
            "  in1 + * 2\n"
            "        ^\n");
  // With --json a syntax error goes to the standard output as an object, with the column as a
  // number of its own, so that a script need not take the message apart.
  EXPECT_EQ(vynctl({"--json", "expr", "--dump", "in1 +"}, out, err), vynctl::EXIT_USAGE);
  EXPECT_EQ(out,
            "{\"command\":\"expr\",\"error\":\"SYNTAX\",\"message\":\"syntax error at column 6: expected an operand "
            "(a number, in1 ... in16, abs, sqrt, pow or '('), found the end\",\"column\":6}\n");
}

TEST_F(ExprCompilerTest, TheCommandLineOfExpr) {
  const struct {
    std::vector<std::string> args;
    bool ok;
    const char* error;
  } cases[] = {
      {{"expr", "Calc", "in1"}, true, ""},
      {{"expr", "--dump", "in1"}, true, ""},
      {{"expr", "in1"}, false, "expr needs a component and an expression (in quotes)"},
      {{"expr", "Calc", "in1", "in2"}, false, "expr needs a component and an expression (in quotes)"},
      {{"expr", "--dump"}, false, "expr needs an expression, after a component if one is named"},
      {{"read", ".", "--dump"}, false, "--dump belongs to expr"},
      {{"expr", "a.b", "in1"}, false, "a component name cannot hold '.' or ':' (separate names with '/'): a.b"},
  };
  for (const auto& tc : cases) {
    std::vector<const char*> argv = {"vynctl"};
    for (const std::string& a : tc.args) argv.push_back(a.c_str());
    vynctl::CtlArgs args;
    std::string error;
    // The second word labels a failure, so each case needs at least two words.
    EXPECT_EQ(vynctl::parseArgs(static_cast<int>(argv.size()), argv.data(), nullptr, args, error), tc.ok) << tc.args[1];
    EXPECT_EQ(error, tc.error);
    if (tc.ok) {
      EXPECT_EQ(args.command, vynctl::Command::EXPR);
      // The expression ends up in value whether or not a component came before it.
      EXPECT_EQ(args.value, "in1");
    }
  }
}

}  // namespace
