// Per-slot marks of one component.
#pragma once

#include <cstdint>

namespace core {

struct Slot;

// Bits of a mark byte.
constexpr uint8_t MARK_CHANGED = 0x0F;     // set together on every change
constexpr uint8_t MARK_MODIFIED = 0x02;    // modified since the last save
constexpr uint8_t MARK_PERSISTENT = 0x40;  // a config or input slot
constexpr uint8_t MARK_LINKED = 0x80;      // target of a link

// One mark byte per slot of the component's type. The bytes live in the
// component's slot-data allocation; the component owns them. Every
// operation ignores slot ids outside 0..len-1. Engine thread only.
class Flags {
 public:
  // Off while an application file is being loaded: loading is not a change.
  static bool trackCov;

  // Marks the slot changed. Returns true when the change is one the mods
  // file must record (the slot is persistent and not linked).
  inline bool slotChanged(const Slot& s);
  // slotChanged() for a slot id known to be in range (a class's own slot).
  bool ownSlotChanged(int slotId) {
    if (!trackCov) return false;
    uint8_t& m = marks_[slotId];
    m |= MARK_CHANGED;
    return (m & (MARK_PERSISTENT | MARK_LINKED)) == MARK_PERSISTENT;
  }
  void setLinked(int slotId);
  void clearLinked(int slotId);
  void clearMod(int slotId);
  uint8_t mark(int slotId) const { return inRange(slotId) ? marks_[slotId] : 0; }
  int len() const { return len_; }

  // Whether any slot changed since the component last executed: a type
  // whose execute() is a function of its slots alone need not run again
  // while nothing changed. Starts set.
  void noteChange() { changedSinceRun_ = 1; }
  bool changedSinceRun() const { return changedSinceRun_ != 0; }
  void clearChangedSinceRun() { changedSinceRun_ = 0; }

  // Whether the marks and the slot data live in the component's own
  // allocation (Component::construct), so that they are not freed apart.
  void setSharesAllocation() { sharesAllocation_ = 1; }
  bool sharesAllocation() const { return sharesAllocation_ != 0; }

  // Binds the marks to `bytes` (len of them); used by Component only.
  void bind(uint8_t* bytes, int len) { marks_ = bytes; len_ = static_cast<uint16_t>(len); }
  bool bound() const { return marks_ != nullptr; }
  void setMark(int slotId, uint8_t value) {
    if (inRange(slotId)) marks_[slotId] = value;
  }

 private:
  bool inRange(int slotId) const { return slotId >= 0 && slotId < len_; }

  uint8_t* marks_ = nullptr;
  uint16_t len_ = 0;
  uint8_t changedSinceRun_ = 1;
  uint8_t sharesAllocation_ = 0;
};

}  // namespace core

#include "core/Type.h"

namespace core {

inline bool Flags::slotChanged(const Slot& s) { return inRange(s.id) && ownSlotChanged(s.id); }

}  // namespace core
