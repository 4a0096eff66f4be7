// Moist-air properties of a dry-bulb temperature and a relative humidity:
// dew point, enthalpy, saturation and vapour pressure and wet-bulb
// temperature. The block works in English units (degrees F, psia, BTU per
// pound of dry air) over a table of saturation pressures from -10 to 150
// degrees F, and converts its input and outputs when `isEnglish` is false
// (degrees C, kPa, kJ/kg).
//
// The four humidity-dependent outputs need both inputs valid, the
// temperature within -10 ... 150 F and the humidity within 0.1 ... 100 %;
// the saturation pressure needs the temperature alone. Every output
// without a result is null (0x40, 0). Stateless; engine thread only.
#pragma once

#include "core/Component.h"

namespace control {

// Saturation vapour pressure of water in psia at each whole degree F from
// -10 (entry 0) to 150 (entry 160).
constexpr int PRESSURE_ENTRIES = 161;
extern const double pressure[PRESSURE_ENTRIES];

class Psychrometric final : public core::Component {
#include "control.energy/Psychrometric_slots_auto.h"

 public:
  static constexpr double MIN_TEMP_F = -10.0;
  static constexpr double MAX_TEMP_F = 150.0;
  static constexpr double MIN_RH = 0.1;
  static constexpr double MAX_RH = 100.0;

  void changed(const core::Slot& s) override;
  void execute() override;

  // The formulas, t in degrees F and rh in percent. saturationPressure
  // interpolates the table in whole tenths of a degree and, outside the
  // table, gives its first or last entry (NaN for NaN).
  static double saturationPressure(double t);
  static double vaporPressure(double t, double rh);
  static double dewpointTemperature(double t, double rh);
  static double enthalpy(double t, double rh);
  // By bisection: at most 20 steps, ending when the humidity ratio at the
  // guess is within 1e-6 of the air's.
  static double wetbulbTemperature(double t, double rh);

  // Inclusive range tests; NaN is never valid.
  static bool isTempValid(double t) { return t >= MIN_TEMP_F && t <= MAX_TEMP_F; }
  static bool isRHValid(double rh) { return rh >= MIN_RH && rh <= MAX_RH; }

  // Degrees C to F when `toEnglish`, else F to C.
  static double convertTemp(double t, bool toEnglish);
  // BTU/lb (from 0 F) to kJ/kg (from 0 C).
  static double convertEnthalpy(double h);
  // psia to kPa.
  static double convertPress(double p);

 private:
  void calculate();
};

}  // namespace control
