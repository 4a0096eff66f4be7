// In-memory streams for tests, benchmarks and fuzz targets: an InStream
// over bytes that the caller keeps alive, and an OutStream into a string.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "core/Streams.h"

namespace testing_support {

class MemoryIn final : public core::InStream {
 public:
  // REQUIRES: data outlives the stream.
  MemoryIn(const char* data, size_t size) : data_(data), size_(size) {}
  int read() override { return pos_ < size_ ? static_cast<unsigned char>(data_[pos_++]) : -1; }
  // The count copied, or -1 at the end.
  int readBytes(unsigned char* dst, int off, int len) override {
    size_t n = size_ - pos_;
    if (n > static_cast<size_t>(len)) n = static_cast<size_t>(len);
    if (n == 0) return -1;
    std::memcpy(dst + off, data_ + pos_, n);
    pos_ += n;
    return static_cast<int>(n);
  }
  void close() override {}

 private:
  const char* data_;
  size_t size_;
  size_t pos_ = 0;
};

class StringOut final : public core::OutStream {
 public:
  bool write(uint8_t b) override {
    text.push_back(static_cast<char>(b));
    return true;
  }
  bool writeBytes(const unsigned char* src, int off, int len) override {
    text.append(reinterpret_cast<const char*>(src) + off, static_cast<size_t>(len));
    return true;
  }
  bool flush() override { return true; }
  void close() override {}
  std::string text;
};

}  // namespace testing_support
