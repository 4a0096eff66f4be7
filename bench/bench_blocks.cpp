// Cost of the control blocks in the scan, per block and its incoming link:
//
//  - a chain of Add blocks, each fed by one link from its predecessor's
//    output into its in1, with the head's in1 changed before every scan, so
//    that every output changes in every scan; and the same chain with
//    nothing changing;
//  - a 10,000-block application mixing blocks of the math, logic, selects
//    and util kits, chained the same way through links that convert
//    between value types;
//  - the memory one Add with its link takes.
//
// Instructions per block: the processor's count of retired instructions
// (instructions_per_block, where the kernel grants the counter), and
// callgrind's: run the program under `valgrind --tool=callgrind
// --collect-atstart=no` (bench/instructions.sh does it); collection is
// switched on only around the scans, and the program prints how many block
// executions they made.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#endif

#include "AllocationCounter.h"
#include "InstructionCounter.h"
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
#include "core/Folder.h"
#include "core/Link.h"
#include "core/Sys.h"

namespace {

using core::App;
using core::Component;
using core::Slot;
using core::status_double_t;
using core::Type;

constexpr int kPerFolder = 250;

// Block executions made while callgrind collected, over the whole run.
long gMeasuredBlockRuns = 0;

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
// an integer select, and back).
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
    {&control::GreaterThan::TYPE, "inA", "out", [](Component& c) { c.setStatusDouble(c.findSlot("inB"), {0, 0.0}); }},
    {&control::Or::TYPE, "inA", "out", [](Component& c) { c.setStatusBool(c.findSlot("inB"), {0, false}); }},
    {&control::NumericSwitch::TYPE, "inSwitch", "out",
     [](Component& c) {
       c.setStatusDouble(c.findSlot("inTrue"), {0, 3.0});
       c.setStatusDouble(c.findSlot("inFalse"), {0, 2.0});
     }},
    {&control::NumericSelect::TYPE, "select", "out",
     [](Component& c) {
       for (int i = 1; i <= 10; ++i) {
         c.setStatusDouble(c.findSlot(("in" + std::to_string(i)).c_str()), {0, static_cast<double>(i)});
       }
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
  Component* folder = nullptr;
  Component* prev = nullptr;
  const ChainKind* prevKind = nullptr;
  char name[32];
  for (int i = 0; i < n; ++i) {
    if (i % kPerFolder == 0) {
      std::snprintf(name, sizeof name, "f%d", i / kPerFolder);
      folder = &app.add(app, name, core::Folder::TYPE);
      if (folder->isNull()) return false;
    }
    const ChainKind& kind = kinds[i % kindCount];
    std::snprintf(name, sizeof name, "b%d", i);
    Component& c = app.add(*folder, name, *kind.type);
    if (c.isNull()) return false;
    kind.setUp(c);
    if (prev != nullptr && kind.in != nullptr &&
        app.addLink(*prev, prev->findSlot(prevKind->out), c, c.findSlot(kind.in)) == nullptr) {
      return false;
    }
    if (prev == nullptr) gChain.head = &c;
    prev = &c;
    prevKind = &kind;
  }
  gChain.n = n;
  gChain.kinds = kinds;
  gChain.kindCount = kindCount;
  gChain.tail = prev;
  app.modsPending = false;
  return true;
}

// Scans the chain; with `changing`, the head's first input takes a new
// value before every scan.
void runScans(benchmark::State& state, bool changing) {
  core::ExeUtil exe;
  exe.initExe();
  Component& head = *gChain.head;
  const Slot& headIn = head.findSlot(gChain.kinds[0].in);
  double v = 0;
  exe.execute();  // settles the outputs once

  // The hardware count covers the whole loop (a counter switched per scan
  // would cost a system call each time); the head's one setter call per
  // scan is a few instructions against thousands of blocks.
  bench_support::InstructionCounter instructions;
  const long before = bench_support::allocationCount();
  instructions.start();
  for (auto _ : state) {
    if (changing) {
      v += 1;
      head.setStatusDouble(headIn, {0, v});
    }
    CALLGRIND_TOGGLE_COLLECT;
    exe.execute();
    CALLGRIND_TOGGLE_COLLECT;
  }
  instructions.stop();
  const long allocations = bench_support::allocationCount() - before;
  if (instructions.available()) {
    state.counters["instructions_per_block"] =
        static_cast<double>(instructions.count()) / (static_cast<double>(state.iterations()) * gChain.n);
  }
  gMeasuredBlockRuns += static_cast<long>(state.iterations()) * gChain.n;

  const double scans = static_cast<double>(state.iterations());
  state.counters["blocks"] = gChain.n;
  state.counters["per_block_ns"] =
      benchmark::Counter(scans * gChain.n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_scan"] = static_cast<double>(allocations) / scans;
  core::Sys::app.modsPending = false;
}

// Registered first, so that it runs before other chains have been built
// and freed.
using bench_support::readVmRssKb;

// Resident memory of 50,000 Adds, per Add (with its share of the folders
// and the component table), measured as the growth of the process while
// building them: linked in a chain (range 1: each Add with the link into
// it) or side by side (range 0).
void BM_MemoryPerAdd(benchmark::State& state) {
  constexpr int kCount = 50000;
  const bool linked = state.range(0) != 0;
  long before = 0, after = 0;
  for (auto _ : state) {
    core::Sys::app.cleanupApp();
    gChain = Chain{};
    before = readVmRssKb();
    if (!buildChain(kCount, linked ? &kAdd : &kLoneAdd, 1)) {
      state.SkipWithError("cannot build the application");
      return;
    }
    after = readVmRssKb();
  }
  state.counters["add_type_size"] = control::Add::TYPE.size;
  state.counters["link_size"] = sizeof(core::Link);
  state.counters["rss_bytes_per_add"] = static_cast<double>(after - before) * 1024.0 / kCount;
  core::Sys::app.cleanupApp();
  gChain = Chain{};
}
BENCHMARK(BM_MemoryPerAdd)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_AddChainChanging(benchmark::State& state) {
  if (!buildChain(static_cast<int>(state.range(0)), &kAdd, 1)) {
    state.SkipWithError("cannot build the application");
    return;
  }
  runScans(state, true);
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
  runScans(state, false);
}
BENCHMARK(BM_AddChainUnchanged)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);

void BM_MixedBlocks(benchmark::State& state) {
  if (!buildChain(static_cast<int>(state.range(0)), kMixed, static_cast<int>(std::size(kMixed)))) {
    state.SkipWithError("cannot build the application");
    return;
  }
  runScans(state, true);
}
BENCHMARK(BM_MixedBlocks)->Arg(10000)->Unit(benchmark::kMicrosecond);
}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("measured block executions: %ld\n", gMeasuredBlockRuns);
  return 0;
}
