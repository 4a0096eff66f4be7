// Cost of the statistics, staging, actuator, setpoint and thermostat blocks
// in the scan, per block with its incoming link, and of the current time
// service's free-time work:
//
//  - <Type>/10000: 10,000 blocks of one type, each fed by its own link from
//    one numeric constant whose output the benchmark changes before every
//    scan, so that every block takes a new input in every scan (through a
//    conversion where the input is a plain double). The values are chosen
//    so that the blocks do their real work every scan: the thermostats'
//    calls and the setpoints' modes flip, the sequencers change stages (the
//    rotating one also moves its block of outputs), the actuators cut their
//    movement short and plan a new one, the extremes and the running mean
//    move. RaiseLowerWithinDeadband is the actuator's usual case instead: a
//    command that changes every scan by less than half the deadband. The
//    application holds a CurrentTime service, is running and has
//    reached steady state. After the scans the benchmark checks the last
//    block's outputs against the last input.
//  - CurrentTimeWork: one call of the service's work() as the scan's free
//    time makes it, almost always between two refreshes; and
//    CurrentTimeRefresh: one refresh of its slots from the wall clock.
//
// The clocks are the system's, through a wrapper that can move the tick
// clock on: before measuring, it skips the actuators' closing reset at
// start (twice the drive time) so that they follow their commands. The
// wrapper adds one virtual call to each clock read.
//
// Counters: per_block_ns (time per block and scan), instructions_per_block
// (the processor's count of retired instructions, where the kernel grants
// the counter), allocs_per_scan (operator new calls during the scans).
// Callgrind's count of instructions per block: collection is switched on
// only around the scans, and the program prints how many block executions
// they made:
//   valgrind --tool=callgrind --collect-atstart=no build/release/bench/bench_blocks_hvac
//       --benchmark_filter=Tstat/ --benchmark_min_time=0.2
// then divide the "Collected" count by the executions printed.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "BlockScans.h"
#include "control/Constants.h"
#include "control/CurrentTime.h"
#include "control/RaiseLower.h"
#include "control/Sequencers.h"
#include "control/Thermostat.h"
#include "control/TimeStats.h"
#include "core/App.h"
#include "core/ExeUtil.h"
#include "core/Folder.h"
#include "core/Link.h"
#include "core/Sys.h"
#include "platform/Env.h"

