/*
 * Builds typed input and output on single bytes. InStream and OutStream compose strings, integers
 * and floats from read() and write(), which the buffer, file and standard output classes supply.
 * Integers travel with the high byte first and floats as their bit patterns, so each reader must
 * mirror its writer in type and order. Wide reads report the end of input by a value that real
 * data can also hold.
 */
#include "core/Streams.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "core/FileStore.h"

namespace core {

// ---- InStream -----------------------------------------------------------------

bool InStream::readBool() { return read() == 1; }

int InStream::readChar() { return read(); }

// Reads up to and including the terminator; true only when it was found within `max` bytes. With
// max 4 and "abcdef" waiting, dst becomes "abc", the "d" is consumed too, and the next read gives
// "e".
bool InStream::readStr(char* dst, int max) {
  if (dst == nullptr || max <= 0) return false;
  for (int i = 0; i < max; ++i) {
    int c = read();
    if (c < 0) {
      dst[i] = '\0';
      return false;
    }
    dst[i] = static_cast<char>(c);
    if (c == 0) return true;
  }
  dst[max - 1] = '\0';
  return false;
}

uint16_t InStream::readU2() {
  // Two separate statements fix the order of the reads; inside one expression the compiler could
  // take the low byte first.
  int hi = read();
  int lo = read();
  if (hi < 0 || lo < 0) return 0xFFFF;
  return static_cast<uint16_t>((hi << 8) | lo);
}

int32_t InStream::readS4() {
  // Gathered unsigned, so that shifting a high byte of 0x80 or more is well defined. Input that
  // ends early gives -1, the same as four bytes of 0xFF.
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    int c = read();
    if (c < 0) return -1;
    value = (value << 8) | static_cast<uint32_t>(c);
  }
  return static_cast<int32_t>(value);
}

int64_t InStream::readS8() {
  // The casts through uint32_t prevent sign extension: a low half of 0x80000000 comes back from
  // readS4() negative and would otherwise fill the high half with ones.
  uint64_t hi = static_cast<uint32_t>(readS4());
  uint64_t lo = static_cast<uint32_t>(readS4());
  return static_cast<int64_t>((hi << 32) | lo);
}

// At the end of input readS4() gives -1, whose bits, all ones, form a NaN.
float InStream::readF4() { return std::bit_cast<float>(readS4()); }

double InStream::readF8() { return std::bit_cast<double>(readS8()); }

bool InStream::skip(int n) {
  for (int i = 0; i < n; ++i) {
    if (read() < 0) return false;
  }
  return true;
}

// ---- OutStream ----------------------------------------------------------------

bool OutStream::writeBigEndian(uint64_t value, int bytes) {
  // Highest byte first: 0x1234 in two bytes goes out as 0x12 at shift 8, then 0x34 at shift 0. A
  // failure midway leaves the earlier bytes written.
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    if (!write(static_cast<uint8_t>(value >> shift))) return false;
  }
  return true;
}

bool OutStream::writeBool(bool value) { return write(value ? 1 : 0); }

bool OutStream::writeChar(uint8_t value) { return write(value); }

bool OutStream::writeStr(const char* text) {
  if (text != nullptr) {
    for (const char* p = text; *p != '\0'; ++p) {
      if (!write(static_cast<uint8_t>(*p))) return false;
    }
  }
  // A null text is written as a lone terminator, so it reads back as an empty string.
  return write(0);
}

bool OutStream::writeI2(unsigned short value) { return writeBigEndian(value, 2); }

bool OutStream::writeI4(int value) { return writeBigEndian(static_cast<uint32_t>(value), 4); }

bool OutStream::writeI8(long long value) { return writeBigEndian(static_cast<uint64_t>(value), 8); }

bool OutStream::writeF4(float value) { return writeBigEndian(std::bit_cast<uint32_t>(value), 4); }

bool OutStream::writeF8(double value) { return writeBigEndian(std::bit_cast<uint64_t>(value), 8); }

// Returns the stream for chaining, so write failures are not reported here.
OutStream& OutStream::print(const char* text) {
  if (text != nullptr) {
    for (const char* p = text; *p != '\0'; ++p) write(static_cast<uint8_t>(*p));
  }
  return *this;
}

