// The terminal simulator's state: a small file that the engine and the
// tools (vynio, tests) map shared, so that another process can change the
// inputs and read the outputs while the engine runs.
//
// Layout (host byte order, fixed size; every field a lock-free atomic, so
// the mapping works across processes):
//   Header: magic "VYNI", layout version, terminal count (64), total size,
//           library failures (FAIL_START makes the engine's start fail).
//   Terminal[3][64]: universal inputs, analog outputs, digital outputs by
//           terminal number - 1. Each has two records:
//     Inputs  (written by tools, read by the engine): injected failures,
//             the measurement (float bits), the raw state, and the pulse
//             source: `pulses` counted up to `rateOriginNs`, from where
//             `rate` pulses per second accumulate on the monotonic clock.
//     Outputs (written by the engine only, read by tools): the mode of the
//             latest start (NOT_STARTED when stopped), the value driven
//             (float bits) or the state driven, the pulse preset (the
//             generated pulses at the last start or preset, and the count
//             then), and counters of starts, reads and writes.
//
// No torn values: each record is guarded by a sequence word (odd while a
// writer is in the middle of a change). Readers copy the record and retry
// while the word is odd or moved; the engine retries a bounded number of
// times and never waits for a tool (meanwhile its last copy stands in, for
// at most STALE_WRITER_NS). Tools serialise among themselves on
// the Inputs word; a tool that died mid-change is taken over after
// STALE_WRITER_NS. The engine is the only writer of Outputs (it claims the
// file with an exclusive flock while it runs).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace platform::simio {

constexpr uint32_t MAGIC = 0x494E5956;  // "VYNI" in the file's first bytes
constexpr uint32_t VERSION = 1;
constexpr int TERMINALS = 64;

// Terminal classes (the channel's high byte) and their place in the file.
constexpr int UNIVERSAL_INPUT = 2;
constexpr int ANALOG_OUTPUT = 3;
constexpr int DIGITAL_OUTPUT = 5;
constexpr int CLASS_COUNT = 3;

// Modes.
constexpr int32_t NOT_STARTED = -1;
constexpr int32_t MODE_VOLTAGE = 0;
constexpr int32_t MODE_RESISTANCE = 2;
constexpr int32_t MODE_PULSE = 4;
constexpr int32_t MODE_ANALOG_OUT = 128;
constexpr int32_t MODE_DIGITAL_OUT = 130;

// Injected failures, per channel (and FAIL_START for the whole library).
constexpr uint32_t FAIL_START = 0x1;
constexpr uint32_t FAIL_READ = 0x2;
constexpr uint32_t FAIL_WRITE = 0x4;

// A tool waiting this long on an odd Inputs word takes it over.
constexpr int64_t STALE_WRITER_NS = 200'000'000;

static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free &&
              std::atomic<uint64_t>::is_always_lock_free);

struct Inputs {
  std::atomic<uint32_t> seq;
  std::atomic<uint32_t> failures;
  std::atomic<uint32_t> valueBits;
  std::atomic<uint32_t> state;
  std::atomic<int64_t> pulses;
  std::atomic<uint64_t> rateBits;  // double, pulses per second
  std::atomic<int64_t> rateOriginNs;
};

struct Outputs {
  std::atomic<uint32_t> seq;
  std::atomic<int32_t> mode;
  std::atomic<uint32_t> valueBits;
  std::atomic<uint32_t> state;
  std::atomic<int64_t> presetBase;
  std::atomic<int64_t> presetValue;
  // Counters, outside the sequence (each one word, one writer).
  std::atomic<uint64_t> starts;
  std::atomic<uint64_t> reads;
  std::atomic<uint64_t> writes;
};

struct alignas(64) Terminal {
  Inputs in;
  Outputs out;
};

struct Header {
  std::atomic<uint32_t> magic;
  std::atomic<uint32_t> version;
  std::atomic<uint32_t> terminals;
  std::atomic<uint32_t> size;
  std::atomic<uint32_t> libraryFailures;
};

struct alignas(64) State {
  Header header;
  Terminal terminal[CLASS_COUNT][TERMINALS];
};

// Plain copies of the two records.
struct InputValues {
  uint32_t failures = 0;
  float value = 0.0f;
  bool state = false;
  int64_t pulses = 0;
  double rate = 0.0;
  int64_t rateOriginNs = 0;
};
struct OutputValues {
  int32_t mode = NOT_STARTED;
  float value = 0.0f;
  bool state = false;
  int64_t presetBase = 0;
  int64_t presetValue = 0;
  uint64_t starts = 0, reads = 0, writes = 0;
};

