// vynbridge's reader of command payloads, which come from the MQTT broker:
// the first byte picks the slot's value type (0..12), text or not, and its
// capacity; the rest is the payload. Any payload must never crash or
// overrun; a payload that is taken yields a value of the slot's own type,
// within the type's range and the slot's capacity. The seeds "deep_array"
// and "deep_object" nest 200,000 and 20,000 deep, the shape that once ran
// the recursive parser off the stack.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CommandPayload.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bridge::CommandTarget target;
  target.typeId = static_cast<uint8_t>(data[0] % 13);
  target.isText = target.typeId == 12 && (data[0] & 0x80) != 0;
  target.length = target.typeId == 12 ? (data[0] >> 4) * 8 : -1;
  const std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
  bridge::Command cmd;
  std::string error;
  if (!bridge::parseCommandPayload(payload, target, cmd, error)) {
    check(!error.empty());
    return 0;
  }
  check(cmd.value.typeId == target.typeId);
  switch (target.typeId) {
    case 1:
    case 8: check(cmd.value.i == 0 || cmd.value.i == 1); break;
    case 2: check(cmd.value.i >= 0 && cmd.value.i <= 255); break;
    case 3: check(cmd.value.i >= 0 && cmd.value.i <= 65535); break;
    case 4:
    case 9: check(cmd.value.i >= INT32_MIN && cmd.value.i <= INT32_MAX); break;
    case 12: check(cmd.value.bytes.size() <= static_cast<size_t>(target.length)); break;
    default: break;
  }
  if (!cmd.idJson.empty()) check(cmd.idJson[0] == '"' || cmd.idJson[0] == '-' || (cmd.idJson[0] >= '0' && cmd.idJson[0] <= '9'));
  return 0;
}
