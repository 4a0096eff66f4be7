// The sensor conversions of "corvane.conv": the thermistor curves at their
// first, last and inner points, between points and beyond both ends; the
// user's table with its ascending-order check; the unit converter.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "corvane.conv/ConvKit_auto.h"
#include "core/App.h"
#include "core/Sys.h"
#include "io/Conversion.h"
#include "io/GenericTblConv.h"
#include "io/ThermistorConv.h"
#include "io/UnitConv.h"
#include "support/MakeBlock.h"
#include "support/RecordingCovMonitor.h"

namespace {

using testing_support::make;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

class ConvBlocks : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends a test early, so the shared application's flag never stays set
  // for the next test.
  void TearDown() override { core::Sys::app.modsPending = false; }
};

// Reads the buffer as a C string, so it relies on the terminating NUL. No fault reads as an empty
// string.
std::string faultCause(const corvane::GenericTblConv& b) {
  return reinterpret_cast<const char*>(b.getFaultCause()->data);
}

// A type's id is its index in the kit, and the names stand in alphabetical order, so a type added
// in between would shift the ids after it.
TEST_F(ConvBlocks, KitTableAndBases) {
  const core::Kit& kit = corvane::ConvKit::kit();
  const char* const names[] = {"Conversion", "GenericTblConv", "Therm10K3A1Conv", "Therm10K4A1Conv",
                               "ThermType3Conv", "UnitConv"};
  // Has to be an ASSERT: with a larger count the loop below would read past the end of names.
  ASSERT_EQ(kit.typeCount, std::size(names));
  for (int id = 0; id < kit.typeCount; ++id) EXPECT_STREQ(kit.type(id).name, names[id]);
  for (const core::Type* t : {&corvane::GenericTblConv::TYPE, &corvane::Therm10K3A1Conv::TYPE,
                              &corvane::Therm10K4A1Conv::TYPE, &corvane::ThermType3Conv::TYPE}) {
    EXPECT_TRUE(t->is(corvane::Conversion::TYPE)) << t->name;
  }
  EXPECT_FALSE(corvane::UnitConv::TYPE.is(corvane::Conversion::TYPE));
  // The slot ids pin the layout: input20 at 24 and output1 at 25 leave room for exactly twenty
  // outputs, 25 to 44, before the table size at 45.
  EXPECT_EQ(corvane::GenericTblConv::SLOT_TABLE_SIZE.id, 45);
  EXPECT_EQ(corvane::GenericTblConv::SLOT_FAULT_CAUSE.id, 46);
  EXPECT_EQ(corvane::GenericTblConv::TYPE.slot(24).name, std::string("input20"));
  EXPECT_EQ(corvane::GenericTblConv::TYPE.slot(25).name, std::string("output1"));
}

// The curves fall from 150 C to -50 C: by 5 to 105, by 2 to -5, by 5 to -50,
// through 10 kilohm at 25 C, with the resistance rising all the way.
TEST_F(ConvBlocks, ThermistorCurvesHaveTheirShape) {
  for (const corvane::ThermistorPoint* curve : {corvane::k3Table, corvane::k4Table}) {
    double expected = 150;
    for (int i = 0; i < corvane::THERMISTOR_POINTS; ++i) {
      EXPECT_EQ(curve[i].celsius, expected) << "point " << i;
      if (i > 0) {
        EXPECT_GT(curve[i].kOhm, curve[i - 1].kOhm) << "point " << i;
      }
      if (curve[i].celsius == 25) {
        EXPECT_EQ(curve[i].kOhm, 10.0);
      }
      // 105 itself already takes the step of 2 and -5 the step of 5. That makes 9 steps down to
      // 105, 55 to -5 and 9 to -50, so 74 points.
      expected -= (expected > 105 || expected <= -5) ? 5 : 2;
    }
    // One step past the last point, which shows that the loop ended exactly at -50.
    EXPECT_EQ(expected, -55);
  }
}

// in -> outC for one block (fresh and started), and outF from it.
template <class T>
double convert(double in) {
  // start() has to come before execute(), since a block that was not started has no table and
  // leaves its outputs alone. The checks are EXPECTs because an ASSERT cannot be used in a
  // function that returns a value.
  auto b = make<T>();
  b->start();
  b->setIn(in);
  b->execute();
  // NaN compares unequal to itself, so the Fahrenheit formula could not be checked by equality;
  // both outputs must be NaN instead.
  if (std::isnan(b->getOutC())) {
    EXPECT_TRUE(std::isnan(b->getOutF()));
  } else {
    EXPECT_DOUBLE_EQ(b->getOutF(), b->getOutC() * 9 / 5 + 32);
  }
  return b->getOutC();
}

