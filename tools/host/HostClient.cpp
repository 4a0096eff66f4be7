#include "HostClient.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "comm/WireFrame.h"
#include "comm/WireMsg.h"
#include "StopSignals.h"

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int MIN_HEARTBEAT_MS = 1;
constexpr int MAX_HEARTBEAT_MS = 29000;
constexpr int MIN_REREAD_MS = 10;
constexpr uint8_t BASE_TYPE_MASK = 0x3F;
// A read larger than any frame, so that one read takes a whole frame, and
// room for the engine's whole reply queue of small frames when it hands
// over several per read.
constexpr size_t READ_SIZE = 32 * 1024;
// Most frames one write carries: well within the requests the engine keeps
// waiting for one host (32), and a bound on the bytes of one write.
constexpr size_t MAX_FRAMES_PER_WRITE = 16;
// The file system type of a mounted user-space file system (statfs).
constexpr unsigned long FUSE_SUPER_MAGIC = 0x65735546;
// More than the engine's reply queue holds.
constexpr int MAX_STALE_READS = 64;

void ignoreSignal(int) {}

// Makes `sig` interrupt blocking calls, unless the process handles it.
void installWakeHandler(int sig) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  struct sigaction current {};
  if (sigaction(sig, nullptr, &current) != 0) return;
  if (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN) return;
  struct sigaction act {};
  act.sa_handler = ignoreSignal;
  sigemptyset(&act.sa_mask);
  act.sa_flags = 0;  // no SA_RESTART: a blocked read() returns EINTR
  sigaction(sig, &act, nullptr);
}

