// The dispatcher and the READ, WRITE and INVOKE handlers, byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "comm/AppComm.h"
#include "comm/AppMsg.h"
#include "comm/CommService.h"
#include "comm/CommStack.h"
#include "comm/MsgBuff.h"
#include "comm/QnxIpcStack.h"
#include "core/App.h"
#include "core/Folder.h"
#include "core/Link.h"
#include "core/Sys.h"
#include "support/AllTypesComponent.h"
#include "support/CapturingStack.h"
#include "support/RecordingCovMonitor.h"

namespace {

using testing_support::Bytes;
using core::Component;
using testing_support::AllTypesComponent;
using testing_support::AllTypesSlots;
using testing_support::allTypesSlot;

// Each test starts from a newly initialised tree in the shared core::Sys::app, with ids that the
// raw messages can hard-code: CommService is 1, three folders take 2 to 4 and comp is 5, written
// as 0x00, 0x05. request() hands the bytes to the capturing stack and returns the reply, which is
// empty when there was none.
class AppCommTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::Link::initFunctions();
    ASSERT_TRUE(app.initApp(10));
    ASSERT_FALSE(app.add(app, "CommService", core::CommService::TYPE).isNull());  // id 1
    // These folders only use up ids 2 to 4. Adding or dropping one moves comp away from id 5, and
    // every message below that names 0x00, 0x05 would then reach another component; the assertion
    // on comp->id stops the test first.
    for (const char* n : {"f2", "f3", "f4"}) app.add(app, n, core::Folder::TYPE);
    comp = static_cast<AllTypesComponent*>(&app.add(app, "all", testing_support::ALL_TYPES_TYPE));
    ASSERT_EQ(comp->id, 5);
    other = static_cast<AllTypesComponent*>(&app.add(app, "other", testing_support::ALL_TYPES_TYPE));
  }
  void TearDown() override { app.cleanupApp(); }
  Bytes request(const Bytes& msg) { return stack.request(msg); }
  const core::Slot& s(int id) { return allTypesSlot(id); }

  core::App& app = core::Sys::app;
  testing_support::CapturingStack stack;
  AllTypesComponent* comp = nullptr;
  AllTypesComponent* other = nullptr;
};

TEST_F(AppCommTest, WorkedReadAndWriteExchanges) {
  comp->setDouble(s(AllTypesSlots::D), 1.5);
  // The bytes are version 1, type 1, tag 7 and one item, made of the component id 5 (high byte
  // first) and the slot. The reply sets 0x80 in the type, echoes the tag and repeats id and slot
  // before value type 7 and 1.5 as a big-endian double, 3F F8 and six zero bytes.
  EXPECT_EQ(request({0x01, 0x01, 0x07, 0x01, 0x00, 0x05, AllTypesSlots::D}),
            (Bytes{0x01, 0x81, 0x07, 0x01, 0x00, 0x05, AllTypesSlots::D, 0x07, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}));
  comp->setBool(s(AllTypesSlots::B), false);
  EXPECT_EQ(request({0x01, 0x02, 0x08, 0x01, 0x00, 0x05, AllTypesSlots::B, 0x01, 0x01}), (Bytes{0x01, 0x82, 0x08}));
  EXPECT_TRUE(comp->getBool(s(AllTypesSlots::B)));
  // A READ of zero items is a valid request: it gets a normal reply with a count of 0, not an
  // error.
  EXPECT_EQ(request({0x01, 0x01, 0x09, 0x00}), (Bytes{0x01, 0x81, 0x09, 0x00}));
}

