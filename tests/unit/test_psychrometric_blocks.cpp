// Psychrometric: the worked values in both unit systems, the
// saturation-pressure lookup cut to tenths of a degree, the ranges of the
// inputs, the table's ends (also where the wet-bulb search strays past
// them) and the switch of unit systems.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "control/Psychrometric.h"
#include "core/App.h"
#include "core/Sys.h"
#include "support/MakeBlock.h"

namespace {

using control::Psychrometric;
using control::pressure;
using core::status_double_t;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr status_double_t NULL_VALUE{0x40, 0.0};

class PsychrometricTest : public ::testing::Test {
 protected:
  void TearDown() override { core::Sys::app.modsPending = false; }

  std::unique_ptr<Psychrometric> run(status_double_t temp, status_double_t rh, bool english = true) {
    auto b = testing_support::make<Psychrometric>();
    b->setIsEnglish(english);
    b->setInTemp(temp);
    b->setInHumidity(rh);
    b->execute();
    return b;
  }
};

TEST_F(PsychrometricTest, TheTableRunsFromMinus10To150F) {
  EXPECT_EQ(pressure[0], 0.01083);
  EXPECT_EQ(pressure[10], 0.018502);   // 0 F
  EXPECT_EQ(pressure[42], 0.088643);   // 32 F
  EXPECT_EQ(pressure[80], 0.36329);    // 70 F
  EXPECT_EQ(pressure[112], 1.00906);   // 102 F
  EXPECT_EQ(pressure[160], 3.72283);   // 150 F
  for (int i = 1; i < control::PRESSURE_ENTRIES; ++i) EXPECT_GT(pressure[i], pressure[i - 1]) << "entry " << i;
}

TEST_F(PsychrometricTest, SaturationPressureInterpolatesInWholeTenths) {
  const struct {
    double t;
    double expected;
  } cases[] = {
      {70, pressure[80]},
      {69.98, pressure[79] + 0.9 * (pressure[80] - pressure[79])},  // 21.1 C: cut to 69.9
      {70.05, pressure[80]},
      {70.15, pressure[80] + 0.1 * (pressure[81] - pressure[80])},
      {0.5, pressure[10] + 0.5 * (pressure[11] - pressure[10])},
      {-0.5, pressure[10] - 0.5 * (pressure[11] - pressure[10])},  // towards the colder side
      {-5.5, pressure[5] - 0.5 * (pressure[6] - pressure[5])},
      {-9.95, pressure[1] - 0.9 * (pressure[2] - pressure[1])},
      {-10, pressure[0]},
      {149.95, pressure[159] + 0.9 * (pressure[160] - pressure[159])},
      {150, pressure[160]},
      // Outside the table (where the wet-bulb search may look): its ends.
      {-11, pressure[0]},
      {155, pressure[160]},
  };
  for (const auto& tc : cases) EXPECT_DOUBLE_EQ(Psychrometric::saturationPressure(tc.t), tc.expected) << tc.t;
  EXPECT_TRUE(std::isnan(Psychrometric::saturationPressure(NaN)));
}

TEST_F(PsychrometricTest, WorkedValuesInEnglishUnits) {
  const auto b = run({0, 70}, {0, 50});
  EXPECT_EQ(b->getOutSatPressure(), (status_double_t{0, 0.36329}));
  EXPECT_EQ(b->getOutVaporPressure().status, 0);
  EXPECT_DOUBLE_EQ(b->getOutVaporPressure().value, 0.181645);
  EXPECT_EQ(b->getOutDewPoint().status, 0);
  EXPECT_NEAR(b->getOutDewPoint().value, 50.51, 0.005);
  EXPECT_NEAR(b->getOutEnthalpy().value, 25.30, 0.005);
  EXPECT_NEAR(b->getOutWetBulbTemp().value, 58.50, 0.005);
  EXPECT_EQ(b->getOutWetBulbTemp().status, 0);
}

TEST_F(PsychrometricTest, MetricUnitsConvertTheInputAndEveryOutput) {
  const auto m = run({0, 21.1}, {0, 50}, false);
  const double t = 21.1 * 1.8 + 32;  // 69.98 F
  EXPECT_DOUBLE_EQ(m->getOutSatPressure().value, (pressure[79] + 0.9 * (pressure[80] - pressure[79])) * 6.89475729);
  EXPECT_DOUBLE_EQ(m->getOutVaporPressure().value, Psychrometric::vaporPressure(t, 50) * 6.89475729);
  EXPECT_DOUBLE_EQ(m->getOutDewPoint().value, (Psychrometric::dewpointTemperature(t, 50) - 32) * 0.5555555555555556);
  EXPECT_DOUBLE_EQ(m->getOutEnthalpy().value, (Psychrometric::enthalpy(t, 50) - 7.68152) * 2.326);
  EXPECT_DOUBLE_EQ(m->getOutWetBulbTemp().value,
                   (Psychrometric::wetbulbTemperature(t, 50) - 32) * 0.5555555555555556);
  // By hand, 21.1 C and 50 %: dew point about 10.3 C, enthalpy about 41 kJ/kg.
  EXPECT_NEAR(m->getOutDewPoint().value, 10.3, 0.1);
  EXPECT_NEAR(m->getOutEnthalpy().value, 41.0, 0.5);
  EXPECT_NEAR(m->getOutWetBulbTemp().value, 14.7, 0.2);
  EXPECT_EQ(Psychrometric::convertTemp(100, true), 212);
  EXPECT_DOUBLE_EQ(Psychrometric::convertTemp(212, false), 100);
  EXPECT_DOUBLE_EQ(Psychrometric::convertEnthalpy(7.68152), 0);
  EXPECT_DOUBLE_EQ(Psychrometric::convertPress(1), 6.89475729);
}

TEST_F(PsychrometricTest, OutOfRangeAndInvalidInputsGiveNullOutputs) {
  const struct {
    const char* what;
    status_double_t temp, rh;
    bool english;
    bool main;  // dew point, enthalpy, vapour pressure, wet bulb
    bool sat;
  } cases[] = {
      {"humidity 0.05", {0, 70}, {0, 0.05}, true, false, true},
      {"humidity 100.5", {0, 70}, {0, 100.5}, true, false, true},
      {"humidity 0.1", {0, 70}, {0, 0.1}, true, true, true},
      {"humidity 100", {0, 70}, {0, 100}, true, true, true},
      {"humidity null", {0, 70}, {0x40, 50}, true, false, true},
      {"humidity NaN", {0, 70}, {0, NaN}, true, false, true},
      {"temperature 151", {0, 151}, {0, 50}, true, false, false},
      {"temperature -10.5", {0, -10.5}, {0, 50}, true, false, false},
      {"temperature -10", {0, -10}, {0, 50}, true, true, true},
      {"temperature 150", {0, 150}, {0, 50}, true, true, true},
      {"temperature fault", {0x02, 70}, {0, 50}, true, false, false},
      {"temperature null", {0x40, 70}, {0, 50}, true, false, false},
      {"temperature overridden is valid", {0x20, 70}, {0, 50}, true, true, true},
      {"66 C is above 150 F", {0, 66}, {0, 50}, false, false, false},
      {"-23.4 C is below -10 F", {0, -23.4}, {0, 50}, false, false, false},
      {"65.5 C", {0, 65.5}, {0, 50}, false, true, true},
  };
  for (const auto& tc : cases) {
    const auto b = run(tc.temp, tc.rh, tc.english);
    for (const status_double_t& v : {b->getOutDewPoint(), b->getOutEnthalpy(), b->getOutVaporPressure(),
                                     b->getOutWetBulbTemp()}) {
      if (tc.main) {
        EXPECT_EQ(v.status, 0) << tc.what;
        EXPECT_TRUE(std::isfinite(v.value)) << tc.what;
      } else {
        EXPECT_EQ(v, NULL_VALUE) << tc.what;
      }
    }
    if (tc.sat) {
      EXPECT_EQ(b->getOutSatPressure().status, 0) << tc.what;
    } else {
      EXPECT_EQ(b->getOutSatPressure(), NULL_VALUE) << tc.what;
    }
  }
}

TEST_F(PsychrometricTest, TheWetBulbSearchStaysWithinTheTableOverTheWholeRange) {
  // Every tenth of a degree, dry to saturated; the sanitizer builds catch
  // any read beyond the table.
  for (int tenths = -100; tenths <= 1500; ++tenths) {
    const double t = tenths / 10.0;
    for (double rh : {0.1, 5.0, 50.0, 99.0, 100.0}) {
      const double wb = Psychrometric::wetbulbTemperature(t, rh);
      ASSERT_TRUE(std::isfinite(wb)) << t << " F, " << rh << " %";
      ASSERT_LE(wb, t + 5.0) << t << " F, " << rh << " %";
      ASSERT_GE(wb, -16.0) << t << " F, " << rh << " %";
    }
  }
  // Saturated air: the wet bulb is the dry bulb, to within the search's steps.
  EXPECT_NEAR(Psychrometric::wetbulbTemperature(70, 100), 70, 0.5);
}

TEST_F(PsychrometricTest, ChangingTheUnitSystemRecomputesAtOnce) {
  auto b = run({0, 21.1}, {0, 50}, false);
  const double metricSat = b->getOutSatPressure().value;
  b->setIsEnglish(true);  // 21.1 is now read as degrees F
  EXPECT_DOUBLE_EQ(b->getOutSatPressure().value, Psychrometric::saturationPressure(21.1));
  EXPECT_NEAR(b->getOutDewPoint().value, Psychrometric::dewpointTemperature(21.1, 50), 1e-12);
  EXPECT_NE(b->getOutSatPressure().value, metricSat);
  b->setInTemp({0, 200});  // out of range, not yet computed
  b->setIsEnglish(false);  // 200 C
  EXPECT_EQ(b->getOutSatPressure(), NULL_VALUE);
  EXPECT_EQ(b->getOutDewPoint(), NULL_VALUE);
}

}  // namespace
