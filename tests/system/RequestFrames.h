// Request frames that the system tests send to the engine as raw bytes:
// version 1, the message type, the request's tag, then the body.
#pragma once

#include <cstdint>
#include <vector>

namespace vyntest {

using Frame = std::vector<uint8_t>;

// READ of one slot.
inline Frame readMsg(uint8_t tag, uint16_t comp, uint8_t slot) {
  return {1, 1, tag, 1, static_cast<uint8_t>(comp >> 8), static_cast<uint8_t>(comp), slot};
}

// WRITE of one slot with a one-byte value of the type `typeId`.
inline Frame writeByteMsg(uint8_t tag, uint16_t comp, uint8_t slot, uint8_t typeId, uint8_t value) {
  return {1, 2, tag, 1, static_cast<uint8_t>(comp >> 8), static_cast<uint8_t>(comp), slot, typeId, value};
}

// WRITE of one int slot.
inline Frame writeIntMsg(uint8_t tag, uint16_t comp, uint8_t slot, int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  return {1, 2, tag, 1, static_cast<uint8_t>(comp >> 8), static_cast<uint8_t>(comp), slot, 4,
          static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// INVOKE of a void action.
inline Frame invokeVoidMsg(uint8_t tag, uint16_t comp, uint8_t slot) {
  return {1, 7, tag, static_cast<uint8_t>(comp >> 8), static_cast<uint8_t>(comp), slot, 0};
}

}  // namespace vyntest