// The index of a terminal class in State::terminal, or -1.
int classIndex(int terminalClass);
// "ui", "ao", "do" for a class, "" for another value.
const char* className(int terminalClass);
// The terminal of a channel, or nullptr when the channel names none.
Terminal* terminalOf(State& s, int channel);

// The pulses generated up to `nowNs`: pulses counted at the rate's origin
// plus the whole pulses the rate has produced since.
int64_t generatedPulses(const InputValues& in, int64_t nowNs);

// Consistent copies; false when no consistent copy was had in `tries`
// attempts (a writer is in the middle of a change).
bool readInputs(const Inputs& in, InputValues* out, int tries);
bool readOutputs(const Outputs& o, OutputValues* out, int tries);

// The engine's change of a terminal's Outputs (the only writer).
class OutputsWriter final {
 public:
  explicit OutputsWriter(Outputs& o);
  ~OutputsWriter();
  OutputsWriter(const OutputsWriter&) = delete;
  OutputsWriter& operator=(const OutputsWriter&) = delete;

 private:
  Outputs& o_;
  uint32_t seq_;
};

// A tool's change of a terminal's Inputs: waits for other tools (taking
// over a writer stuck longer than STALE_WRITER_NS), then holds the record
// odd until destroyed. Times come from platform::env()'s monotonic clock.
class InputsWriter final {
 public:
  InputsWriter(Inputs& in);
  ~InputsWriter();
  InputsWriter(const InputsWriter&) = delete;
  InputsWriter& operator=(const InputsWriter&) = delete;

 private:
  Inputs& in_;
  uint32_t seq_;
};

// The state file's path: $VYN_IO when set and not empty; else
// "/run/vyn-io.state" when it exists or /run is writable, else
// "vyn-io.state" in the working directory.
std::string defaultPath();

// The group that may drive the simulator: "vyn" when the machine has it;
// else the group of the person who started the engine through sudo
// (SUDO_GID); else none (the file keeps its maker's group). False when
// there is none.
bool accessGroup(gid_t* gid);
// Gives an open state file that group and mode 0660: the owner and the
// group read and write it, nobody else. A step that is not allowed (a
// maker outside the group) is left out.
void setAccess(int fd);

// A mapping of the state file.
class StateFile final {
 public:
  StateFile() = default;
  ~StateFile();
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  // Maps the file at `path`, making and initialising it first when it does
  // not exist (see setAccess). False, with the reason in error(), when it
  // cannot be made or mapped or is not a state file of this layout.
  bool open(const std::string& path);
  // The engine's open: as open(), then the exclusive claim (false when
  // another engine holds the file). A regular file at `path` of the wrong
  // size or layout that no engine holds is made anew (notice() says so);
  // anything else there (a directory, a device) is refused. The file gets
  // the access of setAccess.
  bool openForEngine(const std::string& path);
  // Takes the engine's exclusive claim on the open file; false (with
  // error()) when another process holds it.
  bool claim();
  void close();
  // Exchanges what the two mappings hold.
  void swap(StateFile& other) noexcept;

  State* state() const { return state_; }
  int fd() const { return fd_; }
  const std::string& error() const { return error_; }
  // What openForEngine() had to change, or empty.
  const std::string& notice() const { return notice_; }
  const std::string& path() const { return path_; }

 private:
  // Makes a fresh state file at path_ under a temporary name, then links it
  // into place (or, with `replace`, renames it over what is there).
  bool make(bool replace);
  // Whether path_ still names the open file.
  bool pathNamesOpenFile() const;

  int fd_ = -1;
  State* state_ = nullptr;
  std::string path_;
  std::string error_;
  std::string notice_;
};

// Tool operations on a terminal's Inputs (each one consistent change; the
// rate's origin is platform::env()'s monotonic clock).
void setValue(Inputs& in, float v);
void setState(Inputs& in, bool v);
void addPulses(Inputs& in, int64_t n);
// Folds the pulses of the old rate into `pulses` and starts the new one.
void setRate(Inputs& in, double pulsesPerSecond);
// failures = (failures & ~clear) | set.
void setFailures(Inputs& in, uint32_t set, uint32_t clear);

}  // namespace platform::simio
