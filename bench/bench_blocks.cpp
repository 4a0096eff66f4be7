// Cost of the control blocks in the scan, per block and its incoming link:
//
//  - a chain of Add blocks, each fed by one link from its predecessor's
//    output into its in1, with the head's in1 changed before every scan, so
//    that every output changes in every scan; and the same chain with
//    nothing changing;
//  - a 10,000-block application mixing blocks of the math, logic, selects
//    and util kits, chained the same way through links that convert
//    between value types, whose head input alternates between 2 and 3 so
//    that every block's output changes in every scan (MixedBlocks: checked
//    after the timed scans, block by block), and the same application with
//    nothing changing (MixedBlocksSettled: checked that no output moves);
//  - a chain of Adds changing every scan at a real scan period: each scan
//    follows the period's sleep, as in the engine, so the scan finds the
//    caches as the engine's scan does (other threads and processes ran
//    while it slept); the time is the thread's CPU time of the scan
//    (CLOCK_THREAD_CPUTIME_ID), per scan and per block (AddChainAtPeriod,
//    arguments: blocks, period in ms; the 1-block case is the fixed part);
//  - the memory one Add with its link takes, each case measured in a fresh
//    process (this program started again with --memory-per-add=N), so that
//    no case reuses heap an earlier one freed.
//
// Instructions per block: the processor's count of retired instructions
// (instructions_per_block, where the kernel grants the counter), and
// callgrind's: run the program under `valgrind --tool=callgrind
// --collect-atstart=no` (bench/instructions.sh does it); collection is
// switched on only around the scans, and the program prints how many block
// executions they made.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BlockScans.h"
#include "ProcessMemory.h"
#include "control/Arithmetic.h"
#include "control/Compare.h"
#include "control/Logic.h"
#include "control/MathFunctions.h"
#include "control/Selects.h"
#include "control/SignalUtil.h"
#include "control/Switches.h"
#include "core/App.h"
#include "core/ExeUtil.h"
#include "core/Link.h"
#include "core/Sys.h"
#include "base/SysUtil.h"

