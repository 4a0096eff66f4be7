// Message headers, names, primitive encodings and typed values.
#include <gtest/gtest.h>

#include <vector>

#include "comm/AppMsg.h"
#include "support/AllTypesComponent.h"

namespace {

using core::AppMsg;
using core::AppMsgOut;
using Bytes = std::vector<uint8_t>;
using testing_support::AllTypesSlots;
using testing_support::allTypesSlot;

Bytes bytesOf(const AppMsgOut& out) { return Bytes(out.data(), out.data() + out.size()); }

// The header is three bytes in the order version, type, tag, so {1, 0x02, 9} decodes to type 2 and
// tag 9.
TEST(AppMsg, HeaderDecoding) {
  const uint8_t ok[] = {1, 0x02, 9};
  AppMsg a(ok, 3);
  EXPECT_EQ(a.decodeHeader(), 0);
  EXPECT_EQ(a.type, 2);
  EXPECT_EQ(a.tag, 9);
  const uint8_t v2[] = {2, 0x01, 3};
  AppMsg b(v2, 3);
  EXPECT_EQ(b.decodeHeader(), core::MsgErr::UNSUPPORTED_VERSION);
  EXPECT_EQ(b.tag, 3) << "type and tag are read all the same";
  // The length argument sets the limit, not the array: with 2 of the 3 bytes the tag is missing
  // and the header is rejected.
  AppMsg c(ok, 2);
  EXPECT_EQ(c.decodeHeader(), core::MsgErr::INVALID_MSG_FORMAT);
}

TEST(AppMsg, RepliesCarryTheRequestTag) {
  const uint8_t read[] = {1, 0x01, 5};
  AppMsg req(read, 3);
  ASSERT_EQ(req.decodeHeader(), 0);
  // The reply type is the request type with the top two bits set, READ 0x01 giving 0xC1; the tag
  // follows, then the error code in two bytes, high byte first.
  AppMsgOut err;
  err.initError(req, 1);
  EXPECT_EQ(bytesOf(err), (Bytes{0x01, 0xC1, 0x05, 0x00, 0x01}));
  const uint8_t write[] = {1, 0x02, 8};
  AppMsg w(write, 3);
  ASSERT_EQ(w.decodeHeader(), 0);
  // A plain response sets just the top bit, so 0x02 becomes 0x82.
  AppMsgOut ack;
  ack.initResponse(w);
  EXPECT_EQ(bytesOf(ack), (Bytes{0x01, 0x82, 0x08}));
}

TEST(AppMsg, EngineTagsWrapToOne) {
  // The counter is static and outlives a test, so it is set to a known start. After 255 it goes
  // back to 1, skipping 0; initOutgoing then takes the next tag, which is 2.
  AppMsgOut::lastTag = 0;
  for (int i = 1; i <= 255; ++i) EXPECT_EQ(AppMsgOut::getNextTag(), i);
  EXPECT_EQ(AppMsgOut::getNextTag(), 1);
  AppMsgOut out;
  out.initOutgoing(core::MsgType::COV);
  EXPECT_EQ(bytesOf(out), (Bytes{0x01, 0x04, 0x02}));
}

TEST(AppMsg, Names) {
  EXPECT_STREQ(AppMsg::typeToString(1), "READ");
  EXPECT_STREQ(AppMsg::typeToString(11), "COMPONENT_QUERY");
  EXPECT_STREQ(AppMsg::typeToString(61), "HEART_BEAT");
  EXPECT_STREQ(AppMsg::typeToString(12), "HOST_OPTIONS");
  // A number without a name comes back as its decimal text, as error codes 0 and 29 do below.
  EXPECT_STREQ(AppMsg::typeToString(13), "13");
  EXPECT_STREQ(core::MsgErrorToStr::errorToString(0), "0");
  EXPECT_STREQ(core::MsgErrorToStr::errorToString(28), "UNFOUND_TYPE");
  EXPECT_STREQ(core::MsgErrorToStr::errorToString(117), "ILLEGAL_FILE");
  EXPECT_STREQ(core::MsgErrorToStr::errorToString(29), "29");
}

TEST(AppMsg, ReadsAndWritesRespectTheLimits) {
  const uint8_t data[] = {0x01, 0x02, 0x03};
  AppMsg in(data, 3);
  uint16_t u2;
  uint32_t u4;
  EXPECT_EQ(in.readU2(u2), 0);
  EXPECT_EQ(u2, 0x0102);
  EXPECT_EQ(in.readU4(u4), core::MsgErr::INVALID_MSG_FORMAT);
  EXPECT_EQ(in.pos(), 2) << "a failed read consumes nothing";
  AppMsgOut out;
  std::vector<uint8_t> big(AppMsgOut::CAPACITY, 0);
  EXPECT_EQ(out.writeBytes(big.data(), AppMsgOut::CAPACITY), 0);
  EXPECT_EQ(out.writeU1(1), core::MsgErr::EXCEEDED_MAX_MSG_SIZE);
}

TEST(AppMsg, ObjectPropertyValuesOfEveryType) {
  std::unique_ptr<core::Component> c(testing_support::ALL_TYPES_TYPE.addComponentInstance());
  // The two bytes of the id differ, so a swapped byte order would show in the expected prefix
  // 0x01, 0x05.
  c->id = 0x0105;
  c->setStatusDouble(allTypesSlot(AllTypesSlots::SD), {0x10, 1.0});
  c->setShort(allTypesSlot(AllTypesSlots::SH), 0xBEEF);
  c->setInt(allTypesSlot(AllTypesSlots::I), -2);
  c->setStatusBool(allTypesSlot(AllTypesSlots::SB), {0x01, true});
  const uint8_t five[] = {'h', 'e', 'l', 'l', 'o'};
  // The length 4 cuts off the fifth character, hence the expected count of 4 and "hell".
  c->setBufBytes(allTypesSlot(AllTypesSlots::BYTES), five, 4);
  // F and TEXT are not set above, so their rows hold the type's defaults: 0x3FC00000 is 1.5f, and
  // the text is its length 3 and "abc".
  const struct {
    int slot;
    Bytes value;  // type id and value bytes
  } cases[] = {
      {AllTypesSlots::SD, {11, 0x10, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
      {AllTypesSlots::SH, {3, 0xBE, 0xEF}},
      {AllTypesSlots::I, {4, 0xFF, 0xFF, 0xFF, 0xFE}},
      {AllTypesSlots::SB, {8, 0x01, 0x01}},
      {AllTypesSlots::F, {6, 0x3F, 0xC0, 0x00, 0x00}},
      {AllTypesSlots::BYTES, {12, 0x00, 0x04, 'h', 'e', 'l', 'l'}},
      {AllTypesSlots::TEXT, {12, 0x00, 0x03, 'a', 'b', 'c'}},
  };
  for (const auto& tc : cases) {
    AppMsgOut out;
    ASSERT_EQ(out.addObjPropVal(*c, allTypesSlot(tc.slot)), 0);
    Bytes expected = {0x01, 0x05, static_cast<uint8_t>(tc.slot)};
    expected.insert(expected.end(), tc.value.begin(), tc.value.end());
    EXPECT_EQ(bytesOf(out), expected) << allTypesSlot(tc.slot).name;
  }
  AppMsgOut out;
  EXPECT_EQ(out.addObjPropVal(*c, allTypesSlot(AllTypesSlots::ACT)), core::MsgErr::INVALID_TYPE);
  // A value that does not fit reports 9.
  AppMsgOut full;
  // The property needs 13 bytes: two for the id, one each for slot, type and status, eight for the
  // double. Six are left here.
  std::vector<uint8_t> pad(AppMsgOut::CAPACITY - 6, 0);
  full.writeBytes(pad.data(), static_cast<int>(pad.size()));
  EXPECT_EQ(full.addObjPropVal(*c, allTypesSlot(AllTypesSlots::SD)), core::MsgErr::EXCEEDED_MAX_MSG_SIZE);
}

}  // namespace
