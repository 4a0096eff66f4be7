// The BACnet encodings against bytes worked out by hand, and the readers
// on truncated and malformed input.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "BacnetCodec.h"

namespace bacnet {
namespace {

using Bytes = std::vector<uint8_t>;

// Every case runs its lambda on a Writer and compares the whole output, so a stray or missing byte
// fails as surely as a wrong one. A tag byte holds the tag number in its high four bits, the
// context flag in bit 3 and the length in the low three: 0x22 is application tag 2 with two
// content bytes.
TEST(BacnetCodec, PrimitiveEncodingsMatchHandComputedBytes) {
  struct Case {
    const char* what;
    std::function<void(Writer&)> write;
    Bytes expected;
  };
  // Integers take the fewest bytes that hold them: 70000 is 0x011170, so three, and -129 needs two
  // (0xFF7F) because one signed byte ends at -128. Lengths above 4 move to an extra byte: ten
  // characters plus the character-set byte give 0x75, 0x0B. A bit string starts with its count of
  // unused bits, so 9 bits leave 7. An object id is type << 22 | instance, and a date holds the
  // year less 1900.
  const Case cases[] = {
      {"null", [](Writer& w) { w.appNull(); }, {0x00}},
      {"boolean true", [](Writer& w) { w.appBoolean(true); }, {0x11}},
      {"unsigned 0", [](Writer& w) { w.appUnsigned(0); }, {0x21, 0x00}},
      {"unsigned 256", [](Writer& w) { w.appUnsigned(256); }, {0x22, 0x01, 0x00}},
      {"unsigned 70000", [](Writer& w) { w.appUnsigned(70000); }, {0x23, 0x01, 0x11, 0x70}},
      {"unsigned max", [](Writer& w) { w.appUnsigned(0xFFFFFFFF); }, {0x24, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"signed -1", [](Writer& w) { w.appSigned(-1); }, {0x31, 0xFF}},
      {"signed -129", [](Writer& w) { w.appSigned(-129); }, {0x32, 0xFF, 0x7F}},
      {"signed 300", [](Writer& w) { w.appSigned(300); }, {0x32, 0x01, 0x2C}},
      {"real 1.5", [](Writer& w) { w.appReal(1.5f); }, {0x44, 0x3F, 0xC0, 0x00, 0x00}},
      {"double 1.5", [](Writer& w) { w.appDouble(1.5); }, {0x55, 0x08, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}},
      {"enumerated 1", [](Writer& w) { w.appEnumerated(1); }, {0x91, 0x01}},
      {"string ab", [](Writer& w) { w.appString("ab"); }, {0x73, 0x00, 'a', 'b'}},
      {"string of 10 (extended length)", [](Writer& w) { w.appString("0123456789"); },
       {0x75, 0x0B, 0x00, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}},
      {"bit string 1010", [](Writer& w) { w.appBitString({true, false, true, false}); }, {0x82, 0x04, 0xA0}},
      {"bit string of 9", [](Writer& w) { w.appBitString({true, false, false, false, false, false, false, false, true}); },
       {0x83, 0x07, 0x80, 0x80}},
      {"object id AV 195", [](Writer& w) { w.appObjectId(objectId(2, 195)); }, {0xC4, 0x00, 0x80, 0x00, 0xC3}},
      {"object id device 4194302", [](Writer& w) { w.appObjectId(objectId(8, 4194302)); },
       {0xC4, 0x02, 0x3F, 0xFF, 0xFE}},
      {"date 2027-01-04 Monday", [](Writer& w) { w.appDate(2027, 1, 4, 1); }, {0xA4, 127, 1, 4, 1}},
      {"time 13:05:09.42", [](Writer& w) { w.appTime(13, 5, 9, 42); }, {0xB4, 13, 5, 9, 42}},
      {"context 0 unsigned 5", [](Writer& w) { w.contextUnsigned(0, 5); }, {0x09, 0x05}},
      {"context 1 enumerated 85", [](Writer& w) { w.contextEnumerated(1, 85); }, {0x19, 0x55}},
      {"context 2 boolean", [](Writer& w) { w.contextBoolean(2, true); }, {0x29, 0x01}},
      {"context 20 (extended tag)", [](Writer& w) { w.contextUnsigned(20, 1); }, {0xF9, 0x14, 0x01}},
      {"opening and closing 3", [](Writer& w) {
         // A pair with nothing between shows the two marks alone: 3 << 4 with 0x0E opens, with
         // 0x0F closes.
         w.opening(3);
         w.closing(3);
       }, {0x3E, 0x3F}},
  };
  for (const Case& c : cases) {
    // A new Writer per case, since the comparison covers all bytes written so far.
    Writer w;
    c.write(w);
    EXPECT_EQ(w.bytes(), c.expected) << c.what;
  }
}

// One reader takes five values in a row, so a read that consumes too much or too little also
// breaks the reads after it. The null comes last: it is a tag byte without content, and atEnd()
// then proves that nothing is left over.
TEST(BacnetCodec, ValuesReadBackAsWritten) {
  Writer w;
  w.appSigned(-129);
  w.appReal(-2.25f);
  w.appString("room");
  w.appUnsigned(70000);
  w.appNull();
  Reader r(w.bytes().data(), w.size());
  AppValue v;
  ASSERT_TRUE(readAppValue(r, v));
  EXPECT_EQ(v.tag, TAG_SIGNED);
  EXPECT_EQ(v.i, -129);
  ASSERT_TRUE(readAppValue(r, v));
  // -2.25 has an exact float form, so comparing it with a double needs no tolerance.
  EXPECT_EQ(v.real, -2.25);
  ASSERT_TRUE(readAppValue(r, v));
  EXPECT_EQ(v.text, "room");
  ASSERT_TRUE(readAppValue(r, v));
  EXPECT_EQ(v.u, 70000u);
  ASSERT_TRUE(readAppValue(r, v));
  EXPECT_EQ(v.tag, TAG_NULL);
  EXPECT_TRUE(r.atEnd());
}

// Each input ends early or lies about a length; the readers must fail
// without touching a byte past the end (the buffers are exact copies, so
// the address sanitizer sees any overrun).
TEST(BacnetCodec, TruncatedAndLyingInputFailsInsideTheBuffer) {
  // These go to readAppValue(), which decodes one application value. In 0x75 the low bits 5 mean
  // that the length follows in the next byte; there 0xFE announces a two-byte length and 0xFF a
  // four-byte one, so a cut can fall inside the length itself.
  const Bytes primitives[] = {
      {0x22, 0x01},                    // unsigned of 2 with 1 byte
      {0x75},                          // extended length missing
      {0x75, 0xFE, 0x01},              // 2-byte length cut
      {0x75, 0xFF, 0x00, 0x00, 0x10},  // 4-byte length beyond the buffer
      {0x12},                          // application boolean with length 2
      {0x44, 0x3F, 0xC0},              // real cut
      {0x71, 0x05},                    // character string in an unknown character set
  };
  for (const Bytes& t : primitives) {
    const Bytes copy(t);
    Reader r(copy.data(), copy.size());
    AppValue v;
    EXPECT_FALSE(readAppValue(r, v)) << testing::PrintToString(t);
    // The failure must stay visible on the reader too, not just in the return value.
    EXPECT_TRUE(r.failed());
  }
  // These go to skipValue(), which has to pass over a whole construct: a primitive, or everything
  // from an opening tag to its closing tag.
  const Bytes values[] = {
      {0xF9},              // extended tag number missing
      {0x3E},              // opened, never closed
      {0x3E, 0x09},        // opened, content cut
      {0x3F},              // closing without opening
      {0x1A, 0x01},        // context 1 of 2 bytes cut
  };
  for (const Bytes& t : values) {
    const Bytes copy(t);
    Reader r(copy.data(), copy.size());
    EXPECT_FALSE(r.skipValue()) << testing::PrintToString(t);
  }
  // The good counterpart: opening 3, context 0 with one byte, an empty pair of tag 1, closing 3.
  // One call must take all six bytes.
  const Bytes whole = {0x3E, 0x09, 0x05, 0x1E, 0x1F, 0x3F};
  Reader ok(whole.data(), whole.size());
  EXPECT_TRUE(ok.skipValue());
  EXPECT_TRUE(ok.atEnd());
  // Unbounded nesting stops at the nesting limit.
  Bytes deep(200, 0x0E);
  // 0x0E is opening tag 0, so the input is 200 levels deep without a single closing tag.
  Reader r(deep.data(), deep.size());
  EXPECT_FALSE(r.skipValue());
}

TEST(BacnetCodec, HeadersDecodeAndRefuseWhatIsShortOrInconsistent) {
  // Original-Unicast, NPDU expecting a reply, confirmed ReadProperty.
  const Bytes frame = {0x81, 0x0A, 0x00, 0x11, 0x01, 0x04, 0x00, 0x05, 0x07, 0x0C,
                       0x0C, 0x00, 0x80, 0x00, 0xC3, 0x19, 0x55};
  // The three decoders form a chain: decodeBvlc() yields the NPDU's pointer and size, decodeNpdu()
  // the APDU's. The frame's length field is 0x0011, its full 17 bytes.
  Bvlc b;
  ASSERT_TRUE(decodeBvlc(frame.data(), frame.size(), b));
  EXPECT_EQ(b.function, BVLC_ORIGINAL_UNICAST);
  Npdu n;
  ASSERT_TRUE(decodeNpdu(b.npdu, b.npduSize, n));
  EXPECT_TRUE(n.expectingReply);
  Apdu a;
  ASSERT_TRUE(decodeApdu(n.apdu, n.apduSize, a));
  EXPECT_EQ(a.type, PDU_CONFIRMED);
  // The request carries the code 5, which stands for 1476 bytes.
  EXPECT_EQ(a.maxApdu, 1476);
  EXPECT_EQ(a.invokeId, 7);
  EXPECT_EQ(a.service, 12);
  // What follows the four header bytes: five for the object id and two for the property.
  EXPECT_EQ(a.bodySize, 7u);

  // The length field still says 17, or is itself cut off, so no shorter piece may pass.
  for (size_t cut = 0; cut < frame.size(); ++cut) {
    const Bytes part(frame.begin(), frame.begin() + static_cast<long>(cut));
    EXPECT_FALSE(decodeBvlc(part.data(), part.size(), b)) << "BVLC length differs at " << cut;
  }
  // The same frame with the BVLC length patched: headers cut short.
  for (size_t cut = 4; cut < 10; ++cut) {
    const Bytes part(frame.begin(), frame.begin() + static_cast<long>(cut));
    Bytes patched = part;
    patched[3] = static_cast<uint8_t>(cut);
    // With the length made to agree, the BVLC layer accepts and the fault is left to the next
    // layers. At 4 and 5 bytes the NPDU lacks its version or control byte; from 6 to 9 the APDU
    // has 0 to 3 of its four header bytes. The && keeps decodeApdu() from using what an earlier
    // round left in n.
    ASSERT_TRUE(decodeBvlc(patched.data(), patched.size(), b));
    const bool npdu = decodeNpdu(b.npdu, b.npduSize, n);
    EXPECT_FALSE(npdu && decodeApdu(n.apdu, n.apduSize, a)) << cut;
  }
  const Bytes routedNoSadr = {0x01, 0x08, 0x00, 0x05, 0x00};  // SNET with SLEN 0
  EXPECT_FALSE(decodeNpdu(routedNoSadr.data(), routedNoSadr.size(), n));
  const Bytes wrongVersion = {0x02, 0x00, 0x10, 0x08};
  EXPECT_FALSE(decodeNpdu(wrongVersion.data(), wrongVersion.size(), n));
}

// The request's source network and address become the reply's destination: control 0x20, network
// 0x1234, address length 1, address 0x0A, then hop count 0xFF.
TEST(BacnetCodec, FrameAnswersARoutedRequestToItsSource) {
  Npdu request;
  request.hasSnet = true;
  request.snet = 0x1234;
  request.sadr = {0x0A};
  Writer w;
  beginFrame(w, BVLC_ORIGINAL_UNICAST, &request, false);
  w.u8(0x20);
  // Comes after the last body byte, because the length it fills in (0x000C) counts the whole
  // frame.
  finishBvlc(w);
  const Bytes expected = {0x81, 0x0A, 0x00, 0x0C, 0x01, 0x20, 0x12, 0x34, 0x01, 0x0A, 0xFF, 0x20};
  EXPECT_EQ(w.bytes(), expected);
}

}  // namespace
}  // namespace bacnet
