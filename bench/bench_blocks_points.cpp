// Cost of the writable points, the timing blocks and the PID loop in the
// scan, per block and its incoming link, in applications of 10,000 blocks
// of one type whose inputs change in every scan:
//
//  - chained types: each block's input is linked from its predecessor's
//    output and the head's input takes a new value before every scan, so
//    every block's output follows in the same scan (NumericWritable,
//    EnumWritable and BooleanWritable at level 10 with levels 1 ... 9
//    null, BooleanDelay with no delays, LoopPoint as a PID loop sampling
//    every scan);
//  - fed types, whose output does not follow its input at once: every
//    block's input is linked from one constant that changes before every
//    scan (NumericDelay stepping once per second, OneShot, Timer);
//  - PowerOnDelay, which has no input, side by side.
//
// Each case checks after its scans that the values really travelled (the
// chain's tail, or every fed input, holds what the head was given). Figures
// per block: per_block_ns, instructions_per_block (the processor's count of
// retired user-mode instructions, where the kernel grants the counter) and
// allocs_per_scan. Callgrind's count of instructions per block:
// `bench/instructions.sh build/release BM_LoopPoint bench_blocks_points`
// (collection is switched on only around the scans, and the program prints
// how many block executions they made). The memory case gives the resident memory one
// NumericWritable takes with the link into it, measured as the growth of a
// process that has built nothing else yet.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "BlockScans.h"
#include "ProcessMemory.h"
#include "control/Constants.h"
#include "control/Delays.h"
#include "control/LoopPoint.h"
#include "control/Pulses.h"
#include "control/WritablePoints.h"
#include "core/App.h"
#include "core/ExeUtil.h"
#include "core/Folder.h"
#include "core/Link.h"
#include "core/Log.h"
#include "core/PlatformService.h"
#include "core/Sys.h"

