// The type registry: kits, types, slots, lookups and the null objects.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Kits_auto.h"
#include "comm/CommService.h"
#include "core/App.h"
#include "core/Folder.h"
#include "core/Service.h"
#include "core/Sys.h"
#include "core/Type.h"

using core::Kit;
using core::Slot;
using core::Sys;
using core::Type;

TEST(Registry, KitTableHoldsTheSixteenKitsInIndexOrder) {
  struct Expected {
    const char* name;
    uint32_t checksum;
    const char* display;
  };
  const Expected kits[] = {
      {"control.constants", 3119265283u, "Constants"}, {"control.conversion", 1842157101u, "Conversion"},
      {"control.energy", 4170085677u, "Energy"},       {"control.hvac", 2436489003u, "HVAC"},
      {"control.latches", 916448132u, "Latches"},      {"control.logic", 691907581u, "Logic"},
      {"control.math", 4282624208u, "Math"},           {"control.points", 1791553561u, "Points"},
      {"control.selects", 997148631u, "Selects"},      {"control.timing", 799759635u, "Timer"},
      {"control.util", 2632832932u, "Util"},           {"core.comm", 3653002957u, "Sys Comm"},
      {"core.sys", 1193449747u, "Sys"},                {"corvane.conv", 2849845721u, "Vyn Conversions"},
      {"corvane.io", 3545971012u, "Vyn Io"},           {"corvane.xelo", 1993798707u, "Vyn Xelo"},
  };
  ASSERT_EQ(core::NUM_KITS, 16);
  for (int i = 0; i < core::NUM_KITS; ++i) {
    SCOPED_TRACE(kits[i].name);
    EXPECT_STREQ(core::KITS[i]->name, kits[i].name);
    EXPECT_EQ(core::KITS[i]->checksum, kits[i].checksum);
    EXPECT_STREQ(core::KIT_DISPLAY_NAMES[i], kits[i].display);
    EXPECT_EQ(core::KITS[i]->id, 0);
    EXPECT_EQ(Sys::getKitIndex(core::KITS[i]), i);
    EXPECT_EQ(&Sys::findKit(kits[i].name), core::KITS[i]);
  }
  EXPECT_EQ(Sys::getKitIndex(&Sys::findKit("corvane.xelo")), 15);
  EXPECT_EQ(Sys::getKitIndex(nullptr), 255);
  EXPECT_EQ(Sys::getKitIndex(&Kit::NULL_KIT), 255);
  EXPECT_TRUE(Sys::findKit("core").isNull());
  EXPECT_TRUE(Sys::findKit(nullptr).isNull());
}

TEST(Registry, NullObjects) {
  EXPECT_EQ(Kit::NULL_KIT.id, 255);
  EXPECT_STREQ(Kit::NULL_KIT.name, "NULL_KIT");
  EXPECT_EQ(Kit::NULL_KIT.checksum, 4294967295u);
  EXPECT_EQ(Kit::NULL_KIT.typeCount, 0);
  EXPECT_EQ(Type::NULL_TYPE.id, 255);
  EXPECT_STREQ(Type::NULL_TYPE.name, "NULL_TYPE");
  EXPECT_EQ(&Type::NULL_TYPE.kit(), &Kit::NULL_KIT);
  EXPECT_EQ(Type::NULL_TYPE.base, &Type::NULL_TYPE);
  EXPECT_EQ(Type::NULL_TYPE.slotCount(), 0);
  EXPECT_EQ(Type::NULL_TYPE.addComponentInstance(), nullptr);
  EXPECT_EQ(Slot::NULL_SLOT.id, 255);
  EXPECT_STREQ(Slot::NULL_SLOT.name, "null");
  EXPECT_EQ(Slot::NULL_SLOT.type, &Type::NULL_TYPE);
  EXPECT_TRUE(Kit::NULL_KIT.type(0).isNull());
}

