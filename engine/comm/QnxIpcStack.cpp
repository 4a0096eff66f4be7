#include "comm/QnxIpcStack.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "comm/AppComm.h"
#include "comm/AppMsg.h"
#include "comm/CommService.h"
#include "comm/DevEndpoint.h"
#include "comm/HostTable.h"
#include "platform/Env.h"
#include "base/SysUtil.h"

namespace core {

QnxIpcStack nsStack;
CommStack* comm = &nsStack;

MsgQ mqAppComm = nullptr;
std::atomic<bool> commRunning{false};
char currPath[1025];
std::atomic<int> openCnt{0};
std::atomic<long long> messageTime{MESSAGE_TIME_NEVER};
MsgBuff mBufWork;

namespace {

// Bytes of the HostRef in front of every reply on a host's queue.
constexpr int REF_BYTES = 2;

// check_for_blocked_client's copy of the reply (engine thread).
uint8_t pendingReply[sizeof(MsgBuff)];
// getReadMsg's copy of one queued element (ipc thread).
uint8_t readElement[sizeof(MsgBuff)];

int syslogPriority(int severity) {
  switch (severity) {
    case 0: return LOG_EMERG;
    case 1: return LOG_CRIT;
    case 2: return LOG_ERR;
    case 3: return LOG_WARNING;
    case 4: return LOG_NOTICE;
    case 5: return LOG_INFO;
    default: return severity < 0 ? LOG_EMERG : LOG_DEBUG;
  }
}

HostRef refIn(const uint8_t* element) { return static_cast<HostRef>(element[0] << 8 | element[1]); }

// Takes the host's oldest element that is still meant for it (a reply
// queued for the process that had the slot before is dropped) into
// `element`: its length, or -1 with errno.
int takeElement(Host& h, uint8_t* element, int size) {
  for (;;) {
    const int n = msgQ_receive(h.replies, element, size, MSGQ_NOWAIT);
    if (n < 0) return -1;
    if (n >= REF_BYTES && refIn(element) == h.ref.load()) return n;
  }
}

// Queues the frame for the live host `h`.
void queueFor(Host& h, HostRef ref, const MsgBuff& frame) {
  const uint8_t prefix[REF_BYTES] = {static_cast<uint8_t>(ref >> 8), static_cast<uint8_t>(ref)};
  const int rc = msgQ_send2(h.replies, prefix, REF_BYTES, frame.buf, frame.len, MSGQ_NOWAIT, MSGQ_TAIL);
  if (rc != 0) slog_msg(2, "msgq send err=%d", rc);
  check_for_blocked_client(h);
}

// A request of a host process that has gone, which changes nothing in the
// application: a query, a subscription or a file transfer that nobody
// takes up. Changes the host made (writes, invokes, edits) still happen.
bool leftByGoneHost(const MsgBuff& request) {
  if (request.host == NO_HOST || liveHost(request.host) != nullptr || request.len < 2) return false;
  switch (request.buf[1]) {
    case MsgType::WRITE:
    case MsgType::INVOKE:
    case MsgType::COMPONENT_REQ:
    case MsgType::LINK_REQ:
      return false;
    default:
      return true;
  }
}

}  // namespace

int createMsgQ() {
  if (mqAppComm != nullptr) return 0;
  if (createHostQueues(REPLY_QUEUE_COUNT, QUEUE_ELEMENT_SIZE) != 0) {
    slog_msg(2, "Unable to create msgQ err=%d", errno);
    return -1;
  }
  mqAppComm = msgQ_create(REQUEST_QUEUE_PLACES, QUEUE_ELEMENT_SIZE);
  if (mqAppComm == nullptr) {
    const int e = errno;
    deleteHostQueues();
    slog_msg(2, "Unable to create msgQ for ioWrite err=%d", e);
    return -1;
  }
  return 0;
}

void deleteMsgQ() {
  deleteHostQueues();
  if (mqAppComm != nullptr) msgQ_delete(mqAppComm);
  mqAppComm = nullptr;
}

int sendWriteMsg(const void* src, int len) { return msgQ_send(mqAppComm, src, len, MSGQ_NOWAIT, MSGQ_TAIL); }

int getReadMsg(Host& h, void* dst, int len) {
  const int n = takeElement(h, readElement, static_cast<int>(sizeof readElement));
  if (n < 0) return -1;
  int frameLen = n - REF_BYTES;
  if (frameLen > len) frameLen = len;
  std::memcpy(dst, readElement + REF_BYTES, static_cast<size_t>(frameLen));
  return frameLen;
}

int recordPendingReader(Host& h, int readerId, void* dst, int len) {
  for (;;) {
    setPendingReader(h, readerId);
    int count = 0;
    if (msgQ_peek(h.replies, &count) != 0 || count == 0) return -1;
    // A reply got in before the reader was recorded, so the engine may not
    // have seen the reader. Take the reader back and answer it here, unless
    // the engine has taken it already: then the engine answers it.
    if (!takePendingReaderIf(h, readerId)) return -1;
    const int n = getReadMsg(h, dst, len);
    if (n >= 0) return n;
    // The engine handed that reply to an earlier reader meanwhile.
  }
}

void check_for_blocked_client(Host& h) {
  platform::DeviceEndpoint* ep = deviceEndpoint();
  // Each failed reply uses up one reader that went away, so this ends.
  for (;;) {
    const int id = takePendingReader(h);
    if (id == -1) return;
    const int n = takeElement(h, pendingReply, static_cast<int>(sizeof pendingReply));
    if (n < 0) {
      // The host's reads took every reply: the reader keeps waiting, unless
      // a newer reader has been recorded meanwhile.
      restorePendingReader(h, id);
      return;
    }
    if (ep != nullptr && ep->reply(id, pendingReply + REF_BYTES, static_cast<size_t>(n - REF_BYTES)) == 0) return;
    slog_msg(2, "Pending MsgReply failed \n");
    // The reader went away: put the reply back first in line for the next
    // reader. Only the engine thread queues replies and it just took one,
    // so there is room.
    const int rc = msgQ_send(h.replies, pendingReply, n, MSGQ_NOWAIT, MSGQ_HEAD);
    if (rc != 0) {
      slog_msg(2, "msgq send err=%d", rc);
      return;
    }
  }
}

bool getCommRunning() { return commRunning.load(); }

void setMessageTime(long long ns) { messageTime.store(ns); }

void setOpenCountDelta(int delta) { openCnt.fetch_add(delta); }

void slog_msg(int severity, const char* fmt, ...) {
  char text[1024];
  text[0] = '\0';
  if (fmt != nullptr) {
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
  }
  platform::env().systemLog(syslogPriority(severity), text);
}

void resetCommState() {
  commRunning.store(false);
  currPath[0] = '\0';
  openCnt.store(0);
  messageTime.store(MESSAGE_TIME_NEVER);
  resetHosts();
}

void QnxIpcStack::start() {
  if (commRunning.load()) return;
  commRunning.store(true);
  std::memset(currPath, 0, sizeof currPath);
  if (getcwd(currPath, sizeof currPath) == nullptr) currPath[0] = '\0';
}

void QnxIpcStack::stop() { commRunning.store(false); }

bool QnxIpcStack::isCommActive() {
  if (!commRunning.load() || openCnt.load() < 2) return false;
  const long long last = messageTime.load();
  if (last == MESSAGE_TIME_NEVER) return false;
  return SysUtil::ticks() - last <= COMM_ACTIVE_WINDOW_NS;
}

bool QnxIpcStack::work() {
  if (isCommActive()) {
    bool handled = false;
    // Requests nobody can be answered for any more are taken away without
    // counting, but no more than the queue can hold.
    int dropped = 0;
    for (int i = 0; i < REQUESTS_PER_WORK;) {
      const int n = msgQ_receive(mqAppComm, &mBufWork, static_cast<int>(sizeof mBufWork), MSGQ_NOWAIT);
      if (n < 0) {
        if (errno != EAGAIN) slog_msg(2, "msgQ_receive work errno = %d", errno);
        break;
      }
      requestTaken(mBufWork.host);
      if (leftByGoneHost(mBufWork) && ++dropped <= REQUEST_QUEUE_PLACES) continue;
      appComm.receiveMessage(mBufWork);
      handled = true;
      ++i;
    }
    return handled;
  }

  // The host is silent: end the engine once its working directory is gone.
  if (std::strlen(currPath) > 4) {
    struct stat st {};
    if (stat(currPath, &st) != 0) {
      CommService::commLog().error("exit because stat %s failed, errno = %d", currPath, errno);
      std::exit(0);
    }
    if (!S_ISDIR(st.st_mode)) {
      CommService::commLog().message("exit because %s does not exist", currPath);
      std::exit(0);
    }
  }
  return false;
}

void QnxIpcStack::sendMessage(MsgBuff& frame) {
  if (openCnt.load() <= 0) return;  // nobody could read it
  for (int i = 0; i < MAX_HOSTS; ++i) {
    Host& h = hostSlot(i);
    const HostRef ref = h.ref.load();
    if (liveHost(ref) == &h) queueFor(h, ref, frame);
  }
}

void QnxIpcStack::sendMessageTo(MsgBuff& frame, uint16_t host) {
  if (openCnt.load() <= 0) return;  // nobody could read it
  Host* h = liveHost(host);
  if (h == nullptr) return;  // the process has gone
  queueFor(*h, host, frame);
}

bool QnxIpcStack::hasRoomFor(uint16_t host) {
  Host* h = liveHost(host);
  if (h == nullptr) return true;  // nothing is kept for it: nothing to wait for
  int count = 0;
  if (msgQ_peek(h->replies, &count) != 0) return false;
  return count < REPLY_QUEUE_COUNT - 1;
}

uint16_t QnxIpcStack::takeGoneHost() { return core::takeGoneHost(); }

bool QnxIpcStack::isHostGone(uint16_t host) { return host != NO_HOST && liveHost(host) == nullptr; }

}  // namespace core
