// Application messages: the content of one frame.
//
// Every message starts with a three-byte header:
//
//   offset 0  version  always 1
//   offset 1  type     message type code; a response has bit 7 set
//                      (type | 0x80), an error bits 7 and 6 (type | 0xC0)
//   offset 2  tag      chosen by the sender of a request, echoed in its
//                      reply; engine-initiated messages count 1..255, 1, ...
//
// An error reply is exactly five bytes: 01, type | 0xC0, tag, code (2 bytes).
// All multi-byte numbers are big-endian; floats are their IEEE bit patterns;
// a string is a length byte and the bytes.
//
// Typed value (type id byte, then):
//   1 bool 1 | 2 byte 1 | 3 short 2 | 4 int 4 | 5 long 8 | 6 float 4
//   7 double 8 | 8 status_bool status+1 | 9 status_int status+4
//   10 status_float status+4 | 11 status_double status+8 | 12 Buf len(2)+bytes
// Object property value: component id (2), slot id (1), typed value.
//
// Readers fail with INVALID_MSG_FORMAT when bytes run out; writers fail
// with EXCEEDED_MAX_MSG_SIZE when the message is full. Engine thread only,
// except the name functions, which any thread may call.
#pragma once

#include <cstdint>

namespace core {

class Component;
struct Slot;

namespace MsgType {
constexpr uint8_t READ = 1;
constexpr uint8_t WRITE = 2;
constexpr uint8_t COV_REG = 3;
constexpr uint8_t COV = 4;
constexpr uint8_t FILE_TRANS_INIT = 5;
constexpr uint8_t FILE_TRANS_WRITE = 6;
constexpr uint8_t INVOKE = 7;
constexpr uint8_t COMPONENT_REQ = 8;
constexpr uint8_t LINK_REQ = 9;
constexpr uint8_t FILE_TRANS_READ = 10;
constexpr uint8_t COMPONENT_QUERY = 11;
constexpr uint8_t HEART_BEAT = 61;
constexpr uint8_t DEVICE_DISCOVER = 62;
constexpr uint8_t DEBUG_ = 63;
constexpr uint8_t RESPONSE_BIT = 0x80;
constexpr uint8_t ERROR_BITS = 0xC0;
}  // namespace MsgType

namespace MsgErr {
constexpr int INVALID_OBJECT_ID = 1;
constexpr int INVALID_PROP_ID = 2;
constexpr int INVALID_TYPE_FOR_PROP = 3;
constexpr int INVALID_MSG_TYPE = 4;
constexpr int INVALID_MSG_FORMAT = 5;
constexpr int INVALID_TYPE = 6;
constexpr int INVALID_DEBUG_OPCODE = 7;
constexpr int INVALID_STRING_LEN = 8;
constexpr int EXCEEDED_MAX_MSG_SIZE = 9;
constexpr int PROP_NOT_WRITEABLE = 10;
constexpr int PROP_NOT_READABLE = 11;
constexpr int NO_MSG_BUFFERS = 12;
constexpr int GENERAL_FAILURE = 13;
constexpr int EXCEEDED_MAX_NAME_LEN = 14;
constexpr int UNSUPPORTED_TYPE = 15;
constexpr int OPERATION_FAILED = 16;
constexpr int UNKNOWN_COMPONENT = 17;
constexpr int UNKNOWN_SLOT = 18;
constexpr int UNKNOWN_LINK = 19;
constexpr int CANNOT_INVOKE = 20;
constexpr int UNSUPPORTED_ACTION = 21;
constexpr int PATH_TOO_DEEP = 22;
constexpr int EXCEEDED_MAX_MSG_SZ = 23;
constexpr int INVALID_ACTION = 24;
constexpr int INVALID_COV_TYPE = 25;
constexpr int UNSUPPORTED_VERSION = 26;
constexpr int UNSUPPORTED_NAME = 27;
constexpr int UNFOUND_TYPE = 28;
constexpr int SESSION_IN_PROGRESS = 108;
constexpr int CAN_NOT_HANDLE_SIZE = 109;
constexpr int NO_SESSION_IN_PROGRESS = 110;
constexpr int MAX_SZ_VIOLATION = 111;
constexpr int INVALID_SESSION = 112;
constexpr int INVALID_SEQUENCE = 113;
constexpr int CAN_NOT_OPEN_FILE = 114;
constexpr int INVALID_DIRECTION = 115;
constexpr int INVALID_DATA_LENGTH = 116;
constexpr int ILLEGAL_FILE = 117;
}  // namespace MsgErr

struct MsgErrorToStr {
  // The error's name, or its decimal digits (valid until the next such
  // call on the same thread).
  static const char* errorToString(unsigned code);
};

// Big-endian reads and writes over a byte area with hard limits.
class NetByteStream {
 public:
  NetByteStream() = default;
  NetByteStream(uint8_t* data, int size, int capacity) : data_(data), size_(size), capacity_(capacity) {}

