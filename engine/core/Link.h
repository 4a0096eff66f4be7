// A link from a slot of one component to a slot of another. Links are
// pulled: the scan engine copies the source value into the target just
// before the target executes. The App owns every link.
#pragma once

#include <cstdint>

namespace core {

class Component;
struct Slot;

struct Link {
  uint16_t fromComp = 0xFFFF;
  uint8_t fromSlot = 0;
  uint16_t toComp = 0xFFFF;
  uint8_t toSlot = 0;
  Link* nextIn = nullptr;   // next link in the target's incoming list
  Link* nextOut = nullptr;  // next link in the source's outgoing list

  // A conversion carries the source slot's value into the target slot and
  // notifies the target only when the stored value changes.
  using Convert = void (*)(Component& from, Component& to, const Slot& fromSlot, const Slot& toSlot);

  // Builds the 13 x 13 conversion table (value type of the source by value
  // type of the target); pairs without an entry carry nothing.
  static void initFunctions();
  // The table entry for a pair of value type ids, or nullptr.
  static Convert function(int fromTypeId, int toTypeId);

  // Carries the source value to the target once. Does nothing when an end
  // or a slot does not resolve, a slot is an action, or the pair of value
  // types has no conversion. Engine thread only; allocates nothing.
  void propagate() const;
};

}  // namespace core