bool isSocket(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Writes a whole buffer; 0 or the errno of the failing write. A socket
// whose peer is gone fails with EPIPE instead of raising SIGPIPE.
int writeAll(int fd, bool socket, const uint8_t* data, size_t len) {
  while (len > 0) {
    const ssize_t n = socket ? ::send(fd, data, len, MSG_NOSIGNAL) : ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

// A regular file outside a user-space file system: not a served device.
bool isPlainFile(int fd) {
  struct stat st {};
  struct statfs fs {};
  if (fstat(fd, &st) != 0) return false;
  // A FIFO or a socket would make the client wait for a writer that is
  // not the engine.
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return true;
  if (!S_ISREG(st.st_mode)) return false;
  return fstatfs(fd, &fs) == 0 && static_cast<unsigned long>(fs.f_type) != FUSE_SUPER_MAGIC;
}

// Reads, without waiting, whatever the device already holds: replies and
// messages meant for an earlier client, which must not be taken for
// answers to this one's requests. Returns how many there were.
uint64_t drainStale(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return 0;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[READ_SIZE]);
  uint64_t n = 0;
  for (int i = 0; i < MAX_STALE_READS && ::read(fd, buf.get(), READ_SIZE) > 0; ++i) ++n;
  fcntl(fd, F_SETFL, flags);
  return n;
}

// The first tag of a client: a fresh process does not start where the
// last one did, so a reply still travelling to an earlier client is
// unlikely to carry a tag this one waits for.
uint8_t firstTag() {
  const auto t = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
  return static_cast<uint8_t>((t ^ static_cast<uint64_t>(getpid()) * 2654435761u) % 255);  // next: this + 1
}

}  // namespace

const char* toString(Result r) {
  switch (r) {
    case Result::OK: return "OK";
    case Result::TIMEOUT: return "TIMEOUT";
    case Result::DISCONNECTED: return "DISCONNECTED";
    case Result::REFUSED: return "REFUSED";
    case Result::INVALID: return "INVALID";
    case Result::BUSY: return "BUSY";
  }
  return "?";
}

int Message::errorCode() const {
  if (!isError() || bytes.size() < 5) return 0;
  return bytes[3] << 8 | bytes[4];
}

// Everything the threads share. The reader thread keeps its own reference,
// so a reader left blocked after the client went away stays valid.
struct HostClient::Shared {
  Shared(int readEnd, int writeEnd, const Options& o)
      : readFd(readEnd), writeFd(writeEnd), writeIsSocket(isSocket(writeEnd)), options(o) {}
  ~Shared() {
    if (readFd >= 0) ::close(readFd);
    if (writeFd >= 0) ::close(writeFd);
  }

  // A request waiting for its reply; its own condition, so that a reply
  // wakes its request alone.
  struct Pending {
    uint8_t type = 0;
    bool done = false;
    Message reply;
    std::condition_variable cv;
  };

  // A frame waiting for the write channel, and how its write went.
  struct Outgoing {
    const uint8_t* bytes = nullptr;
    size_t len = 0;
    bool done = false;
    Result result = Result::OK;
    std::condition_variable cv;  // done, or the writer's place is free
  };

  const int readFd;
  const int writeFd;
  const bool writeIsSocket;
  const Options options;

  mutable std::mutex mu;
  std::condition_variable cv;  // events, loss, stop, reader end (replies: Pending::cv)
  std::map<uint8_t, Pending*> pending;
  std::deque<Message> events;
  uint8_t lastTag = firstTag();
  uint8_t heartbeatTag = 0;
  bool stopping = false;
  bool lost = false;
  int lostErrno = 0;
  bool readerDone = false;
  bool readerStarted = false;
  pthread_t readerThread{};
  Stats stats;

  // The frames waiting for the write channel, oldest first. One sender at a
  // time is the writer: it writes every frame waiting (up to
  // MAX_FRAMES_PER_WRITE) in one write() and tells each its result; those
  // that come meanwhile go in its next write or the next writer's.
  std::mutex outMu;
  std::deque<Outgoing*> outbox;
  bool writing = false;
  std::vector<uint8_t> writeBuf;  // the writer's only
  // The options the engine answered HOST_OPTIONS with (the request is in
  // `pending` until then).
  Pending optionsPending;

  // Marks the connection lost (once) and wakes every waiter.
  void lose(int err) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (lost) return;
      lost = true;
      lostErrno = err;
      for (auto& p : pending) p.second->cv.notify_all();
    }
    cv.notify_all();
  }

  // Frames msg and writes it, together with the frames of other senders
  // waiting at the same time: OK, INVALID (does not fit in a frame),
  // REFUSED (EAGAIN) or DISCONNECTED.
  Result sendFrame(const uint8_t* msg, size_t len) {
    core::WireFrame frame;
    if (frame.toLinkMessage(msg, static_cast<int>(len)) != 0) return Result::INVALID;
    Outgoing me;
    me.bytes = frame.buf;
    me.len = static_cast<size_t>(frame.len);
    std::unique_lock<std::mutex> lock(outMu);
    outbox.push_back(&me);
    {
      std::lock_guard<std::mutex> statsLock(mu);
      ++stats.framesQueued;
    }
    while (!me.done) {
      if (writing) {
        me.cv.wait(lock);
        continue;
      }
      writing = true;
      std::vector<Outgoing*> batch;
      while (!outbox.empty() && batch.size() < MAX_FRAMES_PER_WRITE) {
        batch.push_back(outbox.front());
        outbox.pop_front();
      }
      lock.unlock();
      writeBuf.clear();
      for (const Outgoing* o : batch) writeBuf.insert(writeBuf.end(), o->bytes, o->bytes + o->len);
      const int err = writeAll(writeFd, writeIsSocket, writeBuf.data(), writeBuf.size());
      Result r = Result::OK;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        r = Result::REFUSED;
      } else if (err != 0) {
        lose(err);
        r = Result::DISCONNECTED;
      }
      {
        std::lock_guard<std::mutex> statsLock(mu);
        ++stats.writes;
        if (r == Result::OK) stats.framesWritten += batch.size();
      }
      lock.lock();
      writing = false;
      // Under the lock: a sender told it is done may return at once and
      // take its Outgoing with it.
      for (Outgoing* o : batch) {
        o->result = r;
        o->done = true;
        if (o != &me) o->cv.notify_one();
      }
      // The oldest sender still waiting writes next, unless a newer one
      // came first and takes it along.
      if (!outbox.empty()) outbox.front()->cv.notify_one();
    }
    return me.result;
  }

  // Asks the engine for several frames per read, without waiting for the
  // answer: the reader decodes any number of frames a read returns, so
  // nothing changes for it either way, and an engine that does not know
  // the request answers it with an error. The answer ends its wait here.
  void askForOptions() {
    uint8_t msg[4] = {1, core::MsgType::HOST_OPTIONS, 0, core::wire::HOST_OPT_FRAMES_PER_READ};
    {
      std::lock_guard<std::mutex> lock(mu);
      if (lost) return;
      for (int tries = 0; tries < 255 && msg[2] == 0; ++tries) {
        lastTag = lastTag >= 255 ? 1 : static_cast<uint8_t>(lastTag + 1);
        if (pending.count(lastTag) == 0) msg[2] = lastTag;
      }
      if (msg[2] == 0) return;
      optionsPending.type = core::MsgType::HOST_OPTIONS;
      pending[msg[2]] = &optionsPending;
    }
    if (sendFrame(msg, sizeof msg) != Result::OK) {
      std::lock_guard<std::mutex> lock(mu);
      pending.erase(msg[2]);
    }
  }

  void deliver(const uint8_t* data, int len) {
    Message m;
    m.bytes.assign(data, data + len);
    std::unique_lock<std::mutex> lock(mu);
    // Counted before anyone is woken: a caller that saw its reply sees the
    // frame and the read that brought it in stats() too.
    ++stats.framesRead;
    if (len < 3 || data[0] != 1) {
      ++stats.badMessages;
      return;
    }
    if (m.isReply()) {
      auto it = pending.find(m.tag());
      if (it == pending.end() || it->second->done || it->second->type != (m.type() & BASE_TYPE_MASK)) {
        ++stats.strayReplies;
        return;
      }
      it->second->reply = std::move(m);
      it->second->done = true;
      // Under the lock: the request may return as soon as it sees done.
      it->second->cv.notify_one();
      if (it->second == &optionsPending) {
        const Message& a = optionsPending.reply;
        stats.hostOptions = !a.isError() && a.bytes.size() > 3 ? a.bytes[3] : 0;
        pending.erase(it);
      }
      return;  // nobody but the request waits for a reply
    } else {
      if (options.maxEvents == 0) {
        ++stats.droppedEvents;
        return;
      }
      if (events.size() >= options.maxEvents) {
        events.pop_front();
        ++stats.droppedEvents;
      }
      events.push_back(std::move(m));
    }
    lock.unlock();
    cv.notify_all();
  }

  bool isStopping() {
    std::lock_guard<std::mutex> lock(mu);
    return stopping;
  }

  void readLoop() {
    {
      std::lock_guard<std::mutex> lock(mu);
      readerThread = pthread_self();
      readerStarted = true;
    }
    std::unique_ptr<uint8_t[]> buf(new uint8_t[READ_SIZE]);
    core::WireFrame decoder;
    decoder.reset();
    while (!isStopping()) {
      const ssize_t n = ::read(readFd, buf.get(), READ_SIZE);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ::poll(nullptr, 0, 10);  // not expected on a blocking open; do not spin
        continue;
      }
      if (n <= 0) {
        lose(n == 0 ? 0 : errno);
        break;
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        ++stats.reads;
      }
      int at = 0;
      while (at < n) {
        at = decoder.rcvBytes(buf.get(), at, static_cast<int>(n));
        if (decoder.state == core::WireFrame::COMPLETE && decoder.err == core::WireFrame::ERR_NONE) {
          deliver(decoder.buf, decoder.len);
          decoder.reset();
        }
      }
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      readerDone = true;
    }
    cv.notify_all();
  }

  // Sends the heartbeats and, with rereadMs set, interrupts the reader's
  // blocked read() so that it reads anew.
  void heartbeatLoop() {
    const auto period = std::chrono::milliseconds(std::clamp(options.heartbeatMs, MIN_HEARTBEAT_MS, MAX_HEARTBEAT_MS));
    const bool rereads = options.rereadMs > 0;
    const auto reread = std::chrono::milliseconds(std::max(options.rereadMs, MIN_REREAD_MS));
    auto nextBeat = Clock::now();
    auto nextReread = nextBeat + reread;
    std::unique_lock<std::mutex> lock(mu);
    while (!stopping && !lost) {
      auto now = Clock::now();
      if (now >= nextBeat) {
        lock.unlock();
        sendHeartbeat();
        lock.lock();
        now = Clock::now();
        nextBeat = now + period;
      }
      if (rereads && now >= nextReread) {
        if (readerStarted && !readerDone) pthread_kill(readerThread, options.wakeSignal);
        nextReread = now + reread;
      }
      const auto until = rereads ? std::min(nextBeat, nextReread) : nextBeat;
      cv.wait_until(lock, until, [this] { return stopping || lost; });
    }
  }

  Result sendHeartbeat() {
    uint8_t msg[3] = {1, core::MsgType::HEART_BEAT, 0};
    {
      std::lock_guard<std::mutex> lock(mu);
      if (lost) return Result::DISCONNECTED;
      msg[2] = ++heartbeatTag;
    }
    const Result r = sendFrame(msg, sizeof msg);
    if (r == Result::OK) {
      std::lock_guard<std::mutex> lock(mu);
      ++stats.heartbeatsSent;
    }
    return r;
  }
};

