/*
 * Implements a shared-memory image of terminal inputs and outputs, backed by a file that several
 * processes map at once. StateFile finds, creates, checks and maps the file; terminalOf then picks
 * a record in the mapping. Changes go through InputsWriter or OutputsWriter, which keep a record's
 * sequence word odd for as long as they live, and readInputs and readOutputs accept a copy only if
 * that word was even and did not move. An engine goes through openForEngine, which also takes an
 * exclusive flock that lasts until the descriptor is closed.
 */
#include "platform/SimIoState.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "platform/Env.h"

namespace platform::simio {

namespace {

// Copies the bit pattern, where a cast would convert the number: 1.0f becomes 0x3F800000, not 1.
// The float fields can thus live in integer atomics.
uint32_t floatBits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}
float bitsFloat(uint32_t b) {
  float v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}
uint64_t doubleBits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}
double bitsDouble(uint64_t b) {
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// Enough for the record fields because the sequence word and its fences supply the ordering.
constexpr auto RELAXED = std::memory_order_relaxed;
constexpr const char* RUN_PATH = "/run/vyn-io.state";
constexpr const char* ACCESS_GROUP = "vyn";
constexpr mode_t ACCESS_MODE = 0660;
constexpr const char* ENGINE_HINT = "each engine needs a state file of its own: set VYN_IO for this one";

std::string errnoText(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Zeroing leaves each sequence word at 0, which is even, so the records are readable at once. The
// mode needs its own store because 0 would mean MODE_VOLTAGE. The magic goes last, with release,
// so whoever sees it through the acquire load in open() also sees the rest.
void initialise(State* s) {
  std::memset(static_cast<void*>(s), 0, sizeof(State));
  for (auto& cls : s->terminal) {
    for (Terminal& t : cls) t.out.mode.store(NOT_STARTED, RELAXED);
  }
  s->header.version.store(VERSION, RELAXED);
  s->header.terminals.store(TERMINALS, RELAXED);
  s->header.size.store(sizeof(State), RELAXED);
  s->header.magic.store(MAGIC, std::memory_order_release);
}

}  // namespace

int classIndex(int terminalClass) {
  switch (terminalClass) {
    case UNIVERSAL_INPUT: return 0;
    case ANALOG_OUTPUT: return 1;
    case DIGITAL_OUTPUT: return 2;
    default: return -1;
  }
}

const char* className(int terminalClass) {
  switch (terminalClass) {
    case UNIVERSAL_INPUT: return "ui";
    case ANALOG_OUTPUT: return "ao";
    case DIGITAL_OUTPUT: return "do";
    default: return "";
  }
}

// Channel 0x0205 splits into class 2 and number 5, giving terminal[0][4]. Numbers start at 1, so
// 0x0200 names no terminal, and 0x0240 (number 64) is the last of its class.
Terminal* terminalOf(State& s, int channel) {
  const int cls = classIndex(channel >> 8);
  const int number = channel & 0xFF;
  if (cls < 0 || number < 1 || number > TERMINALS || (channel & ~0xFFFF) != 0) return nullptr;
  return &s.terminal[cls][number - 1];
}

// With 10 pulses counted, a rate of 2.5 and 3 s since the origin, floor(7.5) adds 7 and the result
// is 17. A time at or before the origin adds nothing.
int64_t generatedPulses(const InputValues& in, int64_t nowNs) {
  int64_t total = in.pulses;
  if (in.rate > 0.0 && nowNs > in.rateOriginNs) {
    const double produced = std::floor(in.rate * static_cast<double>(nowNs - in.rateOriginNs) / 1e9);
    // Keeps the cast within int64_t, whose maximum is about 9.22e18; a larger or infinite product
    // is left out of the total.
    if (produced < 9.0e18) total += static_cast<int64_t>(produced);
  }
  return total;
}

// An odd word uses up a try without any waiting. After a false return, *out may hold a mixture of
// old and new fields and must not be used.
bool readInputs(const Inputs& in, InputValues* out, int tries) {
  for (int i = 0; i < tries; ++i) {
    const uint32_t before = in.seq.load(std::memory_order_acquire);
    if (before & 1u) continue;
    out->failures = in.failures.load(RELAXED);
    out->value = bitsFloat(in.valueBits.load(RELAXED));
    out->state = in.state.load(RELAXED) != 0;
    out->pulses = in.pulses.load(RELAXED);
    out->rate = bitsDouble(in.rateBits.load(RELAXED));
    out->rateOriginNs = in.rateOriginNs.load(RELAXED);
    // Keeps the field loads above from moving past the second load of the word; without it a
    // change made during the copy could go unnoticed.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (in.seq.load(RELAXED) == before) return true;
  }
  return false;
}

bool readOutputs(const Outputs& o, OutputValues* out, int tries) {
  for (int i = 0; i < tries; ++i) {
    const uint32_t before = o.seq.load(std::memory_order_acquire);
    if (before & 1u) continue;
    out->mode = o.mode.load(RELAXED);
    out->value = bitsFloat(o.valueBits.load(RELAXED));
    out->state = o.state.load(RELAXED) != 0;
    out->presetBase = o.presetBase.load(RELAXED);
    out->presetValue = o.presetValue.load(RELAXED);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (o.seq.load(RELAXED) == before) {
      // The counters are not covered by the sequence word, so they are read once the copy is
      // accepted and may be newer than the fields above.
      out->starts = o.starts.load(RELAXED);
      out->reads = o.reads.load(RELAXED);
      out->writes = o.writes.load(RELAXED);
      return true;
    }
  }
  return false;
}

// A plain load and store suffice as there is a single writer: 6 becomes 7 here and 8 in the
// destructor. The fence keeps the field stores that follow from becoming visible ahead of the odd
// word.
OutputsWriter::OutputsWriter(Outputs& o) : o_(o), seq_(o.seq.load(RELAXED)) {
  o_.seq.store(seq_ + 1, RELAXED);
  std::atomic_thread_fence(std::memory_order_release);
}

OutputsWriter::~OutputsWriter() { o_.seq.store(seq_ + 2, std::memory_order_release); }

// Takes the record by moving its word from even to odd with a compare-exchange, so only one of
// several competing tools wins. Normally 6 goes to 7, then to 8 on destruction. A takeover goes
// from 7 to 9, still odd, then to 10, so readers never see an even word in between.
InputsWriter::InputsWriter(Inputs& in) : in_(in) {
  uint32_t seen = in_.seq.load(RELAXED);
  int64_t oddSince = 0;
  for (;;) {
    if ((seen & 1u) == 0) {
      if (in_.seq.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire, RELAXED)) {
        seq_ = seen + 1;
        break;
      }
      continue;
    }
    // Another tool is changing the record; one that stays in the middle
    // of a change this long has died there.
    const int64_t now = env().monotonicNs();
    // Zero means that no wait is being timed. The clock restarts whenever the word moves, so only
    // a word that stayed the same for the whole period is taken over.
    if (oddSince == 0) oddSince = now;
    if (now - oddSince > STALE_WRITER_NS) {
      if (in_.seq.compare_exchange_strong(seen, seen + 2, std::memory_order_acquire, RELAXED)) {
        seq_ = seen + 2;
        break;
      }
      // Someone else moved the word first; the failed exchange has already reloaded seen, so the
      // wait starts over from that value.
      oddSince = 0;
      continue;
    }
    env().sleepNs(100'000);
    const uint32_t again = in_.seq.load(RELAXED);
    if (again != seen) oddSince = 0;
    seen = again;
  }
  std::atomic_thread_fence(std::memory_order_release);
}

InputsWriter::~InputsWriter() { in_.seq.store(seq_ + 1, std::memory_order_release); }

void setValue(Inputs& in, float v) {
  InputsWriter w(in);
  in.valueBits.store(floatBits(v), RELAXED);
}

void setState(Inputs& in, bool v) {
  InputsWriter w(in);
  in.state.store(v ? 1 : 0, RELAXED);
}

void addPulses(Inputs& in, int64_t n) {
  InputsWriter w(in);
  // A separate load and store lose no counts here, because the writer object keeps other tools
  // out.
  in.pulses.store(in.pulses.load(RELAXED) + n, RELAXED);
}

// The old rate is settled up to the same instant at which the new one starts, so no stretch of
// time counts twice. At 10 pulses per second for 2.35 s, 23 pulses are folded in and the fraction
// is dropped. The old values must be read while the writer is held.
void setRate(Inputs& in, double pulsesPerSecond) {
  const int64_t now = env().monotonicNs();
  InputsWriter w(in);
  InputValues old;
  old.pulses = in.pulses.load(RELAXED);
  old.rate = bitsDouble(in.rateBits.load(RELAXED));
  old.rateOriginNs = in.rateOriginNs.load(RELAXED);
  in.pulses.store(generatedPulses(old, now), RELAXED);
  in.rateBits.store(doubleBits(pulsesPerSecond), RELAXED);
  in.rateOriginNs.store(now, RELAXED);
}

void setFailures(Inputs& in, uint32_t set, uint32_t clear) {
  InputsWriter w(in);
  // Clearing comes first, so a bit present in both masks ends up set.
  in.failures.store((in.failures.load(RELAXED) & ~clear) | set, RELAXED);
}

std::string defaultPath() {
  const char* env = std::getenv("VYN_IO");
  if (env != nullptr && env[0] != '\0') return env;
  // A tool run by another user than the engine finds the engine's file.
  if (access(RUN_PATH, F_OK) == 0 || access("/run", W_OK) == 0) return RUN_PATH;
  return "vyn-io.state";
}

bool accessGroup(gid_t* gid) {
  group gr {};
  group* found = nullptr;
  char buf[1024];
  if (getgrnam_r(ACCESS_GROUP, &gr, buf, sizeof buf, &found) == 0 && found != nullptr) {
    *gid = found->gr_gid;
    return true;
  }
  const char* sudo = std::getenv("SUDO_GID");
  if (sudo == nullptr || sudo[0] == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(sudo, &end, 10);
  // The upper limit shuts out the all-ones gid, which fchown would take as "leave the group
  // unchanged".
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFEul) return false;
  *gid = static_cast<gid_t>(v);
  return true;
}

void setAccess(int fd) {
  gid_t gid;
  // A uid of -1 keeps the owner. Both results are discarded on purpose, as the file stays usable
  // by its owner without them.
  if (accessGroup(&gid)) (void)!fchown(fd, static_cast<uid_t>(-1), gid);
  (void)!fchmod(fd, ACCESS_MODE);
}

StateFile::~StateFile() { close(); }

// May be called repeatedly or on an object that was never opened. Closing the descriptor also
// gives up the claim; the path, error and notice stay, so a caller can still report why an open
// failed.
void StateFile::close() {
  if (state_ != nullptr) munmap(state_, sizeof(State));
  if (fd_ >= 0) ::close(fd_);
  state_ = nullptr;
  fd_ = -1;
}

void StateFile::swap(StateFile& other) noexcept {
  std::swap(fd_, other.fd_);
  std::swap(state_, other.state_);
  path_.swap(other.path_);
  error_.swap(other.error_);
  notice_.swap(other.notice_);
}

bool StateFile::make(bool replace) {
  // Made whole under a temporary name and then put into place, so no
  // process ever maps a half-made file; a link that finds the name taken
  // lost a race with another maker, whose file is as good.
  std::string tmp = path_ + ".XXXXXX";
  // Fills in the X characters of tmp in place. The name sits beside the target because link and
  // rename work only within one filesystem.
  int tfd = mkstemp(tmp.data());
  if (tfd < 0) {
    error_ = errnoText("cannot create", tmp);
    return false;
  }
  setAccess(tfd);
  bool made = ftruncate(tfd, sizeof(State)) == 0;
  if (made) {
    void* m = mmap(nullptr, sizeof(State), PROT_READ | PROT_WRITE, MAP_SHARED, tfd, 0);
    made = m != MAP_FAILED;
    if (made) {
      // Placement new starts the object's lifetime in the mapping before its fields are stored to.
      initialise(new (m) State);
      made = msync(m, sizeof(State), MS_SYNC) == 0;
      munmap(m, sizeof(State));
    }
  }
  if (!made) error_ = errnoText("cannot initialise", tmp);
  if (made && replace) {
    if (rename(tmp.c_str(), path_.c_str()) != 0) {
      error_ = errnoText("cannot replace", path_);
      made = false;
    }
  } else if (made && link(tmp.c_str(), path_.c_str()) != 0 && errno != EEXIST) {
    error_ = errnoText("cannot create", path_);
    made = false;
  }
  // After link the file has two names and the temporary one must go; after a successful rename
  // that name is already gone.
  if (!made || !replace) unlink(tmp.c_str());
  ::close(tfd);
  return made;
}

// Compares device and inode, since a lock belongs to the file and not to its name: after a rename
// over the path, the descriptor still refers to the old file.
bool StateFile::pathNamesOpenFile() const {
  struct stat byPath {}, byFd {};
  return fd_ >= 0 && stat(path_.c_str(), &byPath) == 0 && fstat(fd_, &byFd) == 0 && byPath.st_dev == byFd.st_dev &&
         byPath.st_ino == byFd.st_ino;
}

bool StateFile::open(const std::string& path) {
  // Any earlier mapping goes first, and the members are set again only after every check has
  // passed, so a failed open leaves the object closed.
  close();
  path_ = path;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (!make(false)) return false;
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (fd < 0) {
    error_ = errnoText("cannot open", path);
    return false;
  }
  struct stat st {};
  // The size must be checked before the mapping is used, as touching pages beyond the end of a
  // file raises SIGBUS.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(sizeof(State))) {
    error_ = path + " is not an I/O simulator state file (wrong kind or size)";
    ::close(fd);
    return false;
  }
  void* m = mmap(nullptr, sizeof(State), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) {
    error_ = errnoText("cannot map", path);
    ::close(fd);
    return false;
  }
  State* s = static_cast<State*>(m);
  if (s->header.magic.load(std::memory_order_acquire) != MAGIC || s->header.version.load(RELAXED) != VERSION ||
      s->header.terminals.load(RELAXED) != TERMINALS || s->header.size.load(RELAXED) != sizeof(State)) {
    error_ = path + " is not an I/O simulator state file of this version";
    munmap(m, sizeof(State));
    ::close(fd);
    return false;
  }
  fd_ = fd;
  state_ = s;
  error_.clear();
  return true;
}

