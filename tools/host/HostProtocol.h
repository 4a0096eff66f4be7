// Typed requests of the host protocol over a HostClient: component queries,
// READ, WRITE and INVOKE with the typed values they carry, editing the
// component tree and its links, change-of-value subscriptions and the
// file transfer of the application file.
//
// The layouts are the wire format's (comm/WireMsg.h, comm/WireValue.h),
// shared with the engine; in short (after the 3-byte header; strings are a
// length byte and the bytes):
//   COMPONENT_QUERY  query byte (kind | 0x80 when the subject is a path or
//                    a type name), then the id (2) or the string.
//                    Response: the kind, then 0 type name (string), 1 name
//                    (string), 2 path from the App joined by '.' (string),
//                    3 id (2), 4 child count (1) and child ids (2 each);
//                    kind 8 by id, then the first outgoing link's index
//                    (2): in count (1), in x (source id 2, source slot 1,
//                    target slot 1), out total (2), out count (1), out x
//                    (target id 2, source slot 1, target slot 1);
//                    kind 9 by id, then the first child's index (2):
//                    child total (2), count (1), child ids (2 each);
//                    kind 10 alone: kit count (1), per kit name (string)
//                    and checksum (4);
//                    kind 11 alone: why this host's last upload was
//                    refused as a file that would not load, the load's
//                    error name (string) and reason (string), both empty
//                    when there is none
//   READ             count (1), then count x (component id 2, slot id 1);
//                    slot id 255 asks for every readable slot
//   WRITE            count (1), then per entry component id (2), slot id
//                    (1), type id (1), value
//   INVOKE           component id (2), slot id (1), type id (1), argument
//                    (none for void, types 1..7 only)
//   COMPONENT_REQ    action (1: 0 add, 1 delete, 2 rename), then
//                    add: name, parent path, type name; delete: path;
//                    rename: path, new name (paths use '/', "." is the App).
//                    Response: the component's id (2)
//   LINK_REQ         action (1: 0 add, 1 delete), source path, source slot
//                    name, target path, target slot name. Response: none
//   COV_REG          registration type (1: 1 subscribe, 3 unsubscribe),
//                    count (1), count x (component id 2, slot id 1).
//                    Response: none
//   FILE_TRANS_INIT  name, direction (1: 1 to the controller, 2 from it),
//                    session id (1), size (4), chunk size (2). Response:
//                    session id (1), size (4; -1 unknown), chunk size (2)
//   FILE_TRANS_WRITE session id (1), sequence (2), length (2), the bytes.
//                    Response: session id (1), sequence (2), done (1)
//   FILE_TRANS_READ  session id (1), sequence (2). Response: session id
//                    (1), sequence (2), last (1), count (2), the bytes
// A READ response and a COV message (engine-initiated, type 4) carry a
// count (1) and that many object property values (component id 2, slot
// id 1, type id 1, value). Value bytes by type id:
//   1 bool 1 | 2 byte 1 | 3 short 2 | 4 int 4 | 5 long 8 | 6 float 4
//   7 double 8 | 8..11 status byte then 1/4/4/8 | 12 Buf len(2)+bytes
//
// Thread safety: an EngineCalls object is as safe as its HostClient;
// several may share one client.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Catalog.h"
#include "HostClient.h"
#include "comm/WireMsg.h"
#include "comm/WireValue.h"

namespace host {

// A typed value as it travels on the wire, and its encoding (the wire
// format's, shared with the engine).
using Value = core::wire::Value;
using core::wire::readValue;
using core::wire::writeValue;

// One value of a READ response.
// One link of a component, seen from it: `other` is the source of a link
// in and the target of a link out.
struct LinkEnd {
  uint16_t other = 0;
  uint8_t fromSlot = 0;
  uint8_t toSlot = 0;
  bool operator==(const LinkEnd&) const = default;
};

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

// Parses the values of a COV message (header included). False when the
// message is not a COV message or does not parse.
bool parseCovMessage(const Message& m, std::vector<PropValue>& values);

// The answer to FILE_TRANS_INIT.
struct TransferSession {
  uint8_t sessionId = 0;
  int32_t size = -1;       // a download: the file's size, -1 when unknown
  uint16_t chunkSize = 0;  // the most data bytes per chunk, 1..1500
};

class EngineCalls final {
 public:
  static constexpr uint16_t APP_ID = 0;
  static constexpr uint8_t ALL_SLOTS = core::wire::ALL_SLOTS;
  // The most data bytes of one file transfer chunk.
  static constexpr uint16_t MAX_CHUNK = core::wire::TRANSFER_MAX_CHUNK;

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

