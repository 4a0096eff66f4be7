/*
 * Gives each host process a slot from a fixed array and tells both threads whether a HostRef still
 * names a living process. The serving thread claims a slot in hostOf and gives it up in
 * releaseHost, which posts the old ref on goneQueue for the engine thread to collect through
 * takeGoneHost. State, ref and request count are atomics because both threads touch them, while
 * the pending reader has a mutex. createHostQueues has to succeed before a slot is used for
 * replies.
 */
#include "comm/HostTable.h"

#include <cerrno>
#include <mutex>

#include "platform/DeviceEndpoint.h"
#include "base/PlatUtil.h"

namespace core {

namespace {

Host hosts[MAX_HOSTS];
// Refs of hosts that have gone, for the engine thread to forget.
MsgQ goneQueue = nullptr;
constexpr int GONE_QUEUE_COUNT = 64;
bool goneLossReported = false;
// Guards every slot's pendingReader; never held with another lock.
std::mutex pendingMutex;

void dropReplies(Host& h) {
  if (h.replies == nullptr) return;
  uint8_t scrap[8];
  while (msgQ_receive(h.replies, scrap, static_cast<int>(sizeof scrap), MSGQ_NOWAIT) >= 0) {
  }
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

int createHostQueues(int count, int elementSize) {
  // goneQueue doubles as the mark that the queues exist, so a repeated call changes nothing, even
  // with other sizes.
  if (goneQueue != nullptr) return 0;
  goneQueue = msgQ_create(GONE_QUEUE_COUNT, static_cast<int>(sizeof(HostRef)));
  if (goneQueue == nullptr) return -1;
  for (Host& h : hosts) {
    h.replies = msgQ_create(count, elementSize);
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

// Generations are kept, so the next process in a slot gets a different ref from the one used
// before the reset.
void resetHosts() {
  for (Host& h : hosts) {
    dropReplies(h);
    h.state.store(Host::FREE);
    h.ref.store(NO_HOST);
    h.process = 0;
    h.opens = 0;
    h.queued.store(0);
    h.decoder.reset();
    setPendingReader(h, -1);
  }
  if (goneQueue != nullptr) {
    HostRef scrap;
    while (msgQ_receive(goneQueue, &scrap, static_cast<int>(sizeof scrap), MSGQ_NOWAIT) >= 0) {
    }
  }
  goneLossReported = false;
}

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
      // Wraps from 255 to 1, since generation 0 in slot 0 would give NO_HOST.
      h.generation = static_cast<uint8_t>(h.generation == 255 ? 1 : h.generation + 1);
      // Generation 2 in slot 3 gives 0x0203.
      const HostRef ref = static_cast<HostRef>(h.generation << 8 | i);
      h.process = process;
      h.opens = 0;
      h.decoder.reset();
      h.queued.store(static_cast<uint32_t>(ref) << 16);
      h.ref.store(ref);
      // Stored last, so a thread that sees OPEN also finds the new ref and a zero request count.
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
  // Copied before the slot is cleared, because the gone queue needs it.
  const HostRef ref = h.ref.load();
  h.state.store(Host::FREE);
  h.ref.store(NO_HOST);
  takePendingReader(h);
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

bool requestFits(const Host& h, int queued, int places, int perHost) {
  if (static_cast<int>(h.queued.load() & 0xFFFF) >= perHost) return false;
  int reserved = 0;
  for (const Host& other : hosts) {
    if (&other == &h || other.state.load() != Host::OPEN) continue;
    const int waiting = static_cast<int>(other.queued.load() & 0xFFFF);
    // With two other open hosts having 0 and 5 requests waiting, 2 + 0 places are reserved; of 20
    // places, a request then fits at 17 queued but not at 18.
    if (waiting < REQUESTS_RESERVED_PER_HOST) reserved += REQUESTS_RESERVED_PER_HOST - waiting;
  }
  return places - queued - reserved >= 1;
}

void setPendingReader(Host& h, int id) {
  std::lock_guard<std::mutex> lock(pendingMutex);
  h.pendingReader = id;
}

int takePendingReader(Host& h) {
  std::lock_guard<std::mutex> lock(pendingMutex);
  const int id = h.pendingReader;
  h.pendingReader = -1;
  return id;
}

int peekPendingReader(const Host& h) {
  std::lock_guard<std::mutex> lock(pendingMutex);
  return h.pendingReader;
}

bool takePendingReaderIf(Host& h, int id) {
  std::lock_guard<std::mutex> lock(pendingMutex);
  if (h.pendingReader != id) return false;
  h.pendingReader = -1;
  return true;
}

void restorePendingReader(Host& h, int id) {
  std::lock_guard<std::mutex> lock(pendingMutex);
  if (h.pendingReader == -1) h.pendingReader = id;
}

HostRef takeGoneHost() {
  HostRef ref = NO_HOST;
  if (goneQueue == nullptr) return NO_HOST;
  if (msgQ_receive(goneQueue, &ref, static_cast<int>(sizeof ref), MSGQ_NOWAIT) < 0) return NO_HOST;
  return ref;
}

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

}  // namespace core
