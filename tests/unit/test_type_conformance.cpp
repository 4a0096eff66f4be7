// One conformance test over every registered component type: the slot table
// and its layout, the defaults of a fresh instance, its marks, and a save
// and load of its property records.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Kits_auto.h"
#include "core/App.h"
#include "core/ConfigProps.h"
#include "core/Sys.h"
#include "support/RecordingCovMonitor.h"
#include "support/RegisteredTypes.h"

namespace {

using core::Component;
using core::Slot;
using core::Type;

int alignmentOf(const Slot& s) {
  switch (s.typeId()) {
    case core::VT_SHORT: case core::VT_BUF: return 2;
    case core::VT_INT: case core::VT_FLOAT: case core::VT_STATUS_INT: case core::VT_STATUS_FLOAT: return 4;
    case core::VT_LONG: case core::VT_DOUBLE: case core::VT_STATUS_DOUBLE: return 8;
    default: return 1;
  }
}

int storageOf(const Slot& s) {
  switch (s.typeId()) {
    case core::VT_VOID: return 0;
    case core::VT_STATUS_BOOL: return 2;
    case core::VT_BUF: return 4 + s.length;
    default: return s.type->size;
  }
}

bool isStatus(const Slot& s) { return s.typeId() >= core::VT_STATUS_BOOL && s.typeId() <= core::VT_STATUS_DOUBLE; }

class TypeConformance : public ::testing::TestWithParam<const Type*> {};

TEST_P(TypeConformance, SlotTableAndLayout) {
  const Type& t = *GetParam();
  EXPECT_EQ(&t.kit().type(t.id), &t);
  EXPECT_GT(t.size, t.slotSize());
  const Type& base = *t.base;
  if (!base.isNull()) {
    ASSERT_LE(base.slotCount(), t.slotCount());
    ASSERT_LE(base.slotSize(), t.slotSize());
    for (int i = 0; i < base.slotCount(); ++i) {
      // An inherited slot is the base's record, or the type's own record of
      // it (a redefinition) at the same place with the same kind of value.
      const Slot& mine = t.slot(i);
      const Slot& theirs = base.slot(i);
      if (&mine == &theirs) continue;
      SCOPED_TRACE(std::string("redefined slot ") + theirs.name);
      EXPECT_EQ(mine.id, theirs.id);
      EXPECT_STREQ(mine.name, theirs.name);
      EXPECT_EQ(mine.type, theirs.type);
      EXPECT_EQ(mine.flags, theirs.flags);
      EXPECT_EQ(mine.length, theirs.length);
      EXPECT_EQ(mine.offset, theirs.offset);
    }
  }
  std::vector<std::pair<int, int>> used;  // [begin, end) of each stored value
  for (int i = 0; i < t.slotCount(); ++i) {
    const Slot& s = t.slot(i);
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.id, i);
    EXPECT_EQ(&t.findSlot(s.name), &s) << "names are unique";
    EXPECT_LT(s.typeId(), core::VT_COUNT);
    EXPECT_EQ(s.length != 0, s.typeId() == core::VT_BUF);
    if (s.isString()) {
      EXPECT_EQ(s.typeId(), core::VT_BUF);
    }
    if (s.isAction()) continue;
    if (i >= base.slotCount()) {
      EXPECT_GE(s.offset, base.slotSize()) << "own slots follow the base block";
    }
    EXPECT_EQ(s.offset % alignmentOf(s), 0);
    EXPECT_LE(s.offset + storageOf(s), t.slotSize());
    for (auto [b, e] : used) EXPECT_TRUE(s.offset >= e || s.offset + storageOf(s) <= b) << "overlap";
    used.emplace_back(s.offset, s.offset + storageOf(s));
  }
}

TEST_P(TypeConformance, FreshInstanceHoldsItsDefaults) {
  const Type& t = *GetParam();
  std::unique_ptr<Component> c(t.addComponentInstance());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(&c->type(), &t);
  EXPECT_EQ(c->id, Component::NO_ID);
  for (int i = 0; i < t.slotCount(); ++i) {
    const Slot& s = t.slot(i);
    SCOPED_TRACE(s.name);
    EXPECT_TRUE(c->isDefaultValue(s));
    const uint8_t expectedMark = (s.flags & (core::SLOT_FLAG_CONFIG | core::SLOT_FLAG_INPUT)) ? 0x40 : 0;
    EXPECT_EQ(c->flags.mark(i), expectedMark);
    switch (s.typeId()) {
      case core::VT_STATUS_BOOL: EXPECT_EQ(c->getStatusBool(s).status, 0x40); break;
      case core::VT_STATUS_INT: EXPECT_EQ(c->getStatusInt(s).status, 0x40); break;
      case core::VT_STATUS_FLOAT: EXPECT_EQ(c->getStatusFloat(s).status, 0x40); break;
      case core::VT_STATUS_DOUBLE: EXPECT_EQ(c->getStatusDouble(s).status, 0x40); break;
      case core::VT_BUF: EXPECT_EQ(c->getBuf(s)->max, s.length); break;
      case core::VT_INT:
        if (s.defaultValue) {
          EXPECT_EQ(c->getInt(s), *static_cast<const int32_t*>(s.defaultValue));
        }
        break;
      default: break;
    }
  }
}