TEST_F(AppCommTest, ErrorReplies) {
  const struct {
    const char* name;
    Bytes msg;
    int code;
  } cases[] = {
      {"read unknown component", {1, 1, 3, 1, 0x00, 0x30, 2}, 1},
      {"read unknown slot", {1, 1, 3, 1, 0x00, 0x05, 99}, 2},
      {"read an action", {1, 1, 3, 1, 0x00, 0x05, AllTypesSlots::ACT}, 11},
      {"read short item", {1, 1, 3, 2, 0x00, 0x05, 2, 0x00}, 5},
      {"read no count", {1, 1, 3}, 5},
      {"write wrong type", {1, 2, 3, 1, 0x00, 0x05, AllTypesSlots::I, 7, 0, 0, 0, 0, 0, 0, 0, 0}, 3},
      {"write an action", {1, 2, 3, 1, 0x00, 0x05, AllTypesSlots::ACT, 0}, 10},
      {"write short value", {1, 2, 3, 1, 0x00, 0x05, AllTypesSlots::I, 4, 0, 0}, 5},
      {"write unknown component", {1, 2, 3, 1, 0x00, 0x31, 2, 1, 1}, 1},
      {"invoke not an action", {1, 7, 3, 0x00, 0x05, AllTypesSlots::I, 4, 0, 0, 0, 1}, 20},
      {"invoke wrong type", {1, 7, 3, 0x00, 0x05, AllTypesSlots::ACT, 1, 1}, 6},
      {"invoke short", {1, 7, 3, 0x00}, 5},
      {"cov from the host", {1, 4, 3}, 4},
      {"device discover", {1, 62, 3}, 4},
      {"unknown type", {1, 99, 3}, 4},
  };
  for (const auto& tc : cases) {
    const Bytes reply = request(tc.msg);
    // An error reply carries the request type with 0xC0 set, so 1 becomes 0xC1 and 62 (0x3E)
    // becomes 0xFE. Type 99 (0x63) already has bit 0x40, and becomes 0xE3. The fixed 0x03 works
    // because each message in the table uses tag 3.
    const Bytes expected = {0x01, static_cast<uint8_t>(tc.msg[1] | 0xC0), 0x03, 0x00, static_cast<uint8_t>(tc.code)};
    EXPECT_EQ(reply, expected) << tc.name;
  }
}

TEST_F(AppCommTest, UndecodableHeadersGetNoReply) {
  EXPECT_TRUE(request({0x02, 0x01, 0x07, 0x00}).empty()) << "version 2";
  EXPECT_TRUE(request({0x01, 0x01}).empty()) << "too short";
}

TEST_F(AppCommTest, ReadAllSlotsFillsWholeValuesAndKeepsTheCountTrue) {
  Bytes msg = {0x01, 0x01, 0x04, 30};
  // Slot 0xFF asks for all slots of component 5. Repeating it 30 times asks for more than one
  // message can hold, so the reply has to stop at a value boundary.
  for (int i = 0; i < 30; ++i) msg.insert(msg.end(), {0x00, 0x05, 0xFF});
  const Bytes reply = request(msg);
  ASSERT_GT(reply.size(), 4u);
  EXPECT_LE(reply.size(), 2048u);
  // Walk the values: each is id(2) slot(1) type(1) value; count them.
  static constexpr int kSize[] = {0, 1, 1, 2, 4, 8, 4, 8, 2, 5, 5, 9, 2};
  size_t at = 4;
  int values = 0;
  while (at < reply.size()) {
    ASSERT_LE(at + 4, reply.size());
    const uint8_t type = reply[at + 3];
    // kSize is indexed by the value type and gives the bytes after the type byte. For a Buf its 2
    // covers just the length field, so the content length is read from those two bytes and added.
    size_t n = kSize[type];
    if (type == core::VT_BUF) n += (reply[at + 4] << 8 | reply[at + 5]);
    at += 4 + n;
    ++values;
  }
  EXPECT_EQ(at, reply.size()) << "no partial value at the end";
  // The count in the reply is the number of values that were written, not the 30 items asked for.
  EXPECT_EQ(reply[3], values);
  EXPECT_GT(2048u - reply.size(), 0u);
  // A named slot after the message is full fails the whole READ with 9.
  msg[3] = 31;
  // The count byte was raised to 31 for this extra item; without that the new item would lie
  // outside the request.
  msg.insert(msg.end(), {0x00, 0x05, AllTypesSlots::SD});
  EXPECT_EQ(request(msg), (Bytes{0x01, 0xC1, 0x04, 0x00, 0x09}));
}

