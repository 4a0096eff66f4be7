// The terminal simulator as the engine's onboard I/O library: every
// operation works on the shared state file (SimIoState.h). Universal inputs
// start in voltage, resistance or pulse mode, analog outputs in mode 128
// and digital outputs in mode 130; any other pairing of channel and mode,
// an unknown channel, a channel not started in a fitting mode, or an
// injected failure fails the operation. Nothing here blocks or allocates
// after start(), but for following a state file replaced under the engine.
//
// The file is outside the engine's control: a person or a tool may shrink
// it, replace it or write any bytes into it while the engine runs. The
// engine keeps what it drives (modes, values, presets, counters) in its own
// copy and only publishes it in the file, so nothing read from the file
// changes what a channel was started as. A shrunk file faults (SIGBUS) at
// the first access past its end: the handler absorbs that fault by putting
// anonymous memory over the mapping, the access completes there (a read
// then counts as failed), and the next operation grows the file back and
// writes its header and the engine's outputs again. The file's size is
// also looked at once a scan period or so, so that a shrunk file that the
// engine does not touch at once is grown back too. About once a second the engine also looks whether the
// path names another file (the file was replaced) and then follows the new
// one, once it is a state file that it can claim.
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/Env.h"
#include "platform/IoLibrary.h"
#include "platform/SimIoState.h"

namespace platform {

namespace {

using namespace simio;

constexpr auto RELAXED = std::memory_order_relaxed;
// Attempts at a consistent copy of a terminal's inputs before a read
// counts as failed (a tool is in the middle of changing them).
constexpr int READ_TRIES = 64;

uint32_t floatBits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// How often the engine looks at the file's size, and whether the path
// names another file.
constexpr int64_t SIZE_CHECK_NS = 50'000'000;
constexpr int64_t PATH_CHECK_NS = 1'000'000'000;

// The SIGBUS guard of the one mapping the engine uses.
std::atomic<void*> guardedBase{nullptr};
std::atomic<bool> guardHit{false};
std::atomic<bool> guardInstalled{false};
struct sigaction previousBusAction {};

void onBusError(int sig, siginfo_t* info, void* context) {
  char* base = static_cast<char*>(guardedBase.load());
  char* at = static_cast<char*>(info->si_addr);
  if (base != nullptr && at >= base && at < base + sizeof(State)) {
    void* m = mmap(base, sizeof(State), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (m != MAP_FAILED) {
      guardHit.store(true);
      return;  // the access is made again, on the anonymous memory
    }
  }
  // Not the state file's: the handler that was there before.
  if (previousBusAction.sa_flags & SA_SIGINFO) {
    previousBusAction.sa_sigaction(sig, info, context);
  } else if (previousBusAction.sa_handler != SIG_DFL && previousBusAction.sa_handler != SIG_IGN) {
    previousBusAction.sa_handler(sig);
  } else {
    signal(sig, SIG_DFL);
    raise(sig);
  }
}

// Installed at the first channel operation, so that it goes in front of
// the handlers the engine thread installs at its start.
void installBusGuard() {
  if (guardInstalled.exchange(true)) return;
  struct sigaction sa {};
  sa.sa_sigaction = &onBusError;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGBUS, &sa, &previousBusAction);
}

class SimulatedIo final : public IoLibrary {
 public:
  explicit SimulatedIo(const char* path) : path_(path != nullptr ? path : "") {}
  ~SimulatedIo() override {
    void* mine = state_;
    if (mine != nullptr) guardedBase.compare_exchange_strong(mine, nullptr);
  }

  int start() override {
    if (state_ != nullptr) return 0;
    if (!file_.openForEngine(path_)) {
      fail(file_.error());
      return -1;
    }
    if (!file_.notice().empty()) tell(file_.notice());
    State* s = file_.state();
    if (s->header.libraryFailures.load(RELAXED) & FAIL_START) {
      fail(path_ + ": start failure injected");
      file_.close();
      return -1;
    }
    // A new engine has started nothing yet.
    for (auto& cls : own_) {
      for (OutputValues& o : cls) o = OutputValues{};
    }
    state_ = s;
    publishAll();
    guardedBase.store(state_);
    lastPathCheckNs_ = lastSizeCheckNs_ = env().monotonicNs();
    return 0;
  }

  int startAnalog(int channel, int mode) override {
    const int cls = channel >> 8;
    const bool fits = (cls == UNIVERSAL_INPUT && (mode == MODE_VOLTAGE || mode == MODE_RESISTANCE || mode == MODE_PULSE)) ||
                      (cls == ANALOG_OUTPUT && mode == MODE_ANALOG_OUT);
    return startChannel(channel, mode, fits);
  }

  int startDigital(int channel, int mode) override {
    const int cls = channel >> 8;
    const bool fits = (cls == UNIVERSAL_INPUT && (mode == MODE_VOLTAGE || mode == MODE_RESISTANCE)) ||
                      (cls == DIGITAL_OUTPUT && mode == MODE_DIGITAL_OUT);
    return startChannel(channel, mode, fits);
  }

