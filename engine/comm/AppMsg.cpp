/*
 * Reads and writes the three-byte header of application messages and encodes slot values into
 * outgoing ones. Replies copy tag and host from the request, while messages the engine starts take
 * the next tag from a counter shared by all AppMsgOut objects. An init call comes first, since it
 * empties the message; values are then appended behind the header.
 */
#include "comm/AppMsg.h"

#include <cstdio>
#include <cstring>

#include "comm/CommService.h"
#include "comm/WireValue.h"
#include "core/Component.h"

namespace core {

// The engine's value type ids are the wire's.
static_assert(VT_VOID == wire::TYPE_VOID && VT_BOOL == wire::TYPE_BOOL && VT_BYTE == wire::TYPE_BYTE &&
              VT_SHORT == wire::TYPE_SHORT && VT_INT == wire::TYPE_INT && VT_LONG == wire::TYPE_LONG &&
              VT_FLOAT == wire::TYPE_FLOAT && VT_DOUBLE == wire::TYPE_DOUBLE &&
              VT_STATUS_BOOL == wire::TYPE_STATUS_BOOL && VT_STATUS_INT == wire::TYPE_STATUS_INT &&
              VT_STATUS_FLOAT == wire::TYPE_STATUS_FLOAT && VT_STATUS_DOUBLE == wire::TYPE_STATUS_DOUBLE &&
              VT_BUF == wire::TYPE_BUF && VT_COUNT == wire::TYPE_COUNT);

const char* AppMsg::typeToString(unsigned char code) { return msgTypeName(code); }

// ---- AppMsg ---------------------------------------------------------------

int AppMsg::decodeHeader() {
  if (remaining() < 3) return MsgErr::INVALID_MSG_FORMAT;
  readU1(version);
  readU1(type);
  readU1(tag);
  // The version is judged last, so type and tag are filled in and the position is past the header
  // even when the version is refused.
  return version == 1 ? 0 : MsgErr::UNSUPPORTED_VERSION;
}

int AppMsg::writeHeader(NetByteStream& out) const {
  if (!out.fits(3)) return MsgErr::EXCEEDED_MAX_MSG_SIZE;
  // The version byte is 1 whatever the version field holds.
  out.writeU1(1);
  out.writeU1(type);
  out.writeU1(tag);
  return 0;
}

// ---- AppMsgOut ------------------------------------------------------------

int AppMsgOut::lastTag = 0;

void AppMsgOut::header(uint8_t t, uint8_t g) {
  // Drops earlier content, so one object can be initialised again for another message.
  truncate(0);
  version = 1;
  type = t;
  tag = g;
  writeU1(1);
  writeU1(t);
  writeU1(g);
}

void AppMsgOut::initResponse(const AppMsg& request) {
  header(static_cast<uint8_t>(request.type | MsgType::RESPONSE_BIT), request.tag);
  host = request.host;
}

void AppMsgOut::initError(const AppMsg& request, int code) {
  header(static_cast<uint8_t>(request.type | MsgType::ERROR_BITS), request.tag);
  host = request.host;
  writeU2(static_cast<uint16_t>(code));
}

void AppMsgOut::initOutgoing(uint8_t msgType) {
  // The tag is used up here, even if the message is never sent; Cov::sendFor builds its own header
  // to avoid that.
  header(msgType, static_cast<uint8_t>(getNextTag()));
  host = 0;
}

int AppMsgOut::getNextTag() {
  // After 254 comes 255, then 1.
  lastTag = lastTag >= 255 ? 1 : lastTag + 1;
  return lastTag;
}

int AppMsgOut::addTypedValue(const Component& c, const Slot& s) {
  const uint8_t typeId = s.typeId();
  if (typeId < VT_BOOL || typeId > VT_BUF) {
    CommService::commLog().warning("unsupported type %d component id: %d, Slot id %d", typeId, c.id, s.id);
    return MsgErr::INVALID_TYPE;
  }
  // The type byte goes in before the value's size is checked, so a failure can leave it behind. A
  // caller that wants to keep the message cuts it back to its old end, as Cov::report does with
  // truncate.
  if (writeU1(typeId)) return MsgErr::EXCEEDED_MAX_MSG_SIZE;
  int need = wire::fixedValueSize(typeId);
  if (typeId == VT_BUF) need += c.getBuf(s)->used;
  // Checking the whole value at once lets the writes below ignore their results.
  if (!fits(need)) return MsgErr::EXCEEDED_MAX_MSG_SIZE;
  switch (typeId) {
    case VT_BOOL: writeU1(c.getByte(s)); break;
    case VT_BYTE: writeU1(c.getByte(s)); break;
    case VT_SHORT: writeU2(c.getShort(s)); break;
    case VT_INT: writeU4(static_cast<uint32_t>(c.getInt(s))); break;
    case VT_LONG: writeU8(static_cast<uint64_t>(c.getLong(s))); break;
    case VT_FLOAT: writeF4(c.getFloat(s)); break;
    case VT_DOUBLE: writeF8(c.getDouble(s)); break;
    case VT_STATUS_BOOL: {
      const status_bool_t v = c.getStatusBool(s);
      writeU1(v.status);
      writeU1(v.value ? 1 : 0);
      break;
    }
    case VT_STATUS_INT: {
      const status_int_t v = c.getStatusInt(s);
      writeU1(v.status);
      writeU4(static_cast<uint32_t>(v.value));
      break;
    }
    case VT_STATUS_FLOAT: {
      const status_float_t v = c.getStatusFloat(s);
      writeU1(v.status);
      writeF4(v.value);
      break;
    }
    case VT_STATUS_DOUBLE: {
      const status_double_t v = c.getStatusDouble(s);
      writeU1(v.status);
      writeF8(v.value);
      break;
    }
    case VT_BUF: {
      const buf_t* b = c.getBuf(s);
      // A buffer with 100 bytes in use takes 102 here: the two-byte length, then the data.
      writeU2(b->used);
      writeBytes(b->data, b->used);
      break;
    }
  }
  return 0;
}

int AppMsgOut::addObjPropVal(const Component& c, const Slot& s) {
  bool full = writeU2(c.id) != 0;
  if (!full) full = writeU1(s.id) != 0;
  if (full) return MsgErr::EXCEEDED_MAX_MSG_SIZE;
  return addTypedValue(c, s);
}

}  // namespace core
