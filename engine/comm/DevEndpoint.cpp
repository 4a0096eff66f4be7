#include "comm/DevEndpoint.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "comm/AppMsg.h"
#include "comm/MsgBuff.h"
#include "comm/QnxIpcStack.h"
#include "base/PlatUtil.h"
#include "base/SysUtil.h"

namespace core {

namespace {

// Position of the message type within a message.
constexpr int MSG_TYPE_OFFSET = 1;

// The attached path; room for any path the system accepts.
char devName[4096];
// One piece of a write, copied out of the writer's request.
uint8_t rcvBuf[RCV_BUF_SIZE];
// The incoming frame decoder; it keeps its state across writes.
MsgBuff msgBuff;
// io_read's copy of the reply it answers with.
uint8_t readArea[sizeof(MsgBuff)];

// Owned here, created by createResource and freed by destroyResource; a
// plain pointer so nothing is torn down at process exit while the serving
// thread may still run.
platform::DeviceEndpoint* endpoint = nullptr;
// Set by stopVynDev: the serving loop's end was asked for.
std::atomic<bool> stopRequested{false};

// Forwards the endpoint's requests to the handlers.
class Handlers final : public platform::DeviceHandler {
 public:
  void onOpen() override { io_open(); }
  void onClose() override { io_close_ocb(); }
  void onRead(int id, size_t size, bool nonBlocking) override { io_read(id, size, nonBlocking); }
  int onWrite(const uint8_t* data, size_t len) override { return io_write(data, len); }
  void onInterrupt(int id) override { io_unblock(id); }
};

// Built in static storage and never destroyed: the serving thread may still
// call it while another thread ends the process.
platform::DeviceHandler& handlers() {
  alignas(Handlers) static unsigned char storage[sizeof(Handlers)];
  static Handlers* const instance = new (storage) Handlers();
  return *instance;
}

// Feeds one piece (at most RCV_BUF_SIZE bytes) to the decoder and queues
// every complete request it yields.
void takePiece(int n) {
  int at = 0;
  while (at < n) {
    at = msgBuff.rcvBytes(rcvBuf, at, n);
    if (msgBuff.state != MsgBuff::COMPLETE || msgBuff.err != MsgBuff::ERR_NONE) continue;
    // Every valid frame, whatever its type, is a sign of life.
    setMessageTime(SysUtil::ticks());
    if (msgBuff.len <= MSG_TYPE_OFFSET || msgBuff.buf[MSG_TYPE_OFFSET] != MsgType::HEART_BEAT) {
      const int rc = sendWriteMsg(&msgBuff, static_cast<int>(sizeof msgBuff));
      if (rc != 0) PlatUtil::logSystem(1, "msgq send err=%d", rc);
    }
    msgBuff.reset();
  }
}

}  // namespace

platform::DeviceEndpoint* deviceEndpoint() { return endpoint; }

int createResource(const char* path, std::unique_ptr<platform::DeviceEndpoint> ep) {
  if (endpoint != nullptr) {
    PlatUtil::logSystem(1, "Unable to attach name %s.", path != nullptr ? path : "(null)");
    return -1;
  }
  msgBuff.reset();
  if (createMsgQ() != 0) return -1;
  if (path == nullptr || std::strlen(path) >= sizeof devName) {
    PlatUtil::logSystem(1, "Unable to attach name %s.", path != nullptr ? path : "(null)");
    return -1;
  }
  std::snprintf(devName, sizeof devName, "%s", path);
  if (ep == nullptr) {
    PlatUtil::logSystem(1, "Unable to allocate dispatch handle in Resource Manager.");
    return -1;
  }
  if (ep->attach(devName, &handlers()) != 0) {
    PlatUtil::logSystem(1, "Unable to attach name %s.", devName);
    return -1;
  }
  endpoint = ep.release();
  return 0;
}

int startVynDev() {
  const int rc = endpoint != nullptr ? endpoint->serve() : -1;
  // Only a removal asked for by stopVynDev ends the loop normally; the
  // device disappearing by other means is as fatal as a failed receive.
  if (rc != 0 || !stopRequested.load()) {
    std::fputs("block error\n", stderr);
    return -1;
  }
  return 0;
}

void stopVynDev() {
  if (endpoint == nullptr) return;
  stopRequested.store(true);
  endpoint->detach();
}

void destroyResource() {
  delete endpoint;
  endpoint = nullptr;
  stopRequested.store(false);
  deleteMsgQ();
  resetCommState();
  msgBuff.reset();
  devName[0] = '\0';
}

void io_open() { setOpenCountDelta(1); }

void io_close_ocb() { setOpenCountDelta(-1); }

void io_unblock(int id) {
  // The pending reader stays recorded: a reply meant for it goes back to
  // the queue when it cannot be delivered (check_for_blocked_client).
  endpoint->replyError(id, EINTR);
}

void io_read(int id, size_t size, bool nonBlocking) {
  if (size == 0) {
    endpoint->reply(id, nullptr, 0);
    return;
  }
  int n = getReadMsg(readArea, static_cast<int>(sizeof readArea));
  if (n < 0) {
    if (errno != EAGAIN) PlatUtil::logSystem(1, "msgQ_receive errno = %d", errno);
    if (nonBlocking) {
      endpoint->replyError(id, EAGAIN);
      return;
    }
    // The reader stays unanswered until the engine queues a reply, unless
    // one got in just now.
    n = recordPendingReader(id, readArea, static_cast<int>(sizeof readArea));
    if (n < 0) return;
  }
  endpoint->reply(id, readArea, static_cast<size_t>(n));
}

int io_write(const uint8_t* data, size_t len) {
  if (!getCommRunning()) return -EAGAIN;
  // Taken in pieces of the staging area's size; frames may span pieces
  // like they span writes.
  size_t done = 0;
  while (done < len) {
    const size_t n = len - done < sizeof rcvBuf ? len - done : sizeof rcvBuf;
    std::memcpy(rcvBuf, data + done, n);
    takePiece(static_cast<int>(n));
    done += n;
  }
  return static_cast<int>(len);
}

}  // namespace core
