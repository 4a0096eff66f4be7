#include "comm/DevEndpoint.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "comm/AppMsg.h"
#include "comm/HostTable.h"
#include "comm/MsgBuff.h"
#include "comm/QnxIpcStack.h"
#include "base/PlatUtil.h"
#include "base/SysUtil.h"
#include "base/WorkSignal.h"

namespace core {

namespace {

// Position of the message type within a message.
constexpr int MSG_TYPE_OFFSET = 1;

// The attached path; room for any path the system accepts.
char devName[4096];
// One piece of a write, copied out of the writer's request.
uint8_t rcvBuf[RCV_BUF_SIZE];
// io_read's copy of the replies it answers with: room for a whole reply
// queue, for a host that takes several frames per read.
uint8_t readArea[REPLY_QUEUE_COUNT * QUEUE_ELEMENT_SIZE];

// Owned here, created by createResource and freed by destroyResource; a
// plain pointer so nothing is torn down at process exit while the serving
// thread may still run.
platform::DeviceEndpoint* endpoint = nullptr;
// Set by stopVynDev: the serving loop's end was asked for.
std::atomic<bool> stopRequested{false};

// Forwards the endpoint's requests to the handlers.
class Handlers final : public platform::DeviceHandler {
 public:
  int onOpen(int process) override { return io_open(process); }
  void onClose(int process) override { io_close_ocb(process); }
  void onRead(int id, size_t size, bool nonBlocking, int process) override {
    io_read(id, size, nonBlocking, process);
  }
  int onWrite(const uint8_t* data, size_t len, int process) override { return io_write(data, len, process); }
  void onInterrupt(int id) override { io_unblock(id); }
};

// Built in static storage and never destroyed: the serving thread may still
// call it while another thread ends the process.
platform::DeviceHandler& handlers() {
  alignas(Handlers) static unsigned char storage[sizeof(Handlers)];
  static Handlers* const instance = new (storage) Handlers();
  return *instance;
}

// Feeds one piece (at most RCV_BUF_SIZE bytes) to the host's decoder and
// puts every complete request it yields on the request queue.
void takePiece(Host& h, int n) {
  MsgBuff& frame = h.decoder;
  int at = 0;
  while (at < n) {
    at = frame.rcvBytes(rcvBuf, at, n);
    if (frame.state != MsgBuff::COMPLETE || frame.err != MsgBuff::ERR_NONE) continue;
    // Every valid frame, whatever its type, is a sign of life.
    setMessageTime(SysUtil::ticks());
    if (frame.len <= MSG_TYPE_OFFSET || frame.buf[MSG_TYPE_OFFSET] != MsgType::HEART_BEAT) {
      // A request the queue has no room for (within the host's share) is
      // lost.
      const int rc = queueRequest(h);
      if (rc != 0) PlatUtil::logSystem(1, "msgq send err=%d", rc);
      // The engine thread may be waiting out its period: it answers now.
      if (rc == 0) WorkSignal::raise();
    }
    frame.reset();
  }
}

// Why a process gets no slot: every one is held by a running host.
int refuseHost() {
  static bool reported = false;
  if (!reported) {
    reported = true;
    PlatUtil::logSystem(2, "device: more than %d host processes at once, refusing more", MAX_HOSTS);
  }
  return -EBUSY;
}

}  // namespace

platform::DeviceEndpoint* deviceEndpoint() { return endpoint; }

int createResource(const char* path, std::unique_ptr<platform::DeviceEndpoint> ep) {
  if (endpoint != nullptr) {
    PlatUtil::logSystem(1, "Unable to attach name %s.", path != nullptr ? path : "(null)");
    return -1;
  }
  if (createMsgQ() != 0) return -1;
  resetHosts();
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
  devName[0] = '\0';
}

int io_open(int process) {
  Host* h = hostOf(process);
  if (h == nullptr) return refuseHost();
  ++h->opens;
  setOpenCountDelta(1);
  return 0;
}

void io_close_ocb(int process) {
  setOpenCountDelta(-1);
  Host* h = findHost(process);
  if (h != nullptr && --h->opens <= 0 && !platform::processRunning(process)) releaseHost(*h);
  // Processes that went without a last close of their own (they used opens
  // made by another) are noticed here too.
  sweepGoneHosts();
}

void io_unblock(int id) {
  // The pending reader stays recorded: a reply meant for it goes back to
  // the queue when it cannot be delivered (check_for_blocked_client).
  endpoint->replyError(id, EINTR);
}

void io_read(int id, size_t size, bool nonBlocking, int process) {
  if (size == 0) {
    endpoint->reply(id, nullptr, 0);
    return;
  }
  Host* h = hostOf(process);
  if (h == nullptr) {
    endpoint->replyError(id, -refuseHost());
    return;
  }
  // Never more than the read can take: the endpoint would cut the rest.
  const int room = static_cast<int>(size < sizeof readArea ? size : sizeof readArea);
  int n = getReadMsgs(*h, readArea, room);
  if (n < 0) {
    if (errno != EAGAIN) PlatUtil::logSystem(1, "msgQ_receive errno = %d", errno);
    if (nonBlocking) {
      endpoint->replyError(id, EAGAIN);
      return;
    }
    // The reader stays unanswered until the engine queues a reply, unless
    // one got in just now.
    n = recordPendingReader(*h, id, readArea, room);
    if (n < 0) return;
  }
  endpoint->reply(id, readArea, static_cast<size_t>(n));
  // A reply place came free: change-of-value reports held back for want of
  // room can go now, without waiting for the next scan.
  WorkSignal::raise();
}

int io_write(const uint8_t* data, size_t len, int process) {
  if (!getCommRunning()) return -EAGAIN;
  Host* h = hostOf(process);
  if (h == nullptr) return refuseHost();
  // Taken in pieces of the staging area's size; frames may span pieces
  // like they span writes.
  size_t done = 0;
  while (done < len) {
    const size_t n = len - done < sizeof rcvBuf ? len - done : sizeof rcvBuf;
    std::memcpy(rcvBuf, data + done, n);
    takePiece(*h, static_cast<int>(n));
    done += n;
  }
  return static_cast<int>(len);
}

}  // namespace core
