#include "comm/HostTable.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "comm/DevEndpoint.h"
#include "comm/QnxIpcStack.h"
#include "comm/WireMsg.h"
#include "platform/DeviceEndpoint.h"
#include "base/PlatUtil.h"

namespace core {

namespace {

Host hosts[MAX_HOSTS];
// Refs of hosts that have gone, for the engine thread to forget.
MsgQ goneQueue = nullptr;
constexpr int GONE_QUEUE_COUNT = 64;
bool goneLossReported = false;
// Guards every slot's pendingRcvId; never held with another lock.
std::mutex pendingMutex;

// Bytes of the HostRef in front of every reply on a host's queue.
constexpr int REF_BYTES = 2;
// getReadMsg's copy of one queued element (serving thread).
uint8_t readElement[QUEUE_ELEMENT_SIZE];
// check_for_blocked_client's copy of the reply (engine thread).
uint8_t pendingReply[QUEUE_ELEMENT_SIZE];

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

void dropReplies(Host& h) {
  if (h.replies == nullptr) return;
  uint8_t scrap[8];
  while (msgQ_receive(h.replies, scrap, static_cast<int>(sizeof scrap), MSGQ_NOWAIT) >= 0) {
  }
}

int waitingRequests(const Host& h) { return static_cast<int>(h.queued.load() & 0xFFFF); }

// Whether a request of `h` may take a place on the request queue that now
// holds `waiting`: `h` has fewer than its share there, and the other hosts
// keep their reserve.
bool requestFits(const Host& h, int waiting) {
  if (waitingRequests(h) >= REQUEST_QUEUE_COUNT) return false;
  int reserved = 0;
  for (const Host& other : hosts) {
    if (&other == &h || other.state.load() != Host::OPEN) continue;
    const int theirs = waitingRequests(other);
    if (theirs < REQUESTS_RESERVED_PER_HOST) reserved += REQUESTS_RESERVED_PER_HOST - theirs;
  }
  return REQUEST_QUEUE_PLACES - waiting - reserved >= 1;
}

// Takes the pending reader only when it is `id`.
bool takePendingThreadIdIf(Host& h, int id) {
  std::lock_guard<std::mutex> lock(pendingMutex);
  if (h.pendingRcvId != id) return false;
  h.pendingRcvId = -1;
  return true;
}

// Makes `id` pending again unless a newer reader is.
void restorePendingThreadId(Host& h, int id) {
  std::lock_guard<std::mutex> lock(pendingMutex);
  if (h.pendingRcvId == -1) h.pendingRcvId = id;
}

}  // namespace

Host& hostSlot(int i) { return hosts[i]; }

Host* liveHost(HostRef ref) {
  if (ref == NO_HOST) return nullptr;
  // The modulo keeps a malformed ref inside the array: 0x0114 has index 20 and lands on slot 4,
  // where the ref comparison rejects it.
  Host& h = hosts[slotOf(ref) % MAX_HOSTS];
  if (h.state.load() != Host::OPEN || h.ref.load() != ref) return nullptr;
  return &h;
}

int createHostQueues() {
  if (goneQueue != nullptr) return 0;
  goneQueue = msgQ_create(GONE_QUEUE_COUNT, static_cast<int>(sizeof(HostRef)));
  if (goneQueue == nullptr) return -1;
  for (Host& h : hosts) {
    h.replies = msgQ_create(REPLY_QUEUE_COUNT, QUEUE_ELEMENT_SIZE);
    if (h.replies == nullptr) {
      deleteHostQueues();
      return -1;
    }
  }
  return 0;
}

void deleteHostQueues() {
  for (Host& h : hosts) {
    if (h.replies != nullptr) msgQ_delete(h.replies);
    h.replies = nullptr;
  }
  if (goneQueue != nullptr) msgQ_delete(goneQueue);
  goneQueue = nullptr;
}

void resetHosts() {
  for (Host& h : hosts) {
    dropReplies(h);
    h.state.store(Host::FREE);
    h.ref.store(NO_HOST);
    h.process = 0;
    h.opens = 0;
    h.queued.store(0);
    h.framesPerRead.store(NO_HOST);
    h.decoder.reset();
    setPendingThreadId(h, -1);
  }
  if (goneQueue != nullptr) {
    HostRef scrap;
    while (msgQ_receive(goneQueue, &scrap, static_cast<int>(sizeof scrap), MSGQ_NOWAIT) >= 0) {
    }
  }
  goneLossReported = false;
}

// ---- serving thread --------------------------------------------------------

Host* findHost(int process) {
  for (Host& h : hosts) {
    // The state test matters because a freed slot keeps its old process number.
    if (h.state.load() == Host::OPEN && h.process == process) return &h;
  }
  return nullptr;
}

Host* hostOf(int process) {
  if (Host* h = findHost(process)) return h;
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < MAX_HOSTS; ++i) {
      Host& h = hosts[i];
      if (h.state.load() != Host::FREE) continue;
      h.generation = static_cast<uint8_t>(h.generation == 255 ? 1 : h.generation + 1);
      const HostRef ref = static_cast<HostRef>(h.generation << 8 | i);
      h.process = process;
      h.opens = 0;
      h.decoder.reset();
      h.queued.store(static_cast<uint32_t>(ref) << 16);
      h.framesPerRead.store(NO_HOST);
      h.ref.store(ref);
      h.state.store(Host::OPEN);
      return &h;
    }
    // Full: make room from the hosts that have gone without a last close.
    if (pass == 0) sweepGoneHosts();
  }
  return nullptr;
}

