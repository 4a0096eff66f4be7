// The message layer of the host protocol, shared by the engine and the
// host tools; it includes nothing else of the engine.
//
// Every message (the content of one frame, comm/WireFrame.h) starts with a
// three-byte header:
//
//   offset 0  version  always 1
//   offset 1  type     message type code; a response has bit 7 set
//                      (type | 0x80), an error bits 7 and 6 (type | 0xC0)
//   offset 2  tag      chosen by the sender of a request, echoed in its
//                      reply; engine-initiated messages count 1..255, 1, ...
//
// An error reply is exactly five bytes: 01, type | 0xC0, tag, code (2 bytes).
// All multi-byte numbers are big-endian; floats are their IEEE bit patterns;
// a string is a length byte and the bytes. A component id is 2 bytes, a
// slot id 1 byte (the slot's index in its type's slot table).
//
// Request payloads (after the header):
//   READ             count (1), count x (component id 2, slot id 1); slot
//                    id 255 asks for every readable slot. Response: count
//                    (1), count x object property value (comm/WireValue.h)
//   WRITE            count (1), count x (component id 2, slot id 1, typed
//                    value). Response: none
//   INVOKE           component id (2), slot id (1), typed value (void, or
//                    types 1..7). Response: none
//   COV_REG          registration type (1: 1 subscribe, 3 unsubscribe),
//                    count (1), count x (component id 2, slot id 1).
//                    Response: none. COV (engine-initiated): as a READ
//                    response
//   COMPONENT_QUERY  query byte (kind | 0x80 when the subject is a path of
//                    child names joined by '.', or a type name), then the
//                    id (2) or the string. Response: the kind, then 0 type
//                    name "kit::Type", 1 name, 2 path from the App joined by
//                    '.', 3 id (2), 4 child count (1) and child ids (2 each),
//                    5 parent id (2), 6 a type's instance size (2), 7 the
//                    first component of a type (2).
//                    Kind 8, the component's links: the subject, then the
//                    index of the first outgoing link wanted (2). Response:
//                    8, in count (1), in x (source id 2, source slot 1,
//                    target slot 1), out total (2), out count (1), out x
//                    (target id 2, source slot 1, target slot 1) from that
//                    index on, as many as fit; a host asks again from the
//                    next index while it has fewer than the total. An
//                    engine without kind 8 answers INVALID_ACTION.
//                    Kind 9, the children a page at a time: the subject,
//                    then the index of the first child wanted (2).
//                    Response: 9, child total (2), count (1), the ids (2
//                    each) from that index on in child-list order, at most
//                    255; asked again as kind 8 is. An engine without kind
//                    9 answers INVALID_ACTION.
//                    Kind 10, the engine's kits: the query byte alone.
//                    Response: 10, count (1), per kit its name (string)
//                    and checksum (4). An engine without kind 10 answers
//                    INVALID_ACTION.
//                    Kind 11, why this host's last upload was refused as
//                    a file that would not load: the query byte alone.
//                    Response: 11, the load's error name (string) and
//                    its reason (string, at most 199 bytes), both empty
//                    when there is none. An engine without kind 11
//                    answers INVALID_ACTION
//   COMPONENT_REQ    action (1: 0 add, 1 delete, 2 rename), then add: name,
//                    parent path, type name; delete: path; rename: path,
//                    new name (paths join child names by '/', "." is the
//                    App). Response: the component's id (2)
//   LINK_REQ         action (1: 0 add, 1 delete), source path, source slot
//                    name, target path, target slot name. Response: none
//   FILE_TRANS_INIT  name (at most 64 bytes), direction (1: 1 to the
//                    controller, 2 from it), session id (1), size (4),
//                    chunk size (2). Response: session id (1), size (4;
//                    -1 unknown), chunk size (2, 1..1500)
//   FILE_TRANS_WRITE session id (1), sequence (2, from 1), length (2), the
//                    bytes. Response: session id (1), sequence (2), done (1)
//   FILE_TRANS_READ  session id (1), sequence (2). Response: session id
//                    (1), sequence (2), last (1), count (2), the bytes
//   HOST_OPTIONS     options (1), bits a host asks for on its own
//                    connection: 1 several frames per read (each read of
//                    the device may then return several whole queued
//                    frames back to back, as many as fit the read).
//                    Response: the options now in force (1), the asked
//                    bits the engine knows. A host that never asks keeps
//                    one frame per read; an engine without HOST_OPTIONS
//                    answers INVALID_MSG_TYPE
//   HEART_BEAT       no payload; never answered
//
// Readers fail with INVALID_MSG_FORMAT when bytes run out; writers fail
// with EXCEEDED_MAX_MSG_SIZE when the message is full. The name functions
// may be called from any thread.
#pragma once

