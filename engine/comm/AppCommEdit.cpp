// COMPONENT_REQ and LINK_REQ: adding, deleting and renaming components and
// adding and deleting links from the host.
#include <cstring>

#include "comm/AppComm.h"
#include "comm/AppMsg.h"
#include "comm/CommService.h"
#include "core/App.h"
#include "core/Link.h"
#include "core/Sys.h"

namespace core {

namespace {

constexpr uint8_t ADD = 0;
constexpr uint8_t DELETE = 1;
constexpr uint8_t RENAME = 2;

// Reads a string (length byte, bytes) into `out` (`size` bytes with the
// terminator). A string may fill the buffer only when its last byte is 0.
// 0, INVALID_MSG_FORMAT when bytes run out, INVALID_STRING_LEN when longer.
int readString(AppMsg& msg, char* out, int size) {
  uint8_t len;
  if (msg.readU1(len)) return MsgErr::INVALID_MSG_FORMAT;
  if (len > msg.remaining()) return MsgErr::INVALID_MSG_FORMAT;
  const uint8_t* at = msg.data() + msg.pos();
  // The bytes are known to be present by now, so at[size - 1] may be read when len equals size.
  // With size 33, 32 bytes fit beside the terminator, 33 pass only if the last is 0, and 34 are
  // refused.
  if (len > size - 1 && !(len == size && at[size - 1] == 0)) return MsgErr::INVALID_STRING_LEN;
  std::memcpy(out, at, len);
  out[len < size ? len : size - 1] = 0;
  msg.setPos(msg.pos() + len);
  return 0;
}

// Answers a component request with the id of the component concerned. Its 0 means that the reply
// has been sent, so a handler returns it directly and sends nothing more.
int respondId(AppComm& comm, const AppMsg& msg, uint16_t id) {
  AppMsgOut out;
  out.initResponse(msg);
  out.writeU2(id);
  comm.sendResponse(out);
  return 0;
}

}  // namespace

int AppComm::processComponentReq(AppMsg& msg) {
  Log& log = CommService::commLog();
  App& app = Sys::app;
  uint8_t action;
  if (msg.readU1(action)) return MsgErr::INVALID_MSG_FORMAT;
  char first[256];
  // Folding both errors into one loses nothing: 256 bytes hold the longest string a length byte
  // can announce, so only missing bytes can fail here.
  if (readString(msg, first, sizeof first)) return MsgErr::INVALID_MSG_FORMAT;
  switch (action) {
    case ADD: {
      log.message("receive ComponentReq ADD");
      if (std::strlen(first) > 32) return MsgErr::EXCEEDED_MAX_NAME_LEN;
      if (!Component::isNameLegal(first)) return MsgErr::UNSUPPORTED_NAME;
      char parentPath[256];
      if (readString(msg, parentPath, sizeof parentPath)) return MsgErr::INVALID_MSG_FORMAT;
      Component& parent = app.findComponent(parentPath);
      if (parent.isNull()) return MsgErr::UNKNOWN_COMPONENT;
      // The parent's path may take at most 11 entries, which puts the new child at 12, as many as
      // writePath in AppCommQuery.cpp has room for.
      Component* chain[11];
      if (parent.path(chain, 11) == 0) return MsgErr::PATH_TOO_DEEP;
      char typeName[98];
      if (int r = readString(msg, typeName, sizeof typeName)) return r;
      const Type& t = Sys::findType(typeName);
      if (t.isNull() || t.factory == nullptr) return MsgErr::UNSUPPORTED_TYPE;
      Component& c = app.add(parent, first, t);
      if (c.isNull()) return MsgErr::OPERATION_FAILED;
      return respondId(*this, msg, c.id);
    }
    case DELETE: {
      log.message("receive ComponentReq DELETE");
      Component& c = app.findComponent(first);
      if (c.isNull()) return MsgErr::UNKNOWN_COMPONENT;
      if (msg.remaining() > 0) return MsgErr::INVALID_MSG_FORMAT;
      // Copied before the removal, because the reply still needs the id when c may no longer be
      // used.
      const uint16_t id = c.id;
      if (!app.removeComp(c)) return MsgErr::OPERATION_FAILED;
      return respondId(*this, msg, id);
    }
    case RENAME: {
      log.message("receive ComponentReq RENAME");
      Component& c = app.findComponent(first);
      if (c.isNull()) return MsgErr::UNKNOWN_COMPONENT;
      // Room for 32 characters and the terminator, the limit ADD sets too, but a longer name gives
      // INVALID_STRING_LEN here.
      char newName[33];
      if (int r = readString(msg, newName, sizeof newName)) return r;
      if (!c.rename(newName)) return MsgErr::OPERATION_FAILED;
      return respondId(*this, msg, c.id);
    }
    default:
      return MsgErr::UNSUPPORTED_ACTION;
  }
}

int AppComm::processLinkReq(AppMsg& msg) {
  Log& log = CommService::commLog();
  App& app = Sys::app;
  uint8_t action;
  if (msg.readU1(action)) return MsgErr::INVALID_MSG_FORMAT;
  // Source path, source slot, target path, target slot. Failures are
  // gathered by OR; a missing length byte ends the reading.
  char texts[4][256];
  const int sizes[4] = {256, 33, 256, 33};
  int acc = 0;
  for (int i = 0; i < 4; ++i) {
    texts[i][0] = 0;
    uint8_t len;
    // Without the first or second length byte, errors gathered so far are dropped; from the third
    // on they are merged into the result.
    if (msg.readU1(len)) return i < 2 ? MsgErr::INVALID_MSG_FORMAT : (acc | MsgErr::INVALID_MSG_FORMAT);
    const uint8_t* at = msg.data() + msg.pos();
    const int size = sizes[i];
    // remaining() is tested before at[size - 1] is read, which keeps the read inside the message.
    // A path fits at any length, so only slot names can be too long.
    const bool fitsBuffer = len <= size - 1 || (len == size && len <= msg.remaining() && at[size - 1] == 0);
    if (!fitsBuffer) {
      // Too long: noted, its bytes passed over (as far as they go).
      acc |= MsgErr::INVALID_STRING_LEN;
      // A 40-byte slot name with 60 bytes left moves the position by 40, to the next string's
      // length byte; with 10 left it moves by 10 and the next read finds nothing.
      msg.setPos(msg.pos() + (len < msg.remaining() ? len : msg.remaining()));
      if (i == 3) break;
      continue;
    }
    if (len > msg.remaining()) {
      // Skipped: the next string is read right after this length byte.
      acc |= MsgErr::INVALID_MSG_FORMAT;
      if (i == 3) break;
      continue;
    }
    std::memcpy(texts[i], at, len);
    texts[i][len < size ? len : size - 1] = 0;
    msg.setPos(msg.pos() + len);
  }
  if (acc != 0) return acc;
  Component& from = app.findComponent(texts[0]);
  Component& to = app.findComponent(texts[2]);
  if (from.isNull() || to.isNull()) return MsgErr::UNKNOWN_COMPONENT;
  const Slot& fromSlot = from.findSlot(texts[1]);
  const Slot& toSlot = to.findSlot(texts[3]);
  if (fromSlot.isNull() || toSlot.isNull()) return MsgErr::UNKNOWN_SLOT;
  // The action is examined only after both ends are resolved, so an unknown action with a bad path
  // is answered with UNKNOWN_COMPONENT.
  if (action == ADD) {
    log.message("receive LinkReq ADD");
    if (app.addLink(from, fromSlot, to, toSlot) == nullptr) return MsgErr::OPERATION_FAILED;
  } else if (action == DELETE) {
    log.message("receive LinkReq DELETE");
    Link* l = app.lookupLink(from.id, fromSlot.id, to.id, toSlot.id);
    if (l == nullptr) return MsgErr::UNKNOWN_LINK;
    if (!app.removeLink(l)) return MsgErr::OPERATION_FAILED;
  } else {
    return MsgErr::UNSUPPORTED_ACTION;
  }
  sendAck(msg);
  return 0;
}

}  // namespace core
