// A link from a slot of one component to a slot of another. Links are
// pulled: the scan engine copies the source value into the target just
// before the target executes. The App owns every link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace core {

class Component;
struct Slot;

struct Link {
  uint16_t fromComp = 0xFFFF;
  uint8_t fromSlot = 0;
  // How the scan carries the value (a ROUTE_ value) and the pair of value
  // types (source * 13 + target), both worked out by resolve() when the App
  // inserts the link; NO_PAIR when an end slot does not resolve or is an
  // action.
  uint8_t route = ROUTE_NONE;
  uint16_t toComp = 0xFFFF;
  uint8_t toSlot = 0;
  uint8_t pair = NO_PAIR;
  // The two slots' places in their components' slot data (from resolve()).
  uint16_t fromOffset = 0;
  uint16_t toOffset = 0;
  Link* nextIn = nullptr;  // next link in the target's incoming list

  static constexpr uint8_t NO_PAIR = 0xFF;
  enum Route : uint8_t {
    ROUTE_NONE,   // carries nothing
    ROUTE_TABLE,  // through the conversion table
    // Same value type at both ends: copied directly.
    ROUTE_STATUS_DOUBLE,
    ROUTE_STATUS_BOOL,
    ROUTE_STATUS_INT,
    ROUTE_STATUS_FLOAT,
    ROUTE_DOUBLE,
    ROUTE_FLOAT,
    ROUTE_INT,
    ROUTE_BOOL,
  };

  // Links come from a pool of their own: the scan walks them once per scan,
  // and a pool keeps them packed, without an allocator header each.
  static void* operator new(std::size_t size);
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* p) noexcept;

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

  // Records the pair of value types between the two ends; the App calls it
  // when it inserts the link, with the components the link joins.
  void resolve(const Component& from, const Component& to);
  // The scan's path: carries the source value into `to`, the target the
  // link was inserted into, with the pair recorded by resolve(). Defined
  // inline in core/LinkCarry.h.
  // `from` is the source component (the App's component fromComp).
  inline void carryInto(Component& from, Component& to) const;

  // The conversion of a recorded pair (nullptr when the pair has none).
  static Convert pairFunction(uint8_t pair) { return table_[pair]; }

 private:
  static constexpr int PAIRS = 13 * 13;  // value types by value types
  static Convert table_[PAIRS];
};
static_assert(sizeof(void*) != 8 || sizeof(Link) == 24, "a link stays three words");

}  // namespace core
