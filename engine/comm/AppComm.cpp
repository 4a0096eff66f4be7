/*
 * Turns a received host request into work on the application and a reply. receiveMessage() decodes
 * the header and picks a handler by message type; the handler reads its payload through the same
 * AppMsg, works on Sys::app and sends its own reply, or returns a positive code that becomes an
 * error message. The AppMsg is a cursor over the request's buffer, so fields have to be read in
 * wire order. Whatever is sent from here passes through deliver(), which frames the bytes and
 * hands them to the communication service looked up in the App.
 */
#include "comm/AppComm.h"

#include <cmath>
#include <cstring>

#include "comm/AppMsg.h"
#include "comm/CommService.h"
#include "comm/Cov.h"
#include "comm/FileXfer.h"
#include "comm/HostMistakes.h"
#include "comm/HostTable.h"
#include "comm/MsgBuff.h"
#include "core/App.h"
#include "core/Link.h"
#include "core/Sys.h"
#include "base/SysUtil.h"

namespace core {

AppComm appComm;

namespace {

Log& log() { return CommService::commLog(); }

// Frames `bytes` and hands the frame to the application's communication
// service for `host` (0: every host); nothing is sent when encoding fails
// or there is no service.
void deliver(const uint8_t* bytes, int n, uint16_t host) {
  MsgBuff frame;
  frame.reset();
  const int r = frame.toLinkMessage(bytes, n);
  if (r != 0) {
    log().error("Unable to create link message %d", r);
    return;
  }
  auto* service = static_cast<CommService*>(Sys::app.lookupService(CommService::TYPE));
  if (service != nullptr) service->sendMessage(frame, host);
}

// Walks the component's list of incoming links for one that ends in this slot; processWrite()
// refuses to write such a slot.
bool isLinkTarget(const Component& c, uint8_t slotId) {
  for (const Link* l = c.linksIn; l != nullptr; l = l->nextIn) {
    if (l->toSlot == slotId) return true;
  }
  return false;
}

// Reads one written value of type `typeId` from `msg` and stores it in
// slot s; Buf writes always run the change hooks.
int storeWritten(AppMsg& msg, Component& c, const Slot& s, uint8_t typeId) {
  // One zeroed local per wire width. Each scalar case reads completely before it calls the setter,
  // so a message that ends early leaves the slot as it was.
  uint8_t u1 = 0, st = 0;
  uint16_t u2 = 0;
  uint32_t u4 = 0;
  uint64_t u8 = 0;
  float f = 0;
  double d = 0;
  switch (typeId) {
    case VT_BOOL:
      if (int r = msg.readU1(u1)) return r;
      c.setBool(s, u1 != 0);
      return 0;
    case VT_BYTE:
      if (int r = msg.readU1(u1)) return r;
      c.setByte(s, u1);
      return 0;
    case VT_SHORT:
      if (int r = msg.readU2(u2)) return r;
      c.setShort(s, u2);
      return 0;
    case VT_INT:
      if (int r = msg.readU4(u4)) return r;
      c.setInt(s, static_cast<int32_t>(u4));
      return 0;
    case VT_LONG:
      if (int r = msg.readU8(u8)) return r;
      c.setLong(s, static_cast<int64_t>(u8));
      return 0;
    case VT_FLOAT:
      if (int r = msg.readF4(f)) return r;
      c.setFloat(s, f);
      return 0;
    case VT_DOUBLE:
      if (int r = msg.readF8(d)) return r;
      c.setDouble(s, d);
      return 0;
    case VT_STATUS_BOOL:
      // The status byte comes before the value on the wire. Both are read before the slot is set,
      // so a message that ends after the status changes neither half.
      if (int r = msg.readU1(st)) return r;
      if (int r = msg.readU1(u1)) return r;
      c.setStatusBool(s, {st, u1 != 0});
      return 0;
    case VT_STATUS_INT:
      if (int r = msg.readU1(st)) return r;
      if (int r = msg.readU4(u4)) return r;
      c.setStatusInt(s, {st, static_cast<int32_t>(u4)});
      return 0;
    case VT_STATUS_FLOAT:
      if (int r = msg.readU1(st)) return r;
      if (int r = msg.readF4(f)) return r;
      c.setStatusFloat(s, {st, f});
      return 0;
    case VT_STATUS_DOUBLE:
      if (int r = msg.readU1(st)) return r;
      if (int r = msg.readF8(d)) return r;
      c.setStatusDouble(s, {st, d});
      return 0;
    case VT_BUF: {
      if (int r = msg.readU2(u2)) return r;
      buf_t* b = c.getBuf(s);
      // The length is checked against the buffer's capacity before any byte is copied: with max
      // 16, a length of 20 is refused and the old content stays, though slotChanged() still runs.
      if (u2 > b->max) {
        c.slotChanged(s);
        return MsgErr::INVALID_STRING_LEN;
      }
      // A length of 10 with 6 bytes left is refused here, before data or used is touched. This
      // check is also why the result of readBytes() below needs no test.
      if (msg.remaining() < u2) {
        c.slotChanged(s);
        return MsgErr::INVALID_MSG_FORMAT;
      }
      msg.readBytes(b->data, u2);
      // Set before slotChanged(), so that the change hooks see the new length together with the
      // new bytes.
      b->used = u2;
      c.slotChanged(s);
      return 0;
    }
    default:
      return MsgErr::INVALID_TYPE;
  }
}

// The options a host asks for on its own connection; answered with those
// now in force.
int processHostOptions(AppMsg& msg) {
  uint8_t wanted;
  if (msg.readU1(wanted)) return MsgErr::INVALID_MSG_FORMAT;
  AppMsgOut out;
  out.initResponse(msg);
  out.writeU1(setHostOptions(msg.host, wanted));
  deliver(out.data(), out.size(), out.host);
  return 0;
}

}  // namespace

void AppComm::receiveMessage(MsgBuff& request) {
  // A negative length is treated as an empty message, which fails header decoding and is dropped.
  AppMsg msg(request.buf, request.len < 0 ? 0 : request.len);
  // Has to be set before a handler runs: replies take their destination from it, and the host
  // options are applied to it.
  msg.host = request.host;
  if (msg.decodeHeader() != 0) return;
  int r;
  switch (msg.type) {
    case MsgType::READ: r = processRead(msg); break;
    case MsgType::WRITE: r = processWrite(msg); break;
    case MsgType::COV_REG:
      // Unlike the handlers that reply themselves, a successful registration leaves the
      // acknowledgement to this case.
      r = cov.processRegistration(msg);
      if (r == 0) sendAck(msg);
      break;
    case MsgType::FILE_TRANS_INIT: r = fileTrans.processTransInit(msg); break;
    case MsgType::FILE_TRANS_WRITE: r = fileTrans.processTransferWrite(msg); break;
    case MsgType::FILE_TRANS_READ: r = fileTrans.processTransferRead(msg); break;
    case MsgType::INVOKE: r = processInvoke(msg); break;
    case MsgType::COMPONENT_REQ: r = processComponentReq(msg); break;
    case MsgType::LINK_REQ: r = processLinkReq(msg); break;
    case MsgType::COMPONENT_QUERY: r = processCompQuery(msg); break;
    case MsgType::HOST_OPTIONS: r = processHostOptions(msg); break;
    default: r = MsgErr::INVALID_MSG_TYPE; break;
  }
  // Only positive codes lead to an error reply; after zero or a negative result nothing more is
  // sent from here.
  if (r <= 0) return;
  hostMistakes().warn(log(), SysUtil::ticks(), "AppComm::receiveMessage() message type =%s err=%s",
                      AppMsg::typeToString(msg.type), MsgErrorToStr::errorToString(r));
  // The error goes into a fresh message, so nothing from a response the handler had partly built
  // reaches the host.
  AppMsgOut out;
  out.initError(msg, r);
  deliver(out.data(), out.size(), out.host);
}

int AppComm::processRead(AppMsg& msg) {
  log().message("AppComm::processRead");
  AppMsgOut out;
  out.initResponse(msg);
  uint8_t count;
  if (msg.readU1(count)) return MsgErr::INVALID_MSG_FORMAT;
  // The place of the count byte is kept because a request for all slots of a component can add
  // more or fewer values than the item count written here for now.
  const int countPos = out.pos();
  out.writeU1(count);
  int appended = 0;
  App& app = Sys::app;
  for (int item = 0; item < count; ++item) {
    uint16_t compId;
    uint8_t slotId;
    // Three bytes are one item, a 2-byte component id and a 1-byte slot id, so the two reads below
    // cannot run short.
    if (msg.remaining() < 3) return MsgErr::INVALID_MSG_FORMAT;
    msg.readU2(compId);
    msg.readU1(slotId);
    Component& c = app.lookupRef(compId);
    if (c.isNull()) {
      hostMistakes().warn(log(), SysUtil::ticks(), "INVALID OBJECT ID");
      return MsgErr::INVALID_OBJECT_ID;
    }
    const Type& t = c.type();
    // Slot id 255 asks for all readable slots of the component. Actions are skipped here, while
    // naming an action by its own id fails the whole request.
    if (slotId == 255) {
      log().trace("AppComm::processRead: %s:All", c.name);
      for (int i = 0; i < t.slotCount(); ++i) {
        const Slot& s = t.slot(i);
        if (s.isAction()) continue;
        // The count is one byte: stop taking values once it would overflow.
        if (appended == 255) break;
        // Marks where this value starts, so that one cut off by the size limit can be removed
        // whole. The break leaves only the slot loop: values already added stay, and the next item
        // is still handled.
        const int mark = out.pos();
        const int r = out.addObjPropVal(c, s);
        if (r == MsgErr::EXCEEDED_MAX_MSG_SIZE) {
          out.truncate(mark);
          break;
        }
        if (r != 0) return r;
        ++appended;
      }
      continue;
    }
    const Slot& s = t.slot(slotId);
    if (s.isNull()) return MsgErr::INVALID_PROP_ID;
    log().trace("AppComm::processRead: %s:%s", c.name, s.name);
    if (s.isAction()) return MsgErr::PROP_NOT_READABLE;
    if (appended == 255) return MsgErr::EXCEEDED_MAX_MSG_SIZE;
    // A slot asked for by id must fit: otherwise the error is returned and the values gathered so
    // far are not sent.
    if (int r = out.addObjPropVal(c, s)) return r;
    ++appended;
  }
  // One item with slot id 255 on a component with 12 slots, 3 of them actions, appends 9 values if
  // they all fit, so the count byte changes from 1 to 9. The position is then put back to the end,
  // so the message keeps its full length.
  if (appended != count) {
    const int end = out.pos();
    out.setPos(countPos);
    out.writeU1(static_cast<uint8_t>(appended));
    out.setPos(end);
  }
  sendResponse(out);
  return 0;
}

int AppComm::processWrite(AppMsg& msg) {
  uint8_t count;
  if (msg.readU1(count)) return MsgErr::INVALID_MSG_FORMAT;
  App& app = Sys::app;
  // Entries take effect one at a time. If the third of four fails, the first two stay stored, the
  // fourth is not read, and the host gets the error instead of an acknowledgement.
  for (int entry = 0; entry < count; ++entry) {
    if (msg.remaining() < 2) return MsgErr::INVALID_MSG_FORMAT;
    uint16_t compId;
    msg.readU2(compId);
    Component& c = app.lookupRef(compId);
    if (c.isNull()) return MsgErr::INVALID_OBJECT_ID;
    uint8_t slotId;
    if (msg.readU1(slotId)) return MsgErr::INVALID_MSG_FORMAT;
    const Slot& s = c.type().slot(slotId);
    if (s.isNull()) return MsgErr::INVALID_PROP_ID;
    if (s.isAction()) return MsgErr::PROP_NOT_WRITEABLE;
    log().trace("AppComm::processWrite: %s:%s", c.name, s.name);
    if (isLinkTarget(c, slotId)) {
      hostMistakes().warn(log(), SysUtil::ticks(), "AppComm::processWrite, prop linked so not writable");
      return MsgErr::PROP_NOT_WRITEABLE;
    }
    uint8_t typeId;
    if (msg.readU1(typeId)) return MsgErr::INVALID_MSG_FORMAT;
    // The type sent must equal the slot's own type; no conversion is made, and storeWritten()
    // relies on this to pick the matching setter.
    if (typeId != s.typeId()) return MsgErr::INVALID_TYPE_FOR_PROP;
    if (int r = storeWritten(msg, c, s, typeId)) return r;
  }
  sendAck(msg);
  return 0;
}

int AppComm::processInvoke(AppMsg& msg) {
  uint16_t compId;
  if (msg.readU2(compId)) return MsgErr::INVALID_MSG_FORMAT;
  Component& c = Sys::app.lookupRef(compId);
  if (c.isNull()) return MsgErr::INVALID_OBJECT_ID;
  uint8_t slotId;
  if (msg.readU1(slotId)) return MsgErr::INVALID_MSG_FORMAT;
  const Slot& s = c.type().slot(slotId);
  if (s.isNull()) return MsgErr::INVALID_PROP_ID;
  if (!s.isAction()) return MsgErr::CANNOT_INVOKE;
  uint8_t typeId;
  if (msg.readU1(typeId)) return MsgErr::INVALID_MSG_FORMAT;
  if (typeId != s.typeId()) return MsgErr::INVALID_TYPE;
  // The switches below have no case beyond VT_DOUBLE. Without this check such an action would be
  // acknowledged although nothing was called.
  if (typeId > VT_DOUBLE) return MsgErr::INVALID_TYPE;
  // Read the whole argument before the call, so a short message calls nothing.
  uint8_t u1 = 0;
  uint16_t u2 = 0;
  uint32_t u4 = 0;
  uint64_t u8 = 0;
  float f = 0;
  double d = 0;
  int r = 0;
  switch (typeId) {
    case VT_BOOL: case VT_BYTE: r = msg.readU1(u1); break;
    case VT_SHORT: r = msg.readU2(u2); break;
    case VT_INT: r = msg.readU4(u4); break;
    case VT_LONG: r = msg.readU8(u8); break;
    case VT_FLOAT: r = msg.readF4(f); break;
    case VT_DOUBLE: r = msg.readF8(d); break;
    // VT_VOID carries no argument, so r stays 0 and the call goes ahead.
    default: break;
  }
  if (r != 0) return r;
  Sys::app.executingCompId = c.id;
  // The result is dropped on purpose: a failure recorded earlier must not be blamed on the action
  // about to run. The second call, after the action, is the one that counts.
  Sys::app.takeActionFailure();
  switch (typeId) {
    case VT_VOID: c.invokeVoid(s); break;
    case VT_BOOL: c.invokeBool(s, u1 != 0); break;
    case VT_BYTE: c.invokeByte(s, u1); break;
    case VT_SHORT: c.invokeShort(s, u2); break;
    case VT_INT: c.invokeInt(s, static_cast<int32_t>(u4)); break;
    case VT_LONG: c.invokeLong(s, static_cast<int64_t>(u8)); break;
    case VT_FLOAT: c.invokeFloat(s, f); break;
    case VT_DOUBLE: c.invokeDouble(s, d); break;
  }
  // An action of the App that failed (a save that did not reach the disk)
  // is answered with an error, never as done.
  if (Sys::app.takeActionFailure()) return MsgErr::OPERATION_FAILED;
  sendAck(msg);
  return 0;
}

// The acknowledgement is a response with no payload, built from the request so that it goes back
// to the host that sent it.
void AppComm::sendAck(const AppMsg& request) {
  AppMsgOut out;
  out.initResponse(request);
  sendResponse(out);
}

void AppComm::sendMessage(const AppMsgOut& out) { deliver(out.data(), out.size(), out.host); }

void AppComm::sendDebug(const char* text) {
  AppMsgOut out;
  // No host is set afterwards, so the text goes to every host. A null text is sent with length 0.
  out.initOutgoing(MsgType::DEBUG_);
  const size_t n = text ? std::strlen(text) : 0;
  // The length byte holds at most 255; a longer text is cut to 255 bytes.
  const int len = static_cast<int>(n > 255 ? 255 : n);
  out.writeU1(static_cast<uint8_t>(len));
  if (out.fits(len)) out.writeBytes(reinterpret_cast<const uint8_t*>(text), len);
  sendMessage(out);
}

}  // namespace core
