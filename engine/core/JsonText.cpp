/*
 * Converts between JSON text and values, with the same number rules wherever text is parsed. A
 * parse either fills a document, decoding strings in place, or sends events from a TextStream that
 * may refill from a source window by window. Both run the RapidJSON reader with numbers left as
 * text, pass each to readNumber and bound the nesting. Parsed values are reduced to Scalar, which
 * toInt and readProperty work on; Writer goes the other way, formatting numbers itself before
 * handing them to RapidJSON. Arena and TextHash are independent helpers for block allocation and
 * incremental hashing.
 */
#include "core/JsonText.h"

#include <rapidjson/error/en.h>

#include <rapidjson/reader.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <limits>

#include "core/ConfigProps.h"

namespace core::json {

// ---- numbers ------------------------------------------------------------

bool readNumber(const char* text, size_t len, Number* out) {
  // The length limit leaves room in buf for the NUL that strtod needs, since the incoming text
  // need not be terminated.
  if (text == nullptr || len == 0 || len > static_cast<size_t>(MAX_NUMBER_TEXT)) return false;
  char buf[MAX_NUMBER_TEXT + 1];
  bool isDouble = false;
  for (size_t k = 0; k < len; ++k) {
    const char c = text[k];
    // The spelling decides the type, not the value: "1.0" and "1e3" are doubles, "1000" is an
    // integer.
    isDouble |= c == '.' || c == 'e' || c == 'E';
    buf[k] = c;
  }
  buf[len] = '\0';
  out->i = 0;
  out->d = 0.0;
  out->isDouble = isDouble;
  if (isDouble) {
    // A magnitude beyond the double range becomes infinity and still counts as read; formatDouble
    // would write it as null.
    out->d = std::strtod(buf, nullptr);
    return true;
  }
  int64_t v = 0;
  const auto r = std::from_chars(buf, buf + len, v);
  if (r.ec == std::errc::result_out_of_range) {
    // Integers saturate instead of failing: 9223372036854775808 becomes 9223372036854775807.
    // from_chars leaves v unchanged on overflow, so the sign is taken from the text.
    v = buf[0] == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  } else if (r.ec != std::errc() || r.ptr != buf + len) {
    return false;
  }
  out->i = v;
  return true;
}

int formatInt(int64_t v, char* out) {
  // The end bound is one short of the buffer, which keeps a byte for the NUL.
  const auto r = std::to_chars(out, out + NUMBER_BUF_SIZE - 1, v);
  *r.ptr = '\0';
  return static_cast<int>(r.ptr - out);
}

int formatDouble(double v, char* out) {
  // Catches negative zero too, which compares equal to 0.0 and so loses its sign.
  if (v == 0.0) {
    std::memcpy(out, "0", 2);
    return 1;
  }
  if (!std::isfinite(v)) {
    std::memcpy(out, "null", 5);
    return 4;
  }
  // to_chars in the general form with a precision prints exactly what
  // printf("%.*g") prints, without the locale.
  auto r = std::to_chars(out, out + NUMBER_BUF_SIZE - 1, v, std::chars_format::general, 15);
  *r.ptr = '\0';
  // Fifteen digits keep 0.1 as "0.1", but a value that does not read back exactly gets 17: 0.1 +
  // 0.2 becomes "0.30000000000000004". A whole value such as 2.0 prints as "2" and is therefore an
  // integer when parsed again.
  if (std::strtod(out, nullptr) != v) {
    r = std::to_chars(out, out + NUMBER_BUF_SIZE - 1, v, std::chars_format::general, 17);
    *r.ptr = '\0';
  }
  return static_cast<int>(r.ptr - out);
}

// ---- parsing ------------------------------------------------------------

namespace {

// Feeds the reader's events into the document, deciding each number on its
// text and bounding the nesting.
class RulesHandler {
 public:
  using Ch = char;

  explicit RulesHandler(JsonDocument& doc) : doc_(doc) {}

