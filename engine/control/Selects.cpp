/*
 * Routes one of ten inputs to an output for four block types through shared templates, so that a
 * block type adds little beyond its slot table and value kind. An execute() hands its block to
 * select(), which settles the index and calls back into the block's own getIn(); that goes through
 * getIndexed() and inSlot() to a typed slot read. setIn() takes the matching path through
 * setIndexed(), apart from the scan. No variable here outlives a call, so a result depends on the
 * slots alone.
 */
#include "control/Selects.h"

#include <cstdint>
#include <type_traits>

namespace control {

using core::Component;
using core::Slot;
using core::status_bool_t;
using core::status_double_t;
using core::status_int_t;

namespace {

// Typed access to a status slot found through the slot table.
template <class V>
V readStatus(const Component& c, const Slot& s) {
  if constexpr (std::is_same_v<V, status_bool_t>) {
    return c.getStatusBool(s);
  } else if constexpr (std::is_same_v<V, status_int_t>) {
    return c.getStatusInt(s);
  } else {
    // Any other value type stops the build here rather than falling into the double access.
    static_assert(std::is_same_v<V, status_double_t>);
    return c.getStatusDouble(s);
  }
}

template <class V>
bool writeStatusValue(Component& c, const Slot& s, const V& v) {
  if constexpr (std::is_same_v<V, status_bool_t>) {
    return c.setStatusBool(s, v);
  } else if constexpr (std::is_same_v<V, status_int_t>) {
    return c.setStatusInt(s, v);
  } else {
    static_assert(std::is_same_v<V, status_double_t>);
    return c.setStatusDouble(s, v);
  }
}

constexpr bool inRange(unsigned index) { return index >= 1 && index <= SELECT_INPUTS; }

// in<index> of a select; the caller has checked the index.
template <class Block>
const Slot& inSlot(unsigned index) {
  // Relies on in1 to in10 having consecutive ids: index 4 is the id of in1 plus 3.
  return Block::TYPE.slot(Block::SLOT_IN1.id + static_cast<int>(index) - 1);
}

template <class Block, class V>
V getIndexed(const Block& block, unsigned index) {
  return readStatus<V>(block, inSlot<Block>(inRange(index) ? index : 1));
}

template <class Block, class V>
bool setIndexed(Block& block, unsigned index, const V& v) {
  // The range test must come first, as inSlot() would turn a bad index into an id outside the
  // family.
  return inRange(index) && writeStatusValue(block, inSlot<Block>(index), v);
}

// The evaluation every select shares.
template <class Block>
void select(Block& block) {
  using V = decltype(block.getOut());
  const status_int_t sel = block.getSelect();
  if (!core::Status::isValid(sel.status)) {
    block.setOut(V{core::Status::NULL_STATUS, {}});
    return;
  }
  // Widened so that a select of INT32_MAX with zeroBasedSelect set still
  // lands on the last input instead of overflowing.
  int64_t index = static_cast<int64_t>(sel.value) + (block.getZeroBasedSelect() ? 1 : 0);
  // Zero-based, a select of 0 becomes 1 and reads in1, while 10 becomes 11 and is held to in10;
  // one-based, 0 and 1 both read in1.
  if (index < 1) index = 1;
  if (index > static_cast<int64_t>(SELECT_INPUTS)) index = SELECT_INPUTS;
  const V in = block.getIn(static_cast<unsigned>(index));
  block.setOut(core::Status::isValid(in.status) ? V{0, in.value} : in);
}

}  // namespace

status_bool_t BooleanSelect::getIn(unsigned index) const {
  return getIndexed<BooleanSelect, status_bool_t>(*this, index);
}
bool BooleanSelect::setIn(unsigned index, const status_bool_t& v) { return setIndexed(*this, index, v); }
void BooleanSelect::execute() { select(*this); }

status_int_t EnumSelect::getIn(unsigned index) const {
  return getIndexed<EnumSelect, status_int_t>(*this, index);
}
bool EnumSelect::setIn(unsigned index, const status_int_t& v) { return setIndexed(*this, index, v); }
void EnumSelect::execute() { select(*this); }

status_int_t IntegerSelect::getIn(unsigned index) const {
  return getIndexed<IntegerSelect, status_int_t>(*this, index);
}
bool IntegerSelect::setIn(unsigned index, const status_int_t& v) { return setIndexed(*this, index, v); }
void IntegerSelect::execute() { select(*this); }

status_double_t NumericSelect::getIn(unsigned index) const {
  return getIndexed<NumericSelect, status_double_t>(*this, index);
}
bool NumericSelect::setIn(unsigned index, const status_double_t& v) { return setIndexed(*this, index, v); }
void NumericSelect::execute() { select(*this); }

}  // namespace control
