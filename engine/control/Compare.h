// Numeric comparators of the kit "control.logic": Equal, NotEqual,
// GreaterThan, GreaterThanEqual, LessThan and LessThanEqual.
//
// The six share one slot table and one evaluation and differ only in the
// comparison: when inA and inB are both valid (core::Status::isValid),
// out = (0, inA op inB), compared exactly as doubles (so a NaN makes every
// comparison false except NotEqual, which is true); otherwise
// out = (null, false). They are stateless and run on the engine thread.
#pragma once

#include "core/Component.h"

namespace control {

class Equal final : public core::Component {
#include "control.logic/Equal_slots_auto.h"

 public:
  void execute() override;
};

class NotEqual final : public core::Component {
#include "control.logic/NotEqual_slots_auto.h"

 public:
  void execute() override;
};

class GreaterThan final : public core::Component {
#include "control.logic/GreaterThan_slots_auto.h"

 public:
  void execute() override;
};

class GreaterThanEqual final : public core::Component {
#include "control.logic/GreaterThanEqual_slots_auto.h"

 public:
  void execute() override;
};

class LessThan final : public core::Component {
#include "control.logic/LessThan_slots_auto.h"

 public:
  void execute() override;
};

class LessThanEqual final : public core::Component {
#include "control.logic/LessThanEqual_slots_auto.h"

 public:
  void execute() override;
};

}  // namespace control
