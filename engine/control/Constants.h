// Constant sources: the host sets their output through actions, and the
// output is configuration, so it is saved with the application and comes
// back at load. They do not execute.
#pragma once

#include "core/Component.h"

namespace control {

class BooleanConst final : public core::Component {
#include "control.constants/BooleanConst_slots_auto.h"

 public:
  void invokeVoid(const core::Slot& s) override;
  void invokeBool(const core::Slot& s, bool v) override;
  virtual void doActive();
  virtual void doInactive();
  virtual void doSetNull();
  virtual void doSet(bool v);
};

class EnumConst final : public core::Component {
#include "control.constants/EnumConst_slots_auto.h"

 public:
  void invokeVoid(const core::Slot& s) override;
  void invokeInt(const core::Slot& s, int32_t v) override;
  virtual void doSet(int32_t v);
  virtual void doSetNull();
};

class NumericConst final : public core::Component {
#include "control.constants/NumericConst_slots_auto.h"

 public:
  void invokeVoid(const core::Slot& s) override;
  void invokeDouble(const core::Slot& s, double v) override;
  virtual void doSet(double v);
  virtual void doSetNull();
};

}  // namespace control
