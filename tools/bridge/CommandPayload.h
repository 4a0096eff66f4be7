// The payload of a command message (".../set" or ".../invoke"): JSON, either
// the bare value (21.5, true, "text", an enumeration's name) or an object
//   { "value": 21.5, "status": 0, "id": "any JSON string or number" }
// whose "status" is the byte, status names ("fault,down") or the list of
// names the bridge publishes (["fault", "down"]);
// whose "id" comes back in the reply (an id of at most MAX_ID_BYTES bytes
// of JSON text; a longer one is refused and not echoed). An invoke of an action without an
// argument takes an empty payload, null or {}. The value is checked against
// the slot's value type as vynctl checks its command line (range, integer
// form, text length).
#pragma once

#include <cstdint>
#include <string>

#include "HostProtocol.h"
#include "SlotText.h"

namespace bridge {

constexpr size_t MAX_ID_BYTES = 256;

struct CommandTarget {
  uint8_t typeId = 0;  // the slot's value type (an action: its argument's, 0 for none)
  bool isText = false;
  int length = -1;     // text and buf slots: capacity in bytes
  vynctl::EnumRange names;  // an enumerated slot's names, which a command may give instead of the number
};

struct Command {
  host::Value value;
  std::string idJson;  // the request's "id" as JSON text, empty when none
};

// True and the command, or false with a one-line reason (idJson is still
// filled when the payload named one, so the error reply can carry it).
bool parseCommandPayload(const std::string& payload, const CommandTarget& target, Command& out, std::string& error);

}  // namespace bridge