namespace {

// This program, for the benchmarks that measure in a fresh process of it.
std::string gSelfPath = "/proc/self/exe";

using core::App;
using core::Component;
using core::Slot;
using core::status_double_t;
using core::Type;

constexpr int kPerFolder = 250;

// One kind of block in a chain: its type, the slot its predecessor's
// output is linked into, its own output, and what it needs besides.
struct ChainKind {
  const Type* type;
  const char* in;
  const char* out;
  void (*setUp)(Component& c);
};

void noSetUp(Component&) {}

const ChainKind kAdd{&control::Add::TYPE, "in1", "out", noSetUp};
// Adds side by side, with no links between them.
const ChainKind kLoneAdd{&control::Add::TYPE, nullptr, "out", noSetUp};

// The mixed application: each kind takes its predecessor's output, through
// a conversion wherever the value types differ (double into bool, bool into
// the switch, and back). With the head's in1 alternating between 2 and 3,
// each group of ten carries two alternating values from end to end: the
// sums 3.5 / 2.5 straddle the comparison's 3, the switch passes 3 or 2 into
// the select's in2, which it selects, and the maximum hands 3 or 2 to the
// next group's Add. So every output changes in every scan. (A status double
// has no conversion into the select's status int `select`: linked there,
// it would leave the select, and everything after it, null and unchanged.)
const ChainKind kMixed[] = {
    {&control::Add::TYPE, "in1", "out", [](Component& c) { c.setStatusDouble(c.findSlot("in2"), {0, 1.0}); }},
    {&control::Subtract::TYPE, "in1", "out", [](Component& c) { c.setStatusDouble(c.findSlot("in2"), {0, 0.5}); }},
    {&control::Multiply::TYPE, "in1", "out", [](Component& c) { c.setStatusDouble(c.findSlot("in2"), {0, 1.0}); }},
    {&control::Round::TYPE, "in", "out", [](Component& c) { c.setInt(c.findSlot("decimalPlaces"), 2); }},
    {&control::Limiter::TYPE, "in", "out",
     [](Component& c) {
       c.setDouble(c.findSlot("lowLmt"), -1e12);
       c.setDouble(c.findSlot("highLmt"), 1e12);
     }},
    {&control::GreaterThan::TYPE, "inA", "out", [](Component& c) { c.setStatusDouble(c.findSlot("inB"), {0, 3.0}); }},
    {&control::Or::TYPE, "inA", "out", [](Component& c) { c.setStatusBool(c.findSlot("inB"), {0, false}); }},
    {&control::NumericSwitch::TYPE, "inSwitch", "out",
     [](Component& c) {
       c.setStatusDouble(c.findSlot("inTrue"), {0, 3.0});
       c.setStatusDouble(c.findSlot("inFalse"), {0, 2.0});
     }},
    {&control::NumericSelect::TYPE, "in2", "out",
     [](Component& c) {
       for (int i = 1; i <= 10; ++i) {
         c.setStatusDouble(c.findSlot(("in" + std::to_string(i)).c_str()), {0, static_cast<double>(i)});
       }
       c.setStatusInt(c.findSlot("select"), {0, 2});
     }},
    {&control::Maximum::TYPE, "in1", "out", [](Component& c) { c.setStatusDouble(c.findSlot("in2"), {0, -1.0}); }},
};

// The chain now in core::Sys::app and what it was built from.
struct Chain {
  int n = 0;
  const ChainKind* kinds = nullptr;
  int kindCount = 0;
  Component* head = nullptr;
  Component* tail = nullptr;
  // Every block with its output slot, in chain order.
  std::vector<std::pair<Component*, const Slot*>> outputs;
};
Chain gChain;

// Builds n blocks cycling through `kinds` in core::Sys::app, unless that
// chain is already there. False when it cannot be built.
bool buildChain(int n, const ChainKind* kinds, int kindCount) {
  if (gChain.n == n && gChain.kinds == kinds) return true;
  gChain = Chain{};
  App& app = core::Sys::app;
  app.cleanupApp();
  if (!app.initSlotData() || !app.initApp(n + n / kPerFolder + 2)) return false;
  core::Link::initFunctions();
  Component* prev = nullptr;
  const ChainKind* prevKind = nullptr;
  gChain.outputs.reserve(n);
  const bool built = bench_support::addBlocksInFolders(
      n, kPerFolder, [&](int i) -> const Type& { return *kinds[i % kindCount].type; },
      [&](Component& c, int i) {
        const ChainKind& kind = kinds[i % kindCount];
        kind.setUp(c);
        if (prev != nullptr && kind.in != nullptr &&
            app.addLink(*prev, prev->findSlot(prevKind->out), c, c.findSlot(kind.in)) == nullptr) {
          return false;
        }
        if (prev == nullptr) gChain.head = &c;
        gChain.outputs.emplace_back(&c, &c.findSlot(kind.out));
        prev = &c;
        prevKind = &kind;
        return true;
      });
  if (!built) return false;
  gChain.n = n;
  gChain.kinds = kinds;
  gChain.kindCount = kindCount;
  gChain.tail = prev;
  app.modsPending = false;
  return true;
}

// The stored bytes of every block's output, in chain order.
std::vector<uint8_t> outputBytes() {
  std::vector<uint8_t> bytes;
  for (const auto& [c, s] : gChain.outputs) {
    const uint8_t* at = c->slotData + s->offset;
    bytes.insert(bytes.end(), at, at + s->type->size);
  }
  return bytes;
}

// How many blocks' outputs differ between two outputBytes() snapshots.
int changedOutputs(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int changed = 0;
  size_t at = 0;
  for (const auto& [c, s] : gChain.outputs) {
    const size_t width = static_cast<size_t>(s->type->size);
    if (std::memcmp(a.data() + at, b.data() + at, width) != 0) ++changed;
    at += width;
  }
  return changed;
}

// What the head's first input does before every scan.
enum class Head {
  kSteady,       // keeps its value
  kCounting,     // takes the next whole number
  kAlternating,  // alternates between 2 and 3
};

double headValue(Head head, long scan) {
  if (head == Head::kAlternating) return scan % 2 == 0 ? 2.0 : 3.0;
  return static_cast<double>(scan);
}

// Scans the chain, the head's first input driven as `head` says.
void runScans(benchmark::State& state, Head head) {
  core::ExeUtil exe;
  exe.initExe();
  Component& first = *gChain.head;
  const Slot& headIn = first.findSlot(gChain.kinds[0].in);
  long scan = 0;
  if (head != Head::kSteady) first.setStatusDouble(headIn, {0, headValue(head, scan++)});
  exe.execute();  // settles the outputs once

  bench_support::timeScans(state, exe, gChain.n, [&](long) {
    if (head != Head::kSteady) first.setStatusDouble(headIn, {0, headValue(head, scan++)});
  });

  // One more scan, untimed, the head driven the same way: how many outputs
  // it changed is how many the timed scans changed each time.
  const std::vector<uint8_t> was = outputBytes();
  if (head != Head::kSteady) first.setStatusDouble(headIn, {0, headValue(head, scan++)});
  exe.execute();
  const int changed = changedOutputs(was, outputBytes());

  state.counters["outputs_changed_per_scan"] = changed;
  core::Sys::app.modsPending = false;
  if (head == Head::kAlternating && changed != gChain.n) {
    state.SkipWithError("not every block's output changed in a scan");
  }
  if (head == Head::kSteady && changed != 0) state.SkipWithError("an output changed in a settled application");
}

using bench_support::readVmRssKb;

constexpr int kMemoryAdds = 50000;
constexpr const char* kMemoryOption = "--memory-per-add=";

// The memory case itself, in a process of its own: the resident growth
// while building 50,000 Adds, per Add (with its share of the folders and
// the component table), linked in a chain (`linked`: each Add with the link
// into it) or side by side. Prints the figure; false when it cannot build.
bool measureMemoryPerAdd(bool linked) {
  const long before = readVmRssKb();
  if (!buildChain(kMemoryAdds, linked ? &kAdd : &kLoneAdd, 1)) return false;
  const long after = readVmRssKb();
  std::printf("%.1f\n", static_cast<double>(after - before) * 1024.0 / kMemoryAdds);
  return true;
}

// Runs this program again with --memory-per-add=<linked> and reads the
// figure it prints; a negative value when it fails.
double memoryPerAddInFreshProcess(bool linked) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  const std::string option = std::string(kMemoryOption) + (linked ? "1" : "0");
  char program[] = "bench_blocks";
  char* argv[] = {program, const_cast<char*>(option.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, gSelfPath.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  std::string out;
  char chunk[64];
  ssize_t n;
  while (spawned == 0 && (n = read(pipeFds[0], chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
  close(pipeFds[0]);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  char* end = nullptr;
  const double value = std::strtod(out.c_str(), &end);
  return end == out.c_str() ? -1 : value;
}

// Resident memory of 50,000 Adds, per Add, each case in a fresh process
// (see measureMemoryPerAdd): range 1 linked in a chain, range 0 side by side.
void BM_MemoryPerAdd(benchmark::State& state) {
  const bool linked = state.range(0) != 0;
  double perAdd = -1;
  for (auto _ : state) perAdd = memoryPerAddInFreshProcess(linked);
  if (perAdd < 0) {
    state.SkipWithError("the measuring process failed");
    return;
  }
  state.counters["add_type_size"] = control::Add::TYPE.size;
  state.counters["link_size"] = sizeof(core::Link);
  state.counters["rss_bytes_per_add"] = perAdd;
}
BENCHMARK(BM_MemoryPerAdd)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_AddChainChanging(benchmark::State& state) {
  if (!buildChain(static_cast<int>(state.range(0)), &kAdd, 1)) {
    state.SkipWithError("cannot build the application");
    return;
  }
  runScans(state, Head::kCounting);
  const status_double_t out = gChain.tail->getStatusDouble(control::Add::SLOT_OUT);
  const status_double_t in = gChain.head->getStatusDouble(control::Add::SLOT_IN1);
  if (out.status != 0 || out.value != in.value) state.SkipWithError("the chain did not carry the value to its end");
}
BENCHMARK(BM_AddChainChanging)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);

void BM_AddChainUnchanged(benchmark::State& state) {
  if (!buildChain(static_cast<int>(state.range(0)), &kAdd, 1)) {
    state.SkipWithError("cannot build the application");
    return;
  }
  runScans(state, Head::kSteady);
}
BENCHMARK(BM_AddChainUnchanged)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);

int64_t threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The Add chain scanned once per period, the head's in1 changed before each
// scan, with the rest of the period slept as the engine's scan loop sleeps
// it. The reported time (manual) is the thread's CPU time in the scans.
void BM_AddChainAtPeriod(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int64_t periodNs = state.range(1) * 1'000'000;
  if (!buildChain(n, &kAdd, 1)) {
    state.SkipWithError("cannot build the application");
    return;
  }
  core::ExeUtil exe;
  exe.initExe();
  Component& head = *gChain.head;
  double v = 0;
  head.setStatusDouble(control::Add::SLOT_IN1, {0, v});
  exe.execute();
  int64_t cpuTotal = 0;
  for (auto _ : state) {
    const int64_t start = SysUtil::ticks();
    const int64_t cpu0 = threadCpuNs();
    v += 1;
    head.setStatusDouble(control::Add::SLOT_IN1, {0, v});
    exe.execute();
    const int64_t cpu = threadCpuNs() - cpu0;
    cpuTotal += cpu;
    state.SetIterationTime(static_cast<double>(cpu) * 1e-9);
    const int64_t left = start + periodNs - SysUtil::ticks();
    if (left > 0) SysUtil::sleep(left);
  }
  const status_double_t out = gChain.tail->getStatusDouble(control::Add::SLOT_OUT);
  if (out.status != 0 || out.value != v) state.SkipWithError("the chain did not carry the value to its end");
  const double scans = static_cast<double>(state.iterations());
  state.counters["blocks"] = n;
  state.counters["cpu_per_scan_us"] = static_cast<double>(cpuTotal) / scans / 1e3;
  state.counters["cpu_per_block_ns"] = static_cast<double>(cpuTotal) / (scans * n);
  core::Sys::app.modsPending = false;
}
BENCHMARK(BM_AddChainAtPeriod)
    ->Args({1, 100})
    ->Args({1000, 100})
    ->Args({10000, 100})
    ->Args({50000, 100})
    ->Iterations(30)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Every block's output changes in every scan.
void BM_MixedBlocks(benchmark::State& state) {
  if (!buildChain(static_cast<int>(state.range(0)), kMixed, static_cast<int>(std::size(kMixed)))) {
    state.SkipWithError("cannot build the application");
    return;
  }
  runScans(state, Head::kAlternating);
}
BENCHMARK(BM_MixedBlocks)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The same application settled: nothing changes, so the scan skips the
// pure blocks whose inputs did not change.
void BM_MixedBlocksSettled(benchmark::State& state) {
  if (!buildChain(static_cast<int>(state.range(0)), kMixed, static_cast<int>(std::size(kMixed)))) {
    state.SkipWithError("cannot build the application");
    return;
  }
  runScans(state, Head::kSteady);
}
BENCHMARK(BM_MixedBlocksSettled)->Arg(10000)->Unit(benchmark::kMicrosecond);
}  // namespace

int main(int argc, char** argv) {
  // The measuring process is this program again, found by the path it was
  // started by (under valgrind, /proc/self/exe would be the tool).
  if (char* self = realpath(argv[0], nullptr)) {
    gSelfPath = self;
    std::free(self);
  }
  if (argc == 2 && std::strncmp(argv[1], kMemoryOption, std::strlen(kMemoryOption)) == 0) {
    return measureMemoryPerAdd(argv[1][std::strlen(kMemoryOption)] == '1') ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("measured block executions: %ld\n", bench_support::measuredBlockRuns);
  return 0;
}
