// The link-level frame of the host protocol, shared by the engine and the
// host tools; it includes nothing else of the engine.
//
// Wire layout of a frame (both directions):
//
//   0x7F | escaped message bytes | escaped checksum hi | escaped checksum lo | 0x7E
//
// Inside a frame 0x7E, 0x7F and 0x2E are sent as 0x2E 0x81, 0x2E 0x80 and
// 0x2E 0xD1. The checksum is the sum modulo 65536 of the unescaped message
// bytes, each taken as a signed 8-bit value. Worked example: the message
// 01 3D 05 is the frame 7F 01 3D 05 00 43 7E. A received frame holds at
// most 4096 unescaped bytes (message and checksum); an encoded frame must
// fit in 4096 bytes.
//
// The record is a fixed-size value with no heap storage, used by one
// thread at a time.
#pragma once

#include <cstdint>

namespace core {

struct WireFrame {
  static constexpr int BUF_SIZE = 4096;
  static constexpr uint8_t START = 0x7F;
  static constexpr uint8_t END = 0x7E;
  static constexpr uint8_t ESCAPE = 0x2E;

  // state
  static constexpr int HUNTING = 1;
  static constexpr int IN_FRAME = 2;
  static constexpr int AFTER_ESCAPE = 3;
  static constexpr int COMPLETE = 4;
  // err
  static constexpr int ERR_NONE = 0;
  static constexpr int ERR_TOO_LONG = -1;
  static constexpr int ERR_BAD_ESCAPE = -2;
  static constexpr int ERR_AFTER_COMPLETE = -3;

  // Receiving: the unescaped bytes of the frame being decoded (after a
  // good checksum, exactly the message). Sending: the encoded frame.
  uint8_t buf[BUF_SIZE];
  int state;
  int len;
  int err;
  // Reader view over the record's own bytes (always buf), set up by the
  // engine's dispatcher; kept as an offset so the record stays position-free.
  int readPos;
  uint16_t readLen;
  // The engine's endpoint: the host process a request came from (a HostRef,
  // HostTable.h), 0 (NO_HOST) for a record made elsewhere. Host tools leave
  // it 0.
  uint16_t host;
  uint8_t reserved[8];

  // Back to hunting for a start byte, empty, no error.
  void reset() {
    state = HUNTING;
    len = 0;
    err = ERR_NONE;
    host = 0;
  }

  // Feeds data[from..to-1] to the decoder; returns the offset after the last
  // byte consumed: `to`, or the offset after a byte that completed, rejected
  // or ended a frame. Check state/err after each call and call again from
  // the returned offset until it reaches `to`. A frame with a bad checksum
  // is dropped silently (state HUNTING, err ERR_NONE).
  int rcvBytes(const uint8_t* data, int from, int to);
  // Byte-at-a-time form; does not check the checksum (an end byte just
  // completes the record). 0, or ERR_TOO_LONG, ERR_BAD_ESCAPE,
  // ERR_AFTER_COMPLETE.
  int rcvByte(uint8_t b);
  // Encodes the n message bytes as a complete frame into buf. 0, or -1
  // (len = 0) when the frame does not fit.
  int toLinkMessage(const uint8_t* msg, int n);
  int addByte(uint8_t b);
  int addEscapedByte(uint8_t b);
  // The plain sum of n signed bytes (0 for n <= 0); callers keep 16 bits.
  static int calcCrc(const int8_t* p, int n);
};

static_assert(sizeof(WireFrame) == 4124, "a frame record is one 4124-byte queue element");

}  // namespace core
