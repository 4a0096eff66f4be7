// The host communication stack over the device endpoint, the request
// queue, and the state the thread that serves the endpoint ("ipc") and
// the engine thread share.
//
// Host traffic crosses between the two threads only through bounded
// queues (MsgQ.h):
//   mqAppComm, the request queue, host to engine: REQUEST_QUEUE_PLACES
//              elements, each one whole MsgBuff record (4124 bytes)
//              holding a checked message and the HostRef of the process
//              that sent it (put there by queueRequest, HostTable.h);
//   each host's reply queue (HostTable.h), engine to host.
// The stack takes requests off the request queue for the dispatcher
// (work) and hands each reply to the host table (sendMessageTo), which
// queues it for the host whose request it answers, or whose subscription
// it reports, and answers that host's pending reader at once.
//
// Thread use: the ipc thread runs the endpoint's handlers (DevEndpoint.h),
// which put requests on the request queue with sendWriteMsg; the engine
// thread runs the stack's operations. Nothing allocates once createMsgQ
// has made the queues.
#pragma once

#include <atomic>
#include <cstdint>

#include "comm/CommStack.h"
#include "comm/MsgBuff.h"
#include "base/MsgQ.h"

namespace core {

class QnxIpcStack final : public CommStack {
 public:
  // Communication runs from now on; captures the working directory on the
  // first start. Does nothing while already running.
  void start() override;
  // Communication stops; the host's writes are refused. The queues, the
  // open count and the pending reader stay as they are.
  void stop() override;
  // Nothing to do.
  void update() override {}
  // Active host: hands up to 3 queued requests to the dispatcher and
  // returns whether one was handled. Silent host: watches the working
  // directory captured at start and ends the process (exit code 0) when it
  // is gone; returns false.
  bool work() override;
  // True while running, with the device opened at least twice and a valid
  // frame decoded within the last 30 s.
  bool isCommActive() override;
  // Queues the frame's encoded bytes (buf, len) for every host and answers
  // their pending readers (a message that answers no one request).
  void sendMessage(MsgBuff& frame) override;
  // Queues the frame for one host and answers its pending reader
  // (queueReply, HostTable.h). Dropped when nobody holds the device open
  // or the host has gone; lost (and logged) when 10 replies are already
  // waiting.
  void sendMessageTo(MsgBuff& frame, uint16_t host) override;
  // Whether the host's reply queue has room for a message besides the
  // reply to a request of its own.
  bool hasRoomFor(uint16_t host) override;
  uint16_t takeGoneHost() override;
  bool isHostGone(uint16_t host) override;
};

// A host that sent nothing for this long counts as gone.
constexpr int64_t COMM_ACTIVE_WINDOW_NS = 30'000'000'000LL;
// messageTime before the first valid frame.
constexpr long long MESSAGE_TIME_NEVER = INT64_MIN;
// Requests the engine handles in one work call at most.
constexpr int REQUESTS_PER_WORK = 3;

extern QnxIpcStack nsStack;
// The stack the communication service uses: &nsStack.
extern CommStack* comm;

extern MsgQ mqAppComm;  // request queue
// Set by the stack's start, cleared by its stop (engine thread); read by
// both threads.
extern std::atomic<bool> commRunning;
// The working directory captured at the first start (engine thread).
extern char currPath[1025];
// Opens minus closes of the device (written by the ipc thread).
extern std::atomic<int> openCnt;
// SysUtil::ticks() when the last valid frame was decoded, or
// MESSAGE_TIME_NEVER (written by the ipc thread).
extern std::atomic<long long> messageTime;
// The request being handled (engine thread).
extern MsgBuff mBufWork;

// Creates the request queue and every host's reply queue (logging "Unable
// to create msgQ err=%d" or "Unable to create msgQ for ioWrite err=%d").
// 0, or -1 with nothing left created.
int createMsgQ();
// Deletes the queues. REQUIRES: neither thread uses them any more.
void deleteMsgQ();

// Puts one request on the request queue, at the tail, without waiting;
// the queue's result (ipc thread).
int sendWriteMsg(const void* src, int len);

bool getCommRunning();
void setMessageTime(long long ns);
void setOpenCountDelta(int delta);

// Formats into a 1024-byte buffer and writes it as literal text to the
// system log. `severity` is a system-log severity: 1 critical, 2 error,
// 3 warning, 4 notice, 5 info, 6 and 7 debug.
void slog_msg(int severity, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Back to the state before the first start: not running, no path, no
// opens, no frame seen, no hosts. The queues are kept.
void resetCommState();

}  // namespace core
