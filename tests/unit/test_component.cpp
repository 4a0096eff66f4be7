// The component base: setters for every value type, the change steps,
// defaults, names and the tree walks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "control/Generators.h"
#include "core/App.h"
#include "core/ConfigProps.h"
#include "core/Folder.h"
#include "core/Sys.h"
#include "support/AllTypesComponent.h"
#include "support/RecordingCovMonitor.h"

namespace {

using core::Component;
using testing_support::AllTypesComponent;
using testing_support::AllTypesSlots;
using testing_support::allTypesSlot;
using testing_support::RecordingCovMonitor;

// A NaN is not equal to itself, so a setter comparing with == would report a change on every
// write. The tests use it to show that the setters do not.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// The component comes straight from its type and is not added to the App, so its id is set by hand
// to tell its events apart. The setters still touch the global App's marks, which is why these are
// cleared around each test.
class ComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c.reset(static_cast<AllTypesComponent*>(testing_support::ALL_TYPES_TYPE.addComponentInstance()));
    ASSERT_NE(c, nullptr);
    c->id = 7;
    core::Sys::app.modsPending = false;
    core::Sys::app.orderDirty = false;
  }
  void TearDown() override {
    // The flag is static and one test turns it off. Left off, it would keep later tests from
    // seeing changes marked.
    core::Flags::trackCov = true;
    core::Sys::app.modsPending = false;
  }
  std::unique_ptr<AllTypesComponent> c;
};

// For each value type: a first value and a second one; setting the first
// changes the slot once, setting it again changes nothing, the second
// changes it again.
TEST_F(ComponentTest, SettersNotifyOnlyOnRealChangeForEveryValueType) {
  using Set = std::function<bool(Component&, const core::Slot&, int which)>;
  // The first value has to differ from the slot's default, or the first set would rightly report
  // no change. That is why the bool starts with false and the short with 1, against defaults of
  // true and 65535.
  const struct {
    int slot;
    Set set;
  } cases[] = {
      {AllTypesSlots::B, [](Component& x, const core::Slot& s, int w) { return x.setBool(s, w == 0 ? false : true); }},
      {AllTypesSlots::BY, [](Component& x, const core::Slot& s, int w) { return x.setByte(s, w == 0 ? 7 : 255); }},
      {AllTypesSlots::SH, [](Component& x, const core::Slot& s, int w) { return x.setShort(s, w == 0 ? 1 : 40000); }},
      {AllTypesSlots::I, [](Component& x, const core::Slot& s, int w) { return x.setInt(s, w == 0 ? 5 : -5); }},
      {AllTypesSlots::L, [](Component& x, const core::Slot& s, int w) { return x.setLong(s, w == 0 ? 1 : INT64_MIN); }},
      {AllTypesSlots::F, [](Component& x, const core::Slot& s, int w) { return x.setFloat(s, w == 0 ? kNaNf : 2.0f); }},
      {AllTypesSlots::D, [](Component& x, const core::Slot& s, int w) { return x.setDouble(s, w == 0 ? kNaN : -0.5); }},
      {AllTypesSlots::SB, [](Component& x, const core::Slot& s, int w) {
         // The value is true both times and just the status differs, which has to count as a
         // change.
         return x.setStatusBool(s, w == 0 ? core::status_bool_t{0, true} : core::status_bool_t{0x40, true});
       }},
      {AllTypesSlots::SI, [](Component& x, const core::Slot& s, int w) {
         return x.setStatusInt(s, w == 0 ? core::status_int_t{0, 3} : core::status_int_t{0, 4});
       }},
      {AllTypesSlots::SF, [](Component& x, const core::Slot& s, int w) {
         // The value stays NaN while the status goes from 0x40 to 0. The change must come from the
         // status, and the repeated writes must still count as equal.
         return x.setStatusFloat(s, w == 0 ? core::status_float_t{0x40, kNaNf} : core::status_float_t{0, kNaNf});
       }},
      {AllTypesSlots::SD, [](Component& x, const core::Slot& s, int w) {
         return x.setStatusDouble(s, w == 0 ? core::status_double_t{0, 1.0} : core::status_double_t{0x20, 1.0});
       }},
      {AllTypesSlots::TEXT, [](Component& x, const core::Slot& s, int w) { return x.setBufText(s, w == 0 ? "xy" : "xyz"); }},
      {AllTypesSlots::BYTES, [](Component& x, const core::Slot& s, int w) {
         static const uint8_t bytes[] = {1, 2, 3};
         // The first two bytes are the same in both writes, so the second one differs in its
         // length and the added byte.
         return x.setBufBytes(s, bytes, w == 0 ? 2 : 3);
       }},
  };
  // Constructing the monitor is enough to receive events; no call hooks it up.
  RecordingCovMonitor cov;
  for (const auto& tc : cases) {
    const core::Slot& s = allTypesSlot(tc.slot);
    SCOPED_TRACE(s.name);
    cov.events.clear();
    c->changes = 0;
    EXPECT_TRUE(tc.set(*c, s, 0));
    EXPECT_FALSE(tc.set(*c, s, 0)) << "same value again";
    EXPECT_TRUE(tc.set(*c, s, 1));
    EXPECT_FALSE(tc.set(*c, s, 1));
    // Four writes, two of them repeats, give two changes. The counter is reset for each slot
    // because the component is shared by the whole loop.
    EXPECT_EQ(c->changes, 2);
    ASSERT_EQ(cov.events.size(), 2u);
    EXPECT_EQ(cov.events[0], std::make_pair(uint16_t{7}, s.id));
    EXPECT_EQ(c->lastChanged, s.id);
    // A change sets all four low bits. The mask leaves out the higher ones, since some slots also
    // get 0x40, as the next tests show.
    EXPECT_EQ(c->flags.mark(s.id) & 0x0F, 0x0F);
  }
}