TEST_P(TypeConformance, SavedPropertiesLoadBackEqualWithoutNotifying) {
  const Type& t = *GetParam();
  std::unique_ptr<Component> a(t.addComponentInstance());
  std::unique_ptr<Component> b(t.addComponentInstance());
  ASSERT_TRUE(a && b);
  core::ConfigPropsList props(a->saveProps());
  testing_support::RecordingCovMonitor cov;
  for (const core::ConfigProps* p = props.get(); p != nullptr; p = p->next) {
    const Slot& s = b->findSlot(p->name);
    ASSERT_FALSE(s.isNull()) << p->name;
    b->loadProp(p, s);
  }
  // The saved slots come back with the same bytes; unchanged values notify
  // nobody (Buf slots always notify, and a change hook may then compute
  // other, run-time slots).
  for (const core::ConfigProps* p = props.get(); p != nullptr; p = p->next) {
    const Slot& s = b->findSlot(p->name);
    SCOPED_TRACE(s.name);
    EXPECT_EQ(std::memcmp(a->slotData + s.offset, b->slotData + s.offset, storageOf(s)), 0);
    if (s.typeId() == core::VT_BUF) continue;
    for (auto [comp, slot] : cov.events) EXPECT_NE(slot, s.id) << "notified although unchanged";
  }
  // Every config slot is saved, every status input, and every other input
  // not at its default.
  int configSlots = 0;
  for (int i = 0; i < t.slotCount(); ++i) {
    const Slot& s = t.slot(i);
    configSlots +=
        !s.isAction() && (s.isConfig() || (s.isInput() && (isStatus(s) || !a->isDefaultValue(s))));
  }
  int saved = 0;
  for (const core::ConfigProps* p = props.get(); p != nullptr; p = p->next) ++saved;
  EXPECT_EQ(saved, configSlots);
}

// Regression: a status input written as (0, false), (0, 0) or (0, 0.0) was
// left out of the saved properties, since its bytes were all zero, and came
// back null. Every value a status input can hold, the all-zero one first,
// is saved and loads back; the fresh, null one is saved as before.
class StatusInputsRoundTrip : public ::testing::TestWithParam<const Type*> {};

TEST_P(StatusInputsRoundTrip, EveryValueOfAnUnlinkedStatusInputIsSavedAndLoadsBack) {
  const Type& t = *GetParam();
  struct Value {
    uint8_t status;
    double value;
  };
  const Value values[] = {{0, 0.0}, {0, 1.0}, {core::Status::FAULT, 0.0}, {core::Status::NULL_STATUS, 0.0}};
  for (const Value& v : values) {
    SCOPED_TRACE(testing::Message() << "status " << int(v.status) << " value " << v.value);
    std::unique_ptr<Component> a(t.addComponentInstance());
    std::unique_ptr<Component> b(t.addComponentInstance());
    ASSERT_TRUE(a && b);
    std::vector<const Slot*> inputs;
    for (int i = 0; i < t.slotCount(); ++i) {
      const Slot& s = t.slot(i);
      if (!s.isInput() || !isStatus(s)) continue;
      inputs.push_back(&s);
      switch (s.typeId()) {
        case core::VT_STATUS_BOOL: a->setStatusBool(s, {v.status, v.value != 0}); break;
        case core::VT_STATUS_INT: a->setStatusInt(s, {v.status, static_cast<int32_t>(v.value)}); break;
        case core::VT_STATUS_FLOAT: a->setStatusFloat(s, {v.status, static_cast<float>(v.value)}); break;
        default: a->setStatusDouble(s, {v.status, v.value}); break;
      }
    }
    ASSERT_FALSE(inputs.empty());
    core::ConfigPropsList props(a->saveProps());
    for (const core::ConfigProps* p = props.get(); p != nullptr; p = p->next) {
      const Slot& s = b->findSlot(p->name);
      ASSERT_FALSE(s.isNull()) << p->name;
      b->loadProp(p, s);
    }
    for (const Slot* s : inputs) {
      SCOPED_TRACE(s->name);
      bool saved = false;
      for (const core::ConfigProps* p = props.get(); p != nullptr; p = p->next) saved |= std::strcmp(p->name, s->name) == 0;
      EXPECT_TRUE(saved);
      switch (s->typeId()) {
        case core::VT_STATUS_BOOL: EXPECT_TRUE(b->getStatusBool(*s) == a->getStatusBool(*s)); break;
        case core::VT_STATUS_INT: EXPECT_TRUE(b->getStatusInt(*s) == a->getStatusInt(*s)); break;
        case core::VT_STATUS_FLOAT: EXPECT_TRUE(b->getStatusFloat(*s) == a->getStatusFloat(*s)); break;
        default: EXPECT_TRUE(b->getStatusDouble(*s) == a->getStatusDouble(*s)); break;
      }
    }
  }
}

bool hasStatusInputs(const Type& t) {
  for (int i = 0; i < t.slotCount(); ++i) {
    if (t.slot(i).isInput() && isStatus(t.slot(i))) return true;
  }
  return false;
}

INSTANTIATE_TEST_SUITE_P(EveryTypeWithStatusInputs, StatusInputsRoundTrip,
                         ::testing::ValuesIn(testing_support::componentTypes(hasStatusInputs)),
                         testing_support::typeTestName);

INSTANTIATE_TEST_SUITE_P(EveryType, TypeConformance, ::testing::ValuesIn(testing_support::componentTypes()),
                         testing_support::typeTestName);

}  // namespace
