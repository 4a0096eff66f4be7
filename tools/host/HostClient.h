// The host side of the engine's device: a connection that sends requests,
// matches their replies and collects what the engine sends on its own.
//
// The engine counts the host as active only while the device is open at
// least twice and a valid frame arrived within the last 30 s. A client
// therefore holds two opens: the read channel, on which its reader thread
// blocks in read() for the next frame, and the write channel, which takes
// the requests and the HEART_BEAT messages (type 61) that a background
// thread writes at once and then every heartbeat period. Reads and writes
// need opens of their own: on a regular file a read blocked in one open
// holds that open's file position, and a write to the same open would wait
// for it.
//
// Each read of the device returns one frame, or several whole ones back
// to back once the engine took the client's HOST_OPTIONS request for
// several frames per read, which open() and reconnect() send (without
// waiting for its answer; an engine without it answers with an error and
// keeps one frame per read). Frames are decoded with the wire format's
// WireFrame (shared with the engine), so a frame split over reads and
// several frames in one read both decode.
//
// Writes: a request's frame is written at once when the write channel is
// free; frames of other threads that come while a write is under way wait
// and then go together in one write() (at most 16 frames), which the
// engine's decoder takes apart again. A request still returns only once
// its own frame was written. A decoded message whose type has bit 7 set is a
// reply: it goes to the waiting request with the same tag and the same
// base type (type & 0x3F); a reply nobody waits for (for example one that
// arrived after its time-out) is counted as stray and dropped. Every other
// message (COV, DEBUG_, ...) is engine-initiated and queued for
// drainEvents(); the queue is bounded and drops its oldest entry when
// full, counting the drops.
//
// Tags: each request takes the next tag of 1..255 that no outstanding
// request holds, so a late reply could only be mistaken for a new request
// after 255 further requests. A client starts at a random tag, and open()
// first reads away (without waiting) whatever the device still holds for
// an earlier client, counting it as stray.
//
// When a read or a write fails for good (the engine is gone: end of file,
// or an error such as ENOTCONN), the client is disconnected: every waiting
// and every later request returns DISCONNECTED, and lostErrno() tells why.
// A write refused with EAGAIN (the engine's communication is stopped, for
// example after its application quit) returns REFUSED and keeps the
// connection.
//
// The engine keeps the replies and messages of each host process apart:
// a client gets the replies to its own requests and the reports of its
// own subscriptions, whatever other clients do at the same time (clients
// of one process share them). The engine keeps one blocked reader per
// process; Options::rereadMs, which interrupts the reader's read() and
// issues it anew at that period, is only needed by a process with several
// clients reading. A reply that the engine sends to an interrupted read
// goes back to that process's queue, so nothing is lost by it.
//
// Reconnecting: once the engine is lost (it restarted, or its application
// was replaced), reconnect() opens the device path again and the same
// client carries on with fresh channels and threads; attach-made clients
// are given fresh ends with reattach(). Requests still waiting on the old
// channels return DISCONNECTED; queued engine-initiated messages, the
// statistics and the tag sequence are kept. Subscriptions are the engine's
// per connection, so a caller registers them again after a reconnect.
//
// Stopping: the destructor stops the heartbeat thread and interrupts the
// reader's blocked read() with the wake signal (default SIGUSR2), for which
// the client installs a handler without SA_RESTART unless the process
// already handles that signal (its handler must then not use SA_RESTART).
// A reader that stays blocked for ~1 s after that is left to finish on its
// own; it then only touches state it shares with nobody else.
//
// Thread safety: every public operation may be called from any thread,
// concurrently; requests from several threads wait independently.
// Failures are Result codes; nothing throws.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace host {

enum class Result {
  OK = 0,
  TIMEOUT,       // no reply within the time-out
  DISCONNECTED,  // the device failed for good (see lostErrno)
  REFUSED,       // the engine refused the write (EAGAIN): communication stopped
  INVALID,       // bad argument: no header, too long to frame
  BUSY,          // all 255 tags are held by outstanding requests
};

const char* toString(Result r);

// One application message (header included), as decoded from a frame.
struct Message {
  std::vector<uint8_t> bytes;

  uint8_t type() const { return bytes.size() > 1 ? bytes[1] : 0; }
  uint8_t tag() const { return bytes.size() > 2 ? bytes[2] : 0; }
  bool isReply() const { return (type() & 0x80) != 0; }
  bool isError() const { return (type() & 0xC0) == 0xC0; }
  // The code of an error reply (two bytes after the header), else 0.
  int errorCode() const;
};

