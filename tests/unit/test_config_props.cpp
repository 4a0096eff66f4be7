// Property records: which slots go into the application and mods lists,
// and the conversion of one record to and from one slot.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/ConfigProps.h"
#include "core/App.h"
#include "core/Sys.h"
#include "support/AllTypesComponent.h"
#include "support/RecordingCovMonitor.h"

namespace {

using core::ConfigProps;
using core::ConfigPropsList;
using testing_support::AllTypesComponent;
using testing_support::AllTypesSlots;
using testing_support::allTypesSlot;

// The instance comes from the type's own factory and joins no application, so the tests work on
// its slots and flags directly and the unique_ptr frees it. The cast relies on ALL_TYPES_TYPE
// making exactly this class.
std::unique_ptr<AllTypesComponent> fresh() {
  return std::unique_ptr<AllTypesComponent>(
      static_cast<AllTypesComponent*>(testing_support::ALL_TYPES_TYPE.addComponentInstance()));
}

// Follows the next pointers without taking over the records, so the caller's list stays whole. A
// null list gives an empty vector, and the names keep list order, so the comparisons below check
// order as well as membership.
std::vector<std::string> names(const ConfigProps* p) {
  std::vector<std::string> out;
  for (; p != nullptr; p = p->next) out.emplace_back(p->name);
  return out;
}

// The kind decides which argument counts: d for the two double kinds, i != 0 for the two bool
// kinds, and i for the rest, so a string record just carries 0 there. Text is set only when it is
// not null, which lets "" make a record with an empty text.
ConfigPropsList record(int kind, int64_t i, double d, int status = 0, const char* text = nullptr) {
  ConfigPropsList p(ConfigProps::create());
  p->kind = kind;
  if (kind == core::PROP_DOUBLE || kind == core::PROP_STATUS_DOUBLE) {
    p->value.d = d;
  } else if (kind == core::PROP_BOOL || kind == core::PROP_STATUS_BOOL) {
    p->value.b = i != 0;
  } else {
    p->value.i = i;
  }
  p->status = status;
  if (text) p->setText(text, std::strlen(text));
  return p;
}

// One component goes through four saves, so each step builds on the state the last one left. The
// config slots are expected every time; only inD, the input, depends on whether it is linked.
TEST(ConfigProps, SavePropsTakesConfigSlotsAndChangedUnlinkedInputs) {
  auto c = fresh();
  const std::vector<std::string> configs = {"meta", "exeParam", "b", "by", "sh", "i", "l",
                                            "f",    "d",        "sb", "si", "sf", "text", "bytes"};
  std::vector<std::string> withInput = configs;
  withInput.push_back("inD");
  // An unlinked status input is saved at its null start, as files have
  // always held it, and at (0, 0.0) too, which would otherwise come back
  // null.
  ConfigPropsList atNull(c->saveProps());
  EXPECT_EQ(names(atNull.get()), withInput);

  const core::Slot& in = allTypesSlot(AllTypesSlots::IN_D);
  c->setStatusDouble(in, {0, 0.0});
  ConfigPropsList atZero(c->saveProps());
  EXPECT_EQ(names(atZero.get()), withInput);
  c->setStatusDouble(in, {0, 4.5});
  ConfigPropsList changed(c->saveProps());
  EXPECT_EQ(names(changed.get()), withInput);

  // No Link object is made: the linked flag alone is what saveProps goes by. inD drops out because
  // its flag is set, while i, flagged the same way, is still expected.
  c->flags.setLinked(in.id);
  c->flags.setLinked(AllTypesSlots::I);  // a linked config slot stays in
  ConfigPropsList linked(c->saveProps());
  EXPECT_EQ(names(linked.get()), configs);
}

// An unmodified component gives a null list, not an empty record. Of the four slots changed here
// two remain: sd is left out as run-time data and inD because it is linked, though it was modified
// before the flag was set.
TEST(ConfigProps, SaveModsTakesModifiedPersistentUnlinkedSlots) {
  auto c = fresh();
  ConfigPropsList none(c->saveMods());
  EXPECT_EQ(none, nullptr);
  c->setInt(allTypesSlot(AllTypesSlots::I), 5);
  c->setStatusDouble(allTypesSlot(AllTypesSlots::SD), {0, 1});  // run-time: never a mod
  c->setDouble(allTypesSlot(AllTypesSlots::D), 2.5);
  c->setStatusDouble(allTypesSlot(AllTypesSlots::IN_D), {0, 3});
  c->flags.setLinked(AllTypesSlots::IN_D);
  ConfigPropsList mods(c->saveMods());
  EXPECT_EQ(names(mods.get()), (std::vector<std::string>{"i", "d"}));
  c->clearAllMods();
  ConfigPropsList cleared(c->saveMods());
  EXPECT_EQ(cleared, nullptr);
  // modsPending belongs to the process-wide application, not to the component made here, so it is
  // put back for the tests that follow.
  core::Sys::app.modsPending = false;
}

// Slots that are not set here, L, D and SD, are expected with their defaults: 1 << 40, 0.1 and
// (0x40, 0.0). The values that are set sit where a wrong conversion shows: 65535 and 200 would
// turn negative if read as signed, and the bytes start with 0x00, which must not end the hex text.
TEST(ConfigProps, SavePropConvertsEachValueType) {
  auto c = fresh();
  c->setShort(allTypesSlot(AllTypesSlots::SH), 65535);
  c->setInt(allTypesSlot(AllTypesSlots::I), -1);
  c->setByte(allTypesSlot(AllTypesSlots::BY), 200);
  c->setFloat(allTypesSlot(AllTypesSlots::F), 0.1f);
  c->setStatusInt(allTypesSlot(AllTypesSlots::SI), {0x20, -7});
  c->setStatusBool(allTypesSlot(AllTypesSlots::SB), {0x02, true});
  const uint8_t bytes[] = {0x00, 0xAB, 0x0F};
  c->setBufBytes(allTypesSlot(AllTypesSlots::BYTES), bytes, 3);
  c->setBufText(allTypesSlot(AllTypesSlots::TEXT), "hi");

  // The i column is compared only for the int kinds, d only for the double kinds and text only
  // when it is given; kind and status are compared in every row. The float row expects 0.1f
  // widened to double, which is not the same number as 0.1.
  const struct {
    int slot;
    int kind;
    int64_t i;
    double d;
    int status;
    const char* text;
  } cases[] = {
      {AllTypesSlots::SH, core::PROP_INT, 65535, 0, 0, nullptr},
      {AllTypesSlots::I, core::PROP_INT, -1, 0, 0, nullptr},
      {AllTypesSlots::BY, core::PROP_INT, 200, 0, 0, nullptr},
      {AllTypesSlots::L, core::PROP_INT, 1LL << 40, 0, 0, nullptr},
      {AllTypesSlots::F, core::PROP_DOUBLE, 0, static_cast<double>(0.1f), 0, nullptr},
      {AllTypesSlots::D, core::PROP_DOUBLE, 0, 0.1, 0, nullptr},
      {AllTypesSlots::SI, core::PROP_STATUS_INT, -7, 0, 0x20, nullptr},
      {AllTypesSlots::SD, core::PROP_STATUS_DOUBLE, 0, 0.0, 0x40, nullptr},
      {AllTypesSlots::BYTES, core::PROP_STRING, 0, 0, 0, "00AB0F"},
      {AllTypesSlots::TEXT, core::PROP_STRING, 0, 0, 0, "hi"},
  };
  for (const auto& tc : cases) {
    const core::Slot& s = allTypesSlot(tc.slot);
    SCOPED_TRACE(s.name);
    ConfigPropsList p(ConfigProps::create());
    c->saveProp(p.get(), s);
    EXPECT_EQ(p->kind, tc.kind);
    EXPECT_EQ(p->status, tc.status);
    if (tc.kind == core::PROP_INT || tc.kind == core::PROP_STATUS_INT) {
      EXPECT_EQ(p->value.i, tc.i);
    }
    if (tc.kind == core::PROP_DOUBLE || tc.kind == core::PROP_STATUS_DOUBLE) {
      EXPECT_EQ(p->value.d, tc.d);
    }
    if (tc.text) {
      ASSERT_NE(p->text, nullptr);
      EXPECT_STREQ(p->text, tc.text);
    }
  }
  // A status bool keeps its value in the b member, for which the table has no column, so it is
  // checked apart.
  ConfigPropsList sb(ConfigProps::create());
  c->saveProp(sb.get(), allTypesSlot(AllTypesSlots::SB));
  EXPECT_EQ(sb->kind, core::PROP_STATUS_BOOL);
  EXPECT_TRUE(sb->value.b);
  EXPECT_EQ(sb->status, 0x02);
  // An action has no value to save: the record must keep kind 0 and value 0.
  ConfigPropsList act(ConfigProps::create());
  c->saveProp(act.get(), allTypesSlot(AllTypesSlots::ACT));
  EXPECT_EQ(act->kind, 0);
  EXPECT_EQ(act->value.i, 0);
}

// A number may arrive in a kind other than the slot's. Doubles are first cut toward zero, then
// narrowed: 70000.9 becomes 70000, whose low 16 bits are 4464. For the long slot 1e19 stops at
// INT64_MAX, which as a double rounds to the same number as the expected literal.
TEST(ConfigProps, LoadPropConvertsNumbers) {
  auto c = fresh();
  const struct {
    int slot;
    ConfigPropsList rec;
    double expected;
  } cases[] = {
      {AllTypesSlots::BY, record(core::PROP_INT, 0x1FF, 0), 255},        // low bits
      {AllTypesSlots::SH, record(core::PROP_DOUBLE, 0, 70000.9), 70000 & 0xFFFF},
      {AllTypesSlots::I, record(core::PROP_DOUBLE, 0, -2.7), -2},         // toward zero
      {AllTypesSlots::I, record(core::PROP_DOUBLE, 0, 1e300), -1},        // saturates to INT64_MAX, low bits
      {AllTypesSlots::L, record(core::PROP_DOUBLE, 0, 1e19), 9.223372036854775807e18},
      {AllTypesSlots::F, record(core::PROP_INT, 3, 0), 3.0},
      {AllTypesSlots::D, record(core::PROP_INT, -4, 0), -4.0},
      {AllTypesSlots::D, record(core::PROP_DOUBLE, 0, 0.25), 0.25},
      {AllTypesSlots::I, record(core::PROP_STRING, 0, 0, 0, "12"), -1},  // refused kind: unchanged
  };
  for (const auto& tc : cases) {
    const core::Slot& s = allTypesSlot(tc.slot);
    // Several rows use the same slot, so each starts from the default. The refused string row
    // depends on it: its expected -1 is the default of I.
    c->setToDefault(s);
    c->loadProp(tc.rec.get(), s);
    // Every type is widened to double so that one expected column serves all rows.
    double got = 0;
    switch (s.typeId()) {
      default: break;
      case core::VT_BYTE: got = c->getByte(s); break;
      case core::VT_SHORT: got = c->getShort(s); break;
      case core::VT_INT: got = c->getInt(s); break;
      case core::VT_LONG: got = static_cast<double>(c->getLong(s)); break;
      case core::VT_FLOAT: got = c->getFloat(s); break;
      case core::VT_DOUBLE: got = c->getDouble(s); break;
    }
    EXPECT_EQ(got, tc.expected) << s.name;
  }
}

// The monitor is created after the NaN is stored, so its event list starts without that change.
// NaN never equals itself, so an ordinary comparison would report a change on every load; equal
// status with NaN on both sides has to count as the same value.
TEST(ConfigProps, LoadingTheStoredValueNotifiesNobodyButBufsAlwaysNotify) {
  auto c = fresh();
  c->setStatusDouble(allTypesSlot(AllTypesSlots::SD), {0x40, NAN});
  testing_support::RecordingCovMonitor cov;
  c->loadProp(record(core::PROP_INT, -1, 0).get(), allTypesSlot(AllTypesSlots::I));
  c->loadProp(record(core::PROP_DOUBLE, 0, 0.1).get(), allTypesSlot(AllTypesSlots::D));
  c->loadProp(record(core::PROP_STATUS_DOUBLE, 0, NAN, 0x40).get(), allTypesSlot(AllTypesSlots::SD));
  EXPECT_TRUE(cov.events.empty()) << "NaN with equal status counts as unchanged too";
  // "abc" is the text the slot already holds by default, yet loading it adds an event: bufs are
  // not compared first.
  c->loadProp(record(core::PROP_STRING, 0, 0, 0, "abc").get(), allTypesSlot(AllTypesSlots::TEXT));
  c->loadProp(record(core::PROP_STRING, 0, 0, 0, "0A1B0000").get(), allTypesSlot(AllTypesSlots::BYTES));
  EXPECT_EQ(cov.events.size(), 2u);
  // 9 differs from the stored -1, which shows that the silence above came from equal values and
  // not from a monitor that hears nothing.
  c->loadProp(record(core::PROP_INT, 9, 0).get(), allTypesSlot(AllTypesSlots::I));
  EXPECT_EQ(cov.events.size(), 3u);
  core::Sys::app.modsPending = false;
}

// Two digits make one byte, in either case. Ten bytes of text are cut to the four the slot holds,
// and the odd last digit of "abc" is dropped. A bad digit ends the decoding: "0G12" stores
// nothing, not even the 0x12 after it, but used is still 2, half the text length.
TEST(ConfigProps, LoadPropDecodesHexIntoByteBufs) {
  auto c = fresh();
  const core::Slot& s = allTypesSlot(AllTypesSlots::BYTES);  // maximum length 4
  const struct {
    const char* text;
    int used;
    std::vector<uint8_t> data;
  } cases[] = {
      {"0a1B", 2, {0x0A, 0x1B, 0, 0}},
      {"00112233445566778899", 4, {0x00, 0x11, 0x22, 0x33}},
      {"0G12", 2, {0, 0, 0, 0}},
      {"abc", 1, {0xAB, 0, 0, 0}},
      {"", 0, {0, 0, 0, 0}},
  };
  // The rows share one component without a reset, so each load must also clear what the last one
  // left. After the second row fills all four bytes, "0G12" has to bring them back to zero.
  for (const auto& tc : cases) {
    c->loadProp(record(core::PROP_STRING, 0, 0, 0, tc.text).get(), s);
    const core::buf_t* b = c->getBuf(s);
    EXPECT_EQ(b->used, tc.used) << tc.text;
    // All four bytes are compared, including those beyond used.
    EXPECT_EQ(std::vector<uint8_t>(b->data, b->data + 4), tc.data) << tc.text;
  }
  core::Sys::app.modsPending = false;
}

// The last byte is kept for the NUL, so 7 of the 11 characters fit. Here used counts the
// characters without the NUL, unlike setBufText, which gives 4 for "abc".
TEST(ConfigProps, LoadPropIntoTextBufCutsToLengthMinusOne) {
  auto c = fresh();
  const core::Slot& s = allTypesSlot(AllTypesSlots::TEXT);  // maximum length 8
  c->loadProp(record(core::PROP_STRING, 0, 0, 0, "abcdefghijk").get(), s);
  const core::buf_t* b = c->getBuf(s);
  EXPECT_EQ(b->used, 7);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b->data)), "abcdefg");
  EXPECT_EQ(b->data[7], 0);
  core::Sys::app.modsPending = false;
}