TEST_F(AppCommTest, WritesNotifyOnlyOnChangeAndLinkedSlotsAreRefused) {
  testing_support::RecordingCovMonitor cov;
  comp->setInt(s(AllTypesSlots::I), 7);
  // setInt above may itself have been recorded, so the list is emptied to leave only what the
  // WRITE causes.
  cov.events.clear();
  EXPECT_EQ(request({1, 2, 3, 1, 0x00, 0x05, AllTypesSlots::I, 4, 0, 0, 0, 7}), (Bytes{1, 0x82, 3}));
  EXPECT_TRUE(cov.events.empty()) << "the same value runs no hooks";
  comp->setFloat(s(AllTypesSlots::F), NAN);
  cov.events.clear();
  // 7F C0 00 00 is a float NaN. NaN compares unequal to itself, so a plain comparison of old and
  // new value would report a change here.
  EXPECT_EQ(request({1, 2, 3, 1, 0x00, 0x05, AllTypesSlots::F, 6, 0x7F, 0xC0, 0x00, 0x00}), (Bytes{1, 0x82, 3}));
  EXPECT_TRUE(cov.events.empty()) << "NaN over NaN runs no hooks";

  ASSERT_NE(app.addLink(*other, s(AllTypesSlots::I), *comp, s(AllTypesSlots::I)), nullptr);
  // This is the same message that succeeded above. Only the link into the slot makes the
  // difference, and it is refused with 10 although the value would not change.
  EXPECT_EQ(request({1, 2, 3, 1, 0x00, 0x05, AllTypesSlots::I, 4, 0, 0, 0, 7}), (Bytes{1, 0xC2, 3, 0, 10}));

  // The first of three entries is applied, the second names an unknown slot.
  EXPECT_EQ(request({1, 2, 3, 3, 0x00, 0x05, AllTypesSlots::BY, 2, 9, 0x00, 0x05, 200, 2, 1, 0x00, 0x05,
                     AllTypesSlots::BY, 2, 10}),
            (Bytes{1, 0xC2, 3, 0, 2}));
  // Entries are applied one after the other and are not rolled back: 9 from the first stays, and
  // the 10 in the third is never reached.
  EXPECT_EQ(comp->getByte(s(AllTypesSlots::BY)), 9);
}

TEST_F(AppCommTest, BufWritesAlwaysRunTheHooks) {
  testing_support::RecordingCovMonitor cov;
  // 10 bytes into the 8-byte text Buf: error 8, hooks run, value kept.
  Bytes msg = {1, 2, 3, 1, 0x00, 0x05, AllTypesSlots::TEXT, 12, 0x00, 10};
  msg.insert(msg.end(), 10, 'x');
  EXPECT_EQ(request(msg), (Bytes{1, 0xC2, 3, 0, 8}));
  ASSERT_EQ(cov.events.size(), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(comp->getBuf(s(AllTypesSlots::TEXT))->data), "abc");
  // The same 3 bytes again still notify.
  EXPECT_EQ(request({1, 2, 3, 1, 0x00, 0x05, AllTypesSlots::BYTES, 12, 0x00, 0x02, 0x0A, 0x1B}), (Bytes{1, 0x82, 3}));
  EXPECT_EQ(request({1, 2, 3, 1, 0x00, 0x05, AllTypesSlots::BYTES, 12, 0x00, 0x02, 0x0A, 0x1B}), (Bytes{1, 0x82, 3}));
  // One event comes from the refused 10-byte write and one from each of the two equal BYTES
  // writes, because Buf content is not compared first.
  EXPECT_EQ(cov.events.size(), 3u);
  EXPECT_EQ(comp->getBuf(s(AllTypesSlots::BYTES))->used, 2);
}

TEST_F(AppCommTest, InvokeCallsTheActionWithItsArgument) {
  // The App's actions: pause (void) sets paused.
  const uint8_t pause = static_cast<uint8_t>(core::App::SLOT_PAUSE.id);
  // The App is a shared object, so the flag is set here and not taken as given from earlier tests.
  app.paused = false;
  // Component id 0 is the App, and the final 0 is the argument's value type, void, which has no
  // bytes after it.
  EXPECT_EQ(request({1, 7, 4, 0x00, 0x00, pause, 0}), (Bytes{1, 0x87, 4}));
  EXPECT_TRUE(app.paused);
  EXPECT_EQ(app.executingCompId, 0);
  EXPECT_EQ(request({1, 7, 4, 0x00, 0x00, pause, 0}), (Bytes{1, 0x87, 4}));
  const uint8_t resume = static_cast<uint8_t>(core::App::SLOT_RESUME.id);
  EXPECT_EQ(request({1, 7, 4, 0x00, 0x00, resume, 0}), (Bytes{1, 0x87, 4}));
  EXPECT_FALSE(app.paused);
}

}  // namespace
