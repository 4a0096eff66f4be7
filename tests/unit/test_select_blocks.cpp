// The four selects: one of ten inputs, picked by an integer select, goes
// to the output.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "control.selects/SelectsKit_auto.h"
#include "control/Selects.h"
#include "core/App.h"
#include "core/Sys.h"
#include "support/MakeBlock.h"

namespace {

using core::status_bool_t;
using core::status_double_t;
using core::status_int_t;

constexpr uint8_t N = 0x40;  // null
constexpr uint8_t F = 0x02;  // fault
// The two ends of the select's range test the zero-based rule, where 1 is added: the largest value
// has to be held to the last input without the addition overflowing.
constexpr int32_t kIntMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kIntMin = std::numeric_limits<int32_t>::min();

using testing_support::make;

class SelectBlocks : public ::testing::Test {
 protected:
  // The flag belongs to the global application, which outlives the test, so it is put back to
  // false and not carried into the next one.
  void TearDown() override { core::Sys::app.modsPending = false; }
};

TEST_F(SelectBlocks, KitHoldsTheFourTypesInIdOrder) {
  const core::Type* types[] = {&control::BooleanSelect::TYPE, &control::EnumSelect::TYPE,
                               &control::IntegerSelect::TYPE, &control::NumericSelect::TYPE};
  const core::Kit& kit = control::SelectsKit::kit();
  ASSERT_EQ(kit.typeCount, 4);
  for (int id = 0; id < 4; ++id) {
    SCOPED_TRACE(types[id]->name);
    // The addresses are compared, so the kit has to hand out the very type object of the class, at
    // the position equal to its id.
    EXPECT_EQ(&kit.type(id), types[id]);
    EXPECT_TRUE(types[id]->executes()) << "the scan engine would skip it";
  }
}

// The index rule, on a NumericSelect whose input k holds the value k.
TEST_F(SelectBlocks, SelectPicksTheIndexedInputHeldToOneToTen) {
  // Of the statuses tried, 0 and 0x20 let the select work; null, fault and 0x10 each give a null
  // output of 0.0, whatever the index. A valid select of 3 takes in3, or in4 when zero-based, and
  // anything outside 1 to 10 after that step is moved to the nearer end.
  const struct {
    status_int_t select;
    bool zeroBased;
    status_double_t out;
  } cases[] = {
      {{0, 3}, false, {0, 3.0}},
      {{0, 3}, true, {0, 4.0}},
      {{0, 0}, false, {0, 1.0}},
      {{0, 0}, true, {0, 1.0}},
      {{0, -1}, true, {0, 1.0}},  // -1 + 1 = 0, held to 1
      {{0, -7}, false, {0, 1.0}},
      {{0, kIntMin}, true, {0, 1.0}},
      {{0, 10}, false, {0, 10.0}},
      {{0, 9}, true, {0, 10.0}},
      {{0, 10}, true, {0, 10.0}},
      {{0, 25}, false, {0, 10.0}},
      {{0, kIntMax}, true, {0, 10.0}},  // no overflow past the last input
      {{0x20, 5}, false, {0, 5.0}},     // overridden is valid
      {{N, 3}, false, {N, 0.0}},
      {{F, 3}, false, {N, 0.0}},
      {{0x10, 3}, true, {N, 0.0}},
  };
  // One block serves all cases. Each case sets both the select and the zero-based flag, so none
  // depends on the one before.
  auto s = make<control::NumericSelect>();
  EXPECT_FALSE(s->getZeroBasedSelect());
  for (unsigned k = 1; k <= 10; ++k) s->setIn(k, {0, static_cast<double>(k)});
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << "select " << int(tc.select.status) << "/" << tc.select.value
                                      << (tc.zeroBased ? " zero-based" : ""));
    s->setSelect(tc.select);
    s->setZeroBasedSelect(tc.zeroBased);
    s->execute();
    EXPECT_EQ(s->getOut(), tc.out);
  }
}