HostClient::HostClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
  installWakeHandler(shared_->options.wakeSignal);
  startThreads();
}

std::shared_ptr<HostClient::Shared> HostClient::current() const {
  std::lock_guard<std::mutex> lock(currentMu_);
  return shared_;
}

void HostClient::startThreads() {
  std::shared_ptr<Shared> s = current();
  StopSignalsBlocked blocked;
  reader_ = std::thread([s] { s->readLoop(); });
  heartbeat_ = std::thread([s] { s->heartbeatLoop(); });
}

void HostClient::stopThreads() {
  std::shared_ptr<Shared> sp = current();
  Shared& s = *sp;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.stopping = true;
  }
  s.cv.notify_all();
  heartbeat_.join();
  // The reader may be blocked in read(): interrupt it until it notices
  // (a signal sent just before it entered read() would be missed).
  std::unique_lock<std::mutex> lock(s.mu);
  for (int i = 0; i < 50 && !s.readerDone; ++i) {
    pthread_kill(reader_.native_handle(), s.options.wakeSignal);
    s.cv.wait_for(lock, std::chrono::milliseconds(20), [&s] { return s.readerDone; });
  }
  const bool done = s.readerDone;
  lock.unlock();
  if (done) {
    reader_.join();
  } else {
    reader_.detach();
  }
}

