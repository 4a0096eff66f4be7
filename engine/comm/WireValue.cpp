/*
 * Converts slot values between their wire bytes and the Value record, for whichever type id the
 * caller supplies. The id itself is neither read nor written here. Both directions handle the
 * status byte first and then switch on the id, so their cases must stay in step.
 */
#include "comm/WireValue.h"

namespace core::wire {

const char* typeName(uint8_t typeId) {
  // Indexed by type id, so the order must follow the TYPE_ constants.
  static constexpr const char* names[TYPE_COUNT] = {"void",        "bool",          "byte",       "short",
                                                    "int",         "long",          "float",      "double",
                                                    "status_bool", "status_int",    "status_float",
                                                    "status_double", "Buf"};
  return typeId < TYPE_COUNT ? names[typeId] : nullptr;
}

int readValue(NetByteStream& in, uint8_t typeId, Value& v) {
  // Clears what an earlier read left; after a failure v may still hold the new type id and status.
  v = Value{};
  v.typeId = typeId;
  uint8_t b;
  uint16_t s;
  uint32_t w;
  uint64_t l;
  float f;
  double d;
  if (isStatusType(typeId) && in.readU1(v.status)) return MsgErr::INVALID_MSG_FORMAT;
  switch (typeId) {
    case 1:
    case 8:
      if (in.readU1(b)) return MsgErr::INVALID_MSG_FORMAT;
      v.i = b != 0;
      return 0;
    case 2:
      if (in.readU1(b)) return MsgErr::INVALID_MSG_FORMAT;
      v.i = b;
      return 0;
    case 3:
      if (in.readU2(s)) return MsgErr::INVALID_MSG_FORMAT;
      v.i = s;
      return 0;
    case 4:
    case 9:
      if (in.readU4(w)) return MsgErr::INVALID_MSG_FORMAT;
      // Goes through int32_t to keep the sign: FFFFFFFF reads as -1, whereas a short FFFF reads as
      // 65535.
      v.i = static_cast<int32_t>(w);
      return 0;
    case 5:
      if (in.readU8(l)) return MsgErr::INVALID_MSG_FORMAT;
      v.i = static_cast<int64_t>(l);
      return 0;
    case 6:
    case 10:
      if (in.readF4(f)) return MsgErr::INVALID_MSG_FORMAT;
      v.d = f;
      return 0;
    case 7:
    case 11:
      if (in.readF8(d)) return MsgErr::INVALID_MSG_FORMAT;
      v.d = d;
      return 0;
    case 12:
      if (in.readU2(s)) return MsgErr::INVALID_MSG_FORMAT;
      // Checked before the resize, so a length of 500 with 3 bytes left fails without allocating.
      if (in.remaining() < s) return MsgErr::INVALID_MSG_FORMAT;
      v.bytes.resize(s);
      return s == 0 || in.readBytes(v.bytes.data(), s) == 0 ? 0 : MsgErr::INVALID_MSG_FORMAT;
    default:
      return MsgErr::INVALID_TYPE;
  }
}

// A failure can leave the status byte or the Buf length already written; nothing is cut back here.
int writeValue(NetByteStream& out, const Value& v) {
  int r = 0;
  if (isStatusType(v.typeId)) r |= out.writeU1(v.status);
  switch (v.typeId) {
    case 1:
    case 8: r |= out.writeU1(v.i != 0 ? 1 : 0); break;
    case 2: r |= out.writeU1(static_cast<uint8_t>(v.i)); break;
    case 3: r |= out.writeU2(static_cast<uint16_t>(v.i)); break;
    case 4:
    case 9: r |= out.writeU4(static_cast<uint32_t>(v.i)); break;
    case 5: r |= out.writeU8(static_cast<uint64_t>(v.i)); break;
    case 6:
    case 10: r |= out.writeF4(static_cast<float>(v.d)); break;
    case 7:
    case 11: r |= out.writeF8(v.d); break;
    case 12:
      // A larger size would be cut by the 2-byte length field: 65536 would be sent as 0.
      if (v.bytes.size() > 0xFFFF) return MsgErr::EXCEEDED_MAX_MSG_SIZE;
      r |= out.writeU2(static_cast<uint16_t>(v.bytes.size()));
      if (!v.bytes.empty()) r |= out.writeBytes(v.bytes.data(), static_cast<int>(v.bytes.size()));
      break;
    default: return MsgErr::INVALID_TYPE;
  }
  return r != 0 ? MsgErr::EXCEEDED_MAX_MSG_SIZE : 0;
}

}  // namespace core::wire
