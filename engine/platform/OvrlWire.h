// The bus-controller driver's commands and data blocks, and the byte layout
// of the socket that stands in for the driver's device on Linux.
//
// Command words carry the direction in bits 31..30 (0x80 to the driver,
// 0x40 from it, 0xC0 both), the data size in bits 29..16, the class (5)
// in bits 15..8 and the command number in bits 7..0.
//
// Socket transport (the device path names a Unix-domain stream socket):
//   call:   uint32 command | uint32 size | size data bytes
//   answer: int32 result   | uint32 size | size data bytes
// All numbers little-endian. The driver answers every call in order; the
// answer's data replaces the caller's block (from-driver and both
// directions). A result of 0 is success; any other value is the driver's
// failure code. A connection carries one call at a time; the engine side
// opens a second connection for the blocking wait so that it never delays
// the other commands.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace platform::ovrl {

constexpr uint32_t CMD_SEND_REQUEST = 0xC0FB0580u;
constexpr uint32_t CMD_DISCOVER = 0x40B10581u;
constexpr uint32_t CMD_ENABLE_POLL = 0x80040582u;
constexpr uint32_t CMD_DISABLE_POLL = 0x80040583u;
constexpr uint32_t CMD_WAIT_STATUS = 0x40FB0584u;
constexpr uint32_t CMD_SET_PARAM = 0x80240585u;

constexpr int MSG_BLOCK_SIZE = 251;     // length byte + up to 250 message bytes
constexpr int MSG_MAX = 250;
constexpr int DISCOVER_SIZE = 177;      // count byte + 16 entries of 11 bytes
constexpr int DISCOVER_ENTRY = 11;      // 4 unused | 6 UID (wire order) | 1 module type
constexpr int DISCOVER_MAX = 16;
constexpr int POLL_SIZE = 4;            // int32 logical address 1..16, or -1 for all
constexpr int PARAM_SIZE = 36;          // 32-byte NUL-terminated name | uint32 value
constexpr int PARAM_NAME = 32;

// A result the driver gives a blocked wait that was broken off: transient.
constexpr int RESULT_INTERRUPTED = -4;

constexpr int HEADER_SIZE = 8;
constexpr uint32_t MAX_DATA = 4096;     // calls or answers announcing more are refused

// Data size coded in a command word.
constexpr uint32_t dataSize(uint32_t cmd) { return (cmd >> 16) & 0x3FFFu; }

inline void putU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline uint32_t getU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Module message header inside the message block (after the length byte).
constexpr int MSG_DEST = 0;
constexpr int MSG_COUNT = 1;
constexpr int MSG_TYPE = 2;
constexpr int MSG_NOREPLY = 3;
constexpr uint8_t SET_ADDRESS_DEST = 0xBC;

// Sends all n bytes on socket s, through interruptions. False when the
// peer went away or the socket failed.
inline bool writeAll(int s, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(s, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Receives exactly n bytes from socket s, through interruptions. False at
// the end of the stream or when the socket failed.
inline bool readAll(int s, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(s, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

}  // namespace platform::ovrl
