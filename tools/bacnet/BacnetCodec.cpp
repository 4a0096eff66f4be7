/*
 * Decodes and builds BACnet/IP frames in memory, from the link header down to single tagged
 * values. A received frame goes through decodeBvlc(), decodeNpdu() and decodeApdu() in turn, each
 * passing on a pointer into the caller's buffer, which therefore has to outlive the results. The
 * body is then read with a Reader, which checks the remaining bytes before it takes any and
 * refuses further reads once one has failed, so a caller may chain reads and test the outcome at
 * the end. To send, beginFrame() has to come first on an empty Writer, then the APDU, and
 * finishBvlc() last.
 */
#include "BacnetCodec.h"

#include <cstring>

namespace bacnet {

namespace {
// Constructed values nest at most this deep before skipValue gives up.
constexpr int MAX_NESTING = 32;
}  // namespace

// On failure v keeps its old value and the position stays where it was. The other fixed-size reads
// do the same.
bool Reader::u8(uint8_t& v) {
  if (failed_) return false;
  if (remaining() < 1) return fail();
  v = *p_++;
  return true;
}

bool Reader::u16(uint16_t& v) {
  if (failed_) return false;
  if (remaining() < 2) return fail();
  // Multi-byte numbers are big-endian on the wire: the bytes 01 90 give 400.
  v = static_cast<uint16_t>(p_[0] << 8 | p_[1]);
  p_ += 2;
  return true;
}

bool Reader::u32(uint32_t& v) {
  if (failed_) return false;
  if (remaining() < 4) return fail();
  // The bytes are widened before the shift. Otherwise they would be promoted to int, and a top
  // byte of 0x80 or more shifted by 24 would run into the sign bit.
  v = static_cast<uint32_t>(p_[0]) << 24 | static_cast<uint32_t>(p_[1]) << 16 | static_cast<uint32_t>(p_[2]) << 8 |
      p_[3];
  p_ += 4;
  return true;
}

bool Reader::skip(size_t n) {
  if (failed_) return false;
  if (remaining() < n) return fail();
  p_ += n;
  return true;
}

// Parses one tag header at p without touching the reader's own position. On failure p may stand in
// the middle of the header, so callers pass a copy and keep it only on success. The octet 0x21,
// for instance, is application tag 2 with a content length of 1.
bool Reader::readTag(const uint8_t*& p, Tag& t) const {
  // Computed anew at each call, because p moves on as the header is read.
  auto left = [&] { return static_cast<size_t>(end_ - p); };
  if (left() < 1) return false;
  const uint8_t first = *p++;
  t = Tag{};
  t.number = first >> 4;
  t.context = (first & 0x08) != 0;
  const uint8_t lvt = first & 0x07;
  // 15 in the number field means that the real tag number follows in the next octet, ahead of any
  // extended length.
  if (t.number == 15) {
    if (left() < 1) return false;
    t.number = *p++;
  }
  // Opening and closing tags bracket constructed values and have no length, so t.length stays at
  // its default.
  if (t.context && lvt == 6) {
    t.opening = true;
    return true;
  }
  if (t.context && lvt == 7) {
    t.closing = true;
    return true;
  }
  // An application boolean keeps its value in the length field, so length 1 means true here and
  // not one octet of content.
  if (!t.context && t.number == TAG_BOOLEAN) {
    if (lvt > 1) return false;
    t.length = lvt;
    return true;
  }
  // Lengths 0 to 4 fit in the first octet. Longer ones follow it: one octet up to 253, 254 plus
  // two octets, or 255 plus four. A string header of 75 0B thus announces 11 octets.
  if (lvt < 5) {
    t.length = lvt;
  } else {
    if (left() < 1) return false;
    const uint8_t ext = *p++;
    if (ext < 254) {
      t.length = ext;
    } else if (ext == 254) {
      if (left() < 2) return false;
      t.length = static_cast<uint32_t>(p[0] << 8 | p[1]);
      p += 2;
    } else {
      if (left() < 4) return false;
      t.length = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                 static_cast<uint32_t>(p[2]) << 8 | p[3];
      p += 4;
    }
  }
  // An application boolean has no content; every other primitive's content
  // must be there.
  if (t.length > left()) return false;
  return true;
}

// Looks ahead without moving and without failing the reader, so it may be asked at the end of the
// data, where it just returns false.
bool Reader::peekTag(Tag& t) {
  if (failed_) return false;
  const uint8_t* p = p_;
  return readTag(p, t);
}

bool Reader::tag(Tag& t) {
  if (failed_) return false;
  const uint8_t* p = p_;
  if (!readTag(p, t)) return fail();
  // The position moves only once the whole header has proved valid.
  p_ = p;
  return true;
}

bool Reader::nextIsContext(uint8_t n) {
  Tag t;
  // An opening or closing tag also counts as a context tag with this number, so both have to be
  // excluded to leave only primitive values.
  return peekTag(t) && t.context && t.number == n && !t.opening && !t.closing;
}

bool Reader::nextIsOpening(uint8_t n) {
  Tag t;
  return peekTag(t) && t.context && t.number == n && t.opening;
}

// Lets a loop over a list stop at its end while leaving the closing tag for closing() to consume.
bool Reader::nextIsClosing(uint8_t n) {
  Tag t;
  return peekTag(t) && t.context && t.number == n && t.closing;
}

bool Reader::unsignedContent(uint32_t len, uint32_t& v) {
  if (failed_) return false;
  // A length of 0 or of more than 4 octets fails the reader, since the value must fit into 32
  // bits.
  if (len < 1 || len > 4 || remaining() < len) return fail();
  v = 0;
  for (uint32_t i = 0; i < len; ++i) v = v << 8 | *p_++;
  return true;
}

bool Reader::signedContent(uint32_t len, int32_t& v) {
  uint32_t u = 0;
  if (!unsignedContent(len, u)) return false;
  // Extends the sign of a short value: one octet FE has bit 7 set, so the upper 24 bits are filled
  // and the result is -2. With 4 octets nothing is left to fill, and a shift by 32 would be
  // undefined.
  if (len < 4 && (u & (1u << (len * 8 - 1))) != 0) u |= ~0u << (len * 8);
  v = static_cast<int32_t>(u);
  return true;
}

bool Reader::realContent(uint32_t len, float& v) {
  uint32_t u = 0;
  if (len != 4 || !u32(u)) return fail();
  // Copies the bit pattern, which is already in host order after u32(). A conversion by cast would
  // change the value instead.
  std::memcpy(&v, &u, 4);
  return true;
}

bool Reader::doubleContent(uint32_t len, double& v) {
  if (failed_) return false;
  if (len != 8 || remaining() < 8) return fail();
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = u << 8 | *p_++;
  std::memcpy(&v, &u, 8);
  return true;
}

bool Reader::stringContent(uint32_t len, std::string& v) {
  if (failed_) return false;
  // The first octet names the character set, so even an empty string has length 1.
  if (len < 1 || remaining() < len) return fail();
  if (*p_ != 0) return fail();  // only UTF-8
  v.assign(reinterpret_cast<const char*>(p_ + 1), len - 1);
  p_ += len;
  return true;
}

// This and the other context reads demand the tag: a different one fails the reader for good. Test
// an optional parameter with nextIsContext() first.
bool Reader::contextUnsigned(uint8_t n, uint32_t& v) {
  Tag t;
  if (!tag(t) || !t.context || t.number != n || t.opening || t.closing) return fail();
  return unsignedContent(t.length, v);
}

bool Reader::contextObjectId(uint8_t n, uint32_t& v) {
  Tag t;
  if (!tag(t) || !t.context || t.number != n || t.opening || t.closing || t.length != 4) return fail();
  return u32(v);
}

bool Reader::contextBoolean(uint8_t n, bool& v) {
  Tag t;
  uint8_t b = 0;
  // Unlike the application form, a context boolean has length 1 and carries its value in a content
  // octet, which must be 0 or 1.
  if (!tag(t) || !t.context || t.number != n || t.opening || t.closing || t.length != 1 || !u8(b)) return fail();
  if (b > 1) return fail();
  v = b != 0;
  return true;
}

bool Reader::contextReal(uint8_t n, float& v) {
  Tag t;
  if (!tag(t) || !t.context || t.number != n || t.opening || t.closing) return fail();
  return realContent(t.length, v);
}

bool Reader::contextString(uint8_t n, std::string& v) {
  Tag t;
  if (!tag(t) || !t.context || t.number != n || t.opening || t.closing) return fail();
  return stringContent(t.length, v);
}

bool Reader::opening(uint8_t n) {
  Tag t;
  if (!tag(t) || !t.context || t.number != n || !t.opening) return fail();
  return true;
}

bool Reader::closing(uint8_t n) {
  Tag t;
  if (!tag(t) || !t.context || t.number != n || !t.closing) return fail();
  return true;
}

// Skips one primitive value, or an opening tag and everything up to the closing tag that balances
// it. For an opening tag, one value and a closing tag, depth goes 1, 1, 0 and the loop ends.
bool Reader::skipValue() {
  int depth = 0;
  do {
    Tag t;
    if (!tag(t)) return false;
    if (t.opening) {
      if (++depth > MAX_NESTING) return fail();
    } else if (t.closing) {
      // A closing tag with nothing open belongs to an enclosing list, so there is no value to
      // skip.
      if (--depth < 0) return fail();
    } else if (t.context || t.number != TAG_BOOLEAN) {
      if (!skip(t.length)) return false;
    }
  } while (depth > 0);
  return true;
}

bool readAppValue(Reader& r, AppValue& v) {
  Tag t;
  // A tag that is not an application tag gives false with v unchanged, but the tag itself has been
  // consumed.
  if (!r.tag(t) || t.context || t.opening || t.closing) return false;
  v = AppValue{};
  v.tag = t.number;
  switch (t.number) {
    case TAG_NULL:
      return t.length == 0;
    case TAG_BOOLEAN:
      v.boolean = t.length != 0;
      return true;
    case TAG_UNSIGNED:
    case TAG_ENUMERATED:
      return r.unsignedContent(t.length, v.u);
    case TAG_SIGNED:
      return r.signedContent(t.length, v.i);
    case TAG_REAL: {
      // A REAL is read as a float and widened, so that REAL and DOUBLE share one field.
      float f = 0;
      if (!r.realContent(t.length, f)) return false;
      v.real = f;
      return true;
    }
    case TAG_DOUBLE:
      return r.doubleContent(t.length, v.real);
    case TAG_CHARACTER_STRING:
      return r.stringContent(t.length, v.text);
    case TAG_OBJECT_ID:
      return t.length == 4 && r.u32(v.u);
    default:
      return r.skip(t.length);  // kept as its tag: the caller refuses the type
  }
}

// ---- Writer ---------------------------------------------------------------

void Writer::u16(uint16_t v) {
  b_.push_back(static_cast<uint8_t>(v >> 8));
  b_.push_back(static_cast<uint8_t>(v));
}

void Writer::u32(uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b_.push_back(static_cast<uint8_t>(v >> s));
}

// Writes the header in the order readTag() expects: first octet, extended number, extended length.
// Context tag 1 with length 4 becomes the single octet 1C.
void Writer::tag(uint8_t number, bool context, uint32_t length) {
  uint8_t first = context ? 0x08 : 0x00;
  const bool extended = number > 14;
  first |= static_cast<uint8_t>((extended ? 15 : number) << 4);
  if (length < 5) {
    b_.push_back(static_cast<uint8_t>(first | length));
    if (extended) b_.push_back(number);
    return;
  }
  b_.push_back(static_cast<uint8_t>(first | 5));
  if (extended) b_.push_back(number);
  // 254 and 255 announce longer length fields, so 253 is the longest length that one octet can
  // hold.
  if (length < 254) {
    b_.push_back(static_cast<uint8_t>(length));
  } else if (length <= 0xFFFF) {
    b_.push_back(254);
    u16(static_cast<uint16_t>(length));
  } else {
    b_.push_back(255);
    u32(length);
  }
}

void Writer::opening(uint8_t n) {
  if (n > 14) {
    b_.push_back(0xFE);
    b_.push_back(n);
  } else {
    // 0x0E is the context bit plus the opening code 6, so opening(3) writes 3E and the matching
    // closing(3) writes 3F.
    b_.push_back(static_cast<uint8_t>(n << 4 | 0x0E));
  }
}

void Writer::closing(uint8_t n) {
  if (n > 14) {
    b_.push_back(0xFF);
    b_.push_back(n);
  } else {
    b_.push_back(static_cast<uint8_t>(n << 4 | 0x0F));
  }
}

void Writer::unsignedTagged(uint8_t number, bool context, uint32_t v) {
  // Uses the fewest octets that hold the value: 300 takes two, 01 2C, and 0 still takes one.
  const uint32_t len = v < 0x100 ? 1 : v < 0x10000 ? 2 : v < 0x1000000 ? 3 : 4;
  tag(number, context, len);
  for (int i = static_cast<int>(len) - 1; i >= 0; --i) b_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Writer::appSigned(int32_t v) {
  uint32_t len = 4;
  // The ranges are those of signed numbers, because the reader takes the top bit as the sign. 128
  // therefore needs two octets, 00 80, and -129 becomes FF 7F.
  if (v >= -128 && v <= 127) len = 1;
  else if (v >= -32768 && v <= 32767) len = 2;
  else if (v >= -8388608 && v <= 8388607) len = 3;
  tag(TAG_SIGNED, false, len);
  const auto u = static_cast<uint32_t>(v);
  for (int i = static_cast<int>(len) - 1; i >= 0; --i) b_.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

void Writer::appReal(float v) {
  uint32_t u = 0;
  std::memcpy(&u, &v, 4);
  tag(TAG_REAL, false, 4);
  u32(u);
}

void Writer::appDouble(double v) {
  uint64_t u = 0;
  std::memcpy(&u, &v, 8);
  tag(TAG_DOUBLE, false, 8);
  for (int s = 56; s >= 0; s -= 8) b_.push_back(static_cast<uint8_t>(u >> s));
}

void Writer::appString(const std::string& s) {
  // The extra octet is the character set, which counts as content.
  tag(TAG_CHARACTER_STRING, false, static_cast<uint32_t>(s.size() + 1));
  b_.push_back(0);  // UTF-8
  b_.insert(b_.end(), s.begin(), s.end());
}

void Writer::appBitString(const std::vector<bool>& bits) {
  const size_t bytes = (bits.size() + 7) / 8;
  tag(TAG_BIT_STRING, false, static_cast<uint32_t>(bytes + 1));
  // The first content octet tells how many bits at the end of the last octet are unused. The bits
  // 1, 0, 1 are written as 05 A0: five unused, and the first bit in the highest place.
  b_.push_back(static_cast<uint8_t>(bytes * 8 - bits.size()));
  for (size_t i = 0; i < bytes; ++i) {
    uint8_t b = 0;
    for (size_t k = 0; k < 8 && i * 8 + k < bits.size(); ++k) {
      if (bits[i * 8 + k]) b |= static_cast<uint8_t>(0x80 >> k);
    }
    b_.push_back(b);
  }
}

void Writer::appDate(int year, int month, int day, int weekday) {
  tag(TAG_DATE, false, 4);
  // The year is an offset from 1900, so 2024 is sent as 124. Only the low octet is kept, and 255
  // means "unspecified" in BACnet, so the usable years are 1900 to 2154.
  b_.push_back(static_cast<uint8_t>(year - 1900));
  b_.push_back(static_cast<uint8_t>(month));
  b_.push_back(static_cast<uint8_t>(day));
  // Sent as given: the caller supplies BACnet's numbering, Monday 1 to Sunday 7.
  b_.push_back(static_cast<uint8_t>(weekday));
}

void Writer::appTime(int hour, int minute, int second, int hundredths) {
  tag(TAG_TIME, false, 4);
  b_.push_back(static_cast<uint8_t>(hour));
  b_.push_back(static_cast<uint8_t>(minute));
  b_.push_back(static_cast<uint8_t>(second));
  b_.push_back(static_cast<uint8_t>(hundredths));
}

void Writer::appObjectId(uint32_t id) {
  tag(TAG_OBJECT_ID, false, 4);
  u32(id);
}

void Writer::contextObjectId(uint8_t n, uint32_t id) {
  tag(n, true, 4);
  u32(id);
}

void Writer::contextBoolean(uint8_t n, bool v) {
  tag(n, true, 1);
  b_.push_back(v ? 1 : 0);
}

// ---- headers ----------------------------------------------------------------

bool decodeBvlc(const uint8_t* data, size_t size, Bvlc& out) {
  Reader r(data, size);
  uint8_t type = 0;
  uint16_t length = 0;
  out = Bvlc{};
  if (!r.u8(type) || type != 0x81 || !r.u8(out.function) || !r.u16(length)) return false;
  // The length field counts the whole frame including this header. A datagram that is cut short or
  // has bytes after the frame is refused.
  if (length != size) return false;
  // A forwarded frame carries the original sender's address and port ahead of the NPDU. They must
  // be taken off here, or the NPDU would start six octets too early.
  if (out.function == BVLC_FORWARDED_NPDU) {
    uint32_t ip = 0;
    uint16_t port = 0;
    if (!r.u32(ip) || !r.u16(port)) return false;
    out.hasOrigin = true;
    out.originIp = ip;
    out.originPort = port;
  }
  out.npdu = r.position();
  out.npduSize = r.remaining();
  return true;
}

uint16_t bvlcNakFor(uint8_t function) {
  switch (function) {
    case BVLC_WRITE_BDT: return 0x0010;
    case BVLC_READ_BDT: return 0x0020;
    case BVLC_REGISTER_FOREIGN_DEVICE: return 0x0030;
    case BVLC_READ_FDT: return 0x0040;
    case BVLC_DELETE_FDT_ENTRY: return 0x0050;
    case BVLC_DISTRIBUTE_BROADCAST: return 0x0060;
    // 0 means that the function has no negative answer here, so a caller has to test for it before
    // sending the result.
    default: return 0;
  }
}

bool decodeNpdu(const uint8_t* data, size_t size, Npdu& out) {
  Reader r(data, size);
  uint8_t version = 0;
  out = Npdu{};
  if (!r.u8(version) || version != 0x01 || !r.u8(out.control)) return false;
  out.networkMessage = (out.control & 0x80) != 0;
  out.expectingReply = (out.control & 0x04) != 0;
  // The control octet tells which optional fields follow. Their order is fixed: destination,
  // source, hop count, and for network messages the message type.
  if ((out.control & 0x20) != 0) {
    uint8_t dlen = 0;
    out.hasDnet = true;
    // Only the destination network number is kept; the address on that network is stepped over.
    if (!r.u16(out.dnet) || !r.u8(dlen) || !r.skip(dlen)) return false;
  }
  if ((out.control & 0x08) != 0) {
    uint8_t slen = 0;
    out.hasSnet = true;
    // A source address of length 0 is not allowed.
    if (!r.u16(out.snet) || !r.u8(slen) || slen == 0 || r.remaining() < slen) return false;
    // Copied out of the buffer, because beginFrame() later needs it to address the answer. The
    // length was checked just before, as this read bypasses the reader's own checks.
    out.sadr.assign(r.position(), r.position() + slen);
    r.skip(slen);
  }
  // The hop count belongs to the destination but stands after the source fields, so it cannot be
  // read together with the destination above.
  if (out.hasDnet) {
    uint8_t hops = 0;
    if (!r.u8(hops)) return false;
  }
  if (out.networkMessage) {
    uint8_t type = 0;
    if (!r.u8(type)) return false;
    // Message types from 0x80 up are proprietary and are followed by a vendor identifier.
    if (type >= 0x80) {
      uint16_t vendor = 0;
      if (!r.u16(vendor)) return false;
    }
  }
  out.apdu = r.position();
  out.apduSize = r.remaining();
  return true;
}

uint16_t maxApduForCode(uint8_t code) {
  static constexpr uint16_t sizes[] = {50, 128, 206, 480, 1024, 1476};
  // Codes 6 to 15 are reserved and give 0, which decodeApdu() replaces with 50.
  return code < 6 ? sizes[code] : 0;
}

bool decodeApdu(const uint8_t* data, size_t size, Apdu& out) {
  Reader r(data, size);
  uint8_t first = 0;
  out = Apdu{};
  if (!r.u8(first)) return false;
  out.type = first >> 4;
  if (out.type == PDU_CONFIRMED) {
    uint8_t second = 0;
    out.segmented = (first & 0x08) != 0;
    out.moreFollows = (first & 0x04) != 0;
    out.segmentedResponseAccepted = (first & 0x02) != 0;
    if (!r.u8(second) || !r.u8(out.invokeId)) return false;
    // This is the three-bit code from the request, not a number of segments.
    out.maxSegments = (second >> 4) & 0x07;
    // A reserved size code: the smallest size every device takes.
    out.maxApdu = maxApduForCode(second & 0x0F);
    if (out.maxApdu == 0) out.maxApdu = 50;
    // The sequence number and window size are not kept, but they stand ahead of the service choice
    // and have to be consumed to reach it.
    if (out.segmented) {
      uint8_t seq = 0, window = 0;
      if (!r.u8(seq) || !r.u8(window)) return false;
    }
    if (!r.u8(out.service)) return false;
  } else if (out.type == PDU_UNCONFIRMED) {
    if (!r.u8(out.service)) return false;
  } else if (out.type == PDU_SIMPLE_ACK) {
    if (!r.u8(out.invokeId) || !r.u8(out.service)) return false;
  } else if (out.type == PDU_ERROR || out.type == PDU_REJECT || out.type == PDU_ABORT) {
    if (!r.u8(out.invokeId)) return false;  // what follows is not needed
  } else {
    // Complex and segment acknowledgements end here, as do unassigned types.
    return false;
  }
  out.body = r.position();
  out.bodySize = r.remaining();
  return true;
}

void beginFrame(Writer& w, uint8_t function, const Npdu* request, bool expectingReply) {
  w.u8(0x81);
  w.u8(function);
  w.u16(0);  // patched by finishBvlc
  w.u8(0x01);
  // A request that came through a router names its source network. The answer must carry that
  // network and address as its destination, or the router could not pass it back.
  const bool routed = request != nullptr && request->hasSnet;
  uint8_t control = expectingReply ? 0x04 : 0x00;
  if (routed) control |= 0x20;
  w.u8(control);
  if (routed) {
    w.u16(request->snet);
    w.u8(static_cast<uint8_t>(request->sadr.size()));
    w.raw(request->sadr.data(), request->sadr.size());
    w.u8(255);  // hop count
  }
}

void finishBvlc(Writer& w) {
  // Call this once the frame is complete, as the length covers everything written, the four header
  // octets included. It patches octets 2 and 3 of the buffer, so the frame has to start at its
  // beginning. A frame of 300 octets gets 01 2C.
  std::vector<uint8_t>& b = w.bytes();
  b[2] = static_cast<uint8_t>(b.size() >> 8);
  b[3] = static_cast<uint8_t>(b.size());
}

}  // namespace bacnet