  int stopAnalog(int channel) override { return stopChannel(channel); }
  int stopDigital(int channel) override { return stopChannel(channel); }

  int readFloat(int channel, float* value) override {
    InputValues in;
    if (readable(channel, false, &in) == nullptr) return -1;
    *value = in.value;
    return 0;
  }

  int readBool(int channel, bool* value) override {
    InputValues in;
    if (readable(channel, false, &in) == nullptr) return -1;
    *value = in.state;
    return 0;
  }

  int readCount(int channel, long long* value) override {
    InputValues in;
    OutputValues* o = readable(channel, true, &in);
    if (o == nullptr) return -1;
    const int64_t generated = generatedPulses(in, env().monotonicNs());
    *value = o->presetValue + (generated - o->presetBase);
    return 0;
  }

  int writeFloat(int channel, float value) override {
    Terminal* t = writable(channel, MODE_ANALOG_OUT);
    if (t == nullptr) return -1;
    OutputValues& o = own(channel);
    o.value = value;
    ++o.writes;
    publish(*t, o);
    return 0;
  }

  int writeBool(int channel, bool value) override {
    Terminal* t = writable(channel, MODE_DIGITAL_OUT);
    if (t == nullptr) return -1;
    OutputValues& o = own(channel);
    o.state = value;
    ++o.writes;
    publish(*t, o);
    return 0;
  }

  int writeCount(int channel, long long value) override {
    if (value < 0) return -1;
    Terminal* t = writable(channel, MODE_PULSE);
    if (t == nullptr) return -1;
    InputValues in;
    if (!readInputs(t->in, &in, READ_TRIES)) return -1;
    OutputValues& o = own(channel);
    o.presetBase = generatedPulses(in, env().monotonicNs());
    o.presetValue = value;
    ++o.writes;
    publish(*t, o);
    return 0;
  }

 private:
  // One line on standard error for the person starting the engine, and a
  // copy in the system log when there is one (without it, the log's
  // entries go to standard error as well, and the line would come twice).
  void fail(const std::string& why) { report(3, why); }
  void tell(const std::string& what) { report(4, what); }
  void report(int priority, const std::string& text) {
    const std::string line = "IoUtil: " + text;
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    if (env().hasSystemLog()) env().systemLog(priority, line.c_str());
  }

  OutputValues& own(int channel) { return own_[classIndex(channel >> 8)][(channel & 0xFF) - 1]; }

  // Writes the engine's copy of a terminal's outputs into the file.
  static void publish(Terminal& t, const OutputValues& o) {
    {
      OutputsWriter w(t.out);
      t.out.mode.store(o.mode, RELAXED);
      t.out.valueBits.store(floatBits(o.value), RELAXED);
      t.out.state.store(o.state ? 1 : 0, RELAXED);
      t.out.presetBase.store(o.presetBase, RELAXED);
      t.out.presetValue.store(o.presetValue, RELAXED);
    }
    t.out.starts.store(o.starts, RELAXED);
    t.out.reads.store(o.reads, RELAXED);
    t.out.writes.store(o.writes, RELAXED);
  }

  void publishAll() {
    for (int c = 0; c < CLASS_COUNT; ++c) {
      for (int n = 0; n < TERMINALS; ++n) publish(state_->terminal[c][n], own_[c][n]);
    }
  }

  // The file as the engine needs it before an operation: the mapping in
  // place and the file its full size (a shrunk one is grown back and its
  // header and outputs written again), and, about once a second, the file
  // the path names now. False when the state cannot be used.
  bool ready() {
    if (state_ == nullptr) return false;
    installBusGuard();
    const int64_t now = env().monotonicNs();
    bool shrunk = false;
    off_t size = sizeof(State);
    if (guardHit.load() || now - lastSizeCheckNs_ >= SIZE_CHECK_NS) {
      lastSizeCheckNs_ = now;
      struct stat st {};
      if (fstat(file_.fd(), &st) == 0) size = st.st_size;
      shrunk = size < static_cast<off_t>(sizeof(State));
    }
    if (shrunk || guardHit.load()) repair(size);
    if (now - lastPathCheckNs_ >= PATH_CHECK_NS) {
      lastPathCheckNs_ = now;
      followReplacement();
    }
    return state_ != nullptr;
  }

  void repair(off_t size) {
    if (ftruncate(file_.fd(), sizeof(State)) != 0 ||
        mmap(state_, sizeof(State), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, file_.fd(), 0) == MAP_FAILED) {
      if (!repairFailed_) fail(path_ + ": shrunk under the engine and cannot be grown back: " + std::strerror(errno));
      repairFailed_ = true;
      return;
    }
    guardHit.store(false);
    repairFailed_ = false;
    if (size < static_cast<off_t>(sizeof(State))) {
      tell(path_ + ": shrunk under the engine to " + std::to_string(static_cast<long long>(size)) +
           " bytes: grown back, its inputs start over");
    } else {
      tell(path_ + ": shrunk under the engine for a moment: mapped again");
    }
    if (state_->header.magic.load(std::memory_order_acquire) != MAGIC) {
      state_->header.version.store(VERSION, RELAXED);
      state_->header.terminals.store(TERMINALS, RELAXED);
      state_->header.size.store(sizeof(State), RELAXED);
      state_->header.magic.store(MAGIC, std::memory_order_release);
    }
    publishAll();
  }

