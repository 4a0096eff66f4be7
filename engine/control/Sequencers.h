// HVAC staging: numeric demand into boolean stage outputs (compressor
// stages, electric heat, boilers). Delays are in seconds of the tick clock.
// Nothing of the run-time state is persisted. Everything runs on the engine
// thread.
#pragma once

#include <cstdint>

#include "core/Component.h"

namespace control {

// Four stages with their own thresholds: stage i turns on when `in` reaches
// threshold i and off when `in` falls below threshold i - `hysteresis`
// (thresholds need not be ordered). Disabled, every stage is off. With a
// `delay`, at most one stage changes per `delay` seconds, the lowest
// disagreeing one first. `desiredOn` counts the stages called for,
// `currentOn` the stages on.
class ReheatSequence final : public core::Component {
#include "control.hvac/ReheatSequence_slots_auto.h"

 public:
  static constexpr unsigned STAGES = 4;

  // out1 ... out4 and threshold1 ... threshold4 by index: the getters read
  // member 1 for an index outside 1 ... 4, the setters ignore it (false).
  bool getOut(unsigned index) const { return getBool(member(SLOT_OUT1, index)); }
  bool setOut(unsigned index, bool v) { return inRange(index) && setBool(member(SLOT_OUT1, index), v); }
  double getThreshold(unsigned index) const { return getDouble(member(SLOT_THRESHOLD1, index)); }
  bool setThreshold(unsigned index, double v) {
    return inRange(index) && setDouble(member(SLOT_THRESHOLD1, index), v);
  }

  void changed(const core::Slot& s) override;
  void start() override;
  void execute() override;

 private:
  static bool inRange(unsigned index) { return index >= 1 && index <= STAGES; }
  static const core::Slot& member(const core::Slot& first, unsigned index) {
    if (!inRange(index)) index = 1;
    return TYPE.slot(first.id + static_cast<int>(index) - 1);
  }
  // Whether stage i calls for on, given whether it is on now.
  bool callsForOn(unsigned i, bool on) const;
  // The scan's own access to out<i> and threshold<i> (i in 1 ... 4),
  // without the index checks: each family's slots lie side by side in the
  // slot data (a test checks it). An output's change is noted as its
  // setter notes it; changed() has nothing to do for outputs.
  bool out(unsigned i) const { return slotData[SLOT_OUT1.offset + i - 1] != 0; }
  double threshold(unsigned i) const { return slotAt<double>(SLOT_THRESHOLD1.offset + (i - 1) * sizeof(double)); }
  void writeOut(unsigned i, bool v) {
    if (out(i) != v) storeAt<false>(SLOT_OUT1.id + i - 1, SLOT_OUT1.offset + i - 1, static_cast<uint8_t>(v));
  }

  bool delayRunning_ = false;
  int64_t delayEnd_ = 0;
};

// `in` from the smaller to the larger of `inMin` and `inMax`, divided into
// `numOuts` equal steps of `delta`: stage k turns on when `in` reaches
// low + k x delta and off when it falls below low + (k - 1) x delta. With
// a `delay`, stages are added or dropped one at a time, the first at once
// and each later one `delay` seconds after the previous; the flag of the
// direction stays set for one delay after the last step. Rotating, the
// outputs on form a block of consecutive outputs (wrapping after
// `numOuts`) that moves on by one every `rotateTime` seconds while the
// count is steady; dropped stages are the ones on longest.
class SequenceLinear final : public core::Component {
#include "control.hvac/SequenceLinear_slots_auto.h"

 public:
  static constexpr unsigned OUTS = 10;

  // out1 ... out10 by index: the getter reads out1 for an index outside
  // 1 ... 10, the setter ignores it (false).
  bool getOut(unsigned index) const { return getBool(outSlot(index)); }
  bool setOut(unsigned index, bool v) { return index >= 1 && index <= OUTS && setBool(outSlot(index), v); }

  void changed(const core::Slot& s) override;
  void start() override;
  void execute() override;

 private:
  static const core::Slot& outSlot(unsigned index) {
    if (index < 1 || index > OUTS) index = 1;
    return TYPE.slot(SLOT_OUT1.id + static_cast<int>(index) - 1);
  }
  // Sets out1 ... out<n> to on(i) (i from 1), as ReheatSequence reaches
  // its outputs: a change is noted as the setters note it.
  template <class On>
  void writeOuts(int n, On on) {
    uint8_t* const outs = slotData + SLOT_OUT1.offset;
    for (int i = 0; i < n; ++i) {
      const uint8_t v = on(i + 1) ? 1 : 0;
      if (outs[i] == v) continue;
      outs[i] = v;
      noteChangeAt<false>(static_cast<uint8_t>(SLOT_OUT1.id + i));
    }
  }

  void computeRange();
  int computeStages() const;
  // One step towards `stages` in stepped mode.
  void step(int stages, int64_t now);
  // Outputs for `target` stages; compared with `currentOn` as it stands.
  // `now` is the tick count, or 0 when it has not been read yet.
  void applyPattern(int target, int64_t now);
  void writePattern(int target);

  double lowIn_ = 0.0;
  double highIn_ = 0.0;
  bool rangeInvalid_ = false;
  int64_t stepEnd_ = 0;
  bool steppingUp_ = false;
  bool steppingDown_ = false;
  int lead_ = 1;
  int64_t nextRotation_ = 0;
};

}  // namespace control