  int pos() const { return pos_; }
  void setPos(int p) { pos_ = p; }
  int size() const { return size_; }
  int remaining() const { return size_ - pos_; }
  int capacity() const { return capacity_; }
  const uint8_t* data() const { return data_; }

  // Reads: 0, or MsgErr::INVALID_MSG_FORMAT when too few bytes remain.
  int readU1(uint8_t& v);
  int readU2(uint16_t& v);
  int readU4(uint32_t& v);
  int readU8(uint64_t& v);
  int readF4(float& v);
  int readF8(double& v);
  int readBytes(uint8_t* dst, int n);

  // Writes at pos (growing size): 0, or MsgErr::EXCEEDED_MAX_MSG_SIZE.
  int writeU1(uint8_t v);
  int writeU2(uint16_t v);
  int writeU4(uint32_t v);
  int writeU8(uint64_t v);
  int writeF4(float v);
  int writeF8(double v);
  int writeBytes(const uint8_t* src, int n);
  bool fits(int n) const { return pos_ + n <= capacity_; }
  // Cuts the written message back to `p` bytes.
  void truncate(int p) {
    pos_ = p;
    size_ = p;
  }

 protected:
  uint8_t* data_ = nullptr;
  int pos_ = 0;
  int size_ = 0;
  int capacity_ = 0;
};

// An incoming message: a view over a received frame's bytes; owns nothing.
class AppMsg : public NetByteStream {
 public:
  AppMsg(const uint8_t* data, int size)
      : NetByteStream(const_cast<uint8_t*>(data), size, 0) {}

  // Reads version, type and tag from the current position: 0, or
  // INVALID_MSG_FORMAT (fewer than three bytes) or UNSUPPORTED_VERSION.
  int decodeHeader();
  // Writes 1, type, tag into `out`: 0 or EXCEEDED_MAX_MSG_SIZE.
  int writeHeader(NetByteStream& out) const;
  // The type's name, or its decimal digits.
  static const char* typeToString(unsigned char code);

  uint8_t version = 0;
  uint8_t type = 0;
  uint8_t tag = 0;
  // The host process that sent it (a HostRef, HostTable.h; 0: none).
  uint16_t host = 0;
};

// An outgoing message with its own 2048-byte storage, header included.
class AppMsgOut : public NetByteStream {
 public:
  static constexpr int CAPACITY = 2048;

  AppMsgOut() : NetByteStream(storage_, 0, CAPACITY) {}
  AppMsgOut(const AppMsgOut&) = delete;
  AppMsgOut& operator=(const AppMsgOut&) = delete;

  // Replies go to the host of the request.
  void initResponse(const AppMsg& request);
  void initError(const AppMsg& request, int code);
  // An engine-initiated message, for every host until `host` is set.
  void initOutgoing(uint8_t msgType);
  // Advances the engine's tag: 1..255, then 1 again; never 0.
  static int getNextTag();
  // Appends component id, slot id, type id and the slot's current value:
  // 0, EXCEEDED_MAX_MSG_SIZE, or INVALID_TYPE for a slot type outside 1..12.
  int addObjPropVal(const Component& c, const Slot& s);
  // Appends the typed value of slot s (type id byte, then the value).
  int addTypedValue(const Component& c, const Slot& s);

  static int lastTag;
  uint8_t version = 1;
  uint8_t type = 0;
  uint8_t tag = 0;
  // Where it goes: a HostRef (HostTable.h), or 0 for every host.
  uint16_t host = 0;

 private:
  void header(uint8_t t, uint8_t g);
  uint8_t storage_[CAPACITY];
};

}  // namespace core
