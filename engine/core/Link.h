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
  // The pair of value types (source * 13 + target) the link carries,
  // worked out when the App inserts it; NO_PAIR when an end slot does not
  // resolve or is an action. Fills what would be padding.
  uint8_t pair = NO_PAIR;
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

  static constexpr uint8_t NO_PAIR = 0xFF;
  // Records the pair of value types between the two ends; the App calls it
  // when it inserts the link, with the components the link joins.
  void resolve(const Component& from, const Component& to);
  // The scan's path: carries the source value into `to`, the target the
  // link was inserted into, with the pair recorded by resolve().
  void carryInto(Component& to) const;
};
static_assert(sizeof(void*) != 8 || sizeof(Link) == 24, "a link stays three words");

}  // namespace core
