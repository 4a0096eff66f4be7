// Constant sources and the enumeration and integer converters.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "control/Constants.h"
#include "control/Conversion.h"
#include "core/App.h"
#include "core/ConfigProps.h"
#include "core/Sys.h"
#include "support/MakeBlock.h"

namespace {

using testing_support::make;

// The rows run on one block, so each action must overwrite what the one before it left. SLOT_SET
// comes after SLOT_SET_NULL and therefore has to clear the status 0x40 as well as set the value.
TEST(Constants, ActionsSetTheOutput) {
  auto b = make<control::BooleanConst>();
  const struct {
    const core::Slot* action;
    int arg;  // -1: a void action
    core::status_bool_t expected;
  } cases[] = {
      {&control::BooleanConst::SLOT_ACTIVE, -1, {0, true}},
      {&control::BooleanConst::SLOT_INACTIVE, -1, {0, false}},
      {&control::BooleanConst::SLOT_SET_NULL, -1, {0x40, false}},
      {&control::BooleanConst::SLOT_SET, 1, {0, true}},
  };
  for (const auto& tc : cases) {
    if (tc.arg < 0) {
      b->invokeVoid(*tc.action);
    } else {
      b->invokeBool(*tc.action, tc.arg != 0);
    }
    EXPECT_EQ(b->getOut(), tc.expected) << tc.action->name;
  }

  auto e = make<control::EnumConst>();
  e->invokeInt(control::EnumConst::SLOT_SET, 7);
  EXPECT_EQ(e->getOut(), (core::status_int_t{0, 7}));
  // Going null also resets the value: the 7 set before must not remain behind the status 0x40.
  e->invokeVoid(control::EnumConst::SLOT_SET_NULL);
  EXPECT_EQ(e->getOut(), (core::status_int_t{0x40, 0}));

  // Here null comes first, so setting 4.5 has to bring the status from 0x40 back to 0.
  auto n = make<control::NumericConst>();
  n->invokeVoid(control::NumericConst::SLOT_SET_NULL);
  EXPECT_EQ(n->getOut(), (core::status_double_t{0x40, 0.0}));
  n->invokeDouble(control::NumericConst::SLOT_SET, 4.5);
  EXPECT_EQ(n->getOut(), (core::status_double_t{0, 4.5}));
  core::Sys::app.modsPending = false;
}

// The records find their slots in the second block by name, as they would at load. The list owns
// the records, so props has to outlive the loop that walks it.
TEST(Constants, TheOutputIsConfigurationAndComesBackAtLoad) {
  auto n = make<control::NumericConst>();
  n->invokeDouble(control::NumericConst::SLOT_SET, 4.5);
  core::ConfigPropsList props(n->saveProps());
  auto restored = make<control::NumericConst>();
  for (const core::ConfigProps* p = props.get(); p != nullptr; p = p->next) {
    restored->loadProp(p, restored->findSlot(p->name));
  }
  EXPECT_EQ(restored->getOut(), (core::status_double_t{0, 4.5}));
  core::Sys::app.modsPending = false;
}

// With a valid list the input's status passes to the output, as 0x10 and 0x40 do. A bad list gives
// 0x02 instead, but its readable entries still count: in "7,x,9" the 9 after the bad entry
// matches.
TEST(EnumToBoolean, ListParsingAndTests) {
  const struct {
    const char* list;
    core::status_int_t in;
    core::status_bool_t out;
    bool valid;
  } cases[] = {
      {"1,3,5", {0, 3}, {0, true}, true},
      {"1,3,5", {0, 4}, {0, false}, true},
      {"1, 3", {0, 3}, {0, true}, true},         // a space before a number is accepted
      {"1 ,3", {0, 3}, {0x02, true}, false},     // ...after one it is not: 1 is left out
      {"1 ,3", {0, 1}, {0x02, false}, false},
      {"", {0, 0}, {0x02, false}, false},        // no configuration
      {"0", {0x40, 0}, {0x40, true}, true},      // a null input is still tested
      {"-2,+4", {0x10, 4}, {0x10, true}, true},
      {"7,x,9", {0, 9}, {0x02, true}, false},
  };
  for (const auto& tc : cases) {
    // A new block for each row, so that neither a list nor its fault carries over from the row
    // before.
    auto c = make<control::EnumToBoolean>();
    c->setActiveValues(tc.list);
    c->start();
    c->setIn(tc.in);
    c->execute();
    EXPECT_EQ(c->getOut(), tc.out) << "\"" << tc.list << "\" in " << tc.in.value;
    EXPECT_EQ(c->configValid(), tc.valid) << tc.list;
  }
  core::Sys::app.modsPending = false;
}

TEST(EnumToBoolean, ChangingTheListReevaluatesAtOnce) {
  auto c = make<control::EnumToBoolean>();
  c->setActiveValues("1");
  c->start();
  c->setIn({0, 2});
  c->execute();
  EXPECT_FALSE(c->getOut().value);
  // No execute() follows this call: the setter itself tests the stored input 2 against the new
  // list.
  c->setActiveValues("1,2");
  EXPECT_TRUE(c->getOut().value) << "no scan needed";
  EXPECT_EQ(c->activeList().size(), 2u);
  core::Sys::app.modsPending = false;
}

// Values outside the int32 range stop at its ends, so 1e12 gives 2147483647. The lowest value is
// written as -2147483647 - 1 because 2147483648 does not fit an int literal.
TEST(NumericToInt, TruncatesTowardZeroWithinInt32) {
  const struct {
    double in;
    int32_t out;
  } cases[] = {{2.9, 2}, {-2.9, -2}, {1e12, 2147483647}, {-1e12, -2147483647 - 1}, {0.0, 0}};
  auto c = make<control::NumericToInt>();
  for (const auto& tc : cases) {
    // The status 0x20 must reach the output unchanged beside the converted value.
    c->setIn({0x20, tc.in});
    c->execute();
    EXPECT_EQ(c->getOut(), (core::status_int_t{0x20, tc.out})) << tc.in;
  }
}

}  // namespace
