// Slot values on the wire, shared by the engine and the host tools; it
// includes nothing else of the engine but the message layer.
//
// Typed value: the value type id (1 byte), then the value bytes:
//
//   id  type           bytes
//   0   void           none (INVOKE only)
//   1   bool           1 (any non-zero byte is true)
//   2   byte           1
//   3   short          2 (unsigned on the wire)
//   4   int            4
//   5   long           8
//   6   float          4 (IEEE single)
//   7   double         8 (IEEE double)
//   8   status_bool    status byte, then the value byte
//   9   status_int     status byte, then 4
//   10  status_float   status byte, then 4
//   11  status_double  status byte, then 8
//   12  Buf            length (2), then that many bytes (the used length)
//
// Object property value (READ responses, COV messages): component id (2),
// slot id (1), typed value.
//
// Status bits: 0x01 disabled, 0x02 fault, 0x04 down, 0x10 stale,
// 0x20 overridden, 0x40 null; a value is valid when none of 0x57 is set.
#pragma once

#include <cstdint>
#include <vector>

#include "comm/WireMsg.h"

namespace core::wire {

constexpr uint8_t TYPE_VOID = 0;
constexpr uint8_t TYPE_BOOL = 1;
constexpr uint8_t TYPE_BYTE = 2;
constexpr uint8_t TYPE_SHORT = 3;
constexpr uint8_t TYPE_INT = 4;
constexpr uint8_t TYPE_LONG = 5;
constexpr uint8_t TYPE_FLOAT = 6;
constexpr uint8_t TYPE_DOUBLE = 7;
constexpr uint8_t TYPE_STATUS_BOOL = 8;
constexpr uint8_t TYPE_STATUS_INT = 9;
constexpr uint8_t TYPE_STATUS_FLOAT = 10;
constexpr uint8_t TYPE_STATUS_DOUBLE = 11;
constexpr uint8_t TYPE_BUF = 12;
constexpr uint8_t TYPE_COUNT = 13;

constexpr uint8_t STATUS_DISABLED = 0x01;
constexpr uint8_t STATUS_FAULT = 0x02;
constexpr uint8_t STATUS_DOWN = 0x04;
constexpr uint8_t STATUS_STALE = 0x10;
constexpr uint8_t STATUS_OVERRIDDEN = 0x20;
constexpr uint8_t STATUS_NULL = 0x40;

// The value bytes of a type id, status byte included; for Buf only its
// length field. 0 for void and for ids outside 0..12.
constexpr int fixedValueSize(uint8_t typeId) {
  constexpr int sizes[TYPE_COUNT] = {0, 1, 1, 2, 4, 8, 4, 8, 2, 5, 5, 9, 2};
  return typeId < TYPE_COUNT ? sizes[typeId] : 0;
}
constexpr bool isStatusType(uint8_t typeId) { return typeId >= TYPE_STATUS_BOOL && typeId <= TYPE_STATUS_DOUBLE; }
constexpr bool isFloatType(uint8_t typeId) {
  return typeId == TYPE_FLOAT || typeId == TYPE_DOUBLE || typeId == TYPE_STATUS_FLOAT || typeId == TYPE_STATUS_DOUBLE;
}
// "void", "bool", ..., "status_double", "Buf"; nullptr outside 0..12.
const char* typeName(uint8_t typeId);

// A typed value as decoded from or encoded to the wire.
struct Value {
  uint8_t typeId = TYPE_VOID;
  uint8_t status = 0;          // status types only
  int64_t i = 0;               // bool (0/1), byte, short (0..65535), int, long, status_bool, status_int
  double d = 0;                // float, double, status_float, status_double
  std::vector<uint8_t> bytes;  // Buf

  static bool isStatusType(uint8_t typeId) { return wire::isStatusType(typeId); }
  static bool isFloatType(uint8_t typeId) { return wire::isFloatType(typeId); }
};

// Reads the value bytes of a value of type `typeId` (the type id itself
// already read): 0, INVALID_MSG_FORMAT when bytes run out, INVALID_TYPE
// for a type id outside 1..12.
int readValue(NetByteStream& in, uint8_t typeId, Value& v);
// Writes the value bytes of v (not its type id): 0, EXCEEDED_MAX_MSG_SIZE
// or INVALID_TYPE (void, or a type id above 12).
int writeValue(NetByteStream& out, const Value& v);

}  // namespace core::wire
