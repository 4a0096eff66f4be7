/*
 * Turns a numeric input into a boolean with hold, a clamped value or a point on a curve, reading
 * the slots anew on each execute().
 */
#include "control/SignalUtil.h"

#include <limits>

namespace control {

using core::Status::isValid;
using core::Status::NULL_STATUS;

void Hysteresis::execute() {
  const double in = getIn();
  const double rising = getRisingEdge();
  const double falling = getFallingEdge();
  // Equal thresholds land here and leave no holding range: with both at 5, an input of 5 sets and
  // 4.9 clears.
  if (rising >= falling) {
    if (in >= rising) setOut(true);
    else if (in <= falling) setOut(false);
  } else {
    if (in <= rising) setOut(true);
    else if (in >= falling) setOut(false);
  }
}

void Limiter::execute() {
  const core::status_double_t in = getIn();
  if (!isValid(in.status)) {
    setOut({NULL_STATUS, 0.0});
    return;
  }
  const double high = getHighLmt();
  const double low = getLowLmt();
  double v = in.value;
  if (v > high) v = high;
  else if (v < low) v = low;
  setOut({0, v});
}

void Linearize::execute() {
  const core::status_double_t in = getIn();
  if (!isValid(in.status)) {
    setOut({NULL_STATUS, 0.0});
    return;
  }
  // Points 1 ... 10 at indexes 1 ... 10.
  double x[POINTS + 1];
  double y[POINTS + 1];
  for (unsigned n = 1; n <= POINTS; ++n) {
    x[n] = getX(n);
    y[n] = getY(n);
  }
  const double v = in.value;
  unsigned i = 0;  // the segment runs from point i to point j; 0: none
  unsigned j = 0;
  if (x[2] > x[1]) {
    for (unsigned n = 1; n < POINTS; ++n) {
      // The lowest match wins, so an input equal to x2 uses points 1 and 2.
      if (x[n] <= v && v <= x[n + 1]) {
        i = n;
        j = n + 1;
        break;
      }
    }
  } else if (x[2] < x[1]) {
    for (unsigned n = POINTS; n >= 2; --n) {
      if (x[n] < v && v <= x[n - 1]) {
        i = n - 1;
        j = n;
        break;
      }
    }
  }
  if (i == 0) {
    setOut({0, std::numeric_limits<double>::quiet_NaN()});
    return;
  }
  // Through (0, 10) and (10, 30), an input of 4 gives 10 + 20 / 10 * 4 = 18.
  setOut({0, y[i] + (y[j] - y[i]) / (x[j] - x[i]) * (v - x[i])});
}

}  // namespace control
