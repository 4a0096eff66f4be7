// Every clamped slot of every registered type keeps its range on every way
// a value reaches it: a host's write (the generic setter), a property loaded
// from a file, a link carried by Link::propagate and a link carried by the
// scan's own step, from a source of the same value type.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/PlatUtil.h"
#include "core/App.h"
#include "core/ConfigProps.h"
#include "core/Link.h"
#include "core/LinkCarry.h"
#include "core/Sys.h"
#include "support/AllTypesComponent.h"
#include "support/RegisteredTypes.h"

namespace {

using core::Component;
using core::Slot;
using core::Type;
using testing_support::AllTypesSlots;
using testing_support::allTypesSlot;

struct Clamped {
  const Type* type;
  const Slot* slot;
};

std::vector<Clamped> clampedSlots() {
  std::vector<Clamped> out;
  for (const Type* t : testing_support::componentTypes()) {
    for (int i = 0; i < t->slotCount(); ++i) {
      const Slot& s = t->slot(i);
      if (s.clampRange != nullptr) out.push_back({t, &s});
    }
  }
  return out;
}

// The lowest value the slot may hold: its clamp's, or for the App's scan
// period and minimum sleep the platform's minimum, which the App raises a
// clamped value to.
template <class T>
T lowestHeld(const Clamped& k) {
  T lo = static_cast<const T*>(k.slot->clampRange)[0];
  if (k.slot == &core::App::SLOT_SCAN_PERIOD) lo = std::max<T>(lo, PlatUtil::getMinScanPeriod());
  if (k.slot == &core::App::SLOT_MIN_SLEEP_TIME) lo = std::max<T>(lo, PlatUtil::getMinSleepTime());
  return lo;
}

// Written values with what the slot must then hold: each bound's outer
// neighbour and the type's extremes (where the range leaves room), a bound.
template <class T>
std::vector<std::pair<T, T>> casesFor(const Clamped& k) {
  const T lo = static_cast<const T*>(k.slot->clampRange)[0];
  const T hi = static_cast<const T*>(k.slot->clampRange)[1];
  std::vector<std::pair<T, T>> out;
  if (lo > std::numeric_limits<T>::lowest()) {
    out.push_back({static_cast<T>(lo - 1), lowestHeld<T>(k)});
    out.push_back({std::numeric_limits<T>::lowest(), lowestHeld<T>(k)});
  }
  if (hi < std::numeric_limits<T>::max()) {
    out.push_back({static_cast<T>(hi + 1), hi});
    out.push_back({std::numeric_limits<T>::max(), hi});
  }
  out.push_back({hi, hi});
  return out;
}

template <class T>
T get(const Component& c, const Slot& s) {
  if constexpr (std::is_same_v<T, int32_t>) return c.getInt(s);
  else if constexpr (std::is_same_v<T, float>) return c.getFloat(s);
  else if constexpr (std::is_same_v<T, double>) return c.getDouble(s);
  else return c.getShort(s);
}
template <class T>
void set(Component& c, const Slot& s, T v) {
  if constexpr (std::is_same_v<T, int32_t>) c.setInt(s, v);
  else if constexpr (std::is_same_v<T, float>) c.setFloat(s, v);
  else if constexpr (std::is_same_v<T, double>) c.setDouble(s, v);
  else c.setShort(s, v);
}

class ClampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::Link::initFunctions();
    ASSERT_TRUE(app.initApp(8));
    src = &app.add(app, "src", testing_support::ALL_TYPES_TYPE);
    ASSERT_FALSE(src->isNull());
  }
  void TearDown() override {
    app.cleanupApp();
    app.modsPending = false;
  }

  // The way in, given the target, its slot and the written value.
  template <class T>
  using Path = std::function<void(Component&, const Slot&, T)>;

  template <class T>
  std::vector<std::pair<const char*, Path<T>>> paths(const Slot& source) {
    return {
        {"host write", [](Component& c, const Slot& s, T v) { set<T>(c, s, v); }},
        {"file",
         [](Component& c, const Slot& s, T v) {
           // A record of the raw value, as no setter would store it.
           std::unique_ptr<Component> raw(c.typeRecord().addComponentInstance());
           std::memcpy(raw->slotData + s.offset, &v, sizeof v);
           core::ConfigPropsList props(raw->saveProps());
           for (const core::ConfigProps* p = props.get(); p != nullptr; p = p->next) {
             if (std::strcmp(p->name, s.name) == 0) c.loadProp(p, s);
           }
         }},
        {"Link::propagate",
         [this, &source](Component& c, const Slot& s, T v) {
           set<T>(*src, source, v);
           core::Link* l = app.addLink(*src, source, c, s);
           ASSERT_NE(l, nullptr);
           l->propagate();
         }},
        {"scan link",
         [this, &source](Component& c, const Slot& s, T v) {
           set<T>(*src, source, v);
           core::Link* l = app.addLink(*src, source, c, s);
           ASSERT_NE(l, nullptr);
           l->carryInto(*src, c);
         }},
    };
  }

  template <class T>
  void check(const Clamped& k, const Slot& source) {
    Component* target = *k.type == core::App::TYPE ? &app : &app.add(app, "t", *k.type);
    ASSERT_FALSE(target->isNull()) << k.type->name;
    for (const auto& [path, deliver] : paths<T>(source)) {
      // Files hold configuration only: a runtime slot never comes from one.
      if (std::strcmp(path, "file") == 0 && !k.slot->isConfig()) continue;
      for (const auto& [written, stored] : casesFor<T>(k)) {
        target->setToDefault(*k.slot);
        deliver(*target, *k.slot, written);
        EXPECT_EQ(get<T>(*target, *k.slot), stored)
            << k.type->kit().name << "::" << k.type->name << "." << k.slot->name << " by " << path << ": wrote "
            << +written;
        if (core::Link* l = app.lookupLink(src->id, source.id, target->id, k.slot->id)) app.removeLink(l);
      }
    }
    if (target != &app) {
      ASSERT_TRUE(app.removeComp(*target));
    }
  }

  core::App& app = core::Sys::app;
  Component* src = nullptr;
};

TEST_F(ClampTest, EveryClampedSlotHoldsItsRangeOnEveryPath) {
  const std::vector<Clamped> slots = clampedSlots();
  ASSERT_FALSE(slots.empty());
  for (const Clamped& k : slots) {
    switch (k.slot->typeId()) {
      case core::VT_INT:
        check<int32_t>(k, allTypesSlot(AllTypesSlots::I));
        break;
      case core::VT_SHORT:
        check<uint16_t>(k, allTypesSlot(AllTypesSlots::SH));
        break;
      case core::VT_FLOAT:
        check<float>(k, allTypesSlot(AllTypesSlots::F));
        break;
      case core::VT_DOUBLE:
        check<double>(k, allTypesSlot(AllTypesSlots::D));
        break;
      default:
        ADD_FAILURE() << k.type->name << "." << k.slot->name << ": a clamp on a value type this test does not know";
    }
  }
}

}  // namespace