  // A file put in the place of the engine's (renamed over it, or made anew
  // after a removal) is what the tools now change: the engine follows it
  // when it is a state file of this layout that no one else holds.
  void followReplacement() {
    struct stat byPath {}, byFd {};
    if (stat(path_.c_str(), &byPath) != 0 || fstat(file_.fd(), &byFd) != 0) return;
    if (byPath.st_dev == byFd.st_dev && byPath.st_ino == byFd.st_ino) return;
    if (byPath.st_ino == refusedIno_ && byPath.st_dev == refusedDev_) return;
    StateFile next;
    if (!S_ISREG(byPath.st_mode) || !next.open(path_) || !next.claim()) {
      tell(path_ + " was replaced by something the engine cannot use (" + next.error() +
           "): it keeps the file it had");
      refusedIno_ = byPath.st_ino;
      refusedDev_ = byPath.st_dev;
      return;
    }
    file_.swap(next);
    state_ = file_.state();
    guardedBase.store(state_);
    guardHit.store(false);
    next.close();
    publishAll();
    tell(path_ + " was replaced: the engine uses the new file");
  }

  int startChannel(int channel, int mode, bool fits) {
    if (!ready() || !fits) return -1;
    Terminal* t = terminalOf(*state_, channel);
    if (t == nullptr) return -1;
    if (t->in.failures.load(RELAXED) & FAIL_START) return -1;
    OutputValues& o = own(channel);
    if (mode == MODE_PULSE) {
      InputValues in;
      if (!readInputs(t->in, &in, READ_TRIES)) return -1;
      o.presetBase = generatedPulses(in, env().monotonicNs());
      o.presetValue = 0;
    }
    o.mode = mode;
    ++o.starts;
    publish(*t, o);
    return 0;
  }

  int stopChannel(int channel) {
    if (!ready()) return -1;
    Terminal* t = terminalOf(*state_, channel);
    if (t == nullptr) return -1;
    OutputValues& o = own(channel);
    o.mode = NOT_STARTED;
    publish(*t, o);
    return 0;
  }

  // The engine's record of a universal input started for measurement (or
  // for pulses), with a consistent copy of its inputs; nullptr on failure.
  // While a tool is in the middle of changing the inputs (it may have been
  // preempted there), the copy of the last read stands in for them; a
  // change that stays unfinished longer than a tool waits for another
  // (the tool died in it) fails the read.
  OutputValues* readable(int channel, bool pulses, InputValues* in) {
    if (!ready() || (channel >> 8) != UNIVERSAL_INPUT) return nullptr;
    Terminal* t = terminalOf(*state_, channel);
    if (t == nullptr) return nullptr;
    OutputValues& o = own(channel);
    if (pulses ? o.mode != MODE_PULSE : (o.mode != MODE_VOLTAGE && o.mode != MODE_RESISTANCE)) return nullptr;
    LastRead& last = lastRead_[(channel & 0xFF) - 1];
    const bool consistent = readInputs(t->in, in, READ_TRIES);
    if (guardHit.load()) return nullptr;  // read from the stand-in memory, not the file
    if (consistent) {
      last.values = *in;
      last.valid = true;
      last.busySinceNs = 0;
    } else {
      const int64_t now = env().monotonicNs();
      if (last.busySinceNs == 0) last.busySinceNs = now;
      if (!last.valid || now - last.busySinceNs > STALE_WRITER_NS) return nullptr;
      *in = last.values;
    }
    if (in->failures & FAIL_READ) return nullptr;
    ++o.reads;
    t->out.reads.store(o.reads, RELAXED);
    return &o;
  }

  struct LastRead {
    InputValues values;
    bool valid = false;
    int64_t busySinceNs = 0;
  };

  Terminal* writable(int channel, int32_t mode) {
    if (!ready()) return nullptr;
    Terminal* t = terminalOf(*state_, channel);
    if (t == nullptr || own(channel).mode != mode) return nullptr;
    if (t->in.failures.load(RELAXED) & FAIL_WRITE) return nullptr;
    return t;
  }

  std::string path_;
  StateFile file_;
  State* state_ = nullptr;
  OutputValues own_[CLASS_COUNT][TERMINALS];
  LastRead lastRead_[TERMINALS];  // the universal inputs'
  int64_t lastSizeCheckNs_ = 0;
  int64_t lastPathCheckNs_ = 0;
  bool repairFailed_ = false;
  ino_t refusedIno_ = 0;
  dev_t refusedDev_ = 0;
};

}  // namespace

std::unique_ptr<IoLibrary> newSimulatedIo(const char* path) { return std::make_unique<SimulatedIo>(path); }

}  // namespace platform
