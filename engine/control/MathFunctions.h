// One-input numeric functions (AbsValue, Negative, SquareRoot, Exponential,
// Round) and the range scaler Reset. Each scan they read their input,
// compute, and write the output through its setter, so an unchanged result
// notifies nobody. An input that is not valid (Reset: that is null) gives a
// null output. Engine thread only.
#pragma once

#include "core/Component.h"

namespace control {

// |in| as a double (dout; -0 and NaN keep their sign) and as a float
// (fout), held within the finite normal floats.
class AbsValue final : public core::Component {
#include "control.math/AbsValue_slots_auto.h"

 public:
  void execute() override;
};

// in with its sign bit inverted (0 gives -0).
class Negative final : public core::Component {
#include "control.math/Negative_slots_auto.h"

 public:
  void execute() override;
};

// The square root of in; NaN for a negative input.
class SquareRoot final : public core::Component {
#include "control.math/SquareRoot_slots_auto.h"

 public:
  void execute() override;
};

// e raised to in1.
class Exponential final : public core::Component {
#include "control.math/Exponential_slots_auto.h"

 public:
  void execute() override;
};

// in rounded to decimalPlaces decimals (-1: to tens), halves away from
// zero.
class Round final : public core::Component {
#include "control.math/Round_slots_auto.h"

 public:
  void start() override;
  void changed(const core::Slot& s) override;
  void execute() override;

  // 10 to the power decimalPlaces: 0.1, 1, 10, 100 or 1000.
  double factor() const { return factor_; }

 private:
  // Recomputes factor_ from decimalPlaces.
  void updateFactor();

  double factor_ = 1.0;
};

// Maps in linearly from inputLowLimit..inputHighLimit onto
// outputLowLimit..outputHighLimit, holding it at the output limits outside
// the input range. An empty input range (low not below high) is a fault.
// The input's status passes through.
class Reset final : public core::Component {
#include "control.math/Reset_slots_auto.h"

 public:
  void execute() override;
};

}  // namespace control
