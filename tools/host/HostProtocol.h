// Typed requests of the host protocol over a HostClient: component queries,
// READ, WRITE and INVOKE, with the typed values they carry.
//
// Request payloads (after the 3-byte header):
//   COMPONENT_QUERY  query byte (kind | 0x80 when the subject is a path or
//                    a type name), then the id (2) or the string
//   READ             count (1), then count x (component id 2, slot id 1);
//                    slot id 255 asks for every readable slot
//   WRITE            count (1), then per entry component id (2), slot id
//                    (1), type id (1), value
//   INVOKE           component id (2), slot id (1), type id (1), argument
//                    (none for void, types 1..7 only)
// A READ response carries count (1) and that many object property values
// (component id 2, slot id 1, type id 1, value). Value bytes by type id:
//   1 bool 1 | 2 byte 1 | 3 short 2 | 4 int 4 | 5 long 8 | 6 float 4
//   7 double 8 | 8..11 status byte then 1/4/4/8 | 12 Buf len(2)+bytes
//
// Thread safety: an EngineCalls object is as safe as its HostClient;
// several may share one client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "HostClient.h"
#include "comm/AppMsg.h"

namespace host {

// A typed value as it travels on the wire.
struct Value {
  uint8_t typeId = 0;
  uint8_t status = 0;          // status types (8..11) only
  int64_t i = 0;               // bool (0/1), byte, short (0..65535), int, long, status_bool, status_int
  double d = 0;                // float, double, status_float, status_double
  std::vector<uint8_t> bytes;  // Buf

  static bool isStatusType(uint8_t typeId) { return typeId >= 8 && typeId <= 11; }
  static bool isFloatType(uint8_t typeId) { return typeId == 6 || typeId == 7 || typeId == 10 || typeId == 11; }
};

// Reads the value bytes of a value of type `typeId` (the type id itself
// already read): 0, INVALID_MSG_FORMAT when bytes run out, INVALID_TYPE
// for a type id outside 1..12.
int readValue(core::NetByteStream& in, uint8_t typeId, Value& v);
// Writes the value bytes of v (not its type id): 0, EXCEEDED_MAX_MSG_SIZE
// or INVALID_TYPE (void, or a type id above 12).
int writeValue(core::NetByteStream& out, const Value& v);

// One value of a READ response.
struct PropValue {
  uint16_t comp = 0;
  uint8_t slot = 0;
  Value value;
};

// The outcome of one exchange with the engine.
struct Outcome {
  Result result = Result::OK;  // how the exchange went
  int error = 0;               // the code of an error reply, else 0
  bool badReply = false;       // a reply that does not parse
  bool ok() const { return result == Result::OK && error == 0 && !badReply; }
};

class EngineCalls final {
 public:
  static constexpr uint16_t APP_ID = 0;
  static constexpr uint8_t ALL_SLOTS = 255;

  // REQUIRES: client outlives this object.
  EngineCalls(HostClient& client, int timeoutMs) : client_(client), timeoutMs_(timeoutMs) {}

  // COMPONENT_QUERY kind 3 by path: the id of the component at `dottedPath`
  // (child names from the App separated by '.').
  Outcome componentId(const std::string& dottedPath, uint16_t& id);
  // COMPONENT_QUERY kind 0 by id: the qualified type name ("kit::Type").
  Outcome typeName(uint16_t comp, std::string& name);
  // READ of `slots` of one component (empty: every readable slot).
  Outcome read(uint16_t comp, const std::vector<uint8_t>& slots, std::vector<PropValue>& values);
  // WRITE of one value.
  Outcome write(uint16_t comp, uint8_t slot, const Value& v);
  // INVOKE of an action with its argument (typeId 0: none).
  Outcome invoke(uint16_t comp, uint8_t slot, const Value& arg);

 private:
  // Sends the request built in msg[0..len) and checks that the reply is
  // the response form; `reply` is positioned after the header.
  Outcome exchange(const uint8_t* msg, int len, Message& reply);

  HostClient& client_;
  int timeoutMs_;
};

}  // namespace host
