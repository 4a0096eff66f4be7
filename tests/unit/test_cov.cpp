// Change-of-value subscriptions: registration over COV_REG, change marking,
// and the COV messages the communication service's work sends, byte for
// byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "comm/AppMsg.h"
#include "comm/CommService.h"
#include "comm/Cov.h"
#include "core/App.h"
#include "core/Folder.h"
#include "core/Link.h"
#include "core/Sys.h"
#include "platform/FakeEnv.h"
#include "support/AllTypesComponent.h"
#include "support/CapturingStack.h"

namespace {

using core::CovObjProp;
using core::cov;
using testing_support::AllTypesComponent;
using testing_support::AllTypesSlots;
using testing_support::allTypesSlot;
using testing_support::Bytes;

constexpr int kReadable = AllTypesSlots::ACT;  // every slot before the action

using Value = std::pair<uint16_t, uint8_t>;  // component id, slot id

// The values of a COV message, in order. Fails the test when the message is
// not a COV message or its count differs from the values that follow.
std::vector<Value> parseCov(const Bytes& m) {
  // Payload bytes by type id. The last four types put a status byte before the value, so type 9
  // takes 1 + 4 = 5. Bufs are not in the table because they carry their own length.
  static const int kSize[] = {0, 1, 1, 2, 4, 8, 4, 8, 2, 5, 5, 9};
  std::vector<Value> values;
  EXPECT_GE(m.size(), 4u);
  // EXPECT_GE only records the failure and goes on, so this return is what keeps the header reads
  // below within the message.
  if (m.size() < 4) return values;
  EXPECT_EQ(m[0], 1);
  EXPECT_EQ(m[1], core::MsgType::COV);
  EXPECT_LE(m.size(), 2048u);
  // Four header bytes come first, the last two being the tag and the count. Each value then has a
  // four-byte head: component id with the high byte first, slot id and type id.
  size_t at = 4;
  while (at + 4 <= m.size()) {
    values.emplace_back(static_cast<uint16_t>(m[at] << 8 | m[at + 1]), m[at + 2]);
    const int typeId = m[at + 3];
    at += 4;
    if (typeId == core::VT_BUF) {
      at += 2 + (m[at] << 8 | m[at + 1]);
    } else {
      EXPECT_TRUE(typeId >= 1 && typeId <= 11) << "type id " << typeId;
      // An unknown type id counts as size 0. The head was already skipped, so the loop still moves
      // on and ends.
      at += kSize[typeId < 12 ? typeId : 0];
    }
  }
  // A value cut short would push the position past the end, so equality catches both missing and
  // left-over bytes.
  EXPECT_EQ(at, m.size()) << "values run to the end of the message exactly";
  EXPECT_EQ(m[3], values.size()) << "the count matches the values";
  return values;
}

// The payload starts with an action and a count, followed by three bytes an item: id high, id low,
// slot id. In these tests actions 1 and 2 subscribe, 3 unsubscribes and 4 clears the table; slot
// id 255 stands for all slots.
Bytes covReg(uint8_t tag, std::initializer_list<uint8_t> payload) {
  Bytes m{1, core::MsgType::COV_REG, tag};
  for (uint8_t b : payload) m.push_back(b);
  return m;
}

// The tests write component ids straight into message bytes, so the order of creation in SetUp
// matters: the service is 1, the folders 2 to 6, and the two test components 7 and 8. Inserting a
// component earlier would shift them all.
class CovTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::Link::initFunctions();
    ASSERT_TRUE(app.initApp(10));
    service = &static_cast<core::CommService&>(app.add(app, "CommService", core::CommService::TYPE));
    ASSERT_EQ(service->id, 1);
    for (const char* n : {"f2", "f3", "f4", "f5", "f6"}) app.add(app, n, core::Folder::TYPE);
    comp = addAllTypes(app, "seven");
    ASSERT_EQ(comp->id, 7);
    other = addAllTypes(app, "eight");
    service->start();  // frees the table and installs it as the monitor
  }
  void TearDown() override {
    service->stop();
    // The table and the application are global; entries left here would still be there when the
    // next test begins.
    cov.freeAll();
    app.cleanupApp();
  }
  AllTypesComponent* addAllTypes(core::Component& parent, const std::string& name) {
    auto& c = app.add(parent, name.c_str(), testing_support::ALL_TYPES_TYPE);
    // An ASSERT macro returns without a value and so cannot be used in a function that returns a
    // pointer.
    EXPECT_FALSE(c.isNull());
    return static_cast<AllTypesComponent*>(&c);
  }
  Bytes request(const Bytes& msg) { return stack.request(msg); }
  // One service work call; the COV messages it sent.
  std::vector<Bytes> work() {
    // Clearing first means the result holds this call's messages only, not those of earlier calls.
    stack.sent.clear();
    service->work();
    return stack.sent;
  }
  static Bytes ack(uint8_t tag) { return {1, 0x83, tag}; }
  // The code takes two bytes and the high one is fixed at 0, so this helper can express codes up
  // to 255.
  static Bytes error(uint8_t tag, int code) { return {1, 0xC3, tag, 0, static_cast<uint8_t>(code)}; }
  const core::Slot& s(int id) { return allTypesSlot(id); }

  // Declared before scoped, which holds its address, so it is built first and destroyed last. Both
  // exist before SetUp runs.
  platform::FakeEnv env;
  platform::ScopedEnv scoped{&env};
  testing_support::CapturingStack stack;
  core::App& app = core::Sys::app;
  core::CommService* service = nullptr;
  AllTypesComponent* comp = nullptr;   // id 7
  AllTypesComponent* other = nullptr;  // id 8, never subscribed
};