namespace {

// Opens the device twice (see open()): OK and the read and write ends, or
// DISCONNECTED and the errno.
Result openChannels(const char* path, int& readFd, int& writeFd, int& err) {
  err = 0;
  // Without O_NONBLOCK a FIFO's open would wait for a writer.
  const int a = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (a < 0) {
    err = errno;
    return Result::DISCONNECTED;
  }
  const int flags = fcntl(a, F_GETFL);
  if (flags >= 0) fcntl(a, F_SETFL, flags & ~O_NONBLOCK);
  if (isPlainFile(a)) {
    // What a stopped engine leaves behind: writing into it would only
    // make it look like something else.
    ::close(a);
    err = ENODEV;
    return Result::DISCONNECTED;
  }
  const int b = ::open(path, O_WRONLY | O_CLOEXEC);
  if (b < 0) {
    err = errno;
    ::close(a);
    return Result::DISCONNECTED;
  }
  readFd = a;
  writeFd = b;
  return Result::OK;
}

}  // namespace

Result HostClient::open(const char* path, const Options& options, std::unique_ptr<HostClient>& out,
                        int* openErrno) {
  if (openErrno != nullptr) *openErrno = 0;
  if (path == nullptr) return Result::INVALID;
  int a = -1, b = -1, err = 0;
  if (openChannels(path, a, b, err) != Result::OK) {
    if (openErrno != nullptr) *openErrno = err;
    return Result::DISCONNECTED;
  }
  const uint64_t stale = drainStale(a);
  out = attach(a, b, options);
  out->path_ = path;
  {
    std::lock_guard<std::mutex> lock(out->shared_->mu);
    out->shared_->stats.strayReplies += stale;
  }
  if (options.framesPerRead) out->shared_->askForOptions();
  return Result::OK;
}

std::unique_ptr<HostClient> HostClient::attach(int readFd, int writeFd, const Options& options) {
  return std::unique_ptr<HostClient>(new HostClient(std::make_shared<Shared>(readFd, writeFd, options)));
}

Result HostClient::reconnect(int* openErrno) {
  if (openErrno != nullptr) *openErrno = 0;
  if (path_.empty()) return Result::INVALID;
  int a = -1, b = -1, err = 0;
  if (openChannels(path_.c_str(), a, b, err) != Result::OK) {
    if (openErrno != nullptr) *openErrno = err;
    return Result::DISCONNECTED;
  }
  const uint64_t stale = drainStale(a);
  reattach(a, b);
  std::shared_ptr<Shared> s = current();
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->stats.strayReplies += stale;
  }
  if (s->options.framesPerRead) s->askForOptions();
  return Result::OK;
}

