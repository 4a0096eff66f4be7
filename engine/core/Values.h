// Value representations of the thirteen slot value types and the status
// byte shared by the four status types.
#pragma once

#include <cstdint>

namespace core {

// Value type ids, equal to the type ids 0..12 of the "core.sys" kit.
enum ValueTypeId : uint8_t {
  VT_VOID = 0,
  VT_BOOL = 1,
  VT_BYTE = 2,
  VT_SHORT = 3,
  VT_INT = 4,
  VT_LONG = 5,
  VT_FLOAT = 6,
  VT_DOUBLE = 7,
  VT_STATUS_BOOL = 8,
  VT_STATUS_INT = 9,
  VT_STATUS_FLOAT = 10,
  VT_STATUS_DOUBLE = 11,
  VT_BUF = 12,
  VT_COUNT = 13,
};

struct status_bool_t {
  uint8_t status;
  bool value;
};
struct status_int_t {
  uint8_t status;
  int32_t value;
};
struct status_float_t {
  uint8_t status;
  float value;
};
struct status_double_t {
  uint8_t status;
  double value;
};

// A Buf value: maximum length fixed by its slot, used length, then `max`
// data bytes. It is never declared on its own: it lives inside a slot-data
// block (or a buffer sized for it) and is reached by pointer.
struct buf_t {
  uint16_t max;
  uint16_t used;
  uint8_t data[];
};

// Bytes a Buf of maximum length `max` occupies.
constexpr int bufStorageSize(int max) { return static_cast<int>(sizeof(buf_t)) + max; }

namespace Status {
constexpr uint8_t DISABLED = 0x01;
constexpr uint8_t FAULT = 0x02;
constexpr uint8_t DOWN = 0x04;
constexpr uint8_t STALE = 0x10;
constexpr uint8_t OVERRIDDEN = 0x20;
constexpr uint8_t NULL_STATUS = 0x40;
// The bits that make a value invalid: disabled, fault, down, stale, null.
constexpr uint8_t INVALID_MASK = 0x57;

constexpr bool isValid(int status) { return (status & INVALID_MASK) == 0; }

inline constexpr status_bool_t DEFAULT_NULL_BOOL_STATUS{NULL_STATUS, false};
inline constexpr status_int_t DEFAULT_NULL_INT_STATUS{NULL_STATUS, 0};
inline constexpr status_float_t DEFAULT_NULL_FLOAT_STATUS{NULL_STATUS, 0.0f};
inline constexpr status_double_t DEFAULT_NULL_DOUBLE_STATUS{NULL_STATUS, 0.0};
}  // namespace Status

// Equality as setters use it: NaN equals NaN; status values compare status
// and value.
// Equal, or both NaN. Ordered and different, the common case of a real
// change, is decided by the first comparison.
inline bool sameValue(float a, float b) {
  if (__builtin_islessgreater(a, b)) return false;
  return a == b || (a != a && b != b);
}
inline bool sameValue(double a, double b) {
  if (__builtin_islessgreater(a, b)) return false;
  return a == b || (a != a && b != b);
}
inline bool operator==(const status_bool_t& a, const status_bool_t& b) {
  return a.status == b.status && a.value == b.value;
}
inline bool operator==(const status_int_t& a, const status_int_t& b) {
  return a.status == b.status && a.value == b.value;
}
inline bool operator==(const status_float_t& a, const status_float_t& b) {
  return a.status == b.status && sameValue(a.value, b.value);
}
inline bool operator==(const status_double_t& a, const status_double_t& b) {
  return a.status == b.status && sameValue(a.value, b.value);
}

}  // namespace core
