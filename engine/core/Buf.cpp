/*
 * Copies into and reads from fixed-capacity byte buffers, cutting each length to the capacity
 * before touching data. The copies then set the used length to match what was stored, and max is
 * never changed here.
 */
#include "core/Buf.h"

#include <cstring>

namespace core {

uint8_t Buf::get(const buf_t* buf, int pos) {
  if (buf == nullptr || pos < 0 || pos >= buf->max) return 0;
  return buf->data[pos];
}

void Buf::clear(buf_t* buf) {
  if (buf != nullptr) buf->used = 0;
}

void Buf::copyFromBuf(buf_t* dst, const buf_t* src) {
  if (dst == nullptr || src == nullptr) return;
  int n = src->used;
  if (n > src->max) n = src->max;
  if (n > dst->max) n = dst->max;
  // A Buf copied onto itself needs no move, yet its used length is still cut to max below.
  if (dst != src) memmove(dst->data, src->data, static_cast<size_t>(n));
  dst->used = static_cast<uint16_t>(n);
}

void Buf::copyFromBytes(buf_t* dst, const uint8_t* bytes, int offset, int len) {
  if (dst == nullptr) return;
  int n = len < 0 ? 0 : len;
  if (n > dst->max) n = dst->max;
  if (n > 0 && (bytes == nullptr || offset < 0)) n = 0;
  if (n > 0) memmove(dst->data, bytes + offset, static_cast<size_t>(n));
  dst->used = static_cast<uint16_t>(n);
}

bool Buf::copyFromStr(buf_t* dst, const char* text) {
  if (dst == nullptr) return false;
  if (text == nullptr) text = "";
  int max = dst->max;
  for (int i = 0; i < max; ++i) {
    dst->data[i] = static_cast<uint8_t>(text[i]);
    if (text[i] == '\0') {
      dst->used = static_cast<uint16_t>(i + 1);
      return true;
    }
  }
  // With max 4, "abcd" fills all four bytes without a NUL, so this leaves "abc" and a NUL, used 4.
  if (max > 0) dst->data[max - 1] = 0;
  dst->used = static_cast<uint16_t>(max);
  return false;
}

}  // namespace core