  bool Null() { return doc_.Null(); }
  bool Bool(bool b) { return doc_.Bool(b); }
  // With numbers read as text the reader never calls these four; they
  // complete the handler concept.
  bool Int(int i) { return doc_.Int64(i); }
  bool Uint(unsigned u) { return doc_.Int64(u); }
  bool Int64(int64_t i) { return doc_.Int64(i); }
  bool Uint64(uint64_t u) { return doc_.Double(static_cast<double>(u)); }
  bool Double(double d) { return doc_.Double(d); }
  bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
    Number n;
    // Returning false from a handler stops the reader with a termination error, which Generator
    // reports as a limit exceeded.
    if (!readNumber(s, len, &n)) return false;
    return n.isDouble ? doc_.Double(n.d) : doc_.Int64(n.i);
  }
  bool String(const char* s, rapidjson::SizeType len, bool copy) { return doc_.String(s, len, copy); }
  bool Key(const char* s, rapidjson::SizeType len, bool copy) { return doc_.Key(s, len, copy); }
  // Objects and arrays share one counter, raised before the test: JSON_MAX_DEPTH open containers
  // are accepted and the next one ends the parse.
  bool StartObject() { return ++depth_ <= JSON_MAX_DEPTH && doc_.StartObject(); }
  bool EndObject(rapidjson::SizeType n) {
    --depth_;
    return doc_.EndObject(n);
  }
  bool StartArray() { return ++depth_ <= JSON_MAX_DEPTH && doc_.StartArray(); }
  bool EndArray(rapidjson::SizeType n) {
    --depth_;
    return doc_.EndArray(n);
  }

 private:
  JsonDocument& doc_;
  int depth_ = 0;
};

// In-place parsing decodes strings over the source text and the document points into it, so the
// text must stay alive and unmodified as long as the document is used. The iterative mode keeps
// nested input from using up the call stack.
constexpr unsigned kParseFlags =
    rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;

// The in-place stream, counting the lines it has read so that a failure
// can be told by line and column. Like the stream it wraps, the reader may
// work on a copy and put it back (StreamTraits below): raw numbers are
// found by the original's position.
class LineCountingStream {
 public:
  using Ch = char;
  explicit LineCountingStream(char* text) : in_(text) {}

  Ch Peek() { return in_.Peek(); }
  Ch Take() {
    const Ch c = in_.Take();
    if (c == '\n') {
      ++line_;
      // Taken after the newline is consumed, so this is the offset of the next line's first
      // character. With lineStart_ at 10, an error at offset 12 is in column 3.
      lineStart_ = in_.Tell();
    }
    return c;
  }
  size_t Tell() { return in_.Tell(); }
  Ch* PutBegin() { return in_.PutBegin(); }
  void Put(Ch c) { in_.Put(c); }
  void Flush() {}
  size_t PutEnd(Ch* begin) { return in_.PutEnd(begin); }

  int line() const { return line_; }
  int column(size_t offset) const { return static_cast<int>(offset - lineStart_) + 1; }

 private:
  rapidjson::InsituStringStream in_;
  int line_ = 1;
  size_t lineStart_ = 0;
};

}  // namespace
}  // namespace core::json

// The specialization has to come before Generator, whose Parse call instantiates the reader for
// this stream, and cannot stand inside core::json; hence the namespace is closed and reopened
// around it.
template <>
struct rapidjson::StreamTraits<core::json::LineCountingStream> {
  enum { copyOptimization = 1 };
};

namespace core::json {
namespace {

// The callable that Populate runs to feed the document. Populate does not return the parse result,
// so it is kept in ok; after a failure the document keeps the value it had before.
struct Generator {
  char* text;
  ParseFailure* failure;
  bool ok = false;

