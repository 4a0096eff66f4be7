// Byte streams with big-endian fixed-width numbers, over a Buf, over a file
// of a file store, and over standard output.
//
// Multi-byte values are written and read most significant byte first; floats
// and doubles travel as their IEEE bit patterns. Failures are return values:
// a stream never throws. A stream object is used by one thread at a time;
// the streams do not own the Buf or File they are bound to, which must
// outlive them.
#pragma once

#include <cstdint>

#include "core/Values.h"

namespace core {

class File;

class InStream {
 public:
  InStream() = default;
  InStream(const InStream&) = delete;
  InStream& operator=(const InStream&) = delete;
  virtual ~InStream() = default;

  // The next byte 0-255, or a negative value at the end or on error.
  virtual int read() = 0;
  // Reads up to `len` bytes into dst + offset; the count read, or -1 on bad
  // arguments or (for a file) at the end.
  // REQUIRES: dst holds offset + len bytes.
  virtual int readBytes(unsigned char* dst, int offset, int len) = 0;
  virtual void close() = 0;

  // True when the next byte is 1.
  bool readBool();
  // The next byte, or the negative end value.
  int readChar();
  // Reads into dst until a NUL was stored (true), or until `max` bytes were
  // read, in which case dst[max - 1] := 0 and the result is false. A failed
  // read ends the text there (dst stays terminated) and gives false.
  bool readStr(char* dst, int max);
  // Two bytes; 0xFFFF when either read fails.
  uint16_t readU2();
  // Four bytes as a signed value; -1 when any read fails (which is also the
  // value of FF FF FF FF).
  int32_t readS4();
  // readS4() as the high half, then readS4() as the low half.
  int64_t readS8();
  float readF4();
  double readF8();
  // Reads and drops n bytes; false when the stream ended first.
  bool skip(int n);
};

class OutStream {
 public:
  OutStream() = default;
  OutStream(const OutStream&) = delete;
  OutStream& operator=(const OutStream&) = delete;
  virtual ~OutStream() = default;

  // True when the byte was taken.
  virtual bool write(uint8_t byte) = 0;
  // True when all `len` bytes from src + offset were taken.
  virtual bool writeBytes(const unsigned char* src, int offset, int len) = 0;
  virtual bool flush() = 0;
  virtual void close() = 0;

  // The multi-byte writers stop at the first byte refused and return false;
  // they return true only when every byte was taken.
  bool writeBool(bool value);
  bool writeChar(uint8_t value);
  // The text's bytes and a 0 byte; null counts as the empty text.
  bool writeStr(const char* text);
  bool writeI2(unsigned short value);
  bool writeI4(int value);
  bool writeI8(long long value);
  bool writeF4(float value);
  bool writeF8(double value);
  // The text's bytes without a terminator.
  OutStream& print(const char* text);
  // "\n", then flush().
  OutStream& nl();

 private:
  bool writeBigEndian(uint64_t value, int bytes);
};

// Reads a Buf from position 0 up to its used length.
class BufInStream final : public InStream {
 public:
  explicit BufInStream(const buf_t* buf) : buf_(buf) {}

  int read() override;
  // Copies min(len, used - position) bytes; the count (0 at the end).
  int readBytes(unsigned char* dst, int offset, int len) override;
  void close() override {}

  // From the read position, finds a NUL below the used length. Found: the
  // text inside the Buf (no copy), and the position moves past the NUL. Not
  // found: nullptr, and the position moves to the used length.
  const char* readStrInPlace();

  int position() const { return pos_; }

 private:
  int limit() const;

  const buf_t* buf_;
  int pos_ = 0;
};

// Appends to a Buf; its used length is the write position.
class BufOutStream final : public OutStream {
 public:
  explicit BufOutStream(buf_t* buf) : buf_(buf) {}

  // Appends while used < max.
  bool write(uint8_t byte) override;
  // Appends only when used + len < max, else writes nothing and returns
  // false; so it never fills the last byte.
  bool writeBytes(const unsigned char* src, int offset, int len) override;
  bool flush() override { return true; }
  void close() override {}

 private:
  buf_t* buf_;
};

// Reads a file through its store. Does not own the File; close() does
// nothing: the owner closes the file through its store.
class FileInStream final : public InStream {
 public:
  explicit FileInStream(File* file = nullptr) : file_(file) {}

  void setFile(File* file) { file_ = file; }
  File* file() const { return file_; }

  // -1 without a file or store.
  int read() override;
  int readBytes(unsigned char* dst, int offset, int len) override;
  void close() override {}

 private:
  File* file_;
};

// Writes a file through its store. Does not own the File; close() does
// nothing.
class FileOutStream final : public OutStream {
 public:
  explicit FileOutStream(File* file = nullptr) : file_(file) {}

  void setFile(File* file) { file_ = file; }
  File* file() const { return file_; }

  // false without a file or store.
  bool write(uint8_t byte) override;
  bool writeBytes(const unsigned char* src, int offset, int len) override;
  bool flush() override;
  void close() override {}

 private:
  File* file_;
};

// The process's standard output. A line feed flushes it.
class StdOutStream final : public OutStream {
 public:
  constexpr StdOutStream() = default;

  bool write(uint8_t byte) override;
  bool writeBytes(const unsigned char* src, int offset, int len) override;
  bool flush() override;
  void close() override {}
};

// The one standard-output stream of the process.
StdOutStream& stdOut();

}  // namespace core
