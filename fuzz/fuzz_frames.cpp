// The frame decoder. Any byte stream, fed in pieces whose sizes come from
// the input itself, must never crash or overrun; every frame it completes
// holds at most 4094 message bytes and, framed again, decodes to the same
// message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "comm/MsgBuff.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Decodes `frame` in one piece and returns the single message it holds.
std::vector<uint8_t> decodeWhole(const uint8_t* frame, int n) {
  static core::MsgBuff m;
  m.reset();
  int at = 0;
  std::vector<uint8_t> out;
  int frames = 0;
  while (at < n) {
    at = m.rcvBytes(frame, at, n);
    if (m.state == core::MsgBuff::COMPLETE && m.err == 0) {
      out.assign(m.buf, m.buf + m.len);
      ++frames;
      m.reset();
    }
  }
  check(frames == 1);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  // The first byte chooses the piece size (1..256).
  const int step = data[0] + 1;
  const uint8_t* wire = data + 1;
  const int n = static_cast<int>(size - 1);
  static core::MsgBuff m;
  static core::MsgBuff again;
  m.reset();
  for (int at = 0; at < n;) {
    const int to = at + step < n ? at + step : n;
    int from = at;
    while (from < to) {
      const int next = m.rcvBytes(wire, from, to);
      check(next > from && next <= to);
      from = next;
      check(m.len >= 0 && m.len <= core::MsgBuff::BUF_SIZE);
      if (m.state == core::MsgBuff::COMPLETE && m.err == 0) {
        check(m.len <= core::MsgBuff::BUF_SIZE - 2);
        const std::vector<uint8_t> msg(m.buf, m.buf + m.len);
        again.reset();
        if (again.toLinkMessage(msg.data(), static_cast<int>(msg.size())) == 0) {
          check(decodeWhole(again.buf, again.len) == msg);
        } else {
          check(again.len == 0);
        }
        m.reset();
      }
    }
    at = to;
  }
  return 0;
}
