// Multiplexers of the kit "control.selects": each routes one of its ten
// inputs in1 ... in10, picked by the integer input select, to out.
//
// The four differ only in the kind of value they route and share one
// evaluation, run by execute() once per scan:
//  - select not valid (core::Status::isValid): out = null (0x40, zero);
//  - else index = select, plus 1 when zeroBasedSelect is set, held to
//    1 ... 10; a valid in<index> gives out = (0, its value), an invalid one
//    is copied to out exactly as stored, status bits included.
// enumRange only names an enumeration for the host; the blocks never read it.
//
// The indexed accessors reach in1 ... in10 by the id of in1 plus index - 1:
// getIn reads in1 for an index outside 1 ... 10, setIn ignores such an
// index (returning false). setIn stores and notifies only on a real change
// and returns whether it did. Everything here runs on the engine thread.
#pragma once

#include "core/Component.h"

namespace control {

// The number of routed inputs of every select.
inline constexpr unsigned SELECT_INPUTS = 10;

class BooleanSelect final : public core::Component {
#include "control.selects/BooleanSelect_slots_auto.h"

 public:
  core::status_bool_t getIn(unsigned index) const;
  bool setIn(unsigned index, const core::status_bool_t& v);
  void execute() override;
};

class EnumSelect final : public core::Component {
#include "control.selects/EnumSelect_slots_auto.h"

 public:
  core::status_int_t getIn(unsigned index) const;
  bool setIn(unsigned index, const core::status_int_t& v);
  void execute() override;
};

class IntegerSelect final : public core::Component {
#include "control.selects/IntegerSelect_slots_auto.h"

 public:
  core::status_int_t getIn(unsigned index) const;
  bool setIn(unsigned index, const core::status_int_t& v);
  void execute() override;
};

class NumericSelect final : public core::Component {
#include "control.selects/NumericSelect_slots_auto.h"

 public:
  core::status_double_t getIn(unsigned index) const;
  bool setIn(unsigned index, const core::status_double_t& v);
  void execute() override;
};

}  // namespace control