#include <cstdint>

namespace core {

namespace wire {
constexpr uint8_t VERSION = 1;
constexpr int HEADER_SIZE = 3;
// The largest message either side sends.
constexpr int MAX_MESSAGE = 2048;
// READ and COV_REG: every slot of the component.
constexpr uint8_t ALL_SLOTS = 255;
// The longest string a length byte can tell.
constexpr int MAX_STRING = 255;

// COMPONENT_QUERY kinds; QUERY_BY_TEXT marks a subject given as text.
constexpr uint8_t QUERY_BY_TEXT = 0x80;
constexpr uint8_t QUERY_TYPE_NAME = 0;
constexpr uint8_t QUERY_NAME = 1;
constexpr uint8_t QUERY_PATH = 2;
constexpr uint8_t QUERY_ID = 3;
constexpr uint8_t QUERY_CHILDREN = 4;
constexpr uint8_t QUERY_PARENT = 5;
constexpr uint8_t QUERY_TYPE_SIZE = 6;
constexpr uint8_t QUERY_FIRST_OF_TYPE = 7;
constexpr uint8_t QUERY_LINKS = 8;
constexpr uint8_t QUERY_CHILD_PAGE = 9;
constexpr uint8_t QUERY_KITS = 10;
constexpr uint8_t QUERY_UPLOAD_REFUSAL = 11;

// COMPONENT_REQ and LINK_REQ actions.
constexpr uint8_t COMP_ADD = 0;
constexpr uint8_t COMP_DELETE = 1;
constexpr uint8_t COMP_RENAME = 2;
constexpr uint8_t LINK_ADD = 0;
constexpr uint8_t LINK_DELETE = 1;

// COV_REG registration types, and the error code of a full table.
constexpr uint8_t COV_SUBSCRIBE = 1;
constexpr uint8_t COV_UNSUBSCRIBE = 3;
constexpr int COV_TABLE_FULL = 30;

// File transfer.
constexpr int TRANSFER_MAX_CHUNK = 1500;
constexpr int TRANSFER_MAX_NAME = 64;
constexpr uint8_t TRANSFER_TO_CONTROLLER = 1;
constexpr uint8_t TRANSFER_FROM_CONTROLLER = 2;
// The files a session may name: the application (both directions) and the
// type catalog (from the controller only; zlib-compressed JSON).
constexpr const char* APP_FILE = "app.vyn";
constexpr const char* CATALOG_FILE = "&catalog.json";

// HOST_OPTIONS bits.
constexpr uint8_t HOST_OPT_FRAMES_PER_READ = 0x01;
constexpr uint8_t HOST_OPTS_KNOWN = HOST_OPT_FRAMES_PER_READ;
}  // namespace wire

namespace MsgType {
constexpr uint8_t READ = 1;
constexpr uint8_t WRITE = 2;
constexpr uint8_t COV_REG = 3;
constexpr uint8_t COV = 4;
constexpr uint8_t FILE_TRANS_INIT = 5;
constexpr uint8_t FILE_TRANS_WRITE = 6;
constexpr uint8_t INVOKE = 7;
constexpr uint8_t COMPONENT_REQ = 8;
constexpr uint8_t LINK_REQ = 9;
constexpr uint8_t FILE_TRANS_READ = 10;
constexpr uint8_t COMPONENT_QUERY = 11;
constexpr uint8_t HOST_OPTIONS = 12;
constexpr uint8_t HEART_BEAT = 61;
constexpr uint8_t DEVICE_DISCOVER = 62;
constexpr uint8_t DEBUG_ = 63;
constexpr uint8_t RESPONSE_BIT = 0x80;
constexpr uint8_t ERROR_BITS = 0xC0;
}  // namespace MsgType

namespace MsgErr {
constexpr int INVALID_OBJECT_ID = 1;
constexpr int INVALID_PROP_ID = 2;
constexpr int INVALID_TYPE_FOR_PROP = 3;
constexpr int INVALID_MSG_TYPE = 4;
constexpr int INVALID_MSG_FORMAT = 5;
constexpr int INVALID_TYPE = 6;
constexpr int INVALID_DEBUG_OPCODE = 7;
constexpr int INVALID_STRING_LEN = 8;
constexpr int EXCEEDED_MAX_MSG_SIZE = 9;
constexpr int PROP_NOT_WRITEABLE = 10;
constexpr int PROP_NOT_READABLE = 11;
constexpr int NO_MSG_BUFFERS = 12;
constexpr int GENERAL_FAILURE = 13;
constexpr int EXCEEDED_MAX_NAME_LEN = 14;
constexpr int UNSUPPORTED_TYPE = 15;
constexpr int OPERATION_FAILED = 16;
constexpr int UNKNOWN_COMPONENT = 17;
constexpr int UNKNOWN_SLOT = 18;
constexpr int UNKNOWN_LINK = 19;
constexpr int CANNOT_INVOKE = 20;
constexpr int UNSUPPORTED_ACTION = 21;
constexpr int PATH_TOO_DEEP = 22;
constexpr int EXCEEDED_MAX_MSG_SZ = 23;
constexpr int INVALID_ACTION = 24;
constexpr int INVALID_COV_TYPE = 25;
constexpr int UNSUPPORTED_VERSION = 26;
constexpr int UNSUPPORTED_NAME = 27;
constexpr int UNFOUND_TYPE = 28;
constexpr int SESSION_IN_PROGRESS = 108;
constexpr int CAN_NOT_HANDLE_SIZE = 109;
constexpr int NO_SESSION_IN_PROGRESS = 110;
constexpr int MAX_SZ_VIOLATION = 111;
constexpr int INVALID_SESSION = 112;
constexpr int INVALID_SEQUENCE = 113;
constexpr int CAN_NOT_OPEN_FILE = 114;
constexpr int INVALID_DIRECTION = 115;
constexpr int INVALID_DATA_LENGTH = 116;
constexpr int ILLEGAL_FILE = 117;
}  // namespace MsgErr

// The message type's name ("READ", ...), or its decimal digits (valid
// until the next such call on the same thread).
const char* msgTypeName(unsigned code);

struct MsgErrorToStr {
  // The error's name, or its decimal digits (valid until the next such
  // call on the same thread).
  static const char* errorToString(unsigned code);
};

// Big-endian reads and writes over a byte area with hard limits.
class NetByteStream {
 public:
  NetByteStream() = default;
  NetByteStream(uint8_t* data, int size, int capacity) : data_(data), size_(size), capacity_(capacity) {}

