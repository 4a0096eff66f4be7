// Arithmetic on two to four numeric status inputs: the four-input family
// (Add, Multiply, Average, Maximum, Minimum), which uses whichever inputs
// are valid and skips the others, and the two-input operations (Subtract,
// Divide, Modulus, Power), which need both operands.
//
// The blocks are stateless but for Divide's div0 output: each scan reads
// the inputs through the direct slot accessors and writes the output once,
// through its setter, so an unchanged result notifies nobody. Engine
// thread only.
#pragma once

#include "core/Component.h"

namespace control {

// The four-input blocks also reach in1..in4 by number: getIn(i) reads
// member i (member 1 for an index outside 1..4), setIn(i, v) stores it and
// returns whether the value changed (false, storing nothing, for an index
// outside 1..4).

class Add final : public core::Component {
#include "control.math/Add_slots_auto.h"

 public:
  core::status_double_t getIn(unsigned index) const;
  bool setIn(unsigned index, const core::status_double_t& v);
  void execute() override;
};

class Multiply final : public core::Component {
#include "control.math/Multiply_slots_auto.h"

 public:
  core::status_double_t getIn(unsigned index) const;
  bool setIn(unsigned index, const core::status_double_t& v);
  void execute() override;
};

class Average final : public core::Component {
#include "control.math/Average_slots_auto.h"

 public:
  core::status_double_t getIn(unsigned index) const;
  bool setIn(unsigned index, const core::status_double_t& v);
  void execute() override;
};

class Maximum final : public core::Component {
#include "control.math/Maximum_slots_auto.h"

 public:
  core::status_double_t getIn(unsigned index) const;
  bool setIn(unsigned index, const core::status_double_t& v);
  void execute() override;
};

class Minimum final : public core::Component {
#include "control.math/Minimum_slots_auto.h"

 public:
  core::status_double_t getIn(unsigned index) const;
  bool setIn(unsigned index, const core::status_double_t& v);
  void execute() override;
};

// in1 - in2. Without two valid operands the value is NaN and the status is
// the two status words or-ed together, so a null or fault shows through.
class Subtract final : public core::Component {
#include "control.math/Subtract_slots_auto.h"

 public:
  void execute() override;
};

// in1 / in2. A zero divisor sets div0 and gives +inf for a positive
// dividend, -inf for any other; div0 keeps its value while an operand is
// invalid.
class Divide final : public core::Component {
#include "control.math/Divide_slots_auto.h"

 public:
  void execute() override;
};

// The floating remainder of in1 by in2 (sign of in1; NaN for divisor 0).
class Modulus final : public core::Component {
#include "control.math/Modulus_slots_auto.h"

 public:
  void execute() override;
};

// in1 raised to in2: 0^0 is 1, 0 to a positive power 0, 0 to any other
// +inf; a negative base with a fractional exponent gives NaN.
class Power final : public core::Component {
#include "control.math/Power_slots_auto.h"

 public:
  void execute() override;
};

}  // namespace control