TEST_F(CovTest, OneValueMessageIsEncodedWithTheEnginesNextTag) {
  comp->setStatusInt(s(AllTypesSlots::SI), {0, 42});
  EXPECT_EQ(request(covReg(9, {1, 1, 0x00, 0x07, AllTypesSlots::SI})), ack(9));
  // The tag counter is static and carries on from earlier tests; setting it to 0 makes the next
  // tag 1, the third byte expected below.
  core::AppMsgOut::lastTag = 0;
  const std::vector<Bytes> sent = work();
  ASSERT_EQ(sent.size(), 1u);
  // Read in order: header byte 1, COV, tag 1, one value; then component 7, the slot, type id 9,
  // status 0 and 42 as four bytes, high byte first.
  EXPECT_EQ(sent[0], (Bytes{0x01, 0x04, 0x01, 0x01, 0x00, 0x07, AllTypesSlots::SI, 0x09, 0x00, 0x00, 0x00, 0x00, 0x2A}));
  EXPECT_EQ(env.sleptNs(), 0) << "the service's work never sleeps";
}

// A new subscription to all slots owes one full report. After that only changes are sent, and
// several changes to a slot between two work calls melt into one value.
TEST_F(CovTest, FullReportOnceThenEachChangeOnce) {
  EXPECT_EQ(request(covReg(0x21, {1, 1, 0x00, 0x07, 255})), ack(0x21));
  std::vector<Bytes> sent = work();
  ASSERT_EQ(sent.size(), 1u);
  std::vector<Value> expected;
  for (int i = 0; i < kReadable; ++i) expected.emplace_back(7, i);
  EXPECT_EQ(parseCov(sent[0]), expected) << "every readable slot, in slot order, no action";
  EXPECT_TRUE(work().empty());
  EXPECT_FALSE(cov.isPending());

  other->setInt(s(AllTypesSlots::I), 5);
  EXPECT_FALSE(cov.isPending()) << "an unsubscribed component's change marks nothing";
  comp->setInt(s(AllTypesSlots::I), 5);
  comp->setInt(s(AllTypesSlots::I), 6);
  comp->setDouble(s(AllTypesSlots::D), 2.5);
  sent = work();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(parseCov(sent[0]), (std::vector<Value>{{7, AllTypesSlots::I}, {7, AllTypesSlots::D}}));
  // Index 7 is the first value's type id: four header bytes, two for the component id and one for
  // the slot id come before it. Its four-byte value fills 8 to 11, so 11 holds the low byte, 6.
  EXPECT_EQ(sent[0][7], core::VT_INT);
  EXPECT_EQ(sent[0][11], 0x06) << "the value sent is the last one stored";
  comp->setInt(s(AllTypesSlots::I), 6);
  EXPECT_TRUE(work().empty()) << "storing the same value is no change";
}