  int pos() const { return pos_; }
  void setPos(int p) { pos_ = p; }
  int size() const { return size_; }
  int remaining() const { return size_ - pos_; }
  int capacity() const { return capacity_; }
  const uint8_t* data() const { return data_; }

  // Reads: 0, or MsgErr::INVALID_MSG_FORMAT when too few bytes remain.
  int readU1(uint8_t& v);
  int readU2(uint16_t& v);
  int readU4(uint32_t& v);
  int readU8(uint64_t& v);
  int readF4(float& v);
  int readF8(double& v);
  int readBytes(uint8_t* dst, int n);

  // Writes at pos (growing size): 0, or MsgErr::EXCEEDED_MAX_MSG_SIZE.
  int writeU1(uint8_t v);
  int writeU2(uint16_t v);
  int writeU4(uint32_t v);
  int writeU8(uint64_t v);
  int writeF4(float v);
  int writeF8(double v);
  int writeBytes(const uint8_t* src, int n);
  bool fits(int n) const { return pos_ + n <= capacity_; }
  // Cuts the written message back to `p` bytes.
  void truncate(int p) {
    pos_ = p;
    size_ = p;
  }

 protected:
  uint8_t* data_ = nullptr;
  int pos_ = 0;
  int size_ = 0;
  int capacity_ = 0;
};

}  // namespace core
