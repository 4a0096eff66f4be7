// Application messages as the engine reads and builds them. The layout of
// messages, the type and error codes and the byte order are the wire
// format's (comm/WireMsg.h, comm/WireValue.h); this adds the views the
// dispatcher reads requests through and the outgoing message that takes a
// slot's value straight from a component.
//
// Engine thread only, except the name functions, which any thread may call.
#pragma once

#include <cstdint>

#include "comm/WireMsg.h"

namespace core {

class Component;
struct Slot;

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
  static constexpr int CAPACITY = wire::MAX_MESSAGE;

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