TEST_F(ComponentTest, NullStatusNaNIsUnchanged) {
  const core::Slot& sd = allTypesSlot(AllTypesSlots::SD);
  EXPECT_TRUE(c->setStatusDouble(sd, {0x40, kNaN}));
  EXPECT_FALSE(c->setStatusDouble(sd, {0x40, kNaN}));
  EXPECT_EQ(c->changes, 1);
}

TEST_F(ComponentTest, ChangeStepsMarkModsAndExecutionOrder) {
  const core::Slot& cfg = allTypesSlot(AllTypesSlots::I);
  const core::Slot& runtime = allTypesSlot(AllTypesSlots::SD);
  const core::Slot& input = allTypesSlot(AllTypesSlots::IN_D);

  c->setStatusDouble(runtime, {0, 1.0});
  EXPECT_FALSE(core::Sys::app.modsPending) << "a run-time slot is not persistent";
  EXPECT_EQ(c->flags.mark(runtime.id), 0x0F);

  c->flags.setLinked(input.id);
  c->setStatusDouble(input, {0, 2.0});
  EXPECT_FALSE(core::Sys::app.modsPending) << "a linked input is not a mod";
  // Compared with the run-time slot above, the mark also has 0x40 and 0x80. Neither that slot nor
  // the unlinked cfg slot below shows 0x80.
  EXPECT_EQ(c->flags.mark(input.id), 0x40 | 0x80 | 0x0F);

  core::Flags::trackCov = false;
  // Created here so that it misses the two earlier changes. The single event counted below is the
  // write of 99.
  RecordingCovMonitor cov;
  c->setInt(cfg, 99);
  EXPECT_FALSE(core::Sys::app.modsPending) << "changes while loading are not marked";
  // With tracking off the four low bits stay clear, while 0x40 is set all the same.
  EXPECT_EQ(c->flags.mark(cfg.id), 0x40);
  EXPECT_EQ(cov.events.size(), 1u) << "the monitor still hears of it";
  core::Flags::trackCov = true;

  // The value has to differ from the 99 just stored, as an equal write runs none of the change
  // steps.
  c->setInt(cfg, 100);
  EXPECT_TRUE(core::Sys::app.modsPending);
  EXPECT_FALSE(core::Sys::app.orderDirty);
  // An ordinary slot left the execution order alone. Changing the execution parameter is what asks
  // for a new order.
  c->setExeParam(0x41);
  EXPECT_TRUE(core::Sys::app.orderDirty);
  EXPECT_EQ(c->getExeParam(), 0x41);

  c->clearAllMods();
  // The mark was 0x4F after the change. Clearing the mods takes away 0x02 alone, so the other low
  // bits survive and the result is 0x4D.
  EXPECT_EQ(c->flags.mark(cfg.id), 0x40 | 0x0D);
}