  bool operator()(JsonDocument& doc) {
    RulesHandler handler(doc);
    rapidjson::Reader reader;
    LineCountingStream in(text);
    const rapidjson::ParseResult r = reader.Parse<kParseFlags>(in, handler);
    ok = !r.IsError();
    if (!ok && failure != nullptr) {
      failure->line = in.line();
      failure->column = in.column(r.Offset());
      failure->reason = r.Code() == rapidjson::kParseErrorTermination ? "a number, or nesting, beyond the limits"
                                                                       : rapidjson::GetParseError_En(r.Code());
    }
    return ok;
  }
};

}  // namespace

bool parse(char* text, JsonDocument& doc) { return parse(text, doc, nullptr); }

bool parse(char* text, JsonDocument& doc, ParseFailure* failure) {
  // A null text fails without touching the document or the failure record.
  if (text == nullptr) return false;
  Generator g{text, failure};
  doc.Populate(g);
  return g.ok;
}

// ---- reading as events ----------------------------------------------------

TextStream::TextStream(const char* text) : begin_(text), cur_(text), end_(text + std::strlen(text)) {}

// One byte of the buffer is reserved for the NUL, so size must be at least 2 for any text to be
// read. The first window is loaded here, so the first character is ready at once.
TextStream::TextStream(TextSource& source, char* buffer, size_t size)
    : begin_(buffer), cur_(buffer), end_(buffer), source_(&source), buffer_(buffer), size_(size) {
  buffer_[0] = '\0';
  refill();
}

void TextStream::refill() {
  if (source_ == nullptr) return;  // a text in memory: cur_ is on its NUL
  // Adds what was consumed of the old window before the pointers are reset, so positions keep
  // counting from the start of the source and not of the buffer.
  base_ += static_cast<size_t>(cur_ - begin_);
  const size_t n = source_->read(buffer_, size_ - 1);
  buffer_[n] = '\0';  // the end, when nothing more came
  begin_ = cur_ = buffer_;
  end_ = buffer_ + n;
}

// Reads the source to its end and discards the bytes. They are not added to base_, so the position
// stays where parsing stopped, while the stream itself now looks ended.
void TextStream::drain() {
  if (source_ == nullptr) return;
  base_ += static_cast<size_t>(cur_ - begin_);
  while (source_->read(buffer_, size_ - 1) > 0) {
  }
  buffer_[0] = '\0';
  begin_ = cur_ = end_ = buffer_;
}

namespace {

// The reader's handler: numbers by the rules above, nesting bounded, every
// event passed on. Returning false ends the parse as a termination.
class EventsHandler {
 public:
  using Ch = char;

  explicit EventsHandler(Events& events) : events_(events) {}

  bool Null() { return scalar(Scalar{}); }
  bool Bool(bool b) {
    Scalar v;
    v.kind = Scalar::BOOL;
    v.b = b;
    return scalar(v);
  }
  // With numbers read as text the reader never calls these five; they
  // complete the handler concept.
  bool Int(int i) { return Int64(i); }
  bool Uint(unsigned u) { return Int64(u); }
  bool Int64(int64_t i) {
    Scalar v;
    v.kind = Scalar::INT;
    v.i = i;
    return scalar(v);
  }
  bool Uint64(uint64_t u) { return Double(static_cast<double>(u)); }
  bool Double(double d) {
    Scalar v;
    v.kind = Scalar::DOUBLE;
    v.d = d;
    return scalar(v);
  }
  bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
    Number n;
    if (!readNumber(s, len, &n)) return false;
    return n.isDouble ? Double(n.d) : Int64(n.i);
  }
  // Without in-place parsing the reader decodes strings into its own stack, so s is valid during
  // this call alone and the receiver must copy what it keeps. The same holds for Key.
  bool String(const char* s, rapidjson::SizeType len, bool) {
    Scalar v;
    v.kind = Scalar::STRING;
    v.s = s;
    v.len = len;
    return scalar(v);
  }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    events_.key(s, len);
    return true;
  }
  bool StartObject() {
    // Tested before the event is sent, so the receiver is not told of a container beyond the
    // limit.
    if (++depth_ > JSON_MAX_DEPTH) return false;
    events_.startObject();
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    events_.endObject();
    return true;
  }
  bool StartArray() {
    if (++depth_ > JSON_MAX_DEPTH) return false;
    events_.startArray();
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    events_.endArray();
    return true;
  }

 private:
  bool scalar(const Scalar& v) {
    events_.scalar(v);
    return true;
  }

  Events& events_;
  int depth_ = 0;
};

// The in-place flag is absent because the stream's window is refilled and cannot hold decoded
// strings for later.
constexpr unsigned kEventFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;

}  // namespace