struct Stats {
  uint64_t heartbeatsSent = 0;
  uint64_t strayReplies = 0;   // replies no request waited for
  uint64_t droppedEvents = 0;  // engine-initiated messages pushed out of a full queue
  uint64_t badMessages = 0;    // frames holding less than a header, or version != 1
  uint64_t framesQueued = 0;   // frames handed to the write channel (requests, heartbeats)
  uint64_t framesWritten = 0;  // frames written
  uint64_t writes = 0;         // write() calls made for them (fewer when frames went together)
  uint64_t reads = 0;          // read() calls that returned bytes
  uint64_t framesRead = 0;     // whole frames decoded from them
  uint8_t hostOptions = 0;     // the options the engine took (HOST_OPTIONS), 0 until it answered
};

class HostClient final {
 public:
  struct Options {
    // Period of the heartbeat; kept between 1 ms and 29 s.
    int heartbeatMs = 10000;
    // Engine-initiated messages kept for drainEvents().
    size_t maxEvents = 1024;
    // Interrupts the reader's blocked read() when the client closes.
    int wakeSignal = SIGUSR2;
    // Period at which the reader's blocked read() is issued anew (see
    // above); 0: never. Kept at 10 ms at least.
    int rereadMs = 0;
    // open() and reconnect() ask the engine for several frames per read.
    bool framesPerRead = true;
  };

  // Opens `path` twice and starts the threads. OK and the client in
  // `out`, or DISCONNECTED with the open's errno in *openErrno (when not
  // null); ENODEV when `path` is a plain regular file, as a stopped engine
  // leaves it, or a FIFO or socket, rather than a served device (it is then
  // left untouched). Blocks while the engine does not answer the open: see
  // vynctl's timed open for a bound.
  static Result open(const char* path, const Options& options, std::unique_ptr<HostClient>& out,
                     int* openErrno = nullptr);
  // Takes two open file descriptors, one only read and one only written
  // (the client closes them), and starts the threads. Used by open() and
  // by tests with a fake device.
  static std::unique_ptr<HostClient> attach(int readFd, int writeFd, const Options& options);

  // Opens the device path of open() again and continues on the new opens
  // (see above): OK, DISCONNECTED with the open's errno in *openErrno
  // (the client then stays disconnected), or INVALID for a client made by
  // attach(). Safe while other threads use the client; not meant to be
  // called by two threads at once (the second waits for the first).
  Result reconnect(int* openErrno = nullptr);
  // As reconnect(), on two open file descriptors of the caller's (the
  // client closes them).
  void reattach(int readFd, int writeFd);

  ~HostClient();
  HostClient(const HostClient&) = delete;
  HostClient& operator=(const HostClient&) = delete;

  // Sends the message msg[0..len) (a header of at least 3 bytes, then the
  // payload; its tag byte is replaced by a fresh tag) and waits up to
  // timeoutMs for its reply, which is stored in `reply`. A reply of the
  // error form is still OK here: check reply.isError().
  Result request(const uint8_t* msg, size_t len, Message& reply, int timeoutMs);
  // As above; `onSent` (when set) runs once the request was written (or
  // failed to be), before the wait for its reply: requests of several
  // threads can so be put on the device in an order of the caller's.
  Result request(const uint8_t* msg, size_t len, Message& reply, int timeoutMs, const std::function<void()>& onSent);

  // Writes one heartbeat now.
  Result sendHeartbeat();
  // Asks the engine for several frames per read (HOST_OPTIONS) without
  // waiting for its answer, which stats().hostOptions shows once it came;
  // open() and reconnect() do so unless Options::framesPerRead is off.
  void askForSeveralFramesPerRead();

  // The engine-initiated messages received so far, oldest first; the queue
  // is empty afterwards.
  std::vector<Message> drainEvents();
  // Waits up to timeoutMs until at least one engine-initiated message is
  // queued; false at the time-out or when disconnected with none queued.
  bool waitForEvent(int timeoutMs);

  bool connected() const;
  // Why the connection was lost: the failing call's errno, 0 for end of
  // file. Meaningful once connected() is false.
  int lostErrno() const;
  Stats stats() const;

 private:
  struct Shared;
  explicit HostClient(std::shared_ptr<Shared> shared);
  // The channels in use now.
  std::shared_ptr<Shared> current() const;
  // Starts the reader and heartbeat threads on shared_.
  void startThreads();
  // Stops them (see Stopping above).
  void stopThreads();

  std::string path_;  // empty for attach-made clients
  mutable std::mutex currentMu_;  // guards shared_
  std::shared_ptr<Shared> shared_;
  std::mutex lifeMu_;  // one reconnect at a time; guards the threads
  std::thread reader_;
  std::thread heartbeat_;
};

}  // namespace host