OutStream& OutStream::nl() {
  write('\n');
  flush();
  return *this;
}

// ---- BufInStream --------------------------------------------------------------

int BufInStream::limit() const {
  if (buf_ == nullptr) return 0;
  // The smaller of the two bounds the reads, so a `used` count beyond the capacity cannot lead
  // past `max`.
  return buf_->used < buf_->max ? buf_->used : buf_->max;
}

int BufInStream::read() {
  if (pos_ >= limit()) return -1;
  return buf_->data[pos_++];
}

int BufInStream::readBytes(unsigned char* dst, int offset, int len) {
  if (dst == nullptr || offset < 0 || len < 0) return -1;
  int n = limit() - pos_;
  if (n <= 0) return 0;
  // With 10 bytes used, position 8 and len 5, n is 2: the copy is short and the count returned
  // says so.
  if (len < n) n = len;
  memcpy(dst + offset, buf_->data + pos_, static_cast<size_t>(n));
  pos_ += n;
  return n;
}

// Returns a pointer into the buffer itself, without copying, so the text lasts only as long as the
// buffer's bytes stay unchanged. Without a terminator before the limit, the remaining bytes are
// skipped and the result is null.
const char* BufInStream::readStrInPlace() {
  int end = limit();
  for (int i = pos_; i < end; ++i) {
    if (buf_->data[i] == 0) {
      const char* text = reinterpret_cast<const char*>(buf_->data + pos_);
      pos_ = i + 1;
      return text;
    }
  }
  if (pos_ < end) pos_ = end;
  return nullptr;
}

// ---- BufOutStream -------------------------------------------------------------

bool BufOutStream::write(uint8_t byte) {
  if (buf_ == nullptr || buf_->used >= buf_->max) return false;
  buf_->data[buf_->used++] = byte;
  return true;
}

bool BufOutStream::writeBytes(const unsigned char* src, int offset, int len) {
  if (buf_ == nullptr || src == nullptr || offset < 0 || len < 0) return false;
  if (buf_->used + len >= buf_->max) return false;
  memcpy(buf_->data + buf_->used, src + offset, static_cast<size_t>(len));
  buf_->used = static_cast<uint16_t>(buf_->used + len);
  return true;
}

// ---- FileInStream / FileOutStream -------------------------------------------

int FileInStream::read() {
  if (file_ == nullptr || file_->store == nullptr) return -1;
  return file_->store->read(*file_);
}

int FileInStream::readBytes(unsigned char* dst, int offset, int len) {
  if (file_ == nullptr || file_->store == nullptr) return -1;
  return file_->store->readBytes(*file_, dst, offset, len);
}

bool FileOutStream::write(uint8_t byte) {
  unsigned char one = byte;
  // Goes through writeBytes() so that the file and store checks apply to single bytes too.
  return writeBytes(&one, 0, 1);
}

bool FileOutStream::writeBytes(const unsigned char* src, int offset, int len) {
  if (file_ == nullptr || file_->store == nullptr) return false;
  return file_->store->writeBytes(*file_, src, offset, len);
}

bool FileOutStream::flush() {
  if (file_ == nullptr || file_->store == nullptr) return false;
  return file_->store->flush(*file_);
}

// ---- StdOutStream -------------------------------------------------------------

bool StdOutStream::write(uint8_t byte) {
  bool ok = fputc(byte, stdout) != EOF;
  // Flushed at each line feed, so finished lines appear at once even when standard output is a
  // pipe or file. The result covers only fputc, not this flush.
  if (byte == '\n') fflush(stdout);
  return ok;
}

bool StdOutStream::writeBytes(const unsigned char* src, int offset, int len) {
  if (src == nullptr || offset < 0 || len < 0) return false;
  return fwrite(src + offset, 1, static_cast<size_t>(len), stdout) == static_cast<size_t>(len);
}

bool StdOutStream::flush() { return fflush(stdout) == 0; }

StdOutStream& stdOut() {
  static StdOutStream out;
  return out;
}

}  // namespace core
