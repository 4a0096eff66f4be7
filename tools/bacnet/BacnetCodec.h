// The BACnet/IP encodings vynbacnet speaks: the virtual link layer's
// header (BVLC), the network header (NPDU), the application header (APDU)
// and the tagged values inside the services.
//
//   BVLC   0x81, function (1), length of the whole datagram (2, big-endian);
//          function 0x04 (forwarded) carries the originator's address
//          (4 + port 2) before the NPDU.
//   NPDU   version 0x01, control (1): 0x80 network message, 0x20 DNET
//          present, 0x08 SNET present, 0x04 a reply is expected, 0x03
//          priority; then DNET (2) DLEN (1) DADR, SNET (2) SLEN (1) SADR,
//          hop count (1, only with DNET), and for a network message its
//          type (1) and a vendor id (2) for types 0x80 and above.
//   APDU   the PDU type in the high nibble of the first byte: 0 confirmed
//          request (flags, max segments and max APDU, invoke id, [sequence,
//          window when segmented], service), 1 unconfirmed request
//          (service), 2 simple ack, 3 complex ack, 4 segment ack, 5 error,
//          6 reject, 7 abort.
//   Tag    tag number (high nibble; 15: one more byte holds it), 0x08 for a
//          context tag, and the length in the low three bits (5: the length
//          follows in 1 byte, or 254 + 2 bytes, or 255 + 4 bytes; 6 and 7 on
//          a context tag open and close a constructed value). An
//          application boolean carries its value in the length bits.
//
// Reader carries the end of its buffer and never reads past it: every
// accessor returns false on a short or malformed input and leaves the
// reader failed (later calls fail too). Writer appends to a vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bacnet {

// Application tag numbers.
enum AppTag : uint8_t {
  TAG_NULL = 0,
  TAG_BOOLEAN = 1,
  TAG_UNSIGNED = 2,
  TAG_SIGNED = 3,
  TAG_REAL = 4,
  TAG_DOUBLE = 5,
  TAG_OCTET_STRING = 6,
  TAG_CHARACTER_STRING = 7,
  TAG_BIT_STRING = 8,
  TAG_ENUMERATED = 9,
  TAG_DATE = 10,
  TAG_TIME = 11,
  TAG_OBJECT_ID = 12,
};

struct Tag {
  uint8_t number = 0;
  bool context = false;
  bool opening = false;
  bool closing = false;
  uint32_t length = 0;  // content bytes; an application boolean's value
};

constexpr uint32_t MAX_INSTANCE = 4194303;  // also "any instance" in requests

inline uint32_t objectId(uint16_t type, uint32_t instance) {
  return static_cast<uint32_t>(type & 0x3FF) << 22 | (instance & MAX_INSTANCE);
}
inline uint16_t objectType(uint32_t id) { return static_cast<uint16_t>(id >> 22); }
inline uint32_t objectInstance(uint32_t id) { return id & MAX_INSTANCE; }

class Reader final {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  bool atEnd() const { return p_ == end_; }
  bool failed() const { return failed_; }
  const uint8_t* position() const { return p_; }

  bool u8(uint8_t& v);
  bool u16(uint16_t& v);
  bool u32(uint32_t& v);
  bool skip(size_t n);

  // The next tag without consuming it.
  bool peekTag(Tag& t);
  bool tag(Tag& t);
  // Whether the next tag is context tag `n` (of any form).
  bool nextIsContext(uint8_t n);
  bool nextIsOpening(uint8_t n);
  bool nextIsClosing(uint8_t n);

  // Content readers after a tag; `len` is the tag's length.
  bool unsignedContent(uint32_t len, uint32_t& v);
  bool signedContent(uint32_t len, int32_t& v);
  bool realContent(uint32_t len, float& v);
  bool doubleContent(uint32_t len, double& v);
  bool stringContent(uint32_t len, std::string& v);  // UTF-8 (charset 0) only

  // A context-tagged primitive value of tag `n`.
  bool contextUnsigned(uint8_t n, uint32_t& v);
  bool contextEnumerated(uint8_t n, uint32_t& v) { return contextUnsigned(n, v); }
  bool contextObjectId(uint8_t n, uint32_t& v);
  bool contextBoolean(uint8_t n, bool& v);
  bool contextReal(uint8_t n, float& v);
  bool contextString(uint8_t n, std::string& v);
  bool opening(uint8_t n);
  bool closing(uint8_t n);
  // Skips one complete value: a primitive, or a constructed value up to and
  // including its matching closing tag (nesting bounded).
  bool skipValue();

 private:
  // Stops the reader where it is: every later call fails, and position()
  // tells how far the input was taken.
  bool fail() {
    failed_ = true;
    return false;
  }
  bool readTag(const uint8_t*& p, Tag& t) const;

  const uint8_t* p_;
  const uint8_t* end_;
  bool failed_ = false;
};

// A decoded application value (what a write carries).
struct AppValue {
  uint8_t tag = TAG_NULL;
  bool boolean = false;
  uint32_t u = 0;  // unsigned, enumerated, object id
  int32_t i = 0;
  double real = 0;  // real and double
  std::string text;
};
// Reads one application-tagged primitive value; false for a context or
// constructed tag, or a malformed one.
bool readAppValue(Reader& r, AppValue& v);