namespace {

using core::App;
using core::Component;
using core::Slot;
using core::Type;

constexpr int kBlocks = 10000;
constexpr int kPerFolder = 250;

// How the blocks of one case are fed.
enum class Feed { CHAIN, FROM_SOURCE, NONE };

struct Kind {
  const Type* type;
  Feed feed;
  const char* in;   // the slot that takes the predecessor's or the source's output
  const char* out;  // the slot a chain links onwards
  const Type* source;  // FROM_SOURCE: the constant that feeds every block
  void (*setUp)(Component& c);
  // Gives the head (CHAIN) or the source (FROM_SOURCE) its value for scan n.
  void (*drive)(Component& c, long n);
};

// The application now in core::Sys::app.
struct Built {
  const Kind* kind = nullptr;
  int n = 0;
  Component* driven = nullptr;  // the chain's head or the source
  Component* first = nullptr;
  Component* last = nullptr;
};
Built gBuilt;


void noSetUp(Component&) {}

bool build(const Kind& kind, int n) {
  gBuilt = Built{};
  App& app = core::Sys::app;
  app.cleanupApp();
  if (!app.initSlotData() || !app.initApp(n + n / kPerFolder + 4)) return false;
  core::Link::initFunctions();
  // Starting the application (the blocks' start()) needs a platform service.
  if (app.add(app, "platform", core::PlatformService::TYPE).isNull()) return false;
  Component* source = nullptr;
  if (kind.feed == Feed::FROM_SOURCE) {
    source = &app.add(app, "source", *kind.source);
    if (source->isNull()) return false;
  }
  Component* prev = nullptr;
  const bool built = bench_support::addBlocksInFolders(
      n, kPerFolder, [&](int) -> const Type& { return *kind.type; },
      [&](Component& c, int) {
        kind.setUp(c);
        Component* from = kind.feed == Feed::CHAIN ? prev : kind.feed == Feed::FROM_SOURCE ? source : nullptr;
        if (from != nullptr &&
            app.addLink(*from, from->findSlot(kind.feed == Feed::CHAIN ? kind.out : "out"), c, c.findSlot(kind.in)) ==
                nullptr) {
          return false;
        }
        if (gBuilt.first == nullptr) gBuilt.first = &c;
        prev = &c;
        return true;
      });
  if (!built) return false;
  gBuilt.kind = &kind;
  gBuilt.n = n;
  gBuilt.driven = kind.feed == Feed::FROM_SOURCE ? source : gBuilt.first;
  gBuilt.last = prev;
  app.modsPending = false;
  return true;
}

// Runs the benchmark's scans of the built application and reports the
// figures per block.
void runScans(benchmark::State& state) {
  core::ExeUtil exe;
  exe.initExe();
  if (core::Sys::app.startApp() != 0) {
    state.SkipWithError("cannot start the application");
    return;
  }
  exe.execute();  // the first scan after start settles the outputs
  bench_support::timeScans(state, exe, gBuilt.n, [](long scan) {
    if (gBuilt.kind->drive != nullptr) gBuilt.kind->drive(*gBuilt.driven, scan);
  });
  core::Sys::app.modsPending = false;
}

// ---- the cases -------------------------------------------------------------

void driveNumericLevel10(Component& c, long n) {
  static_cast<control::NumericWritable&>(c).setIn(10, {0, static_cast<double>(n)});
}
void driveEnumLevel10(Component& c, long n) {
  static_cast<control::EnumWritable&>(c).setIn(10, {0, static_cast<int32_t>(n % 1000)});
}
void driveBooleanLevel10(Component& c, long n) {
  static_cast<control::BooleanWritable&>(c).setIn(10, {0, (n & 1) != 0});
}
void driveDelayIn(Component& c, long n) { static_cast<control::BooleanDelay&>(c).setIn({0, (n & 1) != 0}); }
void driveSetpoint(Component& c, long n) {
  static_cast<control::LoopPoint&>(c).setSetpoint({0, 20.0 + static_cast<double>(n % 100) * 0.01});
}
void driveNumericSource(Component& c, long n) {
  static_cast<control::NumericConst&>(c).doSet(static_cast<double>(n % 100));
}
void driveBooleanSource(Component& c, long n) { static_cast<control::BooleanConst&>(c).doSet((n & 1) != 0); }

// The fallback sits below the levels the scan walks past.
void pointSetUp(Component& c) {
  if (c.type().is(control::NumericWritable::TYPE)) c.setStatusDouble(c.findSlot("fallback"), {0, -1.0});
  if (c.type().is(control::EnumWritable::TYPE)) c.setStatusInt(c.findSlot("fallback"), {0, -1});
  if (c.type().is(control::BooleanWritable::TYPE)) c.setStatusBool(c.findSlot("fallback"), {0, false});
}

// Each loop passes its setpoint on nearly unchanged (error = setpoint, a
// small integral term), so the chain stays bounded. The derivative constant
// is 0: the term is computed all the same, but a chain of derivatives would
// multiply each scan's change without bound.
void loopSetUp(Component& c) {
  auto& l = static_cast<control::LoopPoint&>(c);
  l.setProportionalConstant(1.0);
  l.setIntegralConstant(0.001);
  l.setDerivativeConstant(0.0);
  l.setMin(-1e12);
  l.setMax(1e12);
  l.setExTime(0);
  l.setControlledVariable({0, 0.0});
}

const Kind kNumericWritable{&control::NumericWritable::TYPE, Feed::CHAIN, "in10", "out", nullptr, pointSetUp,
                            driveNumericLevel10};
const Kind kEnumWritable{&control::EnumWritable::TYPE, Feed::CHAIN, "in10", "out", nullptr, pointSetUp,
                         driveEnumLevel10};
const Kind kBooleanWritable{&control::BooleanWritable::TYPE, Feed::CHAIN, "in10", "out", nullptr, pointSetUp,
                            driveBooleanLevel10};
const Kind kBooleanDelay{&control::BooleanDelay::TYPE, Feed::CHAIN, "in", "out", nullptr, noSetUp, driveDelayIn};
const Kind kLoopPoint{&control::LoopPoint::TYPE, Feed::CHAIN, "setpoint", "out", nullptr, loopSetUp, driveSetpoint};
const Kind kNumericDelay{&control::NumericDelay::TYPE, Feed::FROM_SOURCE, "in", "out", &control::NumericConst::TYPE,
                         [](Component& c) {
                           static_cast<control::NumericDelay&>(c).setUpdateTime(1);
                           static_cast<control::NumericDelay&>(c).setMaxStepSize(1.0);
                         },
                         driveNumericSource};
const Kind kOneShot{&control::OneShot::TYPE, Feed::FROM_SOURCE, "in", "out", &control::BooleanConst::TYPE, noSetUp,
                    driveBooleanSource};
const Kind kTimer{&control::Timer::TYPE, Feed::FROM_SOURCE, "run", "out", &control::BooleanConst::TYPE,
                  [](Component& c) { static_cast<control::Timer&>(c).setTime(10); }, driveBooleanSource};
const Kind kPowerOnDelay{&control::PowerOnDelay::TYPE, Feed::NONE, nullptr, "out", nullptr, noSetUp, nullptr};

// The chain's tail holds the head's value: it travelled through every block.
template <class P>
bool tailFollowsHeadAtLevel10() {
  const auto& head = static_cast<const P&>(*gBuilt.first);
  const auto& tail = static_cast<const P&>(*gBuilt.last);
  return tail.getOut().status == 0 && tail.getOut().value == head.getIn(10).value && tail.getSourceLevel() == 10;
}

void BM_NumericWritable(benchmark::State& state) {
  if (!build(kNumericWritable, kBlocks)) return state.SkipWithError("cannot build the application");
  runScans(state);
  if (!tailFollowsHeadAtLevel10<control::NumericWritable>()) state.SkipWithError("the chain did not carry the value");
}

void BM_EnumWritable(benchmark::State& state) {
  if (!build(kEnumWritable, kBlocks)) return state.SkipWithError("cannot build the application");
  runScans(state);
  if (!tailFollowsHeadAtLevel10<control::EnumWritable>()) state.SkipWithError("the chain did not carry the value");
}

void BM_BooleanWritable(benchmark::State& state) {
  if (!build(kBooleanWritable, kBlocks)) return state.SkipWithError("cannot build the application");
  runScans(state);
  if (!tailFollowsHeadAtLevel10<control::BooleanWritable>()) state.SkipWithError("the chain did not carry the value");
}

void BM_BooleanDelay(benchmark::State& state) {
  if (!build(kBooleanDelay, kBlocks)) return state.SkipWithError("cannot build the application");
  runScans(state);
  const auto& head = static_cast<const control::BooleanDelay&>(*gBuilt.first);
  const auto& tail = static_cast<const control::BooleanDelay&>(*gBuilt.last);
  if (tail.getOut().status != 0 || tail.getOut().value != head.getIn().value) {
    state.SkipWithError("the chain did not carry the value");
  }
}

void BM_LoopPoint(benchmark::State& state) {
  if (!build(kLoopPoint, kBlocks)) return state.SkipWithError("cannot build the application");
  const auto& tail = static_cast<const control::LoopPoint&>(*gBuilt.last);
  runScans(state);
  // One more scan with a new setpoint at the head must move the tail.
  const double before = tail.getOut().value;
  static_cast<control::LoopPoint&>(*gBuilt.first).setSetpoint({0, 99.0});  // outside what drive() gives
  core::ExeUtil exe;
  exe.initExe();
  exe.execute();
  if (tail.getOut().status != 0 || tail.getOut().value == before) state.SkipWithError("the loops did not sample");
}

// Every fed block holds the source's value in its input.
template <class B, class V>
bool everyInputFed(V (B::*getIn)() const, V want) {
  for (int id = 0; id <= core::Sys::app.maxId(); ++id) {
    const Component* c = core::Sys::app.lookup(id);
    if (c == nullptr || &c->type() != gBuilt.kind->type) continue;
    if (!((static_cast<const B*>(c)->*getIn)() == want)) return false;
  }
  return true;
}

void BM_NumericDelay(benchmark::State& state) {
  if (!build(kNumericDelay, kBlocks)) return state.SkipWithError("cannot build the application");
  runScans(state);
  const auto& src = static_cast<const control::NumericConst&>(*gBuilt.driven);
  if (!everyInputFed(&control::NumericDelay::getIn, src.getOut())) state.SkipWithError("the inputs were not fed");
}

void BM_OneShot(benchmark::State& state) {
  if (!build(kOneShot, kBlocks)) return state.SkipWithError("cannot build the application");
  runScans(state);
  const auto& src = static_cast<const control::BooleanConst&>(*gBuilt.driven);
  if (!everyInputFed(&control::OneShot::getIn, src.getOut().value)) state.SkipWithError("the inputs were not fed");
}

void BM_Timer(benchmark::State& state) {
  if (!build(kTimer, kBlocks)) return state.SkipWithError("cannot build the application");
  runScans(state);
  const auto& src = static_cast<const control::BooleanConst&>(*gBuilt.driven);
  if (!everyInputFed(&control::Timer::getRun, src.getOut().value)) state.SkipWithError("the inputs were not fed");
}

void BM_PowerOnDelay(benchmark::State& state) {
  if (!build(kPowerOnDelay, kBlocks)) return state.SkipWithError("cannot build the application");
  runScans(state);
}

// Resident memory of 50,000 NumericWritables, each with the link into its
// level 10, per block (with its share of the folders and the component
// table), measured as the growth of the process while building them.
// Registered first, so that it runs before any other case has built and
// freed an application (whose freed heap would hide the growth).
void BM_MemoryPerNumericWritable(benchmark::State& state) {
  constexpr int kCount = 50000;
  long before = 0, after = 0;
  for (auto _ : state) {
    core::Sys::app.cleanupApp();
    gBuilt = Built{};
    before = bench_support::readVmRssKb();
    if (!build(kNumericWritable, kCount)) return state.SkipWithError("cannot build the application");
    after = bench_support::readVmRssKb();
  }
  state.counters["type_size"] = control::NumericWritable::TYPE.size;
  state.counters["link_size"] = sizeof(core::Link);
  state.counters["rss_bytes_per_block"] = static_cast<double>(after - before) * 1024.0 / kCount;
  core::Sys::app.cleanupApp();
  gBuilt = Built{};
}
BENCHMARK(BM_MemoryPerNumericWritable)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_NumericWritable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnumWritable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BooleanWritable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BooleanDelay)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NumericDelay)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneShot)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PowerOnDelay)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Timer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoopPoint)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  core::Log::optionalConsole = false;  // no "starting" line per case
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("measured block executions: %ld\n", bench_support::measuredBlockRuns);
  return 0;
}