TEST_F(ComponentTest, FlagsIgnoreSlotIdsOutOfRange) {
  c->flags.setLinked(-1);
  // COUNT is one past the last slot id, the nearest value that must be ignored. Reading the mark
  // at that place gives 0 instead of memory beyond the slots.
  c->flags.setLinked(AllTypesSlots::COUNT);
  c->flags.clearMod(300);
  EXPECT_EQ(c->flags.mark(AllTypesSlots::COUNT), 0);
  EXPECT_FALSE(c->flags.slotChanged(core::Slot::NULL_SLOT));
}

TEST_F(ComponentTest, DefaultsOfEveryType) {
  EXPECT_EQ(c->getMeta(), 1);
  EXPECT_TRUE(c->getBool(allTypesSlot(AllTypesSlots::B)));
  EXPECT_EQ(c->getByte(allTypesSlot(AllTypesSlots::BY)), 200);
  EXPECT_EQ(c->getShort(allTypesSlot(AllTypesSlots::SH)), 65535);
  EXPECT_EQ(c->getInt(allTypesSlot(AllTypesSlots::I)), -1);
  // 2 to the power of 40 does not fit 32 bits, so the check would fail if the default passed
  // through an int on its way.
  EXPECT_EQ(c->getLong(allTypesSlot(AllTypesSlots::L)), 1LL << 40);
  EXPECT_EQ(c->getFloat(allTypesSlot(AllTypesSlots::F)), 1.5f);
  // 0.1 has no exact binary form. Equality holds because the default is the nearest double; a
  // value that went through a float would differ.
  EXPECT_EQ(c->getDouble(allTypesSlot(AllTypesSlots::D)), 0.1);
  EXPECT_EQ(c->getStatusInt(allTypesSlot(AllTypesSlots::SI)).status, 0x40);
  EXPECT_EQ(c->getStatusInt(allTypesSlot(AllTypesSlots::SI)).value, 0);
  const core::buf_t* text = c->getBuf(allTypesSlot(AllTypesSlots::TEXT));
  EXPECT_EQ(text->max, 8);
  // The default counts its three characters and not the final 0, whereas setBufText counts the 0
  // too: an empty text gives 1 in the setter's test.
  EXPECT_EQ(text->used, 3);
  EXPECT_STREQ(reinterpret_cast<const char*>(text->data), "abc");
  const core::buf_t* bytes = c->getBuf(allTypesSlot(AllTypesSlots::BYTES));
  EXPECT_EQ(bytes->used, 4);
  EXPECT_EQ(bytes->data[0], 0x0A);
  EXPECT_EQ(bytes->data[1], 0x1B);

  // Back to the default without a notification.
  RecordingCovMonitor cov;
  c->setInt(allTypesSlot(AllTypesSlots::I), 3);
  c->setToDefault(allTypesSlot(AllTypesSlots::I));
  EXPECT_EQ(c->getInt(allTypesSlot(AllTypesSlots::I)), -1);
  // The one event belongs to setInt. setToDefault changed the value without telling the monitor.
  EXPECT_EQ(cov.events.size(), 1u);
  EXPECT_TRUE(c->isDefaultValue(allTypesSlot(AllTypesSlots::I)));
}

