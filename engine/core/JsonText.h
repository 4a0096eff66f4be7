// The JSON text rules shared by the application file and the mods file.
//
// Numbers are told apart by their text, never by their value:
//   reading: a number whose text holds '.', 'e' or 'E' is a double (read
//            with full precision); any other number is a signed 64-bit
//            integer (saturated to the 64-bit range). A number text of more
//            than MAX_NUMBER_TEXT characters makes the whole text invalid.
//   writing: integers in decimal ("%lld"); a double as "0" when it is zero,
//            "null" when it is NaN or infinite, else with "%1.15g", or with
//            "%1.17g" when the 15-digit text does not read back to the same
//            double. An integral double is therefore written as 50 and reads
//            back as the integer 50.
//
// Parsing into a document is in place (the text is changed and must outlive
// the document); parsing into events (parseEvents) reads a TextStream, which
// may take the text in pieces, and keeps nothing. Both are iterative (no
// recursion on the machine stack) and bounded to JSON_MAX_DEPTH nested
// arrays and objects. Failures are return values; nothing throws. Engine
// thread only (no shared state).
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace core {

struct ConfigProps;

using JsonDocument = rapidjson::Document;
using JsonValue = rapidjson::Value;

namespace json {

// Longest number text the reader accepts.
constexpr int MAX_NUMBER_TEXT = 63;
// Longest component nesting (the App counts as level 1) that the files
// hold; a deeper tree is neither written nor read.
constexpr int MAX_TREE_DEPTH = 256;
// Nesting of arrays and objects that MAX_TREE_DEPTH needs: two per level
// (the entry and its "children"), plus the root object, the "comps" array,
// and an entry's "props" array with its property objects.
constexpr int JSON_MAX_DEPTH = 2 * MAX_TREE_DEPTH + 4;
// Room formatDouble and formatInt need, the terminating NUL included.
constexpr int NUMBER_BUF_SIZE = 32;

// A number read by the rules above.
struct Number {
  bool isDouble;
  int64_t i;
  double d;
};

// Reads `len` characters of JSON number text. False for an empty text or
// one longer than MAX_NUMBER_TEXT.
// REQUIRES: the text is a JSON number (the parser has checked its grammar).
bool readNumber(const char* text, size_t len, Number* out);

// Write `v` into `out` (NUMBER_BUF_SIZE bytes, NUL-terminated) and return
// the text's length.
int formatDouble(double v, char* out);
int formatInt(int64_t v, char* out);

// Parses `text` (NUL-terminated, changed in place) into `doc`. Numbers
// become 64-bit integer or double values by the rules above. False when the
// text is not one JSON value followed only by white space, nests deeper
// than JSON_MAX_DEPTH, or holds a number the rules refuse.
bool parse(char* text, JsonDocument& doc);

// Where and why a text is no JSON: line and column (from 1) of the
// character the reader stopped at, and the reader's reason.
struct ParseFailure {
  int line = 0;
  int column = 0;
  const char* reason = "";
};
// As parse(), telling in *failure why the text was refused.
bool parse(char* text, JsonDocument& doc, ParseFailure* failure);

// ---- reading as events ----------------------------------------------------

// Where a TextStream reading in pieces gets its bytes.
class TextSource {
 public:
  // Up to `cap` bytes into `buf`; 0 at the end (and once reading failed).
  virtual size_t read(char* buf, size_t cap) = 0;
  // Whether the end came from a failure rather than the end of the text.
  virtual bool failed() const { return false; }

 protected:
  ~TextSource() = default;
};

// The characters of a JSON text for parseEvents: a NUL-terminated text in
// memory, or a TextSource read through a buffer of the caller's. Either way
// the text ends at its first NUL byte, as a NUL-terminated text does. It
// counts lines so that a failure can be told by line and column.
class TextStream final {
 public:
  using Ch = char;

  // REQUIRES: `text` is NUL-terminated and outlives the stream.
  explicit TextStream(const char* text);
  // REQUIRES: `buffer` holds `size` bytes (at least 2) and, like `source`,
  // outlives the stream.
  TextStream(TextSource& source, char* buffer, size_t size);
  TextStream(const TextStream&) = delete;
  TextStream& operator=(const TextStream&) = delete;

  Ch Peek() const { return *cur_; }
  Ch Take() {
    const Ch c = *cur_;
    if (c == '\0') return c;  // the end: stays there
    if (c == '\n') {
      ++line_;
      lineStart_ = Tell() + 1;
    }
    if (++cur_ == end_) refill();
    return c;
  }
  // Characters taken so far.
  size_t Tell() const { return base_ + static_cast<size_t>(cur_ - begin_); }
  // Takes the white space (space, tab, CR, LF) that comes next.
  void skipWhitespace() {
    for (;;) {
      const char* p = cur_;
      while (p < end_ && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) {
        if (*p == '\n') {
          ++line_;
          lineStart_ = base_ + static_cast<size_t>(p - begin_) + 1;
        }
        ++p;
      }
      cur_ = p;
      if (cur_ != end_ || source_ == nullptr) return;
      refill();
      if (cur_ == end_) return;
    }
  }
  // Reads and drops what the source still holds, so that a source that
  // counts or hashes its bytes sees all of them.
  void drain();
  bool failed() const { return source_ != nullptr && source_->failed(); }

  int line() const { return line_; }
  int column(size_t offset) const { return static_cast<int>(offset - lineStart_) + 1; }

  // The writing half of the reader's stream concept, used only when
  // parsing in place, which parseEvents never does.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

 private:
  void refill();

  const char* begin_;
  const char* cur_;
  const char* end_;
  size_t base_ = 0;  // characters before begin_
  TextSource* source_ = nullptr;
  char* buffer_ = nullptr;
  size_t size_ = 0;
  int line_ = 1;
  size_t lineStart_ = 0;
};

// The reader's white-space skip, found by argument-dependent lookup: a run
// of white space at a time instead of a character at a time.
inline void SkipWhitespace(TextStream& in) { in.skipWhitespace(); }

// A JSON value that is no array or object, as parseEvents hands it over.
struct Scalar {
  enum Kind : uint8_t { NUL, BOOL, INT, DOUBLE, STRING };
  Kind kind = NUL;
  bool b = false;
  int64_t i = 0;
  double d = 0.0;
  const char* s = nullptr;  // STRING: the text, valid during the call only
  size_t len = 0;

  bool isNumber() const { return kind == INT || kind == DOUBLE; }
};

// What parseEvents reports, in text order. Numbers arrive read by the rules
// above. A handler cannot stop the parse: it sees the whole text, so that a
// text that is no JSON is always told as such.
class Events {
 public:
  virtual void startObject() = 0;
  // A member's name; its value follows.
  virtual void key(const char* s, size_t len) = 0;
  virtual void endObject() = 0;
  virtual void startArray() = 0;
  virtual void endArray() = 0;
  virtual void scalar(const Scalar& v) = 0;

 protected:
  ~Events() = default;
};

// Reads one JSON value from `in` (followed only by white space) into
// events. False, with *failure (when given) telling where and why, when
// the text is no JSON by the rules of parse(); events already reported
// stay reported.
bool parseEvents(TextStream& in, Events& events, ParseFailure* failure);

// The member `key` of an object, or nullptr (also when `v` is no object).
const JsonValue* member(const JsonValue& v, const char* key);

// Copies a JSON string into a field of `size` bytes, cutting it to
// size - 1 bytes (or at an embedded NUL) and terminating it.
void copyName(const JsonValue& s, char* out, size_t size);

// The members of an object named in `keys` (n of them, at most 8), found
// in one pass over the object: out[i] is the first member named keys[i],
// or nullptr. All nullptr when `v` is no object.
void members(const JsonValue& v, const char* const* keys, int n, const JsonValue** out);

// Zero-filled blocks carved from larger chunks, all freed together by
// release() or the destructor; for records that live and die as one list.
class Arena final {
 public:
  Arena() = default;
  ~Arena() { release(); }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // `size` zero bytes aligned for any record, or nullptr when memory runs out.
  void* alloc(size_t size);
  void release();

 private:
  struct Chunk {
    Chunk* next;
    size_t used;
    size_t size;
  };
  Chunk* head_ = nullptr;
};

// A fast 64-bit hash of a text (not for security: it tells one file's
// text from another's). The text is taken in 8-byte words, each assembled
// from its bytes least significant first, so the value is the same on
// every machine. With `bigEndianWords` the words are assembled the other
// way round: what the hash gave on a big-endian machine when it took the
// words in the machine's own order.
uint64_t hashText(const char* text, size_t size, bool bigEndianWords = false);

// hashText over a text that comes in pieces: after add() of every piece in
// order, value() is hashText of their concatenation.
class TextHash final {
 public:
  explicit TextHash(bool bigEndianWords = false);
  void add(const char* text, size_t size);
  uint64_t value() const;

 private:
  void block(const char* p);

  uint64_t lane_[4];
  char pending_[32];
  size_t pendingLen_ = 0;
  uint64_t size_ = 0;
  bool bigEndianWords_;
};

// ---- writing ------------------------------------------------------------

// A growable text buffer that the writer prints into. When memory runs out
// it stops growing, drops what follows and remembers the failure.
class TextOut final {
 public:
  using Ch = char;

  TextOut() = default;
  ~TextOut();
  TextOut(const TextOut&) = delete;
  TextOut& operator=(const TextOut&) = delete;

  void Put(char c) {
    if (size_ == capacity_ && !grow(size_ + 1)) return;
    data_[size_++] = c;
  }
  void Flush() {}

  // Makes room for `n` bytes in all; false (and failed()) when it cannot.
  bool reserve(size_t n) { return n <= capacity_ || grow(n); }
  // `n` copies of `c`.
  void putN(char c, size_t n) {
    if (!reserve(size_ + n)) return;
    std::memset(data_ + size_, c, n);
    size_ += n;
  }
  bool failed() const { return failed_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  // Empties the text and forgets a failure; keeps the memory.
  void clear() {
    size_ = 0;
    failed_ = false;
  }

 private:
  bool grow(size_t needed);

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool failed_ = false;
};

}  // namespace json
}  // namespace core

// The writer's bulk output paths for TextOut (the generic ones put one
// character at a time).
namespace rapidjson {
template <>
inline void PutReserve(core::json::TextOut& out, size_t count) {
  out.reserve(out.size() + count);
}
template <>
inline void PutN(core::json::TextOut& out, char c, size_t n) {
  out.putN(c, n);
}
}  // namespace rapidjson

namespace core {
namespace json {

// Formatted JSON into a TextOut, one tab per level, numbers by the rules
// above. The caller opens and closes arrays and objects in pairs.
class Writer final {
 public:
  explicit Writer(TextOut& out) : w_(out) { w_.SetIndent('\t', 1); }

  void startObject() { w_.StartObject(); }
  void endObject() { w_.EndObject(); }
  void startArray() { w_.StartArray(); }
  void endArray() { w_.EndArray(); }
  void key(const char* k) { w_.Key(k); }
  // nullptr writes the empty string.
  void string(const char* s);
  void string(const char* s, size_t len);
  void integer(int64_t v);
  void number(double v);
  void boolean(bool b) { w_.Bool(b); }
  // One property object: "name", "value" by the record's kind, and
  // "status" for the status kinds.
  void property(const ConfigProps& p);

 private:
  rapidjson::PrettyWriter<TextOut> w_;
};

// The record of one property object: kind, value, text and status from the
// "value" and "status" members, the name from "name" (63 characters kept).
// A boolean gives PROP_BOOL, an integer PROP_INT, a double PROP_DOUBLE, a
// string PROP_STRING (the text copied); null, an array or an object give
// the integer 0. With `anyStatus`, any "status" member adds 4 to the kind
// (a number gives the status, anything else status 0); without it only an
// integer "status" counts. False when the text copy cannot be allocated.
// REQUIRES: `p` is zero-filled and `value` is the property's "value".
bool readProperty(const JsonValue& name, const JsonValue& value, const JsonValue* status,
                  bool anyStatus, ConfigProps* p);
// The same from values read as events: `name` (nameLen bytes) is the
// "name" text, `value` the "value" (an array or object as a NUL Scalar),
// `status` the "status" (nullptr when absent; an array or object as NUL).
bool readProperty(const char* name, size_t nameLen, const Scalar& value, const Scalar* status, bool anyStatus,
                  ConfigProps* p);

// A JSON number as an int, converting a double toward zero and saturating
// both to the int range; 0 for anything else.
int toInt(const JsonValue& number);
int toInt(const Scalar& number);
// The value as a Scalar (an array or object as NUL); a string's text is
// the value's own.
Scalar toScalar(const JsonValue& v);

}  // namespace json
}  // namespace core
