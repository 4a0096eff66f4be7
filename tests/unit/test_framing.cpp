// Frame encoding and decoding.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "comm/MsgBuff.h"

namespace {

using core::MsgBuff;
using Bytes = std::vector<uint8_t>;

Bytes encode(const Bytes& msg) {
  MsgBuff m;
  m.reset();
  EXPECT_EQ(m.toLinkMessage(msg.data(), static_cast<int>(msg.size())), 0);
  return Bytes(m.buf, m.buf + m.len);
}

// Feeds `wire` in pieces of `step` bytes and returns every complete message.
std::vector<Bytes> decode(const Bytes& wire, size_t step, MsgBuff& m) {
  std::vector<Bytes> out;
  for (size_t at = 0; at < wire.size(); at += step) {
    const int to = static_cast<int>(std::min(wire.size(), at + step));
    int from = static_cast<int>(at);
    while (from < to) {
      from = m.rcvBytes(wire.data(), from, to);
      if (m.state == MsgBuff::COMPLETE && m.err == 0) {
        out.emplace_back(m.buf, m.buf + m.len);
        m.reset();
      }
    }
  }
  return out;
}

std::vector<Bytes> decode(const Bytes& wire, size_t step = 1 << 20) {
  MsgBuff m;
  m.reset();
  return decode(wire, step, m);
}

TEST(Framing, WorkedExamples) {
  const struct {
    Bytes msg;
    Bytes frame;
  } cases[] = {
      {{0x01, 0x3D, 0x05}, {0x7F, 0x01, 0x3D, 0x05, 0x00, 0x43, 0x7E}},
      {{0x01, 0xC1, 0x05, 0x00, 0x01}, {0x7F, 0x01, 0xC1, 0x05, 0x00, 0x01, 0xFF, 0xC8, 0x7E}},
      {{0x01, 0x81, 0x7E}, {0x7F, 0x01, 0x81, 0x2E, 0x81, 0x00, 0x00, 0x7E}},
      {{}, {0x7F, 0x00, 0x00, 0x7E}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(encode(tc.msg), tc.frame);
    const auto got = decode(tc.frame);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], tc.msg);
  }
}

TEST(Framing, EveryEscapedValueAndChecksumByteSurvivesSplitsAtEveryByte) {
  // Values that must be escaped, in the message and (0x2E high byte: sum
  // 0x2E7E...) in the checksum.
  Bytes msg = {0x2E, 0x7E, 0x7F, 0x00, 0xFF, 0x80, 0x81, 0xD1};
  for (int i = 0; i < 40; ++i) msg.push_back(static_cast<uint8_t>(i * 37));
  const Bytes frame = encode(msg);
  for (size_t i = 1; i + 1 < frame.size(); ++i) {
    EXPECT_NE(frame[i], 0x7F);
    EXPECT_NE(frame[i], 0x7E);
  }
  for (size_t step = 1; step <= frame.size(); ++step) {
    const auto got = decode(frame, step);
    ASSERT_EQ(got.size(), 1u) << "pieces of " << step;
    EXPECT_EQ(got[0], msg);
  }
}

TEST(Framing, ChecksumBytesAreEscaped) {
  // 0x2E + 0x7E... pick messages whose checksum bytes are 0x7E, 0x7F, 0x2E.
  const Bytes lowIs7E = {0x7E};          // sum 126 -> 00 7E
  const Bytes highIs2E = {0x7F, 0x7F};   // escaped payload, sum 254 -> 00 FE
  for (const Bytes& msg : {lowIs7E, highIs2E, Bytes{0x2E}, Bytes{0x7F}}) {
    const Bytes frame = encode(msg);
    for (size_t i = 1; i + 1 < frame.size(); ++i) EXPECT_NE(frame[i], 0x7E);
    const auto got = decode(frame);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], msg);
  }
  EXPECT_EQ(encode({0x7E}), (Bytes{0x7F, 0x2E, 0x81, 0x00, 0x2E, 0x81, 0x7E}));
}

TEST(Framing, TwoFramesInOneWriteAndNoiseBetween) {
  Bytes wire = {0x00, 0x13};
  const Bytes a = encode({1, 2, 3});
  const Bytes b = encode({4, 5});
  wire.insert(wire.end(), a.begin(), a.end());
  wire.push_back(0x55);  // stray byte between frames: ignored
  wire.insert(wire.end(), b.begin(), b.end());
  const auto got = decode(wire);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Bytes{1, 2, 3}));
  EXPECT_EQ(got[1], (Bytes{4, 5}));
}