bool StateFile::openForEngine(const std::string& path) {
  notice_.clear();
  // A few rounds: each one that loses a race (the file replaced between
  // the open and the claim, by another engine's start) looks again.
  for (int round = 0; round < 4; ++round) {
    if (open(path)) {
      if (!claim()) {
        close();
        return false;
      }
      // The claim may have landed on a file that was just replaced. The next round's open() closes
      // it, which releases that lock.
      if (!pathNamesOpenFile()) continue;
      setAccess(fd_);
      return true;
    }
    // Only a regular file that no engine holds is made anew: a running
    // engine's file (shrunk under it, say) is left to that engine.
    const std::string why = error_;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;  // the reason of open() stands
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return false;
    }
    // Held on the old file until the new one is in place, so no engine can claim the old one
    // meanwhile. The next round then opens and claims the new file.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      error_ = path + " is in use by another engine (" + ENGINE_HINT + ")";
      ::close(fd);
      return false;
    }
    path_ = path;
    const bool made = make(true);
    ::close(fd);
    if (!made) return false;
    notice_ = why + ": made anew";
  }
  error_ = path + " keeps changing while the engine opens it";
  return false;
}

bool StateFile::claim() {
  if (fd_ < 0) {
    error_ = "no state file is open";
    return false;
  }
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    error_ = errno == EWOULDBLOCK ? path_ + " is in use by another engine (" + ENGINE_HINT + ")"
                                  : errnoText("cannot lock", path_);
    return false;
  }
  return true;
}

}  // namespace platform::simio
