// Operations on Buf values (buf_t, see Values.h).
//
// No operation touches more than `max` data bytes of a Buf, whatever its
// used length says. Every pointer argument may be null: the operation then
// does nothing (get returns 0, copyFromStr false). Callers serialise access
// to one Buf; the engine thread owns the slot data that holds them.
#pragma once

#include <cstdint>

#include "core/Values.h"

namespace core {

class Buf final {
 public:
  Buf() = delete;

  // The data byte at `pos` when 0 <= pos < max, else 0.
  static uint8_t get(const buf_t* buf, int pos);

  // Used length := 0; the data bytes stay.
  static void clear(buf_t* buf);

  // Copies min(src used, dst max) bytes; dst used := that count. src and dst
  // may be the same Buf.
  static void copyFromBuf(buf_t* dst, const buf_t* src);

  // Copies min(len, dst max) bytes from bytes + offset; dst used := that
  // count. A negative len copies nothing; a negative offset or null bytes
  // copies nothing. In both cases used := 0.
  // REQUIRES: bytes holds offset + min(len, dst max) bytes.
  static void copyFromBytes(buf_t* dst, const uint8_t* bytes, int offset, int len);

  // Copies `text` with its terminating NUL while it fits. When the NUL fits:
  // used := strlen(text) + 1, true. Otherwise the last data byte is set to 0,
  // used := max, false (a Buf of max 0 ends with used 0). Null text counts as
  // the empty text.
  static bool copyFromStr(buf_t* dst, const char* text);
};

}  // namespace core
