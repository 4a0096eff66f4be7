// The host processes that use the device at one time, and everything that
// goes in and out of one host: its requests on their way to the request
// queue, its replies on their way back, and its reader waiting for them.
//
// A host is one process (every thread and every open of it): the endpoint
// names the process behind each request. Each host has a slot of its own:
//   decoder        its frame decoder, so that one host's half-written frame
//                  never mixes with another's bytes;
//   queued         the number of its requests waiting on the shared request
//                  queue (QnxIpcStack.h), which it may fill up to
//                  REQUEST_QUEUE_COUNT while every other host keeps room
//                  for REQUESTS_RESERVED_PER_HOST;
//   replies        its reply queue: REPLY_QUEUE_COUNT frames, each element
//                  the host's HostRef (2 bytes) and the encoded frame;
//   pendingRcvId   its one reader that found the reply queue empty and
//                  waits unanswered until a reply is queued for the host;
//   framesPerRead  the ref of the host when it asked for several frames
//                  per read (HOST_OPTIONS): a read that finds replies
//                  queued then takes as many whole ones as fit it, where
//                  every other host's read takes one.
//
// A slot is named on the wire of the two queues by a HostRef: the slot's
// index and a generation that changes each time the slot is given to a new
// process, so that a request or a reply of a process that has gone can
// never reach the next process in its slot.
//
// Lifecycle (serving thread only): a slot is taken at the first open,
// read or write of a process, and freed when the process has gone: at the
// close of its last open when the process is ending, or when a slot is
// needed and the table is full. Freeing drains its replies, forgets its
// reader, and posts its HostRef on the gone queue, from which the engine
// thread drops the host's subscriptions and file transfer (takeGoneHost).
//
// Thread use: the serving thread ("ipc", the endpoint's handlers) owns the
// slots' lifecycle, decoders and open counts, queues requests and takes
// replies; the engine thread queues replies, answers pending readers,
// sets a host's options and counts requests taken off the request queue.
// Both reach a slot's ref, request count, options, reply queue and pending
// reader only through atomics, the
// queue's own lock and the pending readers' lock, never two locks at once.
// Nothing allocates after createHostQueues.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/MsgQ.h"
#include "comm/MsgBuff.h"

namespace core {

// (generation << 8) | slot index; generations count 1..255, so a valid
// ref is never NO_HOST.
using HostRef = uint16_t;
constexpr HostRef NO_HOST = 0;

constexpr int MAX_HOSTS = 16;
// Requests one host may have waiting on the request queue.
constexpr int REQUEST_QUEUE_COUNT = 32;
// Requests on the shared queue kept free for each other host, so that one
// host's burst cannot shut the others out. A single host may fill its 32.
constexpr int REQUESTS_RESERVED_PER_HOST = 2;
// Places on the request queue: one host's 32 and the room kept for each
// other host.
constexpr int REQUEST_QUEUE_PLACES = REQUEST_QUEUE_COUNT + REQUESTS_RESERVED_PER_HOST * (MAX_HOSTS - 1);
// Replies one host's queue holds.
constexpr int REPLY_QUEUE_COUNT = 10;
// One element of either queue: a whole frame record.
constexpr int QUEUE_ELEMENT_SIZE = static_cast<int>(sizeof(MsgBuff));

struct Host {
  static constexpr int FREE = 0;
  static constexpr int OPEN = 1;

  std::atomic<int> state{FREE};
  std::atomic<HostRef> ref{NO_HOST};
  int process = 0;   // serving thread
  int opens = 0;     // serving thread
  uint8_t generation = 0;
  MsgQ replies = nullptr;
  // (ref << 16) | requests of this ref on the request queue.
  std::atomic<uint32_t> queued{0};
  MsgBuff decoder;  // serving thread
  int pendingRcvId = -1;  // only through the pending-reader functions
  // The ref that asked for several frames per read; a new process in the
  // slot has another ref, so an option of the one before never applies.
  std::atomic<HostRef> framesPerRead{NO_HOST};
};

inline int slotOf(HostRef ref) { return ref & 0xFF; }

// Slot `i` (0 <= i < MAX_HOSTS).
Host& hostSlot(int i);
// The live host of that ref, or nullptr when the ref's process has gone.
Host* liveHost(HostRef ref);

// Creates every slot's reply queue and the gone queue. 0, or -1 with
// nothing left created.
int createHostQueues();
void deleteHostQueues();
// Frees every slot (no host), keeping the queues.
void resetHosts();

// ---- serving thread --------------------------------------------------------
// The slot of `process`, taking a free one when it has none; nullptr when
// every slot is held by a running process.
Host* hostOf(int process);
// The slot of `process` when it has one.
Host* findHost(int process);
// Frees the slot: replies drained, reader forgotten, ref posted as gone.
void releaseHost(Host& h);
// Frees the slots of processes that no longer run (and hold no open).
void sweepGoneHosts();

// Puts the complete request in the host's decoder, stamped with the host's
// ref, on the request queue (sendWriteMsg), unless the host has used its
// share: 0, EAGAIN when there is no room for it, or the queue's error.
int queueRequest(Host& h);
// Takes the host's oldest reply without waiting into dst (the frame's
// bytes only, cut to len): its length, or -1 with errno (EAGAIN: none).
int getReadMsg(Host& h, void* dst, int len);
// What a read of len bytes answers with: the oldest reply as getReadMsg
// takes it and, for a host that asked for several frames per read, after
// it further whole replies back to back while room for the largest frame
// is left (so that no frame is ever cut). The bytes' length, or -1 with
// errno as getReadMsg.
int getReadMsgs(Host& h, void* dst, int len);
// Records `readerId` as the host's pending reader after the reader found
// its reply queue empty, then looks at the queue again: a reply queued
// before the reader was recorded (which the engine thread therefore could
// not hand to it) is taken here into dst, the reader is no longer pending,
// and the reply's length is returned. Otherwise returns -1: the reader
// stays recorded, or the engine thread has taken it and answers it.
int recordPendingReader(Host& h, int readerId, void* dst, int len);

// ---- engine thread ---------------------------------------------------------
// One of the ref's requests was taken off the request queue.
void requestTaken(HostRef ref);
// Queues the frame on the reply queue of the ref's host and answers the
// host's pending reader (check_for_blocked_client). Dropped when the ref's
// process has gone; lost, and "msgq send err=%d" logged, when the host's
// reply queue is full.
void queueReply(HostRef ref, const MsgBuff& frame);
// Hands the host's oldest reply to its pending reader, if there are both;
// without a reply the reader stays pending. When the reader cannot take
// the reply any more (it was interrupted), "Pending MsgReply failed \n" is
// logged and the reply goes back to the head of the queue for the next
// reader.
void check_for_blocked_client(Host& h);
// Sets the options (wire::HOST_OPT_*) of the ref's host and returns those
// now in force: the asked bits the engine knows. Nothing is set for a ref
// whose process has gone.
uint8_t setHostOptions(HostRef ref, uint8_t wanted);
// Whether the ref's reply queue has room for a message besides the reply
// to a request of its own (true for a host that has gone: nothing waits).
bool hasRoomFor(HostRef ref);
// The next host that has gone, or NO_HOST.
HostRef takeGoneHost();

// ---- the pending reader (either thread, under the pending readers' lock) --
void setPendingThreadId(Host& h, int rcvid);
// The pending reader (-1: none), which is then no longer pending.
int getPendingThreadId(Host& h);
// The pending reader, left pending.
int peekPendingThreadId(const Host& h);

}  // namespace core
