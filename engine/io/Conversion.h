// The table conversions of sensor readings: `in` is looked up in a table of
// points (input ascending, output), interpolated linearly between them and
// clamped to the first and last outputs, and the result is given in
// degrees C (`outC`) and F (`outF`). Each deriving type only fills the
// table (loadConversionTable) and says how many of its points count
// (getTableSize).
//
// The table is loaded at start; a block recomputes only when `in` changed
// or its table was reloaded. A block that has not started, or whose table
// is empty, leaves its outputs alone; a NaN `in` gives NaN outputs.
// Engine thread only; a scan allocates nothing (the tables keep room for
// 100 points from start()).
#pragma once

#include <vector>

#include "core/Component.h"

namespace corvane {

class Conversion : public core::Component {
#include "corvane.conv/Conversion_slots_auto.h"

 public:
  static constexpr int DEFAULT_TABLE_SIZE = 20;
  static constexpr int RESERVED_ENTRIES = 100;

  static double convertToFahrenheit(double c) { return c * 9 / 5 + 32; }

  void start() override;
  void execute() override;

  // How many points of the table the lookup uses (20 in the base).
  virtual int getTableSize();
  // Fills the table (the base's is empty).
  virtual void loadConversionTable();

 protected:
  void clearTable() {
    inputTable_.clear();
    outputTable_.clear();
  }
  void appendEntry(double input, double output) {
    inputTable_.push_back(input);
    outputTable_.push_back(output);
  }
  // The next execute() recomputes even when `in` did not change.
  void requestRecompute() { recompute_ = true; }

 private:
  std::vector<double> inputTable_;
  std::vector<double> outputTable_;
  double lastInput_ = 0.0;
  bool recompute_ = false;
};

}  // namespace corvane
