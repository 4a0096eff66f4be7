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
#include "comm/CommService.h"
#include "comm/DevEndpoint.h"
#include "platform/Env.h"
#include "base/SysUtil.h"

namespace core {

QnxIpcStack nsStack;
CommStack* comm = &nsStack;

MsgQ mqd = nullptr;
MsgQ mqAppComm = nullptr;
std::atomic<bool> commRunning{false};
char currPath[1025];
std::atomic<int> openCnt{0};
std::atomic<long long> messageTime{MESSAGE_TIME_NEVER};
MsgBuff mBufWork;
int pendingRcvId = -1;

namespace {

// Guards pendingRcvId only; never held together with another lock.
std::mutex pendingMutex;

// check_for_blocked_client's copy of the reply (engine thread).
uint8_t pendingReply[sizeof(MsgBuff)];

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

}  // namespace

int createMsgQ() {
  if (mqd != nullptr && mqAppComm != nullptr) return 0;
  mqd = msgQ_create(REPLY_QUEUE_COUNT, QUEUE_ELEMENT_SIZE);
  if (mqd == nullptr) {
    slog_msg(2, "Unable to create msgQ err=%d", errno);
    return -1;
  }
  mqAppComm = msgQ_create(REQUEST_QUEUE_COUNT, QUEUE_ELEMENT_SIZE);
  if (mqAppComm == nullptr) {
    const int e = errno;
    msgQ_delete(mqd);
    mqd = nullptr;
    slog_msg(2, "Unable to create msgQ for ioWrite err=%d", e);
    return -1;
  }
  return 0;
}

void deleteMsgQ() {
  if (mqd != nullptr) msgQ_delete(mqd);
  if (mqAppComm != nullptr) msgQ_delete(mqAppComm);
  mqd = nullptr;
  mqAppComm = nullptr;
}

int sendWriteMsg(const void* src, int len) { return msgQ_send(mqAppComm, src, len, MSGQ_NOWAIT, MSGQ_TAIL); }

int getReadMsg(void* dst, int len) { return msgQ_receive(mqd, dst, len, MSGQ_NOWAIT); }

int recordPendingReader(int readerId, void* dst, int len) {
  for (;;) {
    setPendingThreadId(readerId);
    int count = 0;
    if (msgQ_peek(mqd, &count) != 0 || count == 0) return -1;
    // A reply got in before the reader was recorded, so the engine may not
    // have seen the reader. Take the reader back and answer it here, unless
    // the engine has taken it already: then the engine answers it.
    {
      std::lock_guard<std::mutex> lock(pendingMutex);
      if (pendingRcvId != readerId) return -1;
      pendingRcvId = -1;
    }
    const int n = getReadMsg(dst, len);
    if (n >= 0) return n;
    // The engine handed that reply to an earlier reader meanwhile.
  }
}

void setPendingThreadId(int rcvid) {
  std::lock_guard<std::mutex> lock(pendingMutex);
  pendingRcvId = rcvid;
}

int getPendingThreadId() {
  std::lock_guard<std::mutex> lock(pendingMutex);
  const int id = pendingRcvId;
  pendingRcvId = -1;
  return id;
}

int peekPendingThreadId() {
  std::lock_guard<std::mutex> lock(pendingMutex);
  return pendingRcvId;
}

void check_for_blocked_client() {
  platform::DeviceEndpoint* ep = deviceEndpoint();
  // Each failed reply uses up one reader that went away, so this ends.
  for (;;) {
    const int id = getPendingThreadId();
    if (id == -1) return;
    const int n = getReadMsg(pendingReply, static_cast<int>(sizeof pendingReply));
    if (n < 0) {
      // The host's reads took every reply: the reader keeps waiting, unless
      // a newer reader has been recorded meanwhile.
      std::lock_guard<std::mutex> lock(pendingMutex);
      if (pendingRcvId == -1) pendingRcvId = id;
      return;
    }
    if (ep != nullptr && ep->reply(id, pendingReply, static_cast<size_t>(n)) == 0) return;
    slog_msg(2, "Pending MsgReply failed \n");
    // The reader went away: put the reply back first in line for the next
    // reader. Only the engine thread queues replies and it just took one,
    // so there is room.
    const int rc = msgQ_send(mqd, pendingReply, n, MSGQ_NOWAIT, MSGQ_HEAD);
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
  setPendingThreadId(-1);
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
    for (int i = 0; i < REQUESTS_PER_WORK; ++i) {
      const int n = msgQ_receive(mqAppComm, &mBufWork, static_cast<int>(sizeof mBufWork), MSGQ_NOWAIT);
      if (n < 0) {
        if (errno != EAGAIN) slog_msg(2, "msgQ_receive work errno = %d", errno);
        break;
      }
      appComm.receiveMessage(mBufWork);
      handled = true;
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
  const int rc = msgQ_send(mqd, frame.buf, frame.len, MSGQ_NOWAIT, MSGQ_TAIL);
  if (rc != 0) slog_msg(2, "msgq send err=%d", rc);
  check_for_blocked_client();
}

}  // namespace core