namespace {

using core::App;
using core::Component;
using core::Slot;
using core::Type;

constexpr int kBlocks = 10000;
constexpr int kPerFolder = 250;
constexpr int64_t kSecond = 1'000'000'000;

// The system's clocks, with the tick clock moved on by `skip`.
class SkippingEnv final : public platform::EnvWrapper {
 public:
  SkippingEnv() : EnvWrapper(&platform::defaultEnv()) {}
  int64_t monotonicNs() override { return target()->monotonicNs() + skip; }
  int64_t skip = 0;
};
SkippingEnv gEnv;

// One kind of block: its type, the input the constant feeds, its set-up,
// the input of scan i, and a check of the last block after a scan with
// input v (nullptr when it holds what v calls for).
struct Kind {
  const char* name;
  const Type* type;
  const char* in;
  void (*setUp)(Component& c);
  double (*input)(long scan);
  const char* (*check)(Component& c, double v);
};

double cycle(const double* values, int n, long scan) { return values[scan % n]; }

const Kind kKinds[] = {
    {"MinMaxOverTime", &control::MinMaxOverTime::TYPE, "in", [](Component&) {},
     [](long scan) { return static_cast<double>(scan); },
     [](Component& c, double v) -> const char* {
       auto& b = static_cast<control::MinMaxOverTime&>(c);
       return b.getMaxOut().value == v && b.getMaxOut().status == 0 ? nullptr : "maxOut is not the last input";
     }},
    {"TimeAverage", &control::TimeAverage::TYPE, "in",
     [](Component& c) { static_cast<control::TimeAverage&>(c).setTime(2'000'000'000); },  // one long first period
     [](long scan) { return static_cast<double>(scan % 2 == 0 ? 10 : 20); },
     [](Component& c, double) -> const char* {
       const double out = static_cast<control::TimeAverage&>(c).getOut().value;
       return out >= 10 && out <= 20 ? nullptr : "out is not the running mean";
     }},
    {"RaiseLower", &control::RaiseLower::TYPE, "in", [](Component&) {},
     [](long scan) { return scan % 2 == 0 ? 30.0 : 70.0; },
     [](Component& c, double v) -> const char* {
       auto& b = static_cast<control::RaiseLower&>(c);
       if (b.getLastValidIn() != v) return "lastValidIn is not the last input";
       const bool up = b.getVirtualPosition() < v;
       return b.getFunction() == (up ? control::RaiseLower::RAISE_STATE : control::RaiseLower::LOWER_STATE)
                  ? nullptr
                  : "the actuator is not moving towards the last input";
     }},
    // The usual command of an actuator: it changes every scan, but by less
    // than half the deadband, so the actuator stays where it is.
    {"RaiseLowerWithinDeadband", &control::RaiseLower::TYPE, "in",
     [](Component&) {},
     [](long scan) { return scan % 2 == 0 ? 50.0 : 50.2; },
     [](Component& c, double) -> const char* {
       auto& b = static_cast<control::RaiseLower&>(c);
       return b.getFunction() == control::RaiseLower::STATIC_STATE && (b.getLastValidIn() == 50.0 || b.getLastValidIn() == 50.2)
                  ? nullptr
                  : "the actuator is not holding its position";
     }},
    {"ReheatSequence", &control::ReheatSequence::TYPE, "in",
     [](Component& c) {
       auto& b = static_cast<control::ReheatSequence&>(c);
       for (unsigned i = 1; i <= 4; ++i) b.setThreshold(i, 10.0 * i);
       b.setHysteresis(2);
       b.setEnable(true);
     },
     [](long scan) {
       static const double v[] = {5, 15, 25, 35, 45, 35, 25, 15};
       return cycle(v, 8, scan);
     },
     [](Component& c, double v) -> const char* {
       const int want = static_cast<int>(v / 10);
       return static_cast<control::ReheatSequence&>(c).getCurrentOn() == want ? nullptr : "currentOn is wrong";
     }},
    {"SequenceLinear", &control::SequenceLinear::TYPE, "in", [](Component&) {},
     [](long scan) {
       static const double v[] = {5, 35, 65, 95, 65, 35};
       return cycle(v, 6, scan);
     },
     [](Component& c, double v) -> const char* {
       // Rising: v / 10 stages; falling: one more (the hysteresis).
       auto& b = static_cast<control::SequenceLinear&>(c);
       const int stages = b.getCurrentOn();
       return stages == static_cast<int>(v / 10) || stages == static_cast<int>(v / 10) + 1 ? nullptr
                                                                                        : "currentOn is wrong";
     }},
    {"SequenceLinearRotating", &control::SequenceLinear::TYPE, "in",
     [](Component& c) {
       auto& b = static_cast<control::SequenceLinear&>(c);
       b.setIsRotating(true);
       b.setRotateTime(0);
     },
     [](long scan) {
       static const double v[] = {35, 35, 65, 65};
       return cycle(v, 4, scan);
     },
     [](Component& c, double v) -> const char* {
       auto& b = static_cast<control::SequenceLinear&>(c);
       int on = 0;
       for (unsigned i = 1; i <= 10; ++i) on += b.getOut(i);
       return on == b.getCurrentOn() && on >= static_cast<int>(v / 10) ? nullptr : "the outputs on are wrong";
     }},
    {"SetPoint", &control::SetPoint::TYPE, "cv",
     [](Component& c) { static_cast<control::SetPoint&>(c).setOccupancy(control::SetPoint::OCCUPIED); },
     [](long scan) { return scan % 2 == 0 ? 20.0 : 26.0; },
     [](Component& c, double v) -> const char* {
       auto& b = static_cast<control::SetPoint&>(c);
       return b.getCoolActive() == (v >= 15) ? nullptr : "coolActive is wrong";
     }},
    {"Tstat", &control::Tstat::TYPE, "cv",
     [](Component& c) {
       auto& b = static_cast<control::Tstat&>(c);
       b.setSp(20);
       b.setDiff(2);
       b.setIsHeating(true);
     },
     [](long scan) { return scan % 2 == 0 ? 18.0 : 22.0; },
     [](Component& c, double v) -> const char* {
       auto& b = static_cast<control::Tstat&>(c);
       return b.getOut().value == (v < 20) && b.getOut().status == 0 ? nullptr : "out is wrong";
     }},
};


struct Built {
  const Kind* kind = nullptr;
  Component* source = nullptr;
  Component* last = nullptr;
  control::CurrentTime* clock = nullptr;
};
Built gBuilt;

// An application of kBlocks blocks of `kind`, each linked from one
// constant, with a CurrentTime service, started, running and steady.
bool build(const Kind& kind) {
  if (gBuilt.kind == &kind) return true;
  gBuilt = Built{};
  platform::setEnv(&gEnv);
  App& app = core::Sys::app;
  app.cleanupApp();
  if (!app.initSlotData() || !app.initApp(kBlocks + kBlocks / kPerFolder + 8)) return false;
  core::Link::initFunctions();
  Component& services = app.add(app, "Service", core::Folder::TYPE);
  auto& clock = static_cast<control::CurrentTime&>(app.add(services, "CurrentTime", control::CurrentTime::TYPE));
  Component& source = app.add(app, "source", control::NumericConst::TYPE);
  if (services.isNull() || clock.isNull() || source.isNull()) return false;
  Component* last = nullptr;
  const bool built = bench_support::addBlocksInFolders(
      kBlocks, kPerFolder, [&](int) -> const Type& { return *kind.type; },
      [&](Component& c, int) {
        kind.setUp(c);
        if (app.addLink(source, control::NumericConst::SLOT_OUT, c, c.findSlot(kind.in)) == nullptr) return false;
        last = &c;
        return true;
      });
  if (!built) return false;
  clock.start();
  for (int id = 0; id <= app.maxId(); ++id) {
    Component* c = app.lookup(id);
    if (c != nullptr && c != &clock && c != &app) c->start();
  }
  app.running = true;
  app.steadyStateDeadline = gEnv.monotonicNs() - 1;
  app.steadyState = false;
  // Past the actuators' closing reset and their first movement.
  static_cast<control::NumericConst&>(source).setOut({0, kind.input(0)});
  core::ExeUtil exe;
  exe.initExe();
  for (int i = 0; i < 3; ++i) {
    exe.execute();
    gEnv.skip += 200 * kSecond;
  }
  exe.execute();
  app.modsPending = false;
  gBuilt = Built{&kind, &source, last, &clock};
  return true;
}

void BM_Block(benchmark::State& state, const Kind* kind) {
  if (!build(*kind)) {
    state.SkipWithError("cannot build the application");
    return;
  }
  core::ExeUtil exe;
  exe.initExe();
  auto& source = static_cast<control::NumericConst&>(*gBuilt.source);
  double v = 0;
  bench_support::timeScans(state, exe, kBlocks, [&](long scan) {
    v = kind->input(scan);
    source.setOut({0, v});
  });
  if (const char* error = kind->check(*gBuilt.last, v)) state.SkipWithError(error);
  core::Sys::app.modsPending = false;
}

// One work() call of the service; refreshes counts the ones that refreshed
// (about one per second of the run).
void BM_CurrentTimeWork(benchmark::State& state) {
  if (!build(kKinds[0])) {
    state.SkipWithError("cannot build the application");
    return;
  }
  control::CurrentTime& clock = *gBuilt.clock;
  long refreshes = 0;
  const int64_t start = gEnv.monotonicNs();
  for (auto _ : state) refreshes += clock.work();
  const double seconds = static_cast<double>(gEnv.monotonicNs() - start) / kSecond;
  state.counters["refreshes"] = static_cast<double>(refreshes);
  state.counters["seconds"] = seconds;
  if (refreshes > seconds + 2) state.SkipWithError("refreshed more than once a second");
  if (clock.getNanos() == 0) state.SkipWithError("the clock never refreshed");
}
BENCHMARK(BM_CurrentTimeWork);

// One refresh of the slots from the wall clock (the action's path).
void BM_CurrentTimeRefresh(benchmark::State& state) {
  if (!build(kKinds[0])) {
    state.SkipWithError("cannot build the application");
    return;
  }
  control::CurrentTime& clock = *gBuilt.clock;
  for (auto _ : state) clock.invokeVoid(control::CurrentTime::SLOT_REFRESH);
  if (clock.getYear() < 2024) state.SkipWithError("the refresh wrote no date");
}
BENCHMARK(BM_CurrentTimeRefresh);

}  // namespace

int main(int argc, char** argv) {
  for (const Kind& k : kKinds) {
    benchmark::RegisterBenchmark((std::string(k.name) + "/10000").c_str(), BM_Block, &k)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  core::Sys::app.cleanupApp();
  platform::setEnv(nullptr);
  std::printf("measured block executions: %ld\n", bench_support::measuredBlockRuns);
  return 0;
}
