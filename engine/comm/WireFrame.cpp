/*
 * Decodes and encodes the escaped, checksummed frames of the host link inside the record's own
 * buffer. Receiving is a state machine whose state, len and err carry a partial frame from one
 * call to the next, so input may be split at any byte. Encoding uses the same fields, so it
 * discards whatever the record was decoding.
 */
#include "comm/WireFrame.h"

#include <cstring>


namespace core {

namespace {

// The byte that follows the escape byte for each escaped value, or 0.
uint8_t escapeCode(uint8_t b) {
  switch (b) {
    case WireFrame::END: return 0x81;
    case WireFrame::START: return 0x80;
    case WireFrame::ESCAPE: return 0xD1;
    default: return 0;
  }
}

// The value an escape code stands for; false for a bad code.
bool unescape(uint8_t code, uint8_t& value) {
  switch (code) {
    case 0x81: value = WireFrame::END; return true;
    case 0x80: value = WireFrame::START; return true;
    case 0xD1: value = WireFrame::ESCAPE; return true;
    default: return false;
  }
}

// Bytes that stand for themselves only when escaped.
struct SpecialTable {
  bool special[256] = {};
  constexpr SpecialTable() {
    // These must be the same three values escapeCode knows: plainRun lets every unmarked byte be
    // copied as it is.
    special[WireFrame::START] = special[WireFrame::END] = special[WireFrame::ESCAPE] = true;
  }
};
constexpr SpecialTable kSpecial;

// Length of the run of plain bytes starting at data[from], before `to`.
inline int plainRun(const uint8_t* data, int from, int to) {
  int j = from;
  while (j < to && !kSpecial.special[data[j]]) ++j;
  return j - from;
}

}  // namespace

int WireFrame::calcCrc(const int8_t* p, int n) {
  int sum = 0;
  // Signed addition: a lone FF adds -1, which the callers' 16-bit mask turns into FFFF.
  for (int i = 0; i < n; ++i) sum += p[i];
  return sum;
}

int WireFrame::rcvBytes(const uint8_t* data, int from, int to) {
  for (int i = from; i < to; ++i) {
    if (state == IN_FRAME) {
      // Copy the run of plain bytes in one go.
      const int run = plainRun(data, i, to);
      if (run > 0) {
        if (len + run > BUF_SIZE) {
          // The byte that would overflow ends the frame.
          const int fit = BUF_SIZE - len;
          // With len 4090 and a run of 10, 6 bytes fit; the seventh is consumed as the one that
          // overflowed, so the call returns i + 7.
          std::memcpy(buf + len, data + i, fit);
          len = BUF_SIZE;
          state = HUNTING;
          err = ERR_TOO_LONG;
          return i + fit + 1;
        }
        std::memcpy(buf + len, data + i, run);
        len += run;
        i += run;
        if (i == to) return to;
      }
    }
    const uint8_t b = data[i];
    // Tested before the state, so a start byte begins a new frame even in the middle of one or
    // right after an escape byte. It is also what clears an earlier err.
    if (b == START) {
      state = IN_FRAME;
      len = 0;
      err = ERR_NONE;
      continue;
    }
    switch (state) {
      case HUNTING:
        break;
      case IN_FRAME:
        if (b == ESCAPE) {
          state = AFTER_ESCAPE;
        } else {  // END: the only other special byte
          state = COMPLETE;
          // The last two bytes are the checksum. For 01 3D 05 00 43, len is 5 and k is 3; the sum
          // 1 + 61 + 5 is 67, or 0043, which matches, and len becomes 3. An empty message with
          // checksum 00 00 passes with len 0.
          const int k = len - 2;
          if (k >= 0) {
            const int crc = calcCrc(reinterpret_cast<const int8_t*>(buf), k) & 0xFFFF;
            if (buf[k] == (crc >> 8) && buf[k + 1] == (crc & 0xFF)) {
              len = k;
              return i + 1;
            }
          }
          // Too short for a checksum, or a mismatch: drop it silently.
          reset();
          return i + 1;
        }
        break;
      case AFTER_ESCAPE: {
        uint8_t v;
        if (!unescape(b, v)) {
          state = HUNTING;
          err = ERR_BAD_ESCAPE;
          return i + 1;
        }
        if (len >= BUF_SIZE) {
          state = HUNTING;
          err = ERR_TOO_LONG;
          return i + 1;
        }
        buf[len++] = v;
        state = IN_FRAME;
        break;
      }
      // COMPLETE: the caller must take the message before feeding more, and only a start byte may
      // follow it.
      default:
        state = HUNTING;
        err = ERR_AFTER_COMPLETE;
        return i + 1;
    }
  }
  return to;
}

int WireFrame::rcvByte(uint8_t b) {
  if (b == START) {
    state = IN_FRAME;
    len = 0;
    err = ERR_NONE;
    return 0;
  }
  switch (state) {
    case HUNTING:
      return 0;
    case IN_FRAME:
      if (b == ESCAPE) {
        state = AFTER_ESCAPE;
      } else if (b == END) {
        // The two checksum bytes are still at the end of buf and counted in len.
        state = COMPLETE;
      } else {
        if (len >= BUF_SIZE) {
          state = HUNTING;
          return err = ERR_TOO_LONG;
        }
        buf[len++] = b;
      }
      return 0;
    case AFTER_ESCAPE: {
      uint8_t v;
      if (!unescape(b, v)) {
        state = HUNTING;
        return err = ERR_BAD_ESCAPE;
      }
      if (len >= BUF_SIZE) {
        state = HUNTING;
        return err = ERR_TOO_LONG;
      }
      buf[len++] = v;
      state = IN_FRAME;
      return 0;
    }
    default:
      state = HUNTING;
      return err = ERR_AFTER_COMPLETE;
  }
}

int WireFrame::addByte(uint8_t b) {
  if (len >= BUF_SIZE) return -1;
  buf[len++] = b;
  return 0;
}

int WireFrame::addEscapedByte(uint8_t b) {
  const uint8_t code = escapeCode(b);
  if (code == 0) return addByte(b);
  // Room for both bytes is checked first, so an escape byte is never stored without its code.
  if (len + 2 > BUF_SIZE) return -1;
  buf[len++] = ESCAPE;
  buf[len++] = code;
  return 0;
}

// The output overwrites buf from its first byte, so msg must not point into this record's buf.
int WireFrame::toLinkMessage(const uint8_t* msg, int n) {
  state = HUNTING;
  err = ERR_NONE;
  len = 0;
  buf[len++] = START;
  bool overflow = false;
  if (n < 0) n = 0;
  for (int i = 0; i < n && !overflow;) {
    const int run = plainRun(msg, i, n);
    if (run > 0) {
      if (len + run > BUF_SIZE) {
        overflow = true;
        break;
      }
      std::memcpy(buf + len, msg + i, run);
      len += run;
      i += run;
      continue;
    }
    overflow = addEscapedByte(msg[i++]) != 0;
  }
  const int crc = calcCrc(reinterpret_cast<const int8_t*>(msg), n) & 0xFFFF;
  // The checksum is escaped like the message: the one-byte message 7E sums to 007E and becomes 7F
  // 2E 81 00 2E 81 7E.
  if (!overflow) overflow = addEscapedByte(static_cast<uint8_t>(crc >> 8)) != 0;
  if (!overflow) overflow = addEscapedByte(static_cast<uint8_t>(crc & 0xFF)) != 0;
  if (!overflow) overflow = addByte(END) != 0;
  if (overflow) {
    len = 0;
    return -1;
  }
  return 0;
}

}  // namespace core