// Events are delivered as the text is read, so on failure the receiver has already seen those
// before the error and must cope with unclosed objects and arrays.
bool parseEvents(TextStream& in, Events& events, ParseFailure* failure) {
  EventsHandler handler(events);
  rapidjson::Reader reader;
  const rapidjson::ParseResult r = reader.Parse<kEventFlags>(in, handler);
  if (!r.IsError()) return true;
  if (failure != nullptr) {
    failure->line = in.line();
    failure->column = in.column(r.Offset());
    failure->reason = r.Code() == rapidjson::kParseErrorTermination ? "a number, or nesting, beyond the limits"
                                                                     : rapidjson::GetParseError_En(r.Code());
  }
  return false;
}

// Of duplicate names the first is found, and a value that is not an object gives nullptr.
const JsonValue* member(const JsonValue& v, const char* key) {
  if (!v.IsObject()) return nullptr;
  const auto it = v.FindMember(key);
  return it == v.MemberEnd() ? nullptr : &it->value;
}

// Looks up several keys in one pass over the object. At most 8 keys are handled; entries of out
// past the eighth are not written.
void members(const JsonValue& v, const char* const* keys, int n, const JsonValue** out) {
  constexpr int kMaxKeys = 8;
  size_t keyLen[kMaxKeys];
  if (n > kMaxKeys) n = kMaxKeys;
  for (int i = 0; i < n; ++i) {
    out[i] = nullptr;
    keyLen[i] = std::strlen(keys[i]);
  }
  // Comes after the clearing loop, so a value that is not an object leaves the handled entries
  // null.
  if (!v.IsObject()) return;
  int missing = n;
  for (auto m = v.MemberBegin(); m != v.MemberEnd() && missing > 0; ++m) {
    const char* name = m->name.GetString();
    const size_t len = m->name.GetStringLength();
    for (int i = 0; i < n; ++i) {
      // A filled entry is skipped, so the first of duplicate members wins, as in member(). The
      // length test precedes memcmp, which must not run past the shorter name.
      if (out[i] == nullptr && keyLen[i] == len && std::memcmp(keys[i], name, len) == 0) {
        out[i] = &m->value;
        --missing;
        break;
      }
    }
  }
}

// Hands out zeroed memory by advancing an offset in the newest chunk. Single blocks cannot be
// freed; release() frees all of them together.
void* Arena::alloc(size_t size) {
  constexpr size_t kAlign = alignof(std::max_align_t);
  // The header is rounded up so that the first block behind it is aligned for any standard type.
  constexpr size_t kHeader = (sizeof(Chunk) + kAlign - 1) / kAlign * kAlign;
  constexpr size_t kChunk = 64 * 1024;
  // Rounding each size keeps the next block aligned: with an alignment of 16, a request for 5
  // bytes takes 16.
  size = (size + kAlign - 1) / kAlign * kAlign;
  if (head_ == nullptr || head_->size - head_->used < size) {
    // A request larger than a standard chunk gets one of exactly its size. Space left in the
    // previous chunk is not used again, because allocation looks at the head alone.
    const size_t room = size > kChunk - kHeader ? size : kChunk - kHeader;
    auto* chunk = static_cast<Chunk*>(std::calloc(1, kHeader + room));
    if (chunk == nullptr) return nullptr;
    chunk->next = head_;
    chunk->used = 0;
    chunk->size = room;
    head_ = chunk;
  }
  void* p = reinterpret_cast<char*>(head_) + kHeader + head_->used;
  head_->used += size;
  return p;
}

// Invalidates every pointer from alloc(). The head ends up null, so the arena can be filled again.
void Arena::release() {
  while (head_ != nullptr) {
    Chunk* next = head_->next;
    std::free(head_);
    head_ = next;
  }
}

namespace {

// The 8 bytes at p as a word, least significant byte first, or most
// significant first with `bigEndian`.
uint64_t wordAt(const char* p, bool bigEndian) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  // Swaps when the wanted order differs from the host's: on a little-endian host bigEndian swaps,
  // on a big-endian host its absence does. The word is thus the same on both.
  const bool swap = bigEndian == (std::endian::native == std::endian::little);
  return swap ? __builtin_bswap64(w) : w;
}

}  // namespace

TextHash::TextHash(bool bigEndianWords)
    : lane_{0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull, 0x082EFA98EC4E6C89ull},
      bigEndianWords_(bigEndianWords) {}