TEST(Framing, MalformedFrames) {
  const struct {
    const char* name;
    Bytes wire;
    int err;  // decoder error right after the wire
  } cases[] = {
      {"StartByteRestarts", {0x7F, 0x01, 0x02, 0x7F, 0x01, 0x3D, 0x05, 0x00, 0x43, 0x7E}, 0},
      {"BadEscape", {0x7F, 0x01, 0x2E, 0x41, 0x05, 0x00, 0x43, 0x7E}, -2},
      {"ChecksumMismatch", {0x7F, 0x01, 0x3D, 0x05, 0x00, 0x44, 0x7E}, 0},
      {"TooShortForAChecksum", {0x7F, 0x05, 0x7E}, 0},
      {"EndWithoutStart", {0x01, 0x02, 0x7E}, 0},
  };
  for (const auto& tc : cases) {
    MsgBuff m;
    m.reset();
    const auto got = decode(tc.wire, 1 << 20, m);
    if (std::string(tc.name) == "StartByteRestarts") {
      ASSERT_EQ(got.size(), 1u) << tc.name;
      EXPECT_EQ(got[0], (Bytes{0x01, 0x3D, 0x05}));
    } else {
      EXPECT_TRUE(got.empty()) << tc.name;
      EXPECT_EQ(m.state, MsgBuff::HUNTING) << tc.name;
    }
    if (tc.err != 0) {
      EXPECT_EQ(m.err, tc.err) << tc.name;
    }
  }
  // After a bad escape the decoder waits for the next start byte.
  MsgBuff m;
  m.reset();
  const Bytes bad = {0x7F, 0x01, 0x2E, 0x41};
  EXPECT_EQ(m.rcvBytes(bad.data(), 0, 4), 4);
  EXPECT_EQ(m.err, MsgBuff::ERR_BAD_ESCAPE);
  const Bytes good = encode({9});
  const auto got = decode(good, 1 << 20, m);
  ASSERT_EQ(got.size(), 1u);
}

TEST(Framing, LengthLimits) {
  // 4096 unescaped bytes between start and end (4094 + checksum) pass.
  // (An encoded frame must fit in 4096 bytes with its start and end bytes,
  // so this one is built by hand: the sum 4094 is 0x0FFE, nothing escaped.)
  Bytes frame = {0x7F};
  frame.insert(frame.end(), 4094, 0x01);
  frame.insert(frame.end(), {0x0F, 0xFE, 0x7E});
  auto got = decode(frame);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 4094u);
  // 4097 do not.
  Bytes longWire = {0x7F};
  longWire.insert(longWire.end(), 4097, 0x01);
  longWire.push_back(0x7E);
  MsgBuff m;
  m.reset();
  EXPECT_TRUE(decode(longWire, 1 << 20, m).empty());
  EXPECT_EQ(m.err, MsgBuff::ERR_TOO_LONG);
  // An escape-heavy message that cannot fit is refused and leaves len 0.
  MsgBuff out;
  out.reset();
  const Bytes escapes(2048, 0x7E);
  EXPECT_EQ(out.toLinkMessage(escapes.data(), 2048), -1);
  EXPECT_EQ(out.len, 0);
}

TEST(Framing, ByteAtATimeFormAndCompleteRecord) {
  MsgBuff m;
  m.reset();
  for (uint8_t b : Bytes{0x7F, 0x01, 0x2E, 0x80, 0x00, 0x00, 0x7E}) EXPECT_EQ(m.rcvByte(b), 0);
  EXPECT_EQ(m.state, MsgBuff::COMPLETE);
  EXPECT_EQ(m.len, 4) << "rcvByte keeps the checksum bytes";
  EXPECT_EQ(m.buf[1], 0x7F);
  EXPECT_EQ(m.rcvByte(0x05), MsgBuff::ERR_AFTER_COMPLETE);
  EXPECT_EQ(MsgBuff::calcCrc(reinterpret_cast<const int8_t*>("\x01\xC1\x05\x00\x01"), 5), -56);
  EXPECT_EQ(MsgBuff::calcCrc(nullptr, 0), 0);
}

}  // namespace
