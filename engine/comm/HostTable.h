// The host processes that use the device at one time, each with the
// replies and messages meant for it.
//
// A host is one process (every thread and every open of it): the endpoint
// names the process behind each request. Each host has a slot of its own:
// its frame decoder (so that one host's half-written frame never mixes with
// another's bytes), its reply queue (10 frames, as one host always had),
// its one pending reader, and the number of its requests waiting on the
// shared request queue.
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
// Thread use: the serving thread owns the slots' lifecycle, decoders and
// open counts; the engine thread reads a slot's ref and queue to send a
// reply, and decrements its request count. Nothing allocates after
// createHostQueues.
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
// Requests on the shared queue kept free for each other host, so that one
// host's burst cannot shut the others out. A single host may fill it.
constexpr int REQUESTS_RESERVED_PER_HOST = 2;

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
  int pendingReader = -1;  // only through the pending-reader functions
};

inline int slotOf(HostRef ref) { return ref & 0xFF; }

// Slot `i` (0 <= i < MAX_HOSTS).
Host& hostSlot(int i);
// The live host of that ref, or nullptr when the ref's process has gone.
Host* liveHost(HostRef ref);

// Creates every slot's reply queue (count elements of elementSize). 0, or
// -1 with nothing left created.
int createHostQueues(int count, int elementSize);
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
// Whether a request of `h` may take a place on the request queue that now
// holds `queued` of `places`: `h` has fewer than `perHost` waiting, and
// the other hosts keep their reserve.
bool requestFits(const Host& h, int queued, int places, int perHost);

// ---- the pending reader (either thread) --------------------------------------
void setPendingReader(Host& h, int id);
// The pending reader (-1: none), which is then no longer pending.
int takePendingReader(Host& h);
int peekPendingReader(const Host& h);
// Takes the pending reader only when it is `id`.
bool takePendingReaderIf(Host& h, int id);
// Makes `id` pending again unless a newer reader is.
void restorePendingReader(Host& h, int id);

// ---- engine thread ---------------------------------------------------------
// The next host that has gone, or NO_HOST.
HostRef takeGoneHost();
// One of the ref's requests was taken off the request queue.
void requestTaken(HostRef ref);

}  // namespace core