void releaseHost(Host& h) {
  if (h.state.load() != Host::OPEN) return;
  const HostRef ref = h.ref.load();
  h.state.store(Host::FREE);
  h.ref.store(NO_HOST);
  getPendingThreadId(h);
  dropReplies(h);
  h.decoder.reset();
  h.opens = 0;
  const int rc = msgQ_send(goneQueue, &ref, static_cast<int>(sizeof ref), MSGQ_NOWAIT, MSGQ_TAIL);
  if (rc != 0 && !goneLossReported) {
    goneLossReported = true;
    PlatUtil::logSystem(2, "host table: too many hosts gone at once; subscriptions of some stay until restart");
  }
}

void sweepGoneHosts() {
  for (Host& h : hosts) {
    if (h.state.load() == Host::OPEN && h.opens <= 0 && !platform::processRunning(h.process)) releaseHost(h);
  }
}

int queueRequest(Host& h) {
  int waiting = 0;
  int rc = msgQ_peek(mqAppComm, &waiting);
  if (rc != 0) return rc;
  if (!requestFits(h, waiting)) return EAGAIN;
  const HostRef ref = h.ref.load();
  h.decoder.host = ref;
  // Counted before it is queued: the engine thread may take it at once.
  h.queued.fetch_add(1);
  rc = sendWriteMsg(&h.decoder, static_cast<int>(sizeof h.decoder));
  if (rc != 0) requestTaken(ref);
  return rc;
}

int getReadMsg(Host& h, void* dst, int len) {
  const int n = takeElement(h, readElement, static_cast<int>(sizeof readElement));
  if (n < 0) return -1;
  int frameLen = n - REF_BYTES;
  if (frameLen > len) frameLen = len;
  std::memcpy(dst, readElement + REF_BYTES, static_cast<size_t>(frameLen));
  return frameLen;
}

int getReadMsgs(Host& h, void* dst, int len) {
  int n = getReadMsg(h, dst, len);
  if (n < 0 || h.framesPerRead.load() != h.ref.load()) return n;
  auto* out = static_cast<uint8_t*>(dst);
  // Every queued frame is shorter than an element less its ref: with that
  // much room left the next one fits whole.
  while (len - n >= QUEUE_ELEMENT_SIZE - REF_BYTES) {
    const int more = getReadMsg(h, out + n, len - n);
    if (more < 0) break;
    n += more;
  }
  return n;
}