TEST_F(ComponentTest, TextSetterCutsToFit) {
  const core::Slot& text = allTypesSlot(AllTypesSlots::TEXT);
  EXPECT_TRUE(c->setBufText(text, "0123456789"));
  const core::buf_t* b = c->getBuf(text);
  // The buffer holds 8 bytes and the final 0 takes one, so 7 of the 10 characters are kept and
  // used is 8.
  EXPECT_EQ(b->used, 8);
  EXPECT_STREQ(reinterpret_cast<const char*>(b->data), "0123456");
  EXPECT_FALSE(c->setBufText(text, "0123456789")) << "the same cut text again";
  // The comparison looks at the text as it would be stored. Both texts are cut to "0123456", so
  // nothing changes and no event is due.
  EXPECT_FALSE(c->setBufText(text, "0123456xyz")) << "differs only beyond what fits";
  EXPECT_TRUE(c->setBufText(text, ""));
  // b still points at the slot's own buffer, so it shows the new content. An empty text uses one
  // byte, its final 0.
  EXPECT_EQ(b->used, 1);
}

TEST(ComponentNames, Legality) {
  const struct {
    std::string name;
    bool legal;
  } cases[] = {{"Add1", true}, {std::string(32, 'x'), true}, {std::string(33, 'x'), false}, {"a.b", false},
               {"a:b", false}, {"", false}, {"with space", true}};
  for (const auto& tc : cases) EXPECT_EQ(Component::isNameLegal(tc.name.c_str()), tc.legal) << tc.name;
  EXPECT_FALSE(Component::isNameLegal(nullptr));

  core::Folder f;
  EXPECT_TRUE(f.rename(std::string(32, 'n').c_str()));
  // A name of 32 characters is legal, but the component keeps 31 of them. A caller that compares
  // with the name it passed in has to allow for the cut.
  EXPECT_EQ(std::string(f.name), std::string(31, 'n'));
  EXPECT_FALSE(f.rename("x.y"));
  EXPECT_FALSE(f.rename("x:y"));
  // A refused rename leaves the old name untouched.
  EXPECT_EQ(std::string(f.name), std::string(31, 'n'));
}

TEST(ComponentNull, NullComponent) {
  const Component& n = Component::NULL_COMP;
  EXPECT_EQ(n.id, 0xFFFF);
  EXPECT_STREQ(n.name, "null");
  EXPECT_EQ(n.parentId, 0xFFFF);
  EXPECT_EQ(n.firstChildId, 0xFFFF);
  EXPECT_EQ(n.nextSiblingId, 0xFFFF);
  EXPECT_EQ(n.slotData, nullptr);
  core::Folder f;  // not added: same ids as the null component
  // Equality goes by id, not by address: a folder that was not added still has 0xFFFF and so
  // equals the null component until it gets an id.
  EXPECT_TRUE(f == n);
  f.id = 3;
  EXPECT_TRUE(f != n);
}

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app.initApp(10)); }
  void TearDown() override { app.cleanupApp(); }
  Component& add(Component& parent, const char* n) { return app.add(parent, n, core::Folder::TYPE); }
  core::App& app = core::Sys::app;
};

TEST_F(TreeTest, PathFromTheApp) {
  Component* out[8];
  // A component's path includes itself, so the App's own path has one entry.
  EXPECT_EQ(app.path(out, 8), 1);
  EXPECT_EQ(out[0], &app);
  Component& a = add(app, "a");
  Component& b = add(a, "b");
  Component& c = add(b, "c");
  Component& d = add(c, "d");
  ASSERT_FALSE(d.isNull());
  // A result that does not fit is refused with 0. Callers get no shortened path, so they must
  // check for 0 before using the array.
  EXPECT_EQ(d.path(out, 4), 0) << "five entries do not fit in four";
  ASSERT_EQ(d.path(out, 5), 5);
  // The entries run from the App down to the component itself, although the parent ids lead the
  // other way.
  const Component* expected[] = {&app, &a, &b, &c, &d};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], expected[i]);
  EXPECT_EQ(d.path(nullptr, 5), 0);
}

