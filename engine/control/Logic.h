// Boolean gates and the two demultiplexers of the kit "control.logic".
//
// All are stateless: execute() reads the inputs and writes the outputs
// through the slot setters, so an output is reported only when it changes.
// The gates (And, Or, Xor) look only at the null bit of each input and let
// an input with any other status bit take part with its value; Not and the
// demultiplexers require a valid input (core::Status::isValid).
//
// Everything here runs on the engine thread.
#pragma once

#include "core/Component.h"

namespace control {

// out = AND of the inputs that are not null; (null, true) when all are.
class And final : public core::Component {
#include "control.logic/And_slots_auto.h"

 public:
  void execute() override;
};

// out = OR of the inputs that are not null; (null, false) when all are.
class Or final : public core::Component {
#include "control.logic/Or_slots_auto.h"

 public:
  void execute() override;
};

// out = inA XOR inB of the stored values, null when either input is null.
class Xor final : public core::Component {
#include "control.logic/Xor_slots_auto.h"

 public:
  void execute() override;
};

// out = (0, not in) for a valid input, else null carrying in's value.
class Not final : public core::Component {
#include "control.logic/Not_slots_auto.h"

 public:
  void execute() override;
};

// A numeric input selects one of four boolean outputs: outk is true when
// in equals startsAt + k - 1.
class BooleanDemux final : public core::Component {
#include "control.logic/BooleanDemux_slots_auto.h"

 public:
  static constexpr unsigned OUT_COUNT = 4;

  // out1 ... out4 by index; an index outside 1...4 reads out1, and the
  // setter ignores it (returning false). The setter stores and notifies
  // only on a real change and returns whether it did.
  core::status_bool_t getOut(unsigned index) const;
  bool setOut(unsigned index, const core::status_bool_t& v);

  void execute() override;
};

// A boolean routes a numeric input to out1 (s1 false) or out2 (s1 true);
// the other output holds the last value routed to it.
class NumericDemux final : public core::Component {
#include "control.logic/NumericDemux_slots_auto.h"

 public:
  void execute() override;
};

}  // namespace control