// Between two points the result lies on the straight line joining them: 12.0 is 0.05764 above
// 11.94236 in a gap of 1.12921, so it falls about 0.102 below 21. Beyond either end the nearest
// end point holds, without extrapolation.
TEST_F(ConvBlocks, ThermistorsAtTheirPointsBetweenThemAndBeyondTheEnds) {
  const struct {
    const char* what;
    double (*conv)(double);
    double in;
    double outC;
  } cases[] = {
      {"k3 first point", convert<corvane::Therm10K3A1Conv>, 0.1861, 150},
      {"k3 10 kOhm", convert<corvane::Therm10K3A1Conv>, 10.0, 25},
      {"k3 inner point", convert<corvane::Therm10K3A1Conv>, 1.48, 75},
      {"k3 last point", convert<corvane::Therm10K3A1Conv>, 670.13366, -50},
      {"k3 between 21 and 19", convert<corvane::Therm10K3A1Conv>, 12.0,
       21 + (21.0 - 19.0) / (11.94236 - 13.07157) * (12.0 - 11.94236)},
      {"k3 below the curve", convert<corvane::Therm10K3A1Conv>, 0.1, 150},
      {"k3 above the curve", convert<corvane::Therm10K3A1Conv>, 1e6, -50},
      {"k4 first point", convert<corvane::Therm10K4A1Conv>, 0.237, 150},
      {"k4 inner point", convert<corvane::Therm10K4A1Conv>, 1.7, 75},
      {"k4 last point", convert<corvane::Therm10K4A1Conv>, 441.25578, -50},
      {"k4 0.1 kOhm", convert<corvane::Therm10K4A1Conv>, 0.1, 150},
      {"k4 1000 kOhm", convert<corvane::Therm10K4A1Conv>, 1000, -50},
      {"k4 negative", convert<corvane::Therm10K4A1Conv>, -3, 150},
      {"type 3 first point", convert<corvane::ThermType3Conv>, 0, 165},
      {"type 3 inner point", convert<corvane::ThermType3Conv>, 29.49, 0},
      {"type 3 10 kOhm", convert<corvane::ThermType3Conv>, 10.0, 25},
      {"type 3 last point", convert<corvane::ThermType3Conv>, 100, -25},
      {"type 3 150 kOhm", convert<corvane::ThermType3Conv>, 150, -25},
      {"type 3 midway", convert<corvane::ThermType3Conv>, 0.305, 137.5},
  };
  for (const auto& tc : cases) EXPECT_DOUBLE_EQ(tc.conv(tc.in), tc.outC) << tc.what;
  EXPECT_EQ(convert<corvane::Therm10K3A1Conv>(10.0), 25);
  auto b = make<corvane::Therm10K3A1Conv>();
  b->start();
  b->setIn(10.0);
  b->execute();
  // 25 * 9 / 5 + 32 is exactly 77, so plain equality will do.
  EXPECT_EQ(b->getOutF(), 77);
  EXPECT_TRUE(std::isnan(convert<corvane::Therm10K4A1Conv>(NaN))) << "no reading, no temperature";
}

// The input is set before start(), and the scan before start() must not use up that change: the
// first scan afterwards still has to compute 25 from it.
TEST_F(ConvBlocks, AConversionComputesOnlyWhenItsInputChanged) {
  auto b = make<corvane::ThermType3Conv>();
  b->setIn(10);
  b->execute();
  EXPECT_EQ(b->getOutC(), 0) << "not started: no table, outputs untouched";
  b->start();
  b->execute();
  EXPECT_EQ(b->getOutC(), 25);
  // Created after the computing scan, so it sees the repeated one only. With the input still 10,
  // that scan must write nothing.
  testing_support::RecordingCovMonitor cov;
  b->execute();
  EXPECT_TRUE(cov.events.empty());
  b->setIn(0);
  b->execute();
  EXPECT_EQ(b->getOutC(), 165);
}

// In a fresh table the second input does not exceed the first, so the order breaks at 2 and one
// point is left. Its output 0 then answers inputs below, at and above it, and 0 C is 32 F.
TEST_F(ConvBlocks, AFreshGenericTableUsesItsFirstPointOnly) {
  auto b = make<corvane::GenericTblConv>();
  b->start();
  EXPECT_EQ(b->getTableSize(), 1);
  EXPECT_EQ(faultCause(*b), "Input is not in ascending order from 2!");
  for (double in : {-5.0, 0.0, 7.0}) {
    b->setIn(in);
    b->execute();
    EXPECT_EQ(b->getOutC(), 0) << in;
    EXPECT_EQ(b->getOutF(), 32) << in;
  }
  // A changed point recomputes at the next scan though `in` stayed.
  b->setOutput(1, 40);
  // The input is still 7 from the loop, so the recomputation can only come from the changed
  // output. 40 C gives 40 * 9 / 5 + 32 = 104 F.
  b->execute();
  EXPECT_EQ(b->getOutC(), 40);
  EXPECT_EQ(b->getOutF(), 104);
}

