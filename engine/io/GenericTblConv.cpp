#include "io/GenericTblConv.h"

#include <cstdio>

namespace corvane {

void GenericTblConv::changed(const core::Slot& s) {
  // The points are the configuration; the table's size and fault, which
  // the reload writes, and the block's outputs are not.
  if (!s.isConfig()) return;
  loadConversionTable();
  requestRecompute();
}

void GenericTblConv::loadConversionTable() {
  clearTable();
  for (unsigned k = 1; k <= POINTS; ++k) {
    appendEntry(getInput(k), getOutput(k));
    // Strictly rising; NaN never is.
    if (k >= 2 && !(getInput(k) > getInput(k - 1))) {
      setTableSize(static_cast<int32_t>(k - 1));
      char text[LEN_SLOT_FAULT_CAUSE];
      std::snprintf(text, sizeof text, "Input is not in ascending order from %u!", k);
      setFaultCause(text);
      return;
    }
  }
  setFaultCause("");
  setTableSize(static_cast<int32_t>(POINTS));
}

}  // namespace corvane
