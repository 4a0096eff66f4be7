// Slot values as a person reads and types them: status and enumeration
// names, precision and unit, and which slots the host keeps its hands off.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "SlotText.h"

namespace {

using host::CatalogSlot;
using host::Value;

// Builds a catalog entry with just the fields these tests need. Facet values are written as the
// catalog spells them: a text keeps its own quotes, as in "\"millisecond\"", while numbers and
// booleans stand bare.
CatalogSlot slot(const char* name, uint8_t typeId, std::vector<std::pair<std::string, std::string>> facets,
                 bool isText = false) {
  CatalogSlot s;
  s.name = name;
  s.typeId = typeId;
  s.isText = isText;
  s.facets = std::move(facets);
  return s;
}

// Whole numbers, booleans and enumeration values go in i; a floating value passes 0 for i and
// gives d, as in value(7, 0, 21.456).
Value value(uint8_t typeId, int64_t i, double d = 0, uint8_t status = 0) {
  Value v;
  v.typeId = typeId;
  v.i = i;
  v.d = d;
  v.status = status;
  return v;
}

TEST(SlotText, EnumerationListsInEveryForm) {
  struct Case {
    const char* text;
    bool ok;
    const char* entries;  // enumRangeText of the result
  };
  // An entry without a number takes the one before it plus one, and the first takes 0: "low = 3 ,
  // mid" makes mid 4, and "a=-1,b" makes b 0.
  const Case cases[] = {
      {"{voltageIn=0,resistanceIn=2}", true, "voltageIn (0), resistanceIn (2)"},
      {"off,heat,cool", true, "off (0), heat (1), cool (2)"},
      {" { low = 3 , mid, high=10 } ", true, "low (3), mid (4), high (10)"},
      {"a=-1,b", true, "a (-1), b (0)"},
      {"", false, ""},
      {"{}", false, ""},
      {"a,,b", false, ""},
      {"a=x", false, ""},
      {"=3", false, ""},
      // The largest value may be named last; nothing can follow it unnumbered.
      {"a=5,top=9223372036854775807", true, "a (5), top (9223372036854775807)"},
      {"top=9223372036854775807,b", false, ""},
  };
  for (const Case& c : cases) {
    vynctl::EnumRange r;
    EXPECT_EQ(vynctl::parseEnumRange(c.text, r), c.ok) << c.text;
    // A refused text has to give an empty list, so entries read before the fault, such as a in
    // "a,,b", may not remain.
    EXPECT_EQ(vynctl::enumRangeText(r), c.entries) << c.text;
  }
}

TEST(SlotText, ASlotsEnumerationComesFromItsFacetOrTheSlotItNames) {
  vynctl::EnumRange r;
  const CatalogSlot inlineList = slot("mode", 4, {{"enumList", "\"{voltageIn=0,resistanceIn=2}\""}});
  ASSERT_TRUE(vynctl::slotEnumRange(inlineList, nullptr, r));
  EXPECT_EQ(r.size(), 2u);
  // An empty name means that no other slot has to be read for the list.
  EXPECT_EQ(vynctl::enumRangeSlot(inlineList), "");

  const CatalogSlot named = slot("out", 9, {{"enumList", "\"::enumRange\""}});
  EXPECT_EQ(vynctl::enumRangeSlot(named), "enumRange");
  // The caller reads the named slot first and passes its text; a null pointer stands for a text
  // not yet read.
  EXPECT_FALSE(vynctl::slotEnumRange(named, nullptr, r)) << "the list is not known yet";
  const std::string text = "off,heat,cool";
  ASSERT_TRUE(vynctl::slotEnumRange(named, &text, r));
  // Names are found whatever their case, so "HEAT" finds heat.
  EXPECT_EQ(vynctl::findEnumName(r, "HEAT")->value, 1);
  const std::string empty;
  EXPECT_FALSE(vynctl::slotEnumRange(named, &empty, r)) << "an empty enumRange names nothing";

  // A facet starting with '|' names a list that is looked up by type name, with no slot text
  // needed; an unknown name such as other:Thing gives no list.
  ASSERT_TRUE(vynctl::slotEnumRange(slot("logLevel", 2, {{"enumList", "\"|vyn:VynLogLevelEnum\""}}), nullptr, r));
  EXPECT_EQ(vynctl::findEnumValue(r, 2)->name, "warning");
  ASSERT_TRUE(vynctl::slotEnumRange(slot("month", 2, {{"enumList", "\"|brel:Month\""}}), nullptr, r));
  EXPECT_EQ(vynctl::findEnumValue(r, 11)->name, "december");
  EXPECT_FALSE(vynctl::slotEnumRange(slot("x", 2, {{"enumList", "\"|other:Thing\""}}), nullptr, r));
  EXPECT_FALSE(vynctl::slotEnumRange(slot("x", 4, {}), nullptr, r));
}

TEST(SlotText, ValuesShowNamesPrecisionAndUnit) {
  vynctl::EnumRange modes;
  ASSERT_TRUE(vynctl::parseEnumRange("{voltageIn=0,resistanceIn=2}", modes));
  const CatalogSlot mode = slot("mode", 4, {{"enumList", "\"{voltageIn=0,resistanceIn=2}\""}});
  const CatalogSlot status = slot("status", 4, {{"halvostType", "\"vyn:VynStatus\""}, {"output", "true"}});
  const CatalogSlot out = slot("out", 11, {{"precision", "3"}});
  const CatalogSlot period = slot("scanPeriod", 4, {{"unit", "\"millisecond\""}});
  const CatalogSlot temp = slot("t", 7, {{"precision", "2"}, {"unit", "\"celsius\""}});
  const CatalogSlot polarity = slot("polarity", 1, {{"falseText", "\"normal\""}, {"trueText", "\"reverse\""}});
  const CatalogSlot plain = slot("x", 7, {});
  struct Case {
    Value v;
    const CatalogSlot* slot;
    const vynctl::EnumRange* range;
    const char* shown;
    const char* raw;
  };
  // With precision 3, 17.999999523162842 shows as 18.000, while 1e300 keeps its exponent. Status
  // 0x14 is 0x10 (stale) plus 0x04 (down). The degree sign's literal ends before "C" because a hex
  // escape would take the C as another digit.
  const Case cases[] = {
      {value(4, 2), &mode, &modes, "resistanceIn (2)", "2"},
      {value(4, 7), &mode, &modes, "7", "7"},  // a value the list does not name
      {value(4, 0x14), &status, nullptr, "down,stale (20)", "20"},
      {value(4, 0), &status, nullptr, "ok (0)", "0"},
      {value(11, 0, 17.999999523162842, 0x10), &out, nullptr, "18.000 {stale}", "17.999999523162842 {stale}"},
      {value(11, 0, NAN), &out, nullptr, "nan {ok}", "nan {ok}"},
      {value(11, 0, 1e300), &out, nullptr, "1e+300 {ok}", "1e+300 {ok}"},
      {value(4, 50), &period, nullptr, "50 ms", "50"},
      {value(7, 0, 21.456), &temp, nullptr, "21.46 \xC2\xB0" "C", "21.456"},
      {value(1, 1), &polarity, nullptr, "reverse (true)", "true"},
      {value(7, 0, 0.1), &plain, nullptr, "0.1", "0.1"},
      {value(7, 0, 0.1), nullptr, nullptr, "0.1", "0.1"},
  };
  for (const Case& c : cases) {
    const std::string name = c.slot != nullptr ? c.slot->name : "(none)";
    EXPECT_EQ(vynctl::slotText(c.v, c.slot, c.range, false), c.shown) << name;
    // The raw form leaves out names, units and rounding but keeps the status in braces.
    EXPECT_EQ(vynctl::slotText(c.v, c.slot, c.range, true), c.raw) << name;
  }
  // Gives the name alone, and an empty string for a number that has none, such as a period of 50.
  EXPECT_EQ(vynctl::valueName(value(4, 2), &mode, &modes), "resistanceIn");
  EXPECT_EQ(vynctl::valueName(value(4, 0x40), &status, nullptr), "null");
  EXPECT_EQ(vynctl::valueName(value(4, 50), &period, nullptr), "");
}

TEST(SlotText, TypedValuesTakeNamesTextsAndUnits) {
  vynctl::EnumRange modes;
  ASSERT_TRUE(vynctl::parseEnumRange("off,heat,cool", modes));
  const CatalogSlot out = slot("fallback", 9, {{"enumList", "\"::enumRange\""}});
  const CatalogSlot polarity = slot("polarity", 1, {{"falseText", "\"normal\""}, {"trueText", "\"reverse\""}});
  const CatalogSlot period = slot("scanPeriod", 4, {{"unit", "\"millisecond\""}});
  const CatalogSlot plainInt = slot("n", 4, {});
  struct Case {
    const char* text;
    const CatalogSlot* slot;
    const vynctl::EnumRange* range;
    // -1 means that no status was typed, and the value then gets status 0.
    int status;
    bool ok;
    int64_t i;
    uint8_t st;
    const char* error;  // a part of the reason, when refused
  };
  // "250 s" is refused and not converted, since only the slot's own unit may follow the number.
  // Names and the texts of a boolean match in upper or lower case.
  const Case cases[] = {
      {"heat", &out, &modes, 0x20, true, 1, 0x20, ""},
      {"Cool", &out, &modes, -1, true, 2, 0, ""},
      {"2", &out, &modes, -1, true, 2, 0, ""},  // the number still goes
      {"warm", &out, &modes, -1, false, 0, 0, "it takes off (0), heat (1), cool (2)"},
      {"heat", &out, nullptr, -1, false, 0, 0, "not a status_int value"},  // no list known
      {"reverse", &polarity, nullptr, -1, true, 1, 0, ""},
      {"NORMAL", &polarity, nullptr, -1, true, 0, 0, ""},
      {"on", &polarity, nullptr, -1, true, 1, 0, ""},
      {"sideways", &polarity, nullptr, -1, false, 0, 0, "not a bool value"},
      {"250ms", &period, nullptr, -1, true, 250, 0, ""},
      {"250 ms", &period, nullptr, -1, true, 250, 0, ""},
      {"250 s", &period, nullptr, -1, false, 0, 0, "not a int value"},  // not the slot's unit
      {"12", &plainInt, nullptr, -1, true, 12, 0, ""},
  };
  for (const Case& c : cases) {
    Value v;
    std::string error;
    const bool ok = vynctl::parseSlotValue(c.text, *c.slot, c.range, c.status, v, error);
    ASSERT_EQ(ok, c.ok) << c.text << ": " << error;
    if (!ok) {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
      // After a refusal the value's fields carry no promise, so only the reason is checked.
      continue;
    }
    EXPECT_EQ(v.typeId, c.slot->typeId) << c.text;
    EXPECT_EQ(v.i, c.i) << c.text;
    EXPECT_EQ(v.status, c.st) << c.text;
  }
}

TEST(SlotText, StatusNamesAndBytes) {
  struct Case {
    const char* text;
    bool ok;
    int bits;
  };
  // Names and numbers are joined bit by bit: fault 0x02 and down 0x04 give 0x06, and 0x80 with
  // disabled 0x01 gives 0x81. 256 does not fit the byte, and an empty item between commas is a
  // fault.
  const Case cases[] = {
      {"null", true, 0x40},     {"fault,down", true, 0x06}, {" Stale , overridden ", true, 0x30},
      {"ok", true, 0},          {"64", true, 0x40},         {"0x80,disabled", true, 0x81},
      {"256", false, 0},        {"nul", false, 0},          {"", false, 0},
      {"fault,,down", false, 0},
  };
  for (const Case& c : cases) {
    // Starts with every bit set, so that "ok" passes only if the parser really stores 0.
    uint8_t bits = 0xFF;
    std::string error;
    ASSERT_EQ(vynctl::parseStatus(c.text, bits, error), c.ok) << c.text << ": " << error;
    if (c.ok) EXPECT_EQ(bits, c.bits) << c.text;
    else EXPECT_NE(error.find("null (0x40)"), std::string::npos) << "the reason lists the names: " << error;
  }
}

TEST(SlotText, ReadOnlyAndOutputSlotsAreNotTheHostsToWrite) {
  struct Case {
    CatalogSlot s;
    bool readOnly;
  };
  CatalogSlot action = slot("set", 7, {{"action", "true"}, {"output", "true"}});
  // Set by hand because slot() has no parameter for it; an action marked as an output must still
  // not count as read-only.
  action.isAction = true;
  // An output facet without an input facet makes a slot read-only, and so does readonly. The
  // checks after the loop use the first two entries by index, so their places matter.
  const Case cases[] = {
      {slot("frameworkVersion", 12, {{"readonly", "true"}}, true), true},
      {slot("out", 11, {{"output", "true"}, {"readonly", "true"}, {"summary", "true"}}), true},
      {slot("pointType", 4, {{"config", "true"}, {"noProxy", "true"}, {"output", "true"}, {"override", "true"}}),
       true},
      // An input that the catalog also marks as an output stays writable.
      {slot("inTrue", 9, {{"input", "true"}, {"output", "true"}, {"override", "true"}}), false},
      {slot("in10", 11, {{"input", "true"}}), false},
      {slot("scanPeriod", 4, {{"config", "true"}}), false},
      {action, false},
  };
  for (const Case& c : cases) EXPECT_EQ(vynctl::isReadOnlySlot(c.s), c.readOnly) << c.s.name;
  EXPECT_EQ(vynctl::readOnlyWhy(cases[0].s), "read-only");
  // This slot carries both facets, and being an output is the reason given.
  EXPECT_EQ(vynctl::readOnlyWhy(cases[1].s), "an output");
}

}  // namespace