TEST_F(TreeTest, PathWithAnUnresolvableParentIsZero) {
  Component& a = add(app, "a");
  // The parent id is overwritten by hand to break the way up. A path that cannot reach the App is
  // 0 and not the part found so far.
  a.parentId = 9;  // no component 9
  Component* out[4];
  EXPECT_EQ(a.path(out, 4), 0);
}

TEST_F(TreeTest, FindChildComponentByExactName) {
  Component& one = add(app, "one");
  Component& onePlus = add(app, "onePlus");
  EXPECT_EQ(app.findChildComponent("one"), &one);
  EXPECT_EQ(app.findChildComponent("onePlus"), &onePlus);
  EXPECT_EQ(app.findChildComponent("on"), nullptr);
  // The length limits how much of the text is the name, so a caller can look up one part of a
  // longer path without copying it: 3 characters of "one/x" are "one".
  EXPECT_EQ(app.findChildComponent("one/x", 3), &one);
  // Four characters give "oneP", which must match neither the shorter name "one" nor the start of
  // "onePlus".
  EXPECT_EQ(app.findChildComponent("onePlus", 4), nullptr);
  EXPECT_EQ(app.findChildComponent(nullptr), nullptr);
  // A sibling chain that reaches an unknown id ends the search.
  one.nextSiblingId = 40;
  // "one" comes before "onePlus" in the child list, so the broken link hides the second child. The
  // search gives up with null instead of failing on the unknown id.
  EXPECT_EQ(app.findChildComponent("onePlus"), nullptr);
}

// A slot whose setter clamps is clamped on every generic path too: a
// host's write, a link's conversion, a property loaded from a file.
TEST(ComponentClamps, GenericWritesAndLoadsClampAsTheSetterDoes) {
  std::unique_ptr<Component> c(control::MultiVibrator::TYPE.addComponentInstance());
  ASSERT_TRUE(c);
  const core::Slot& period = control::MultiVibrator::SLOT_PERIOD;  // 200..86400000
  const core::Slot& duty = control::MultiVibrator::SLOT_DUTY_CYCLE;  // 0..100
  // Both sides of each range are tested, together with values inside it, which must be stored as
  // written. The largest int shows that the upper bound holds far outside the range too.
  const struct {
    const core::Slot* slot;
    int32_t written, stored;
  } cases[] = {
      {&period, 0, 200},       {&period, -5, 200},   {&period, 1000, 1000},
      {&period, 2147483647, 86400000}, {&duty, 101, 100}, {&duty, -1, 0},
      {&duty, 25, 25},
  };
  for (const auto& tc : cases) {
    // This is the generic setter that takes a slot, not the type's own setter for the period, so
    // the limits have to come from the slot itself.
    c->setInt(*tc.slot, tc.written);
    EXPECT_EQ(c->getInt(*tc.slot), tc.stored) << tc.slot->name << " " << tc.written;
  }

  // A file's record of an out-of-range value (stored raw here, as no
  // setter would) loads clamped.
  std::unique_ptr<Component> raw(control::MultiVibrator::TYPE.addComponentInstance());
  const int32_t tooLong = 100000000;
  // Copying straight into the slot's bytes passes by every setter, so the saved record holds
  // 100000000, above the maximum of 86400000.
  std::memcpy(raw->slotData + period.offset, &tooLong, sizeof tooLong);
  core::ConfigPropsList props(raw->saveProps());
  for (const core::ConfigProps* p = props.get(); p != nullptr; p = p->next) {
    if (std::strcmp(p->name, "period") == 0) c->loadProp(p, period);
  }
  EXPECT_EQ(c->getInt(period), 86400000);
  // No fixture cleans up after this test, and its writes go through the change steps that mark the
  // global App, so the mark is cleared by hand.
  core::Sys::app.modsPending = false;
}

}  // namespace