namespace {
// Odd, so multiplying modulo 2^64 is reversible and does not merge different lane states.
constexpr uint64_t kHashMul = 0x9E3779B97F4A7C15ull;
}  // namespace

void TextHash::block(const char* p) {
  // Four independent multiply-xorshift lanes over 8-byte words.
  for (int j = 0; j < 4; ++j) {
    const uint64_t w = wordAt(p + 8 * j, bigEndianWords_);
    lane_[j] = (lane_[j] ^ w) * kHashMul;
    // Multiplication carries differences only towards the higher bits; the shift brings them back
    // down.
    lane_[j] ^= lane_[j] >> 29;
  }
}

// The hash does not depend on how the text is split. With 32-byte blocks, adding 10 and then 30
// bytes uses 22 of the second part to complete a block and leaves 8 pending.
void TextHash::add(const char* text, size_t size) {
  size_ += size;
  if (pendingLen_ > 0) {
    const size_t n = std::min(size, sizeof pending_ - pendingLen_);
    std::memcpy(pending_ + pendingLen_, text, n);
    pendingLen_ += n;
    text += n;
    size -= n;
    // The block is still incomplete and the input used up. Going on would reset pendingLen_ to 0
    // and lose the pending bytes.
    if (pendingLen_ < sizeof pending_) return;
    block(pending_);
    pendingLen_ = 0;
  }
  for (; size >= sizeof pending_; text += sizeof pending_, size -= sizeof pending_) block(text);
  std::memcpy(pending_, text, size);
  pendingLen_ = size;
}

// Works on copies of the state, so it can be called midway and more text added afterwards.
uint64_t TextHash::value() const {
  // The lanes, then the tail, the length and a final mix.
  uint64_t h = size_ * kHashMul;
  for (int j = 0; j < 4; ++j) h = (h ^ lane_[j]) * kHashMul, h ^= h >> 32;
  // The cast makes the result independent of whether char is signed.
  for (size_t k = 0; k < pendingLen_; ++k) h = (h ^ static_cast<unsigned char>(pending_[k])) * kHashMul, h ^= h >> 29;
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 27;
  return h;
}

uint64_t hashText(const char* text, size_t size, bool bigEndianWords) {
  TextHash h(bigEndianWords);
  h.add(text, size);
  return h.value();
}

// Text too long for the buffer is cut to size - 1 bytes, and anything but a string gives an empty
// name. With size 0 nothing is written, not even the NUL.
void copyName(const JsonValue& s, char* out, size_t size) {
  if (size == 0) return;
  size_t n = 0;
  if (s.IsString()) {
    n = s.GetStringLength();
    if (n > size - 1) n = size - 1;
    std::memcpy(out, s.GetString(), n);
  }
  out[n] = '\0';
}

