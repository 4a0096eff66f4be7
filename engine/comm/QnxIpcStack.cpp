#include "comm/QnxIpcStack.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "comm/AppComm.h"
#include "comm/AppMsg.h"
#include "comm/CommService.h"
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
  if (createHostQueues() != 0) {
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
  for (int i = 0; i < MAX_HOSTS; ++i) queueReply(hostSlot(i).ref.load(), frame);
}

void QnxIpcStack::sendMessageTo(MsgBuff& frame, uint16_t host) {
  if (openCnt.load() <= 0) return;  // nobody could read it
  queueReply(host, frame);
}

bool QnxIpcStack::hasRoomFor(uint16_t host) { return core::hasRoomFor(host); }

uint16_t QnxIpcStack::takeGoneHost() { return core::takeGoneHost(); }

bool QnxIpcStack::isHostGone(uint16_t host) { return host != NO_HOST && liveHost(host) == nullptr; }

}  // namespace core