  // COMPONENT_QUERY kind 1 by id: the component's name.
  Outcome name(uint16_t comp, std::string& name);
  // COMPONENT_QUERY kind 2 by id: the names from the App down to the
  // component, joined by '.' (the App's own name first).
  Outcome path(uint16_t comp, std::string& dottedPath);
  // The children's ids in child-list order: COMPONENT_QUERY kind 9 by id,
  // asked again from the next index until every child is in. An engine
  // that does not know kind 9 answers INVALID_ACTION; from then on this
  // object asks kind 4, which lists at most 255 children in one reply.
  Outcome children(uint16_t comp, std::vector<uint16_t>& ids);
  // Makes the first request of this object wait for waitTurn() before it
  // is sent, and call passTurn() once it was sent: the first requests of
  // several objects used by several threads so reach the engine in an
  // order of the caller's. Set before the first request.
  void orderFirstRequest(std::function<void()> waitTurn, std::function<void()> passTurn) {
    waitTurn_ = std::move(waitTurn);
    passTurn_ = std::move(passTurn);
  }

  // COMPONENT_QUERY kind 10: the engine's kits with their checksums. An
  // engine that does not know the query answers INVALID_ACTION (24).
  Outcome kits(std::vector<KitChecksum>& kits);
  // COMPONENT_QUERY kind 8 by id, asked again from the next index until
  // every link out is in: the links into and out of the component. An
  // engine that does not know the query answers INVALID_ACTION (24).
  Outcome links(uint16_t comp, std::vector<LinkEnd>& in, std::vector<LinkEnd>& out);
  // COMPONENT_QUERY kind 11: why the engine refused this host's last
  // upload of the application file as a file that would not load (the
  // upload's reply says only ILLEGAL_FILE): the load's error name and the
  // reason, both empty when there is none. An engine that does not know
  // the query answers INVALID_ACTION (24).
  Outcome uploadRefusal(std::string& code, std::string& why);

  // COMPONENT_REQ. Paths name components by child names from the App
  // joined by '/', "." being the App. `id`: the added, removed or renamed
  // component's id.
  Outcome addComponent(const std::string& parentPath, const std::string& name, const std::string& typeName,
                       uint16_t& id);
  Outcome removeComponent(const std::string& path, uint16_t& id);
  Outcome renameComponent(const std::string& path, const std::string& newName, uint16_t& id);
  // LINK_REQ add (true) or delete (false) of the link between two slots.
  Outcome link(bool add, const std::string& fromPath, const std::string& fromSlot, const std::string& toPath,
               const std::string& toSlot);

  // COV_REG: subscribe (type 1) or unsubscribe (type 3) slots of one
  // component; an empty list stands for every slot (255).
  static constexpr uint8_t COV_SUBSCRIBE = core::wire::COV_SUBSCRIBE;
  static constexpr uint8_t COV_UNSUBSCRIBE = core::wire::COV_UNSUBSCRIBE;
  Outcome covRegister(uint8_t regType, uint16_t comp, const std::vector<uint8_t>& slots);

  // FILE_TRANS_INIT for `file`: direction 1 (to the controller, `size`
  // bytes follow) or 2 (from it), with the chunk size asked for.
  static constexpr uint8_t TO_CONTROLLER = core::wire::TRANSFER_TO_CONTROLLER;
  static constexpr uint8_t FROM_CONTROLLER = core::wire::TRANSFER_FROM_CONTROLLER;
  Outcome transferInit(const std::string& file, uint8_t direction, uint8_t sessionId, int32_t size,
                       uint16_t chunkSize, TransferSession& session);
  // FILE_TRANS_WRITE of one chunk; `done`: the engine has the whole file.
  Outcome transferWrite(uint8_t sessionId, uint16_t sequence, const uint8_t* data, uint16_t len, bool& done);
  // FILE_TRANS_READ of one chunk, appended to `data`; `last`: it was the
  // file's last chunk.
  Outcome transferRead(uint8_t sessionId, uint16_t sequence, std::vector<uint8_t>& data, bool& last);

 private:
  // Sends the request built in msg[0..len) and checks that the reply is
  // the response form.
  Outcome exchange(const uint8_t* msg, int len, Message& reply);
  // COMPONENT_QUERY `kind` by id; the answer starts at byte 4 of `reply`,
  // after the kind byte, which is checked.
  Outcome queryById(uint8_t kind, uint16_t comp, Message& reply);
  // The pages of kind 9.
  Outcome childPages(uint16_t comp, std::vector<uint16_t>& ids);

  HostClient& client_;
  int timeoutMs_;
  // Set once the engine answered kind 9 with INVALID_ACTION.
  std::atomic<bool> oneReplyChildren_{false};
  std::function<void()> waitTurn_;
  std::function<void()> passTurn_;
  std::atomic<bool> turnTaken_{false};
};

}  // namespace host