// A valid pick goes out with status 0 (bits such as overridden are
// dropped); an invalid one goes out exactly as stored.
TEST_F(SelectBlocks, PickedInputIsClearedWhenValidAndCopiedWhenNot) {
  // 0x52 combines null, 0x10 and fault, and has to come out with every bit and its value of -3
  // intact. 0x20 alone counts as valid and is cleared to 0.
  const struct {
    status_int_t in, out;
  } cases[] = {
      {{0, 7}, {0, 7}}, {{0x20, 7}, {0, 7}}, {{F, 7}, {F, 7}}, {{N, 7}, {N, 7}}, {{0x52, -3}, {0x52, -3}},
  };
  auto s = make<control::IntegerSelect>();
  auto e = make<control::EnumSelect>();
  s->setSelect({0, 2});
  e->setSelect({0, 2});
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << int(tc.in.status) << "/" << tc.in.value);
    s->setIn(2, tc.in);
    s->execute();
    EXPECT_EQ(s->getOut(), tc.out);
    e->setIn(2, tc.in);
    e->execute();
    EXPECT_EQ(e->getOut(), tc.out) << "EnumSelect";
  }

  auto b = make<control::BooleanSelect>();
  b->setIn(4, {0, true});
  // The input with status 0x10 is invalid, so its status stays on the output; with in4 the output
  // status is 0.
  b->setIn(5, {0x10, true});
  b->setSelect({0, 4});
  b->execute();
  EXPECT_EQ(b->getOut(), (status_bool_t{0, true}));
  b->setSelect({0, 5});
  b->execute();
  EXPECT_EQ(b->getOut(), (status_bool_t{0x10, true}));
  // in4 still holds a valid true, so the false below can only come from the invalid select.
  b->setSelect({N, 4});
  b->execute();
  EXPECT_EQ(b->getOut(), (status_bool_t{N, false})) << "null regardless of the inputs";
}

// Sets in1 ... in10 through setIn and reads them back through getIn and
// through the slot found by name, so each index must reach its own slot.
template <class Block, class V>
void checkIndexedAccessors(V (*value)(unsigned), V (*readSlot)(const core::Component&, const core::Slot&)) {
  auto b = make<Block>();
  for (unsigned k = 1; k <= 10; ++k) {
    SCOPED_TRACE(::testing::Message() << Block::TYPE.name << " in" << k);
    // setIn() returns true only for a change, so value(k) has to differ from what a new block
    // holds.
    EXPECT_TRUE(b->setIn(k, value(k)));
    const core::Slot& slot = Block::TYPE.findSlot(("in" + std::to_string(k)).c_str());
    ASSERT_FALSE(slot.isNull());
    EXPECT_EQ(readSlot(*b, slot), value(k));
    EXPECT_EQ(b->getIn(k), value(k));
  }
  EXPECT_FALSE(b->setIn(3, value(3))) << "unchanged";
  // The last index is larger than a signed int can hold and would turn negative if converted. The
  // values offered are value(11), value(15) and value(14), none of them stored in an input, so a
  // stray write would be seen in the final loop.
  for (unsigned bad : {0u, 11u, 4000000000u}) {
    EXPECT_FALSE(b->setIn(bad, value(bad % 7 + 11))) << bad;
    EXPECT_EQ(b->getIn(bad), value(1)) << "reads in1";
  }
  for (unsigned k = 1; k <= 10; ++k) EXPECT_EQ(b->getIn(k), value(k)) << "a bad index changes nothing";
}

TEST_F(SelectBlocks, IndexedAccessorsReachIn1ToIn10) {
  // A bool alone cannot tell ten inputs apart, so the status carries k.
  checkIndexedAccessors<control::BooleanSelect, status_bool_t>(
      [](unsigned k) { return status_bool_t{static_cast<uint8_t>(k), k % 2 == 1}; },
      [](const core::Component& c, const core::Slot& s) { return c.getStatusBool(s); });
  checkIndexedAccessors<control::EnumSelect, status_int_t>(
      [](unsigned k) { return status_int_t{0, static_cast<int32_t>(k) * 3}; },
      [](const core::Component& c, const core::Slot& s) { return c.getStatusInt(s); });
  checkIndexedAccessors<control::IntegerSelect, status_int_t>(
      [](unsigned k) { return status_int_t{0x10, -static_cast<int32_t>(k)}; },
      [](const core::Component& c, const core::Slot& s) { return c.getStatusInt(s); });
  // Quarters are exact in binary, so comparing the doubles for equality is sound.
  checkIndexedAccessors<control::NumericSelect, status_double_t>(
      [](unsigned k) { return status_double_t{0, k + 0.25}; },
      [](const core::Component& c, const core::Slot& s) { return c.getStatusDouble(s); });
}

}  // namespace
