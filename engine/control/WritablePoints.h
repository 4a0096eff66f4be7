// Writable points: the output is taken from the first valid level of a
// sixteen-level priority array (level 1 the highest), or from `fallback`
// when no level is valid. Linked logic and the host write the linkable
// levels; the emergency actions write level 1 and the manual actions level
// 8; BooleanWritable holds its output at level 6 for its minimum active
// and inactive times. Levels 1, 6 and 8 refuse links. An action only
// writes its slot: the output follows at the block's next execute().
// Everything runs on the engine thread.
#pragma once

#include <cstdint>

#include "core/Component.h"

namespace control {

class WritablePoint : public core::Component {
#include "control.points/WritablePoint_slots_auto.h"

 public:
  static constexpr unsigned LEVELS = 16;
  static constexpr int32_t FALLBACK_LEVEL = 17;
  static constexpr unsigned EMERGENCY_LEVEL = 1;
  static constexpr unsigned HOLD_LEVEL = 6;
  static constexpr unsigned MANUAL_LEVEL = 8;

  // Releases a priority level: writes the null value of the slot's kind
  // (status bool, int or double; other kinds are left alone) and notifies
  // only when that changed the slot.
  virtual void setPriSlotToDefault(const core::Slot& s);

  // Links may feed every level but 1, 6 and 8, which only the block's
  // actions and its minimum-time hold write.
  bool acceptsLink(const core::Slot& s) const override;
};

class BooleanWritable final : public WritablePoint {
#include "control.points/BooleanWritable_slots_auto.h"

 public:
  // Level 1 ... 16; the getter reads level 1 for a level out of range, the
  // setter ignores it.
  core::status_bool_t getIn(unsigned level) const { return getStatusBool(levelSlot(level)); }
  bool setIn(unsigned level, const core::status_bool_t& v) {
    return level >= 1 && level <= LEVELS && setStatusBool(levelSlot(level), v);
  }
  static const core::Slot& levelSlot(unsigned level) {
    if (level < 1 || level > LEVELS) level = 1;
    return TYPE.slot(SLOT_IN1.id + static_cast<int>(level) - 1);
  }

  void invokeVoid(const core::Slot& s) override;
  void invokeBool(const core::Slot& s, bool v) override;
  void start() override;
  void execute() override;

  virtual void doEmergencyActive();
  virtual void doEmergencyInactive();
  virtual void doEmergencyAuto();
  virtual void doActive();
  virtual void doInactive();
  virtual void doAuto();
  virtual void doSet(bool v);

  // The run-time state, for inspection by tests.
  core::status_bool_t lastOutput() const { return lastOut_; }
  int64_t activeHoldEnd() const { return activeHoldEnd_; }
  int64_t inactiveHoldEnd() const { return inactiveHoldEnd_; }

 private:
  // The output as last decided by execute(); null before the first.
  core::status_bool_t lastOut_{core::Status::NULL_STATUS, false};
  // Tick counts at which the minimum active / inactive hold ends; 0 when
  // that hold does not run.
  int64_t activeHoldEnd_ = 0;
  int64_t inactiveHoldEnd_ = 0;
};

class EnumWritable final : public WritablePoint {
#include "control.points/EnumWritable_slots_auto.h"

 public:
  core::status_int_t getIn(unsigned level) const { return getStatusInt(levelSlot(level)); }
  bool setIn(unsigned level, const core::status_int_t& v) {
    return level >= 1 && level <= LEVELS && setStatusInt(levelSlot(level), v);
  }
  static const core::Slot& levelSlot(unsigned level) {
    if (level < 1 || level > LEVELS) level = 1;
    return TYPE.slot(SLOT_IN1.id + static_cast<int>(level) - 1);
  }

  void invokeVoid(const core::Slot& s) override;
  void invokeInt(const core::Slot& s, int32_t v) override;
  void execute() override;

  virtual void doEmergencySet(int32_t v);
  virtual void doEmergencyAuto();
  virtual void doManualSet(int32_t v);
  virtual void doManualAuto();
  virtual void doSet(int32_t v);
};

class NumericWritable final : public WritablePoint {
#include "control.points/NumericWritable_slots_auto.h"

 public:
  core::status_double_t getIn(unsigned level) const { return getStatusDouble(levelSlot(level)); }
  bool setIn(unsigned level, const core::status_double_t& v) {
    return level >= 1 && level <= LEVELS && setStatusDouble(levelSlot(level), v);
  }
  static const core::Slot& levelSlot(unsigned level) {
    if (level < 1 || level > LEVELS) level = 1;
    return TYPE.slot(SLOT_IN1.id + static_cast<int>(level) - 1);
  }

  void invokeVoid(const core::Slot& s) override;
  void invokeDouble(const core::Slot& s, double v) override;
  void execute() override;

  virtual void doEmergencySet(double v);
  virtual void doEmergencyAuto();
  virtual void doManualSet(double v);
  virtual void doManualAuto();
  virtual void doSet(double v);
};

}  // namespace control
