// Link propagation and the conversion table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/App.h"
#include "core/Link.h"
#include "core/Sys.h"
#include "support/AllTypesComponent.h"
#include "support/RecordingCovMonitor.h"

namespace {

using core::Component;
using core::Link;
using testing_support::AllTypesComponent;
using testing_support::AllTypesSlots;
using testing_support::allTypesSlot;

// The check runs both ways: a missing conversion and an unplanned one both fail, so adding a
// conversion to the table means editing this matrix too. In the int row, for example, double is
// marked but float is not.
TEST(ConversionTable, EntriesExistExactlyForTheSupportedPairs) {
  // Rows: source type id 0..12; columns: target type id 0..12
  // (void bool byte short int long float double sbool sint sfloat sdouble Buf).
  const char* expected[core::VT_COUNT] = {
      ".............",  // void
      ".xxxxxxxxxxx.",  // bool
      ".xxxxxxxxxxx.",  // byte
      ".xxxxxxxxxxx.",  // short (short -> byte added)
      ".xxxxx.xxx.x.",  // int (int -> byte, int -> short added)
      ".x...x..x....",  // long
      ".x....xxx.xx.",  // float
      ".x.....xx..x.",  // double
      ".xxxxxxxxxxx.",  // status_bool
      ".x..xx.xxx.x.",  // status_int
      ".x....xxx.xx.",  // status_float
      ".x.....xx..x.",  // status_double
      "............x",  // Buf
  };
  // Fills the table first, so the lookups do not depend on another test having run.
  Link::initFunctions();
  for (int from = 0; from < core::VT_COUNT; ++from) {
    for (int to = 0; to < core::VT_COUNT; ++to) {
      EXPECT_EQ(Link::function(from, to) != nullptr, expected[from][to] == 'x')
          << core::VALUE_TYPES[from].name << " -> " << core::VALUE_TYPES[to].name;
    }
  }
  // Valid ids run from 0 to 12. An id just outside either end must give null, not a read past the
  // table.
  EXPECT_EQ(Link::function(-1, 0), nullptr);
  EXPECT_EQ(Link::function(0, 13), nullptr);
}

class LinkTest : public ::testing::Test {
 protected:
  // Also called by hand in the threshold test to start over with fresh components. It must follow
  // cleanupApp() there, because the fixture has already built an app by then.
  void SetUp() override {
    Link::initFunctions();
    ASSERT_TRUE(app.initApp(4));
    src = static_cast<AllTypesComponent*>(&app.add(app, "src", testing_support::ALL_TYPES_TYPE));
    dst = static_cast<AllTypesComponent*>(&app.add(app, "dst", testing_support::ALL_TYPES_TYPE));
    // add() returns a reference, so failure shows in isNull() and not as a null pointer.
    ASSERT_FALSE(src->isNull());
    ASSERT_FALSE(dst->isNull());
  }
  void TearDown() override { app.cleanupApp(); }

  // Links src.from to dst.to, propagates once and returns the link.
  Link* linkAndPropagate(int from, int to) {
    Link* l = app.addLink(*src, allTypesSlot(from), *dst, allTypesSlot(to));
    // Fatal assertions need a function returning void, so this one records the failure and the
    // next line guards the null link.
    EXPECT_NE(l, nullptr);
    if (l) l->propagate();
    return l;
  }
  const core::Slot& s(int id) { return allTypesSlot(id); }