// The status passes from one status type to another unchanged while the value is converted as a
// plain number would be, so -3.9 reaches the int slot as -3.
TEST(ConfigProps, StatusRecordsCrossStatusTypes) {
  auto a = fresh();
  ConfigPropsList p(ConfigProps::create());
  a->saveProp(p.get(), allTypesSlot(AllTypesSlots::SD));  // (0x40, 0.0)
  EXPECT_EQ(p->kind, core::PROP_STATUS_DOUBLE);
  EXPECT_EQ(p->status, 64);
  auto b = fresh();
  const core::Slot& si = allTypesSlot(AllTypesSlots::SI);
  // Starting from (0, 9) makes both halves differ from the record, so a load that skipped either
  // one would show.
  b->setStatusInt(si, {0, 9});
  b->loadProp(p.get(), si);
  EXPECT_EQ(b->getStatusInt(si).status, 0x40);
  EXPECT_EQ(b->getStatusInt(si).value, 0);
  b->loadProp(record(core::PROP_STATUS_DOUBLE, 0, -3.9, 0x20).get(), si);
  EXPECT_EQ(b->getStatusInt(si).status, 0x20);
  EXPECT_EQ(b->getStatusInt(si).value, -3);
  const core::Slot& sb = allTypesSlot(AllTypesSlots::SB);
  b->loadProp(record(core::PROP_STATUS_BOOL, 1, 0, 0x10).get(), sb);
  EXPECT_EQ(b->getStatusBool(sb).status, 0x10);
  EXPECT_TRUE(b->getStatusBool(sb).value);
  core::Sys::app.modsPending = false;
}

// The comparison must not stumble over the NUL that setBufText counts in used, nor accept a text
// that merely starts the same: "abcd" is longer than the default "abc" and "ab" is shorter, and
// neither passes.
TEST(ConfigProps, DefaultBufDetection) {
  auto c = fresh();
  const core::Slot& text = allTypesSlot(AllTypesSlots::TEXT);
  EXPECT_TRUE(c->isDefaultValue(text));
  c->setBufText(text, "abc");  // used 4 with the NUL: still the default text
  EXPECT_TRUE(c->isDefaultValue(text));
  c->setBufText(text, "abcd");
  EXPECT_FALSE(c->isDefaultValue(text));
  c->setBufText(text, "ab");
  EXPECT_FALSE(c->isDefaultValue(text));
  core::Sys::app.modsPending = false;
}

}  // namespace
