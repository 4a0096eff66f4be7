/*
 * Parses a text list of integers to test an enumeration value against, and narrows doubles to 32
 * bits. The list is parsed at start and again when activeValues changes, so execute() only scans
 * active_ and uses valid_ to choose the output status. Both blocks otherwise pass the input status
 * through to the output.
 */
#include "control/Conversion.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "core/Log.h"

namespace control {

using core::Slot;

void EnumToBoolean::start() {
  active_.reserve(100);
  updateRange();
}

void EnumToBoolean::changed(const Slot& s) {
  if (&s == &SLOT_ACTIVE_VALUES) {
    updateRange();
    execute();
  }
}

void EnumToBoolean::updateRange() {
  active_.clear();
  const core::buf_t* b = getActiveValues();
  // The text may fill the buffer without a terminating zero, so the search for its end is bounded
  // by `used`.
  const size_t len = b->used > 0 ? strnlen(reinterpret_cast<const char*>(b->data), b->used) : 0;
  if (len == 0) {
    valid_ = false;
    core::appLog().warning("No config in activeValues");
    return;
  }
  const std::string text(reinterpret_cast<const char*>(b->data), len);
  valid_ = true;
  size_t from = 0;
  // The bound is inclusive so that a trailing comma yields one last empty piece: "1,2," gives "1",
  // "2" and "", and the empty one makes the list invalid.
  while (from <= text.size()) {
    size_t comma = text.find(',', from);
    if (comma == std::string::npos) comma = text.size();
    const std::string piece = text.substr(from, comma - from);
    // A base-10 integer with optional leading white space and sign and
    // nothing after it; anything else is left out and marks the list bad.
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(piece.c_str(), &end, 10);
    const bool digits = end != piece.c_str();
    if (!digits || *end != 0 || errno == ERANGE || v < std::numeric_limits<int32_t>::min() ||
        v > std::numeric_limits<int32_t>::max()) {
      // Parsing goes on after a bad piece: "1,x,3" leaves 1 and 3 in active_, so `hit` can still
      // be true while the output status is FAULT.
      valid_ = false;
    } else {
      active_.push_back(static_cast<int32_t>(v));
    }
    from = comma + 1;
  }
  if (!valid_) core::appLog().warning("Wrong config in activeValues");
}

void EnumToBoolean::execute() {
  const core::status_int_t in = getIn();
  bool hit = false;
  for (int32_t v : active_) {
    if (v == in.value) {
      hit = true;
      break;
    }
  }
  setOut({valid_ ? in.status : core::Status::FAULT, hit});
}

void NumericToInt::execute() {
  const core::status_double_t in = getIn();
  int32_t v;
  // NaN and the limits are handled first because converting a double outside the int32_t range is
  // undefined behaviour. For example, 3e9 gives 2147483647 and -2.9 gives -2.
  if (std::isnan(in.value)) {
    v = 0;
  } else if (in.value <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    v = std::numeric_limits<int32_t>::min();
  } else if (in.value >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    v = std::numeric_limits<int32_t>::max();
  } else {
    v = static_cast<int32_t>(in.value);  // toward zero
  }
  setOut({in.status, v});
}

}  // namespace control
