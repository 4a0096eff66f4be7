// Thermistor conversions: a resistance in kilohms to a temperature, over
// fixed curves. Therm10K3A1Conv and Therm10K4A1Conv copy their 74-point
// constant tables (150 C down to -50 C, 10 kilohm at 25 C); ThermType3Conv
// builds its 20 points at load. Below the first resistance the block reads
// the hottest temperature of its curve, above the last the coldest.
#pragma once

#include "io/Conversion.h"

namespace corvane {

// One point of a thermistor curve.
struct ThermistorPoint {
  double kOhm;
  double celsius;
};

constexpr int THERMISTOR_POINTS = 74;
extern const ThermistorPoint k3Table[THERMISTOR_POINTS];
extern const ThermistorPoint k4Table[THERMISTOR_POINTS];

class Therm10K3A1Conv final : public Conversion {
#include "corvane.conv/Therm10K3A1Conv_slots_auto.h"

 public:
  int getTableSize() override { return THERMISTOR_POINTS; }
  void loadConversionTable() override;
};

class Therm10K4A1Conv final : public Conversion {
#include "corvane.conv/Therm10K4A1Conv_slots_auto.h"

 public:
  int getTableSize() override { return THERMISTOR_POINTS; }
  void loadConversionTable() override;
};

// Uses the base's table size of 20.
class ThermType3Conv final : public Conversion {
#include "corvane.conv/ThermType3Conv_slots_auto.h"

 public:
  void loadConversionTable() override;
  // Appends one point to the table.
  void setEntry(double input, double output) { appendEntry(input, output); }
};

}  // namespace corvane