  // A reference to the global app, not a copy. Components and links would outlive a test without
  // the cleanup in TearDown.
  core::App& app = core::Sys::app;
  AllTypesComponent* src = nullptr;
  AllTypesComponent* dst = nullptr;
};

// Covers three cases: status to status keeps 0x40, status to plain passes on just the value, and
// plain to status sets status 0.
TEST_F(LinkTest, StatusIsCarriedOrDropped) {
  src->setStatusDouble(s(AllTypesSlots::SD), {0x40, 3.5});
  linkAndPropagate(AllTypesSlots::SD, AllTypesSlots::IN_D);
  EXPECT_EQ(dst->getStatusDouble(s(AllTypesSlots::IN_D)).status, 0x40);
  EXPECT_EQ(dst->getStatusDouble(s(AllTypesSlots::IN_D)).value, 3.5);
  linkAndPropagate(AllTypesSlots::SD, AllTypesSlots::D);
  EXPECT_EQ(dst->getDouble(s(AllTypesSlots::D)), 3.5);
  src->setInt(s(AllTypesSlots::I), 12);
  linkAndPropagate(AllTypesSlots::I, AllTypesSlots::SI);
  EXPECT_EQ(dst->getStatusInt(s(AllTypesSlots::SI)).status, 0) << "a plain source gives a valid status";
  EXPECT_EQ(dst->getStatusInt(s(AllTypesSlots::SI)).value, 12);
}

// The limit depends on the pair, not just on the source. Double to bool turns true somewhere
// between 1e-12 and 1e-10, float between 5e-7 and 2e-6. A status_double of 5e-7 is therefore false
// as status_bool but true as plain bool. NaN counts as true. The long 1 << 40 has 32 zero low
// bits, so cutting it to an int first would wrongly give false.
TEST_F(LinkTest, ConversionsToBoolUseTheirThresholds) {
  const struct {
    int from;
    int to;
    double value;
    bool expected;
  } cases[] = {
      {AllTypesSlots::D, AllTypesSlots::B, 1e-10, true},
      {AllTypesSlots::D, AllTypesSlots::B, 1e-12, false},
      {AllTypesSlots::F, AllTypesSlots::B, 5e-7, false},
      {AllTypesSlots::F, AllTypesSlots::B, 2e-6, true},
      {AllTypesSlots::F, AllTypesSlots::B, std::nan(""), true},
      {AllTypesSlots::SD, AllTypesSlots::SB, 5e-7, false},
      {AllTypesSlots::SD, AllTypesSlots::B, 5e-7, true},
      {AllTypesSlots::L, AllTypesSlots::B, 0, false},
      {AllTypesSlots::L, AllTypesSlots::B, 1LL << 40, true},
  };
  for (const auto& tc : cases) {
    // Starting afresh drops the link of the previous case, so bool targets are not fed by several
    // sources. SetUp also points src and dst at the new components.
    app.cleanupApp();
    SetUp();
    switch (tc.from) {
      case AllTypesSlots::D: src->setDouble(s(tc.from), tc.value); break;
      case AllTypesSlots::F: src->setFloat(s(tc.from), static_cast<float>(tc.value)); break;
      case AllTypesSlots::SD: src->setStatusDouble(s(tc.from), {0, tc.value}); break;
      // The case value is a double, which holds 1 << 40 exactly, so the cast back loses nothing.
      case AllTypesSlots::L: src->setLong(s(tc.from), static_cast<int64_t>(tc.value)); break;
    }
    // Both targets start at the opposite of the expected result, so a link that writes nothing
    // fails the case.
    dst->setBool(s(AllTypesSlots::B), !tc.expected);
    dst->setStatusBool(s(AllTypesSlots::SB), {0, !tc.expected});
    linkAndPropagate(tc.from, tc.to);
    const bool got = tc.to == AllTypesSlots::B ? dst->getBool(s(tc.to)) : dst->getStatusBool(s(tc.to)).value;
    EXPECT_EQ(got, tc.expected) << s(tc.from).name << " " << tc.value << " -> " << s(tc.to).name;
  }
}

TEST_F(LinkTest, IntegersAreCutOrWidened) {
  src->setInt(s(AllTypesSlots::I), 300);
  linkAndPropagate(AllTypesSlots::I, AllTypesSlots::L);
  EXPECT_EQ(dst->getLong(s(AllTypesSlots::L)), 300);
  src->setShort(s(AllTypesSlots::SH), 65535);
  // At this point the list holds just the int link, so its head is the one to remove. Afterwards
  // the long slot has the short as its sole source.
  app.removeLink(dst->linksIn);
  linkAndPropagate(AllTypesSlots::SH, AllTypesSlots::L);
  EXPECT_EQ(dst->getLong(s(AllTypesSlots::L)), 65535) << "short reads unsigned";
  // Bytes read unsigned as well: 200 arrives as 200, not as -56.
  src->setByte(s(AllTypesSlots::BY), 200);
  linkAndPropagate(AllTypesSlots::BY, AllTypesSlots::I);
  EXPECT_EQ(dst->getInt(s(AllTypesSlots::I)), 200);
  src->setStatusBool(s(AllTypesSlots::SB), {0x10, true});
  linkAndPropagate(AllTypesSlots::SB, AllTypesSlots::F);
  EXPECT_EQ(dst->getFloat(s(AllTypesSlots::F)), 1.0f);
}

// Narrowing wraps and does not clamp. 300 is 256 + 44, so the byte gets 44. 70000 gives 112 as a
// byte and 4464 as a short.
TEST_F(LinkTest, WiderIntegersIntoNarrowerOnesKeepTheLowBits) {
  src->setInt(s(AllTypesSlots::I), 300);
  linkAndPropagate(AllTypesSlots::I, AllTypesSlots::BY);
  EXPECT_EQ(dst->getByte(s(AllTypesSlots::BY)), 44);
  src->setInt(s(AllTypesSlots::I), 70000);
  // linksIn is the head of the target's incoming links. It is certain to be the int to byte link
  // only while no second link has been added.
  dst->linksIn->propagate();
  EXPECT_EQ(dst->getByte(s(AllTypesSlots::BY)), 70000 & 0xFF);
  linkAndPropagate(AllTypesSlots::I, AllTypesSlots::SH);
  EXPECT_EQ(dst->getShort(s(AllTypesSlots::SH)), 70000 & 0xFFFF);
  // Unlike byte and short, int is signed: -1 must stay -1 when widened, not become 4294967295. The
  // status 0x02 does not hold the value back.
  src->setStatusInt(s(AllTypesSlots::SI), {0x02, -1});
  linkAndPropagate(AllTypesSlots::SI, AllTypesSlots::L);
  EXPECT_EQ(dst->getLong(s(AllTypesSlots::L)), -1);
}

// The link itself is still created; it is propagation that does nothing. 1.5 and status 0x40 are
// the values the target slots already had.
TEST_F(LinkTest, PairsWithoutAnEntryCarryNothing) {
  src->setDouble(s(AllTypesSlots::D), 7.5);
  src->setInt(s(AllTypesSlots::I), 3);
  // Created after the source values are set, so those changes are not among its events.
  testing_support::RecordingCovMonitor cov;
  linkAndPropagate(AllTypesSlots::D, AllTypesSlots::F);
  linkAndPropagate(AllTypesSlots::I, AllTypesSlots::SF);
  EXPECT_EQ(dst->getFloat(s(AllTypesSlots::F)), 1.5f);
  EXPECT_EQ(dst->getStatusFloat(s(AllTypesSlots::SF)).status, 0x40);
  EXPECT_TRUE(cov.events.empty());
}

TEST_F(LinkTest, UnchangedValuesNotifyNothing) {
  src->setDouble(s(AllTypesSlots::D), std::nan(""));
  Link* l = linkAndPropagate(AllTypesSlots::D, AllTypesSlots::D);
  // NaN compares unequal to itself, so an equality check could not confirm the transfer.
  EXPECT_TRUE(std::isnan(dst->getDouble(s(AllTypesSlots::D))));
  testing_support::RecordingCovMonitor cov;
  l->propagate();
  src->setInt(s(AllTypesSlots::I), 4);
  Link* li = linkAndPropagate(AllTypesSlots::I, AllTypesSlots::SD);
  // Taken once the target already holds 4.0. The events of setInt and of the first transfer are
  // included, which leaves the two repeats to be measured.
  const size_t afterFirst = cov.events.size();
  li->propagate();
  li->propagate();
  EXPECT_EQ(cov.events.size(), afterFirst) << "NaN onto NaN and an unchanged value notify nothing";
  EXPECT_EQ(dst->getStatusDouble(s(AllTypesSlots::SD)).value, 4.0);
}

// The link is filled in by hand and never added to the app, so propagate() has to find both ends
// from the ids and check them on every call.
TEST_F(LinkTest, StaleEndsDoNothing) {
  src->setDouble(s(AllTypesSlots::D), 2.0);
  Link stale;
  stale.fromComp = 40;  // no such component
  stale.fromSlot = AllTypesSlots::D;
  stale.toComp = dst->id;
  stale.toSlot = AllTypesSlots::D;
  stale.propagate();
  stale.fromComp = src->id;
  stale.fromSlot = 99;  // no such slot
  stale.propagate();
  stale.fromSlot = AllTypesSlots::ACT;  // an action
  stale.propagate();
  // 0.1 is the target's starting value, so one check covers all three failed attempts. The valid
  // source slot afterwards proves that the bad ends, not the target, stopped them.
  EXPECT_EQ(dst->getDouble(s(AllTypesSlots::D)), 0.1);
  stale.fromSlot = AllTypesSlots::D;
  stale.propagate();
  EXPECT_EQ(dst->getDouble(s(AllTypesSlots::D)), 2.0);
}

TEST_F(LinkTest, BufIntoASmallerBufIsCutAndAlwaysNotifies) {
  // Seven characters plus the terminator make 8 bytes. The target takes the first 4 and so has no
  // terminator, which is why the bytes are compared with memcmp.
  src->setBufText(s(AllTypesSlots::TEXT), "abcdefg");  // used 8
  Link* l = linkAndPropagate(AllTypesSlots::TEXT, AllTypesSlots::BYTES);  // maximum 4
  const core::buf_t* b = dst->getBuf(s(AllTypesSlots::BYTES));
  EXPECT_EQ(b->used, 4);
  EXPECT_EQ(std::memcmp(b->data, "abcd", 4), 0);
  testing_support::RecordingCovMonitor cov;
  l->propagate();
  l->propagate();
  // Source and target use 8 and 4 bytes, so they differ even right after a copy and both repeats
  // notify.
  EXPECT_EQ(cov.events.size(), 2u) << "the used lengths never match";
  // Equal contents do not notify.
  Link* same = linkAndPropagate(AllTypesSlots::TEXT, AllTypesSlots::TEXT);
  // The monitor is still counting from before, so the check compares against this count and not
  // against zero.
  const size_t n = cov.events.size();
  same->propagate();
  EXPECT_EQ(cov.events.size(), n);
}

}  // namespace