int recordPendingReader(Host& h, int readerId, void* dst, int len) {
  for (;;) {
    setPendingThreadId(h, readerId);
    int count = 0;
    if (msgQ_peek(h.replies, &count) != 0 || count == 0) return -1;
    // A reply got in before the reader was recorded, so the engine may not
    // have seen the reader. Take the reader back and answer it here, unless
    // the engine has taken it already: then the engine answers it.
    if (!takePendingThreadIdIf(h, readerId)) return -1;
    const int n = getReadMsg(h, dst, len);
    if (n >= 0) return n;
    // The engine handed that reply to an earlier reader meanwhile.
  }
}

// ---- engine thread ---------------------------------------------------------

void requestTaken(HostRef ref) {
  if (ref == NO_HOST) return;
  Host& h = hosts[slotOf(ref) % MAX_HOSTS];
  uint32_t v = h.queued.load();
  // Only while the slot still belongs to that ref: a new process in the
  // slot starts from 0.
  while ((v >> 16) == ref && (v & 0xFFFF) != 0) {
    // The nonzero count keeps the subtraction out of the ref half; a failed exchange reloads v,
    // and both conditions are tested again.
    if (h.queued.compare_exchange_weak(v, v - 1)) return;
  }
}

void queueReply(HostRef ref, const MsgBuff& frame) {
  Host* h = liveHost(ref);
  if (h == nullptr) return;  // the process has gone
  const uint8_t prefix[REF_BYTES] = {static_cast<uint8_t>(ref >> 8), static_cast<uint8_t>(ref)};
  const int rc = msgQ_send2(h->replies, prefix, REF_BYTES, frame.buf, frame.len, MSGQ_NOWAIT, MSGQ_TAIL);
  if (rc != 0) slog_msg(2, "msgq send err=%d", rc);
  check_for_blocked_client(*h);
}

void check_for_blocked_client(Host& h) {
  platform::DeviceEndpoint* ep = deviceEndpoint();
  // Each failed reply uses up one reader that went away, so this ends.
  for (;;) {
    const int id = getPendingThreadId(h);
    if (id == -1) return;
    const int n = takeElement(h, pendingReply, static_cast<int>(sizeof pendingReply));
    if (n < 0) {
      // The host's reads took every reply: the reader keeps waiting, unless
      // a newer reader has been recorded meanwhile.
      restorePendingThreadId(h, id);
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

uint8_t setHostOptions(HostRef ref, uint8_t wanted) {
  const uint8_t taken = wanted & wire::HOST_OPTS_KNOWN;
  Host* h = liveHost(ref);
  if (h == nullptr) return taken;  // the process has gone: nobody reads
  h->framesPerRead.store((taken & wire::HOST_OPT_FRAMES_PER_READ) != 0 ? ref : NO_HOST);
  return taken;
}

bool hasRoomFor(HostRef ref) {
  Host* h = liveHost(ref);
  if (h == nullptr) return true;
  int count = 0;
  if (msgQ_peek(h->replies, &count) != 0) return false;
  return count < REPLY_QUEUE_COUNT - 1;
}

HostRef takeGoneHost() {
  HostRef ref = NO_HOST;
  if (goneQueue == nullptr) return NO_HOST;
  if (msgQ_receive(goneQueue, &ref, static_cast<int>(sizeof ref), MSGQ_NOWAIT) < 0) return NO_HOST;
  return ref;
}

// ---- the pending reader ------------------------------------------------------

void setPendingThreadId(Host& h, int rcvid) {
  std::lock_guard<std::mutex> lock(pendingMutex);
  h.pendingRcvId = rcvid;
}

int getPendingThreadId(Host& h) {
  std::lock_guard<std::mutex> lock(pendingMutex);
  const int id = h.pendingRcvId;
  h.pendingRcvId = -1;
  return id;
}

int peekPendingThreadId(const Host& h) {
  std::lock_guard<std::mutex> lock(pendingMutex);
  return h.pendingRcvId;
}

}  // namespace core