// The size is one less than the point that breaks the order, and later points do not count even if
// they rise again: 1, 2, 3, 2, 5 keeps three. Equal inputs break the order too, and so does NaN,
// as no comparison with it is true.
TEST_F(ConvBlocks, TheGenericTableEndsBeforeThePointThatBreaksTheOrder) {
  const struct {
    const char* what;
    double inputs[5];  // points 1..5; the rest rise from 100 on
    int tableSize;
    int breaking;  // 0: none
  } cases[] = {
      {"all rising", {1, 2, 3, 4, 5}, 20, 0},
      {"fourth falls back", {1, 2, 3, 2, 5}, 3, 4},
      {"second equals the first", {1, 1, 3, 4, 5}, 1, 2},
      {"a NaN point", {1, 2, NaN, 4, 5}, 2, 3},
  };
  for (const auto& tc : cases) {
    auto b = make<corvane::GenericTblConv>();
    b->start();
    for (unsigned k = 1; k <= 20; ++k) {
      b->setInput(k, k <= 5 ? tc.inputs[k - 1] : 100.0 + k);
      b->setOutput(k, 10.0 * k);
    }
    // Read with no execute() in between: the setters themselves keep the size and the fault text
    // up to date.
    EXPECT_EQ(b->getTableSize(), tc.tableSize) << tc.what;
    EXPECT_EQ(faultCause(*b), tc.breaking ? "Input is not in ascending order from " + std::to_string(tc.breaking) + "!"
                                          : std::string())
        << tc.what;
    // The last point in use holds the output for everything above it.
    b->setIn(1e9);
    b->execute();
    EXPECT_EQ(b->getOutC(), 10.0 * tc.tableSize) << tc.what;
  }
  // Lookups between the points in use.
  auto b = make<corvane::GenericTblConv>();
  b->start();
  // The fourth input falls back to 2, leaving (1, 10), (2, 20) and (3, 30) in use. An input of 10
  // must therefore give 30, not the 40 of the point left out.
  const double in[] = {1, 2, 3, 2};
  for (unsigned k = 1; k <= 4; ++k) {
    b->setInput(k, in[k - 1]);
    b->setOutput(k, 10.0 * k);
  }
  ASSERT_EQ(b->getTableSize(), 3);
  const double probes[][2] = {{0, 10}, {1.5, 15}, {2.5, 25}, {3, 30}, {10, 30}};
  for (const auto& p : probes) {
    b->setIn(p[0]);
    b->execute();
    EXPECT_DOUBLE_EQ(b->getOutC(), p[1]) << p[0];
  }
  // A changed point recomputes at the next scan though `in` stayed.
  for (unsigned k = 1; k <= 20; ++k) {
    // Rewriting the inputs in rising order lets the table grow from three points back to twenty;
    // the order may be broken for a while as the loop runs.
    b->setInput(k, k);
    b->setOutput(k, 10.0 * k);
  }
  ASSERT_EQ(b->getTableSize(), 20);
  b->setIn(5);
  b->execute();
  ASSERT_EQ(b->getOutC(), 50);
  // Point 5 lies exactly at the input 5, so its new output shows directly, with no interpolation.
  b->setOutput(5, 55);
  b->execute();
  EXPECT_EQ(b->getOutC(), 55);
}

// Points are numbered from 1 to 20. Outside that range a setter stores nothing and returns false,
// while a getter falls back to point 1, so getInput(99) gives 3 and getOutput(0) gives 4.
TEST_F(ConvBlocks, GenericTableAccessorsByIndex) {
  auto b = make<corvane::GenericTblConv>();
  EXPECT_TRUE(b->setInput(20, 7));
  EXPECT_FALSE(b->setInput(21, 8));
  EXPECT_FALSE(b->setOutput(0, 8));
  b->setInput(1, 3);
  b->setOutput(1, 4);
  EXPECT_EQ(b->getInput(20), 7);
  EXPECT_EQ(b->getInput(99), 3) << "out of range reads point 1";
  EXPECT_EQ(b->getOutput(0), 4);
}

// The scale is applied before the offset: -40 * 1.8 + 32 = -40, whereas adding 32 first would give
// -14.4. No start() is needed, as this block has no table.
TEST_F(ConvBlocks, UnitConvScalesAndOffsets) {
  auto b = make<corvane::UnitConv>();
  EXPECT_EQ(b->getScale(), 1.0);
  b->setIn(5);
  b->execute();
  EXPECT_EQ(b->getOut(), 5) << "the defaults pass the input through";
  b->setScale(1.8);
  b->setOffset(32);
  for (const auto& [c, f] : {std::pair{100.0, 212.0}, {-40.0, -40.0}, {0.0, 32.0}}) {
    b->setIn(c);
    b->execute();
    EXPECT_DOUBLE_EQ(b->getOut(), f) << c;
  }
}

}  // namespace