// Clamps to the int range and drops fractions towards zero, so -2.7 gives -2 and 1e12 the largest
// int. The range is tested before the cast, which is undefined for values that do not fit. Kinds
// other than numbers give 0.
int toInt(const Scalar& v) {
  if (v.kind == Scalar::DOUBLE) {
    const double d = v.d;
    if (std::isnan(d)) return 0;
    if (d <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    if (d >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    return static_cast<int>(d);
  }
  if (v.kind != Scalar::INT) return 0;
  if (v.i < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  if (v.i > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(v.i);
}

int toInt(const JsonValue& v) { return toInt(toScalar(v)); }

// Null, objects and arrays keep the default kind. A string is borrowed from v, not copied, so the
// Scalar must not outlive it.
Scalar toScalar(const JsonValue& v) {
  Scalar s;
  if (v.IsBool()) {
    s.kind = Scalar::BOOL;
    s.b = v.GetBool();
  } else if (v.IsNumber() && v.IsDouble()) {
    s.kind = Scalar::DOUBLE;
    s.d = v.GetDouble();
  } else if (v.IsNumber()) {
    s.kind = Scalar::INT;
    s.i = v.GetInt64();
  } else if (v.IsString()) {
    s.kind = Scalar::STRING;
    s.s = v.GetString();
    s.len = v.GetStringLength();
  }
  return s;
}

bool readProperty(const JsonValue& name, const JsonValue& value, const JsonValue* status, bool anyStatus,
                  ConfigProps* p) {
  const Scalar statusValue = status != nullptr ? toScalar(*status) : Scalar{};
  return readProperty(name.IsString() ? name.GetString() : "", name.IsString() ? name.GetStringLength() : 0,
                      toScalar(value), status != nullptr ? &statusValue : nullptr, anyStatus, p);
}

bool readProperty(const char* name, size_t nameLen, const Scalar& value, const Scalar* status, bool anyStatus,
                  ConfigProps* p) {
  // Longer names are cut to fit the field, leaving room for the NUL.
  const size_t n = nameLen < sizeof p->name - 1 ? nameLen : sizeof p->name - 1;
  std::memcpy(p->name, name, n);
  p->name[n] = '\0';
  switch (value.kind) {
    case Scalar::BOOL:
      p->kind = PROP_BOOL;
      p->value.b = value.b;
      break;
    case Scalar::DOUBLE:
      p->kind = PROP_DOUBLE;
      p->value.d = value.d;
      break;
    case Scalar::INT:
      p->kind = PROP_INT;
      p->value.i = value.i;
      break;
    case Scalar::STRING:
      p->kind = PROP_STRING;
      // The one failure of this function; the name and kind are already set by then, so the caller
      // must not use p.
      if (!p->setText(value.s, value.len)) return false;
      break;
    default:
      p->kind = PROP_INT;
      p->value.i = 0;
      break;
  }
  // Adding 4 turns a plain kind into its counterpart with status, which Writer::property reverses.
  // Unless anyStatus is set, a status that is not an integer is ignored and the kind stays plain;
  // with it, a string status counts as 0.
  if (status != nullptr && (anyStatus || status->kind == Scalar::INT)) {
    p->kind += 4;
    p->status = toInt(*status);
  }
  return true;
}

// ---- writing ------------------------------------------------------------

TextOut::~TextOut() { std::free(data_); }

// Doubles from 4096 until the text fits: a need of 10000 gives 16384. One failed allocation makes
// all later calls fail too.
bool TextOut::grow(size_t needed) {
  if (failed_) return false;
  size_t capacity = capacity_ < 4096 ? 4096 : capacity_;
  while (capacity < needed) capacity *= 2;
  // Kept apart from data_ because a failed realloc leaves the old block allocated, and the
  // destructor still has to free it.
  char* grown = static_cast<char*>(std::realloc(data_, capacity));
  if (grown == nullptr) {
    failed_ = true;
    return false;
  }
  data_ = grown;
  capacity_ = capacity;
  return true;
}

void Writer::string(const char* s) {
  if (s == nullptr) s = "";
  w_.String(s, static_cast<rapidjson::SizeType>(std::strlen(s)));
}

void Writer::string(const char* s, size_t len) { w_.String(s, static_cast<rapidjson::SizeType>(len)); }

void Writer::integer(int64_t v) {
  char buf[NUMBER_BUF_SIZE];
  const int n = formatInt(v, buf);
  // Written raw so that the text is formatInt's own, not RapidJSON's formatting.
  w_.RawValue(buf, static_cast<size_t>(n), rapidjson::kNumberType);
}

void Writer::number(double v) {
  char buf[NUMBER_BUF_SIZE];
  const int n = formatDouble(v, buf);
  // The type must match the text: formatDouble gives "null" for infinity and NaN.
  w_.RawValue(buf, static_cast<size_t>(n), std::isfinite(v) ? rapidjson::kNumberType : rapidjson::kNullType);
}

void Writer::property(const ConfigProps& p) {
  startObject();
  key("name");
  string(p.name);
  key("value");
  // Kinds from PROP_STATUS_INT up carry a status; subtracting 4 gives the plain kind, so one
  // switch serves both groups.
  const bool withStatus = p.kind >= PROP_STATUS_INT;
  switch (withStatus ? p.kind - 4 : p.kind) {
    case PROP_BOOL:
      boolean(p.value.b);
      break;
    case PROP_DOUBLE:
      number(p.value.d);
      break;
    case PROP_STRING:
      string(p.text);
      break;
    default:
      integer(p.value.i);
      break;
  }
  if (withStatus) {
    key("status");
    integer(p.status);
  }
  endObject();
}

}  // namespace core::json