class Writer final {
 public:
  std::vector<uint8_t>& bytes() { return b_; }
  const std::vector<uint8_t>& bytes() const { return b_; }
  size_t size() const { return b_.size(); }

  void u8(uint8_t v) { b_.push_back(v); }
  void u16(uint16_t v);
  void u32(uint32_t v);
  void raw(const uint8_t* p, size_t n) { b_.insert(b_.end(), p, p + n); }

  void tag(uint8_t number, bool context, uint32_t length);
  void opening(uint8_t n);
  void closing(uint8_t n);

  void appNull() { u8(0x00); }
  void appBoolean(bool v) { u8(static_cast<uint8_t>(0x10 | (v ? 1 : 0))); }
  void appUnsigned(uint32_t v) { unsignedTagged(TAG_UNSIGNED, false, v); }
  void appSigned(int32_t v);
  void appReal(float v);
  void appDouble(double v);
  void appEnumerated(uint32_t v) { unsignedTagged(TAG_ENUMERATED, false, v); }
  void appString(const std::string& s);
  // Bits from the first (most significant bit of the first byte) on.
  void appBitString(const std::vector<bool>& bits);
  void appDate(int year, int month, int day, int weekday);
  void appTime(int hour, int minute, int second, int hundredths);
  void appObjectId(uint32_t id);

  void contextUnsigned(uint8_t n, uint32_t v) { unsignedTagged(n, true, v); }
  void contextEnumerated(uint8_t n, uint32_t v) { unsignedTagged(n, true, v); }
  void contextObjectId(uint8_t n, uint32_t id);
  void contextBoolean(uint8_t n, bool v);

 private:
  void unsignedTagged(uint8_t number, bool context, uint32_t v);
  std::vector<uint8_t> b_;
};

// ---- headers ------------------------------------------------------------

enum BvlcFunction : uint8_t {
  BVLC_RESULT = 0x00,
  BVLC_WRITE_BDT = 0x01,
  BVLC_READ_BDT = 0x02,
  BVLC_READ_BDT_ACK = 0x03,
  BVLC_FORWARDED_NPDU = 0x04,
  BVLC_REGISTER_FOREIGN_DEVICE = 0x05,
  BVLC_READ_FDT = 0x06,
  BVLC_READ_FDT_ACK = 0x07,
  BVLC_DELETE_FDT_ENTRY = 0x08,
  BVLC_DISTRIBUTE_BROADCAST = 0x09,
  BVLC_ORIGINAL_UNICAST = 0x0A,
  BVLC_ORIGINAL_BROADCAST = 0x0B,
};

struct Bvlc {
  uint8_t function = 0;
  bool hasOrigin = false;  // forwarded: the originator's address
  uint32_t originIp = 0;   // host order
  uint16_t originPort = 0;
  const uint8_t* npdu = nullptr;
  size_t npduSize = 0;
};
// False when the datagram is not a BVLC frame (wrong type byte, a length
// that differs from the datagram's, a truncated header).
bool decodeBvlc(const uint8_t* data, size_t size, Bvlc& out);
// The NAK code of BVLC-Result for a function this device does not serve,
// or 0 when the function gets no result (results and acks are ignored).
uint16_t bvlcNakFor(uint8_t function);

struct Npdu {
  uint8_t control = 0;
  bool networkMessage = false;
  bool expectingReply = false;
  bool hasDnet = false;
  uint16_t dnet = 0;
  bool hasSnet = false;
  uint16_t snet = 0;
  std::vector<uint8_t> sadr;
  const uint8_t* apdu = nullptr;
  size_t apduSize = 0;
};
bool decodeNpdu(const uint8_t* data, size_t size, Npdu& out);

enum PduType : uint8_t {
  PDU_CONFIRMED = 0,
  PDU_UNCONFIRMED = 1,
  PDU_SIMPLE_ACK = 2,
  PDU_COMPLEX_ACK = 3,
  PDU_SEGMENT_ACK = 4,
  PDU_ERROR = 5,
  PDU_REJECT = 6,
  PDU_ABORT = 7,
};

struct Apdu {
  uint8_t type = 0;
  bool segmented = false;
  bool moreFollows = false;
  bool segmentedResponseAccepted = false;
  uint8_t maxSegments = 0;  // the encoded 3 bits
  uint16_t maxApdu = 50;    // decoded from the 4 bits (50 for a reserved code)
  uint8_t invokeId = 0;
  uint8_t service = 0;
  const uint8_t* body = nullptr;
  size_t bodySize = 0;
};
// Decodes a confirmed or unconfirmed request, a simple ack, or the invoke
// id of an error, reject or abort; false for a truncated header (or a
// complex or segment ack, with `type` set).
bool decodeApdu(const uint8_t* data, size_t size, Apdu& out);
// The largest APDU for the 4-bit code of a confirmed request (0..5), or 0
// for a reserved code.
uint16_t maxApduForCode(uint8_t code);

// Writes the BVLC header (function, length patched at the end by
// finishBvlc) and an NPDU that answers `request` (with its SNET/SADR as
// the destination when it named one).
void beginFrame(Writer& w, uint8_t function, const Npdu* request, bool expectingReply);
void finishBvlc(Writer& w);

}  // namespace bacnet
