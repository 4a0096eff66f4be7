// The engine's request dispatcher: decodes one host request, calls its
// handler and turns the handler's result into a reply. Engine thread only;
// it holds no state of its own.
#pragma once

namespace core {

class AppMsg;
class AppMsgOut;
struct MsgBuff;

class AppComm final {
 public:
  // Handles one request completely (the record's len is the message
  // length). Undecodable headers are dropped without a reply.
  void receiveMessage(MsgBuff& request);

  // Handlers: each takes the request positioned after its header and
  // returns 0 after sending its own reply, or a message error code.
  int processRead(AppMsg& msg);
  int processWrite(AppMsg& msg);
  int processInvoke(AppMsg& msg);
  int processComponentReq(AppMsg& msg);
  int processLinkReq(AppMsg& msg);
  int processCompQuery(AppMsg& msg);

  // Senders: frame the message and hand it to the communication service.
  void sendAck(const AppMsg& request);
  void sendMessage(const AppMsgOut& out);
  void sendResponse(const AppMsgOut& out) { sendMessage(out); }
  void sendDebug(const char* text);
};

extern AppComm appComm;

}  // namespace core
