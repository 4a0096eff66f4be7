#include "io/Conversion.h"

#include <cmath>
#include <cstddef>
#include <limits>

namespace corvane {

void Conversion::start() {
  inputTable_.reserve(RESERVED_ENTRIES);
  outputTable_.reserve(RESERVED_ENTRIES);
  loadConversionTable();
  lastInput_ = 0.0;
  recompute_ = true;
}

int Conversion::getTableSize() { return DEFAULT_TABLE_SIZE; }

void Conversion::loadConversionTable() {}

void Conversion::execute() {
  // The points in use: never more than the table holds.
  int size = getTableSize();
  if (static_cast<size_t>(size) > inputTable_.size()) size = static_cast<int>(inputTable_.size());
  if (size < 1) return;
  const int n = size - 1;
  const double x = getIn();
  if (!recompute_ && x == lastInput_) return;
  lastInput_ = x;
  recompute_ = false;

  const double* in = inputTable_.data();
  const double* out = outputTable_.data();
  double t;
  if (x < in[0]) {
    t = out[0];
  } else if (x >= in[n]) {
    t = out[n];
  } else {
    // The first k with x < in[k + 1], found by halving: the points rise,
    // so every point before it is at or below x and every one after it
    // above. in[0] <= x < in[n] here, unless x is NaN.
    int lo = 1, hi = n + 1;  // the answer k + 1 lies in [lo, hi]
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      if (x < in[mid]) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    const int k = lo - 1;
    if (k == n) {
      t = std::numeric_limits<double>::quiet_NaN();  // only NaN compares with no point
    } else if (in[k] == in[k + 1]) {
      return;
    } else {
      t = out[k] + (out[k] - out[k + 1]) / (in[k] - in[k + 1]) * (x - in[k]);
    }
  }
  setOutC(t);
  setOutF(convertToFahrenheit(t));
}

}  // namespace corvane
