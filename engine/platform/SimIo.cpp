// The terminal simulator as the engine's onboard I/O library: every
// operation works on the shared state file (SimIoState.h). Universal inputs
// start in voltage, resistance or pulse mode, analog outputs in mode 128
// and digital outputs in mode 130; any other pairing of channel and mode,
// an unknown channel, a channel not started in a fitting mode, or an
// injected failure fails the operation. Nothing here blocks or allocates
// after start().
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

void bump(std::atomic<uint64_t>& counter) { counter.store(counter.load(RELAXED) + 1, RELAXED); }

class SimulatedIo final : public IoLibrary {
 public:
  explicit SimulatedIo(const char* path) : path_(path != nullptr ? path : "") {}

  int start() override {
    if (state_ != nullptr) return 0;
    if (!file_.open(path_) || !file_.claim()) {
      fail(file_.error());
      return -1;
    }
    State* s = file_.state();
    if (s->header.libraryFailures.load(RELAXED) & FAIL_START) {
      fail(path_ + ": start failure injected");
      return -1;
    }
    // A new engine has started nothing yet.
    for (auto& cls : s->terminal) {
      for (Terminal& t : cls) {
        OutputsWriter w(t.out);
        t.out.mode.store(NOT_STARTED, RELAXED);
        t.out.valueBits.store(0, RELAXED);
        t.out.state.store(0, RELAXED);
        t.out.presetBase.store(0, RELAXED);
        t.out.presetValue.store(0, RELAXED);
        t.out.starts.store(0, RELAXED);
        t.out.reads.store(0, RELAXED);
        t.out.writes.store(0, RELAXED);
      }
    }
    state_ = s;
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
    Terminal* t = readable(channel, false, &in);
    if (t == nullptr) return -1;
    *value = in.value;
    return 0;
  }

  int readBool(int channel, bool* value) override {
    InputValues in;
    Terminal* t = readable(channel, false, &in);
    if (t == nullptr) return -1;
    *value = in.state;
    return 0;
  }

  int readCount(int channel, long long* value) override {
    InputValues in;
    Terminal* t = readable(channel, true, &in);
    if (t == nullptr) return -1;
    const int64_t generated = generatedPulses(in, env().monotonicNs());
    *value = t->out.presetValue.load(RELAXED) + (generated - t->out.presetBase.load(RELAXED));
    return 0;
  }

  int writeFloat(int channel, float value) override {
    Terminal* t = writable(channel, MODE_ANALOG_OUT);
    if (t == nullptr) return -1;
    {
      OutputsWriter w(t->out);
      t->out.valueBits.store(floatBits(value), RELAXED);
    }
    bump(t->out.writes);
    return 0;
  }

  int writeBool(int channel, bool value) override {
    Terminal* t = writable(channel, MODE_DIGITAL_OUT);
    if (t == nullptr) return -1;
    {
      OutputsWriter w(t->out);
      t->out.state.store(value ? 1 : 0, RELAXED);
    }
    bump(t->out.writes);
    return 0;
  }

  int writeCount(int channel, long long value) override {
    if (value < 0) return -1;
    Terminal* t = writable(channel, MODE_PULSE);
    if (t == nullptr) return -1;
    InputValues in;
    if (!readInputs(t->in, &in, READ_TRIES)) return -1;
    preset(*t, generatedPulses(in, env().monotonicNs()), value);
    bump(t->out.writes);
    return 0;
  }

 private:
  void fail(const std::string& why) {
    std::fprintf(stderr, "IoUtil: %s\n", why.c_str());
    env().systemLog(3, ("IoUtil: " + why).c_str());
  }

  static void preset(Terminal& t, int64_t base, int64_t value) {
    OutputsWriter w(t.out);
    t.out.presetBase.store(base, RELAXED);
    t.out.presetValue.store(value, RELAXED);
  }

  int startChannel(int channel, int mode, bool fits) {
    if (state_ == nullptr || !fits) return -1;
    Terminal* t = terminalOf(*state_, channel);
    if (t == nullptr) return -1;
    if (t->in.failures.load(RELAXED) & FAIL_START) return -1;
    if (mode == MODE_PULSE) {
      InputValues in;
      if (!readInputs(t->in, &in, READ_TRIES)) return -1;
      preset(*t, generatedPulses(in, env().monotonicNs()), 0);
    }
    {
      OutputsWriter w(t->out);
      t->out.mode.store(mode, RELAXED);
    }
    bump(t->out.starts);
    return 0;
  }

  int stopChannel(int channel) {
    if (state_ == nullptr) return -1;
    Terminal* t = terminalOf(*state_, channel);
    if (t == nullptr) return -1;
    OutputsWriter w(t->out);
    t->out.mode.store(NOT_STARTED, RELAXED);
    return 0;
  }

  // The terminal of a universal input started for measurement (or for
  // pulses), with a consistent copy of its inputs; nullptr on failure.
  // While a tool is in the middle of changing the inputs (it may have been
  // preempted there), the copy of the last read stands in for them; a
  // change that stays unfinished longer than a tool waits for another
  // (the tool died in it) fails the read.
  Terminal* readable(int channel, bool pulses, InputValues* in) {
    if (state_ == nullptr || (channel >> 8) != UNIVERSAL_INPUT) return nullptr;
    Terminal* t = terminalOf(*state_, channel);
    if (t == nullptr) return nullptr;
    const int32_t mode = t->out.mode.load(RELAXED);
    if (pulses ? mode != MODE_PULSE : (mode != MODE_VOLTAGE && mode != MODE_RESISTANCE)) return nullptr;
    LastRead& last = lastRead_[(channel & 0xFF) - 1];
    if (readInputs(t->in, in, READ_TRIES)) {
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
    bump(t->out.reads);
    return t;
  }

  struct LastRead {
    InputValues values;
    bool valid = false;
    int64_t busySinceNs = 0;
  };

  Terminal* writable(int channel, int32_t mode) {
    if (state_ == nullptr) return nullptr;
    Terminal* t = terminalOf(*state_, channel);
    if (t == nullptr || t->out.mode.load(RELAXED) != mode) return nullptr;
    if (t->in.failures.load(RELAXED) & FAIL_WRITE) return nullptr;
    return t;
  }

  std::string path_;
  StateFile file_;
  State* state_ = nullptr;
  LastRead lastRead_[TERMINALS];  // the universal inputs'
};

}  // namespace

std::unique_ptr<IoLibrary> newSimulatedIo(const char* path) { return std::make_unique<SimulatedIo>(path); }

}  // namespace platform