void HostClient::reattach(int readFd, int writeFd) {
  std::lock_guard<std::mutex> life(lifeMu_);
  std::shared_ptr<Shared> old = current();
  old->lose(ECONNRESET);  // whoever still waits on the old channels stops
  stopThreads();
  auto fresh = std::make_shared<Shared>(readFd, writeFd, old->options);
  {
    std::lock_guard<std::mutex> lock(old->mu);
    fresh->lastTag = old->lastTag;
    fresh->heartbeatTag = old->heartbeatTag;
    fresh->stats = old->stats;
    fresh->events = std::move(old->events);
    old->events.clear();
  }
  {
    std::lock_guard<std::mutex> lock(currentMu_);
    shared_ = std::move(fresh);
  }
  startThreads();
}

HostClient::~HostClient() {
  std::lock_guard<std::mutex> life(lifeMu_);
  stopThreads();
}

Result HostClient::request(const uint8_t* msg, size_t len, Message& reply, int timeoutMs) {
  return request(msg, len, reply, timeoutMs, nullptr);
}

Result HostClient::request(const uint8_t* msg, size_t len, Message& reply, int timeoutMs,
                           const std::function<void()>& onSent) {
  if (msg == nullptr || len < 3) {
    if (onSent) onSent();
    return Result::INVALID;
  }
  const std::shared_ptr<Shared> sp = current();
  Shared& s = *sp;
  Shared::Pending pending;
  pending.type = msg[1] & BASE_TYPE_MASK;
  uint8_t tag = 0;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.lost) {
      if (onSent) onSent();
      return Result::DISCONNECTED;
    }
    for (int tries = 0; tries < 255 && tag == 0; ++tries) {
      s.lastTag = s.lastTag >= 255 ? 1 : static_cast<uint8_t>(s.lastTag + 1);
      if (s.pending.count(s.lastTag) == 0) tag = s.lastTag;
    }
    if (tag != 0) s.pending[tag] = &pending;
  }
  if (tag == 0) {
    if (onSent) onSent();
    return Result::BUSY;
  }
  std::vector<uint8_t> out(msg, msg + len);
  out[2] = tag;
  Result r = s.sendFrame(out.data(), out.size());
  if (onSent) onSent();
  std::unique_lock<std::mutex> lock(s.mu);
  if (r == Result::OK) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    pending.cv.wait_until(lock, deadline, [&] { return pending.done || s.lost; });
    if (pending.done) {
      reply = std::move(pending.reply);
    } else {
      r = s.lost ? Result::DISCONNECTED : Result::TIMEOUT;
    }
  }
  s.pending.erase(tag);
  return r;
}

Result HostClient::sendHeartbeat() { return current()->sendHeartbeat(); }

void HostClient::askForSeveralFramesPerRead() { current()->askForOptions(); }

std::vector<Message> HostClient::drainEvents() {
  const std::shared_ptr<Shared> s = current();
  std::lock_guard<std::mutex> lock(s->mu);
  std::vector<Message> out(std::make_move_iterator(s->events.begin()), std::make_move_iterator(s->events.end()));
  s->events.clear();
  return out;
}

bool HostClient::waitForEvent(int timeoutMs) {
  const std::shared_ptr<Shared> sp = current();
  Shared& s = *sp;
  std::unique_lock<std::mutex> lock(s.mu);
  s.cv.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                [&s] { return !s.events.empty() || s.lost; });
  return !s.events.empty();
}

bool HostClient::connected() const {
  const std::shared_ptr<Shared> s = current();
  std::lock_guard<std::mutex> lock(s->mu);
  return !s->lost;
}

int HostClient::lostErrno() const {
  const std::shared_ptr<Shared> s = current();
  std::lock_guard<std::mutex> lock(s->mu);
  return s->lostErrno;
}

Stats HostClient::stats() const {
  const std::shared_ptr<Shared> s = current();
  std::lock_guard<std::mutex> lock(s->mu);
  return s->stats;
}

}  // namespace host
