// Converters between value kinds: an enumeration value tested against a
// configured list, and a number truncated to a 32-bit integer.
#pragma once

#include <cstdint>
#include <vector>

#include "core/Component.h"

namespace control {

class EnumToBoolean final : public core::Component {
#include "control.conversion/EnumToBoolean_slots_auto.h"

 public:
  void start() override;
  void changed(const core::Slot& s) override;
  void execute() override;

  // The parsed list and whether every piece of activeValues was a number.
  const std::vector<int32_t>& activeList() const { return active_; }
  bool configValid() const { return valid_; }

 private:
  // Parses activeValues: comma-separated base-10 integers.
  void updateRange();

  std::vector<int32_t> active_;
  bool valid_ = false;
};

class NumericToInt final : public core::Component {
#include "control.conversion/NumericToInt_slots_auto.h"

 public:
  void execute() override;
};

}  // namespace control
