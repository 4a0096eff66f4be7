#include "control/Psychrometric.h"

#include <cmath>
#include <limits>

namespace control {

using core::status_double_t;
using core::Status::isValid;

constinit const double pressure[PRESSURE_ENTRIES] = {
    // -10 to -1 F
    0.01083, 0.011438, 0.012078, 0.01275, 0.013456, 0.014198, 0.014977, 0.015795, 0.016655, 0.017556,
    // 0 to 9 F
    0.018502, 0.019496, 0.020537, 0.021629, 0.022775, 0.023975, 0.025233, 0.026552, 0.027933, 0.02938,
    // 10 to 19 F
    0.030894, 0.03248, 0.03414, 0.035878, 0.037697, 0.039598, 0.041587, 0.043667, 0.045841, 0.048114,
    // 20 to 29 F
    0.050489, 0.052971, 0.055564, 0.058273, 0.061097, 0.064053, 0.067133, 0.070349, 0.073705, 0.077208,
    // 30 to 39 F
    0.080859, 0.08467, 0.088643, 0.09229, 0.09607, 0.09998, 0.10403, 0.10823, 0.11257, 0.11707,
    // 40 to 49 F
    0.12173, 0.12655, 0.13153, 0.13669, 0.14203, 0.14755, 0.15327, 0.15917, 0.16528, 0.17159,
    // 50 to 59 F
    0.17811, 0.18485, 0.19181, 0.199, 0.20643, 0.2141, 0.22203, 0.2302, 0.23865, 0.24736,
    // 60 to 69 F
    0.25635, 0.26563, 0.2752, 0.28507, 0.29525, 0.30575, 0.31657, 0.32772, 0.33922, 0.35107,
    // 70 to 79 F
    0.36329, 0.37587, 0.38883, 0.40217, 0.41593, 0.43009, 0.44466, 0.45967, 0.47511, 0.491,
    // 80 to 89 F
    0.50737, 0.5242, 0.5415, 0.55933, 0.57763, 0.59648, 0.61585, 0.63576, 0.65625, 0.67726,
    // 90 to 99 F
    0.6989, 0.72113, 0.74395, 0.76742, 0.79151, 0.81628, 0.8417, 0.86779, 0.89459, 0.92211,
    // 100 to 109 F
    0.95034, 0.97934, 1.00906, 1.03958, 1.0709, 1.10304, 1.13602, 1.1698, 1.20446, 1.24003,
    // 110 to 119 F
    1.27646, 1.31383, 1.35219, 1.39139, 1.43167, 1.47288, 1.51515, 1.55845, 1.60281, 1.64824,
    // 120 to 129 F
    1.69473, 1.74243, 1.79125, 1.84119, 1.8924, 1.94477, 1.99832, 2.05324, 2.10939, 2.16687,
    // 130 to 139 F
    2.22565, 2.28581, 2.34731, 2.41036, 2.47464, 2.54053, 2.60789, 2.67671, 2.74713, 2.81907,
    // 140 to 149 F
    2.89262, 2.96782, 3.04475, 3.12324, 3.2035, 3.28548, 3.36935, 3.45494, 3.54239, 3.63165,
    // 150 to 150 F
    3.72283,
};

namespace {

constexpr int FIRST_ENTRY_F = -10;  // the temperature of entry 0
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Molecular-weight ratio of water vapour to dry air.
constexpr double kRatio = 0.62198;
constexpr int kWetBulbSteps = 20;
constexpr double kWetBulbTolerance = 1e-6;

// Humidity ratio (pounds of water per pound of dry air) at vapour pressure
// pv, for the standard atmosphere the wet-bulb search uses.
double humidityRatio(double pv) { return kRatio * pv / (14.7 - pv); }

}  // namespace

double Psychrometric::saturationPressure(double t) {
  if (std::isnan(t)) return kNaN;
  if (t <= MIN_TEMP_F) return pressure[0];
  if (t >= MAX_TEMP_F) return pressure[PRESSURE_ENTRIES - 1];
  // The fraction of a degree is cut to whole tenths; for negative t it is
  // negative, towards the colder entry.
  const int n = static_cast<int>(t);
  const int i = n - FIRST_ENTRY_F;
  const int d = static_cast<int>(t >= 0 ? t * 10 + 0.01 : t * 10 - 0.01) - n * 10;
  if (d == 0) return pressure[i];
  // Here t < 150, so i < 160 and entry i + 1 exists.
  return pressure[i] + d / 10.0 * (pressure[i + 1] - pressure[i]);
}

double Psychrometric::vaporPressure(double t, double rh) { return saturationPressure(t) * rh / 100; }

double Psychrometric::dewpointTemperature(double t, double rh) {
  const double tc = (t - 32) * 5 / 9;
  const double a = 17.625 * tc / (243.04 + tc);
  const double b = std::log(rh / 100);
  return (a + b) * 243.04 / (17.625 - b - a) * 9 / 5 + 32;
}

double Psychrometric::enthalpy(double t, double rh) {
  const double pv = vaporPressure(t, rh);
  return 0.24 * t + (kRatio * pv / (14.696 - pv)) * (1061 + 0.444 * t);
}

double Psychrometric::wetbulbTemperature(double t, double rh) {
  const double w = humidityRatio(vaporPressure(t, rh));
  double low = -11;
  double high = t;
  double difference = 1;
  double mid = 0;
  for (int step = 0; step < kWetBulbSteps && difference > kWetBulbTolerance; ++step) {
    mid = (low + high) / 2;
    const double ws = humidityRatio(saturationPressure(mid));
    const double k = (ws * (1093 - 0.556 * mid) - 0.24 * (t - mid)) / (1093 + 0.444 * t - mid);
    if (k < 0) {
      low += 5;  // the guess is far too cold; the difference stays
      continue;
    }
    difference = w - k;
    if (difference < 0) {
      difference = -difference;
      high = mid;
    } else {
      low = mid;
    }
  }
  return mid;
}

double Psychrometric::convertTemp(double t, bool toEnglish) {
  return toEnglish ? t * 1.8 + 32 : (t - 32) * 0.5555555555555556;
}

double Psychrometric::convertEnthalpy(double h) { return (h - 7.68152) * 2.326; }

double Psychrometric::convertPress(double p) { return p * 6.89475729; }

void Psychrometric::changed(const core::Slot& s) {
  if (&s == &SLOT_IS_ENGLISH) calculate();
}

void Psychrometric::execute() { calculate(); }

void Psychrometric::calculate() {
  const bool english = getIsEnglish();
  const status_double_t temp = getInTemp();
  const status_double_t humidity = getInHumidity();
  const double t = english ? temp.value : convertTemp(temp.value, true);
  const double rh = humidity.value;
  const bool tempOk = isValid(temp.status) && isTempValid(t);

  if (tempOk && isValid(humidity.status) && isRHValid(rh)) {
    double dew = dewpointTemperature(t, rh);
    double h = enthalpy(t, rh);
    double pv = vaporPressure(t, rh);
    double wetBulb = wetbulbTemperature(t, rh);
    if (!english) {
      dew = convertTemp(dew, false);
      h = convertEnthalpy(h);
      pv = convertPress(pv);
      wetBulb = convertTemp(wetBulb, false);
    }
    setOutDewPoint({0, dew});
    setOutEnthalpy({0, h});
    setOutVaporPressure({0, pv});
    setOutWetBulbTemp({0, wetBulb});
  } else {
    setOutDewPoint(core::Status::DEFAULT_NULL_DOUBLE_STATUS);
    setOutEnthalpy(core::Status::DEFAULT_NULL_DOUBLE_STATUS);
    setOutVaporPressure(core::Status::DEFAULT_NULL_DOUBLE_STATUS);
    setOutWetBulbTemp(core::Status::DEFAULT_NULL_DOUBLE_STATUS);
  }

  // The saturation pressure needs only the temperature.
  if (tempOk) {
    const double ps = saturationPressure(t);
    setOutSatPressure({0, english ? ps : convertPress(ps)});
  } else {
    setOutSatPressure(core::Status::DEFAULT_NULL_DOUBLE_STATUS);
  }
}

}  // namespace control