// Items are handled one by one and nothing is undone on an error. In "unknown component" the first
// item is stored before id 0x30 fails, so one entry stays; "item missing" promises two items and
// brings one.
TEST_F(CovTest, RegistrationErrorsKeepTheItemsBeforeTheFailure) {
  const struct {
    const char* name;
    Bytes msg;
    Bytes reply;
    int registered;
  } cases[] = {
      {"no payload", covReg(1, {}), error(1, 5), 0},
      {"no count", covReg(2, {1}), error(2, 5), 0},
      {"clear without count", covReg(3, {4}), error(3, 5), 0},
      {"clear ignores the count", covReg(4, {4, 9}), ack(4), 0},
      {"type 0", covReg(5, {0, 1, 0x00, 0x07, 2}), error(5, 25), 0},
      {"type 5", covReg(6, {5, 1, 0x00, 0x07, 2}), error(6, 25), 0},
      {"unknown component", covReg(7, {1, 2, 0x00, 0x07, 2, 0x00, 0x30, 1}), error(7, 1), 1},
      {"slot beyond the type", covReg(8, {1, 1, 0x00, 0x07, AllTypesSlots::COUNT}), error(8, 2), 0},
      {"short item", covReg(9, {1, 1, 0x00, 0x07}), error(9, 5), 0},
      {"item missing", covReg(10, {2, 2, 0x00, 0x07, 2}), error(10, 5), 1},
      {"count 0", covReg(11, {1, 0}), ack(11), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The registered column is a total, so every row needs an empty table.
    cov.freeAll();
    EXPECT_EQ(request(c.msg), c.reply);
    EXPECT_EQ(cov.usedCount(), c.registered);
  }
}

TEST_F(CovTest, OneComponentHasEitherOneAllSlotsEntryOrSingleSlotEntries) {
  EXPECT_EQ(request(covReg(1, {1, 2, 0x00, 0x07, 2, 0x00, 0x07, 5})), ack(1));
  EXPECT_EQ(cov.usedCount(), 2);
  EXPECT_EQ(request(covReg(2, {1, 1, 0x00, 0x07, 255})), ack(2));
  ASSERT_EQ(cov.usedCount(), 1) << "255 replaces the single-slot entries";
  EXPECT_EQ(cov.findEntry(7, 255)->slotId, 255);
  // This call sends the full report, which is what moves the entry to REPORTED. The next step
  // needs that state to show that a report falls due again.
  ASSERT_EQ(work().size(), 1u);
  EXPECT_EQ(cov.findEntry(7, 255)->state, CovObjProp::REPORTED);

  EXPECT_EQ(request(covReg(3, {1, 1, 0x00, 0x07, 3})), ack(3));
  EXPECT_EQ(cov.usedCount(), 1) << "the 255 entry already covers slot 3";
  const std::vector<Bytes> sent = work();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(parseCov(sent[0]).size(), static_cast<size_t>(kReadable)) << "but a full report is due again";

  // The table cannot express all slots but one, so the whole entry goes, and slot 3 needs no entry
  // of its own for that.
  EXPECT_EQ(request(covReg(4, {3, 1, 0x00, 0x07, 3})), ack(4));
  EXPECT_EQ(cov.usedCount(), 0) << "unsubscribing one slot ends the 255 subscription";
  EXPECT_EQ(request(covReg(5, {3, 1, 0x00, 0x08, 3})), ack(5)) << "unsubscribing nothing is no error";

  EXPECT_EQ(request(covReg(6, {1, 2, 0x00, 0x07, 2, 0x00, 0x08, 255})), ack(6));
  EXPECT_EQ(request(covReg(7, {4, 0})), ack(7));
  EXPECT_EQ(cov.usedCount(), 0);
  EXPECT_TRUE(work().empty());
}

// A change that comes in while a full report is due must not shrink it to that one slot. Action 2
// is used here for the second subscription, and the change is made before the work call that
// answers it.
TEST_F(CovTest, RepeatedSubscriptionStillSendsEveryValueWhenASlotChangesFirst) {
  ASSERT_EQ(request(covReg(1, {1, 1, 0x00, 0x07, 255})), ack(1));
  ASSERT_EQ(work().size(), 1u);
  ASSERT_EQ(request(covReg(2, {2, 1, 0x00, 0x07, 255})), ack(2));
  comp->setInt(s(AllTypesSlots::I), 9);
  const std::vector<Bytes> sent = work();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(parseCov(sent[0]).size(), static_cast<size_t>(kReadable));
}

// 85 times 138 bytes is 11730. Five messages hold at most 5 * 2044 bytes after their headers, so
// at least 1510 are left for a second work call.
TEST_F(CovTest, LongReportIsResumedAcrossWorkCallsAndMissesNoChange) {
  // 85 components of 138 report bytes each: six messages.
  std::vector<AllTypesComponent*> comps;
  Bytes reg = covReg(1, {1, 85});
  for (int i = 0; i < 85; ++i) {
    comps.push_back(addAllTypes(app, "c" + std::to_string(i)));
    reg.push_back(0);
    reg.push_back(static_cast<uint8_t>(comps.back()->id));
    reg.push_back(255);
  }
  // The ids run from 9 to 93, so the single low byte written for each one above was enough.
  ASSERT_EQ(comps.back()->id, 93);
  ASSERT_EQ(request(reg), ack(1));

  std::vector<Bytes> messages = work();
  ASSERT_EQ(messages.size(), 5u) << "at most five messages per work call";
  // The fifth message ended inside one component's report: change a slot
  // that component already reported.
  AllTypesComponent* split = nullptr;
  for (AllTypesComponent* c : comps) {
    // Only an entry whose slots did not all fit has a resume index above 0; it tells the next call
    // where to go on.
    if (cov.findEntry(c->id, 255)->resumeIndex > 0) {
      ASSERT_EQ(split, nullptr) << "one entry is interrupted";
      split = c;
    }
  }
  ASSERT_NE(split, nullptr);
  // Meta is slot 0, which lies behind any resume index above 0. If the walk only went forward from
  // there, this change would be lost.
  split->setMeta(77);
  const std::vector<Bytes> rest = work();
  EXPECT_EQ(rest.size(), 1u);
  messages.insert(messages.end(), rest.begin(), rest.end());
  EXPECT_TRUE(work().empty());

  std::map<Value, int> seen;
  std::vector<Value> order;
  for (size_t m = 0; m < messages.size(); ++m) {
    // The cast lets the expected tag go from 255 to 0 when the run crosses the end of a byte.
    EXPECT_EQ(messages[m][2], static_cast<uint8_t>(messages[0][2] + m)) << "tags run on";
    for (const Value& v : parseCov(messages[m])) {
      ++seen[v];
      order.push_back(v);
    }
  }
  for (AllTypesComponent* c : comps) {
    for (int i = 0; i < kReadable; ++i) {
      // Only the meta slot of the interrupted component is seen twice, once with its old value and
      // once for the change.
      EXPECT_EQ(seen[Value(c->id, i)], c == split && i == 0 ? 2 : 1) << c->id << ":" << i;
    }
  }
  EXPECT_EQ(seen.size(), comps.size() * kReadable);
  // Table order, slot order; the resumed walk finished the component's
  // slots, then went back for the change made behind it.
  const auto first = std::find(order.begin(), order.end(), Value(split->id, 0));
  const auto again = std::find(first + 1, order.end(), Value(split->id, 0));
  ASSERT_NE(again, order.end());
  EXPECT_EQ(*(again - 1), Value(split->id, kReadable - 1));
  // Pairs compare by component id, then slot id. The repeated slot 0 is the one step back in the
  // sequence, so the parts before and after it are checked separately.
  EXPECT_TRUE(std::is_sorted(order.begin(), again));
  EXPECT_TRUE(std::is_sorted(again + 1, order.end()));
}

// 300 values of 5 bytes make 1500, well below the 2048 a message may have, so it is the count that
// ends the first message: 255, then 45.
TEST_F(CovTest, AMessageCarriesAt255ValuesAndTheRestFollows) {
  for (int i = 0; i < 300; ++i) {
    core::Component& f = app.add(app, ("x" + std::to_string(i)).c_str(), core::Folder::TYPE);
    ASSERT_EQ(cov.covRegister(core::COV_REG_SUBSCRIBE, f.id, 1), 0);  // exeParam: 5 bytes each
  }
  const std::vector<Bytes> sent = work();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(parseCov(sent[0]).size(), 255u);
  EXPECT_EQ(parseCov(sent[1]).size(), 45u);
}

// Removing the folder takes its child along, and the child's entry has to go too, even with a
// change still unsent. The entry for component 7 is the one that stays.
TEST_F(CovTest, RemovedComponentsLoseTheirSubscriptions) {
  core::Component& folder = app.lookupRef(2);
  AllTypesComponent* kid = addAllTypes(folder, "kid");
  const uint16_t kidId = kid->id;
  ASSERT_EQ(request(covReg(1, {1, 2, 0x00, static_cast<uint8_t>(kidId), 255, 0x00, 0x07, AllTypesSlots::I})),
            ack(1));
  // Sends the first reports now, so that the child's change below is the only thing waiting when
  // the folder is removed.
  ASSERT_EQ(work().size(), 1u);
  kid->setInt(s(AllTypesSlots::I), 3);
  ASSERT_TRUE(app.removeComp(folder));
  EXPECT_EQ(cov.usedCount(), 1);
  EXPECT_EQ(cov.findEntry(kidId, 255), nullptr);
  EXPECT_TRUE(work().empty()) << "the removed child's pending change is gone with it";

  // A new component that takes the freed id is not subscribed.
  AllTypesComponent* heir = addAllTypes(app, "heir");
  ASSERT_EQ(heir->id, 2);
  addAllTypes(app, "heir2");
  heir->setInt(s(AllTypesSlots::I), 4);
  comp->setInt(s(AllTypesSlots::I), 4);
  const std::vector<Bytes> sent = work();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(parseCov(sent[0]), (std::vector<Value>{{7, AllTypesSlots::I}}));
}

// The loop fills the table with 128 component ids of 16 slots each, ids 7 to 134. Most of them do
// not exist: covRegister takes the id as given, while a request is refused for an unknown
// component.
TEST_F(CovTest, TheTableIsFullAt2048Entries) {
  for (int i = 0; i < core::Cov::TABLE_SIZE; ++i) {
    ASSERT_EQ(cov.covRegister(core::COV_REG_SUBSCRIBE, static_cast<uint16_t>(7 + i / 16), i % 16), 0) << i;
  }
  EXPECT_EQ(request(covReg(1, {1, 1, 0x00, 0x07, 2})), ack(1)) << "an existing entry needs no room";
  EXPECT_EQ(request(covReg(2, {1, 1, 0x00, 0x08, 16})), error(2, 30)) << "the 2049th subscription";
  EXPECT_EQ(cov.covRegister(core::COV_REG_UNSUBSCRIBE, 100, 3), 0);
  EXPECT_EQ(request(covReg(3, {1, 1, 0x00, 0x08, 16})), ack(3)) << "a freed entry is taken again";
  // Entries lie in the order they were made, with (7, 0) at index 0, so the distance is the index:
  // (100 - 7) * 16 + 3 = 1491, the place that (100, 3) gave up.
  EXPECT_EQ(cov.findEntry(8, 16) - cov.findEntry(7, 0), (100 - 7) * 16 + 3) << "the first free entry";
  cov.freeAll();
}

// Component 300 was never made, and the direct call gets its entry past the check a request would
// meet. With nothing to send the result is false; the entry stays in the table but no longer
// counts as pending.
TEST_F(CovTest, AnEntryWhoseComponentIsGoneIsLoggedAndKept) {
  ASSERT_EQ(cov.covRegister(core::COV_REG_SUBSCRIBE, 300, 0), 0);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(cov.sendCovMessage());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("covRegTab contain an invalid component. Id: 300"), std::string::npos) << out;
  EXPECT_EQ(cov.usedCount(), 1);
  EXPECT_FALSE(cov.isPending());
}

}  // namespace