TEST(Registry, QualifiedTypeLookup) {
  const struct {
    const char* text;
    const Type* expected;
  } cases[] = {
      {"core.sys::Folder", &core::Folder::TYPE},
      {"core.sys::App", &core::App::TYPE},
      {"core.comm::CommService", &core::CommService::TYPE},
      {"core.sys::int", &core::VALUE_TYPES[core::VT_INT]},
      {"core.sys:Folder", &Type::NULL_TYPE},
      {"Folder", &Type::NULL_TYPE},
      {"core.sy::Folder", &Type::NULL_TYPE},
      {"core.sys.x::Folder", &Type::NULL_TYPE},
      {"core.sys::folder", &Type::NULL_TYPE},
      {"core.sys::", &Type::NULL_TYPE},
      {"::Folder", &Type::NULL_TYPE},
      {"core.comm::Folder", &Type::NULL_TYPE},
      {"", &Type::NULL_TYPE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(&Sys::findType(c.text), c.expected) << c.text;
  }
  EXPECT_TRUE(Sys::findType(nullptr).isNull());
}

TEST(Registry, CoreSysTypesInIdOrder) {
  const Kit& sys = Sys::findKit("core.sys");
  const char* names[] = {"void",   "bool",        "byte",       "short",        "int",
                         "long",   "float",       "double",     "status_bool",  "status_int",
                         "status_float", "status_double", "Buf", "App", "Component",
                         "Folder", "ModService",  "PlatformService", "Service"};
  const int widths[] = {0, 1, 1, 2, 4, 8, 4, 8, 8, 8, 8, 16, -1};
  ASSERT_EQ(sys.typeCount, 19);
  for (int i = 0; i < 19; ++i) {
    EXPECT_EQ(sys.type(i).id, i);
    EXPECT_STREQ(sys.type(i).name, names[i]);
    EXPECT_EQ(&sys.findType(names[i]), &sys.type(i));
    EXPECT_EQ(&sys.type(i).kit(), &sys);
    if (i < 13) {
      EXPECT_EQ(sys.type(i).size, widths[i]) << names[i];
    }
  }
  EXPECT_TRUE(sys.type(19).isNull());
  EXPECT_TRUE(sys.type(-1).isNull());
  EXPECT_TRUE(sys.findType("Nope").isNull());
}

TEST(Registry, SlotIndexOutOfRangeGivesNullSlot) {
  const Type& app = core::App::TYPE;
  EXPECT_TRUE(app.slot(-1).isNull());
  EXPECT_TRUE(app.slot(app.slotCount()).isNull());
  EXPECT_EQ(app.slot(app.slotCount()).id, 255);
  EXPECT_STREQ(app.slot(app.slotCount()).name, "null");
  EXPECT_EQ(&app.slot(5), &core::App::SLOT_SCAN_PERIOD);
  EXPECT_EQ(&app.findSlot("scanPeriod"), &core::App::SLOT_SCAN_PERIOD);
  EXPECT_TRUE(app.findSlot("ScanPeriod").isNull());
  EXPECT_TRUE(app.findSlot(nullptr).isNull());
}

TEST(Registry, IsWalksTheBaseChain) {
  EXPECT_TRUE(core::App::TYPE.is(core::Component::TYPE));
  EXPECT_TRUE(core::CommService::TYPE.is(core::Service::TYPE));
  EXPECT_TRUE(core::CommService::TYPE.is(core::Component::TYPE));
  EXPECT_FALSE(core::Folder::TYPE.is(core::Service::TYPE));
  EXPECT_FALSE(core::Component::TYPE.is(core::Folder::TYPE));
  EXPECT_TRUE(core::Folder::TYPE.is(core::Folder::TYPE));
  EXPECT_FALSE(core::Folder::TYPE.is(Type::NULL_TYPE));
  EXPECT_EQ(core::Component::TYPE.base, &Type::NULL_TYPE);
}

TEST(Registry, TypeEqualityIsIdAndKit) {
  EXPECT_TRUE(core::Folder::TYPE == core::Folder::TYPE);
  // Same id (0) in different kits: not equal.
  const Type& commLoss = Sys::findType("core.comm::CommLoss");
  EXPECT_EQ(commLoss.id, core::VALUE_TYPES[0].id);
  EXPECT_FALSE(commLoss == core::VALUE_TYPES[0]);
}

TEST(Registry, StatusValidity) {
  const struct {
    int status;
    bool valid;
  } cases[] = {{0x00, true},  {0x20, true},  {0x08, true},  {0x80, true},  {0xA8, true},
               {0x01, false}, {0x02, false}, {0x04, false}, {0x10, false}, {0x40, false}};
  for (const auto& c : cases) EXPECT_EQ(core::Status::isValid(c.status), c.valid) << c.status;
  EXPECT_EQ(core::Status::DEFAULT_NULL_DOUBLE_STATUS.status, 0x40);
  EXPECT_EQ(core::Status::DEFAULT_NULL_DOUBLE_STATUS.value, 0.0);
  EXPECT_EQ(core::Status::DEFAULT_NULL_BOOL_STATUS.value, false);
}

TEST(Registry, PropertyFilters) {
  const Slot config{0, "c", core::SLOT_FLAG_CONFIG, &core::VALUE_TYPES[4], 0, 0, nullptr};
  const Slot configOp{0, "co", core::SLOT_FLAG_CONFIG | core::SLOT_FLAG_OPERATOR, &core::VALUE_TYPES[4], 0, 0,
                      nullptr};
  const Slot runtimeOp{0, "ro", core::SLOT_FLAG_OPERATOR, &core::VALUE_TYPES[4], 0, 0, nullptr};
  const Slot input{0, "i", core::SLOT_FLAG_INPUT, &core::VALUE_TYPES[4], 0, 0, nullptr};
  const Slot output{0, "o", 0, &core::VALUE_TYPES[4], 0, 0, nullptr};
  const Slot action{0, "a", core::SLOT_FLAG_ACTION, &core::VALUE_TYPES[0], 0, 0, nullptr};
  const struct {
    const Slot* slot;
    const char* matching;  // filters it matches among "*crCRIx"
  } cases[] = {{&config, "*c"}, {&configOp, "*cC"}, {&runtimeOp, "*rR"},
               {&input, "*rI"}, {&output, "*r"},    {&action, ""}};
  for (const auto& c : cases) {
    for (char f : std::string("*crCRIx")) {
      const bool expected = std::strchr(c.matching, f) != nullptr;
      EXPECT_EQ(c.slot->matchProp(f), expected) << c.slot->name << " filter " << f;
    }
  }
}

TEST(Registry, CommonSlotsLeadEveryComponentType) {
  for (const Kit* kit : core::KITS) {
    for (int t = 0; t < kit->typeCount; ++t) {
      const Type& type = kit->type(t);
      if (type.factory == nullptr) continue;
      SCOPED_TRACE(type.name);
      ASSERT_GE(type.slotCount(), 2);
      EXPECT_EQ(&type.slot(0), &core::Component::SLOT_META);
      EXPECT_EQ(&type.slot(1), &core::Component::SLOT_EXE_PARAM);
    }
  }
  EXPECT_EQ(core::Component::SLOT_META.offset, 0);
  EXPECT_EQ(core::Component::SLOT_META.flags, 0x02);
  EXPECT_EQ(*static_cast<const int32_t*>(core::Component::SLOT_META.defaultValue), 1);
  EXPECT_EQ(core::Component::SLOT_EXE_PARAM.offset, 4);
  EXPECT_EQ(*static_cast<const uint8_t*>(core::Component::SLOT_EXE_PARAM.defaultValue), 0);
}
