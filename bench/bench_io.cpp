// Cost of the onboard points through the terminal simulator, and how soon a
// change of an input reaches them.
//
//   BM_AnalogInputScan         one execute() of an AnalogInput on a steady
//                              input: the prologue, the library's read of
//                              the shared state file, scaling and the
//                              tolerance test. Checks that out holds the
//                              scaled reading and that nothing allocated.
//   BM_DigitalOutputScan       one execute() of a DigitalOutput whose `in`
//                              flips before every scan, so every scan writes
//                              the terminal (its worst case); /steady keeps
//                              `in`, so no write happens. Checks the
//                              terminal's state and the write count in the
//                              state file, and that nothing allocated.
//   BM_InputChangeToPoint      a tool's change of the measurement in its own
//                              mapping of the state file (what vynio does),
//                              then one execute() of the AnalogInput: the
//                              point holds the new value after that one scan
//                              (checked every iteration; scans_to_see is
//                              the mean scans it took).
//   BM_InputChangeToEngineOutput  the real engine (needs root; skipped
//                              otherwise) at a 50 ms scan period runs an
//                              AnalogInput on ui3 linked to an AnalogOutput
//                              on ao3; a change of ui3 in the state file is
//                              timed until ao3 in the state file shows it:
//                              the delay of an input change through the point
//                              and a link to the terminal, in ms and in scan
//                              periods (mean and max).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "AllocationCounter.h"
#include "EngineProcess.h"
#include "core/App.h"
#include "core/Sys.h"
#include "io/AnalogPoints.h"
#include "io/DigitalPoints.h"
#include "platform/IoLibrary.h"
#include "platform/SimIoState.h"

namespace {

namespace simio = platform::simio;
using Clock = std::chrono::steady_clock;

// A simulator over a state file in a temporary directory, installed and
// started, a tool's mapping of it, and an App holding the points.
class Rig {
 public:
  Rig() {
    char tmpl[] = "/tmp/vynbenchio.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    const std::string path = dir_ + "/io.state";
    lib_ = platform::newSimulatedIo(path.c_str());
    platform::setIoLibrary(lib_.get());
    ok_ = lib_->start() == 0 && tool_.open(path);
    core::App& app = core::Sys::app;
    app.cleanupApp();
    ok_ = ok_ && app.initSlotData() && app.initApp(16);
  }
  ~Rig() {
    core::Sys::app.cleanupApp();
    corvane::Point::inUseUtil.clear();
    platform::setIoLibrary(nullptr);
    lib_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool ok() const { return ok_; }

  template <class T>
  T& add(const char* name, int index) {
    core::App& app = core::Sys::app;
    T& p = static_cast<T&>(app.add(app, name, T::TYPE));
    p.setPointIndex(index);
    p.start();
    return p;
  }
  simio::Terminal& terminal(int cls, int index) { return *simio::terminalOf(*tool_.state(), (cls << 8) | index); }

 private:
  std::string dir_;
  std::unique_ptr<platform::IoLibrary> lib_;
  simio::StateFile tool_;
  bool ok_ = false;
};

void BM_AnalogInputScan(benchmark::State& state) {
  Rig rig;
  if (!rig.ok()) return state.SkipWithError("simulator set-up failed");
  auto& ai = rig.add<corvane::AnalogInput>("ai", 3);
  ai.setScale(2.0);
  simio::setValue(rig.terminal(simio::UNIVERSAL_INPUT, 3).in, 21.5f);
  ai.execute();
  const long before = bench_support::allocationCount();
  for (auto _ : state) {
    ai.execute();
    benchmark::DoNotOptimize(ai.slotData);
  }
  const long allocations = bench_support::allocationCount() - before;
  if (ai.getOut().value != 43.0 || ai.getStatus() != 0) state.SkipWithError("out does not hold the scaled reading");
  if (allocations != 0) state.SkipWithError("the scan allocated");
  state.counters["allocations"] = static_cast<double>(allocations);
}
BENCHMARK(BM_AnalogInputScan);

void BM_DigitalOutputScan(benchmark::State& state) {
  const bool flip = state.range(0) != 0;
  Rig rig;
  if (!rig.ok()) return state.SkipWithError("simulator set-up failed");
  auto& dout = rig.add<corvane::DigitalOutput>("do", 4);
  dout.execute();
  simio::Outputs& out = rig.terminal(simio::DIGITAL_OUTPUT, 4).out;
  const uint64_t writesBefore = out.writes.load();
  bool in = false;
  const long before = bench_support::allocationCount();
  for (auto _ : state) {
    if (flip) in = !in;
    dout.setIn(in);
    dout.execute();
    benchmark::DoNotOptimize(dout.slotData);
  }
  const long allocations = bench_support::allocationCount() - before;
  const uint64_t writes = out.writes.load() - writesBefore;
  if ((out.state.load() != 0) != in || dout.getStatus() != 0) state.SkipWithError("the terminal does not hold `in`");
  if (writes != (flip ? static_cast<uint64_t>(state.iterations()) : 0u)) state.SkipWithError("wrong number of writes");
  if (allocations != 0) state.SkipWithError("the scan allocated");
  state.counters["writes_per_scan"] = static_cast<double>(writes) / static_cast<double>(state.iterations());
  state.counters["allocations"] = static_cast<double>(allocations);
}
BENCHMARK(BM_DigitalOutputScan)->Arg(1)->Arg(0)->ArgNames({"flipping"});

void BM_InputChangeToPoint(benchmark::State& state) {
  Rig rig;
  if (!rig.ok()) return state.SkipWithError("simulator set-up failed");
  auto& ai = rig.add<corvane::AnalogInput>("ai", 5);
  simio::Inputs& in = rig.terminal(simio::UNIVERSAL_INPUT, 5).in;
  float v = 0.0f;
  long scans = 0;
  long changes = 0;
  for (auto _ : state) {
    v += 1.0f;
    simio::setValue(in, v);
    int n = 0;
    do {
      ai.execute();
      ++n;
    } while (ai.getOut().value != v && n < 10);
    scans += n;
    ++changes;
  }
  if (ai.getOut().value != v) state.SkipWithError("the point never saw the change");
  state.counters["scans_to_see"] = static_cast<double>(scans) / static_cast<double>(changes);
}
BENCHMARK(BM_InputChangeToPoint);

// ---- through the real engine ----------------------------------------------------

const char* kApp = R"({
  "comps": [ { "children": [
    { "children": [
        { "children": [], "props": [], "id": 4, "name": "PlatformService",
          "type": { "kitName": "core.sys", "name": "PlatformService" } } ],
      "props": [], "id": 3, "name": "Service", "type": { "kitName": "core.sys", "name": "Folder" } },
    { "children": [], "props": [ { "name": "pointIndex", "value": 3 } ],
      "id": 1, "name": "in", "type": { "kitName": "corvane.io", "name": "AnalogInput" } },
    { "children": [], "props": [ { "name": "pointIndex", "value": 3 }, { "name": "delta", "value": 0 } ],
      "id": 2, "name": "out", "type": { "kitName": "corvane.io", "name": "AnalogOutput" } } ],
    "props": [ { "name": "appName", "value": "io" }, { "name": "scanPeriod", "value": 50 } ],
    "id": 0, "name": "App", "type": { "kitName": "core.sys", "name": "App" } } ],
  "kits": [ { "checksum": 1193449747, "name": "core.sys" }, { "checksum": 3545971012, "name": "corvane.io" } ],
  "links": [ { "from": "1.out", "to": "2.in" } ],
  "version": "0.1", "product": "Lumo 40", "vendor": "Corvane"
}
)";

constexpr double SCAN_PERIOD_MS = 50.0;

void BM_InputChangeToEngineOutput(benchmark::State& state) {
  const std::string why = vyntest::EngineHome::rootMissing();
  if (!why.empty()) return state.SkipWithError(why.c_str());
  vyntest::EngineHome home;
  if (!home.error().empty()) return state.SkipWithError(home.error().c_str());
  {
    std::ofstream(home.dir() + "/app.vyn") << kApp;
  }
  const vyntest::DaemonIds ids = vyntest::daemonIds();
  if (chown((home.dir() + "/app.vyn").c_str(), ids.uid, ids.gid) != 0) return state.SkipWithError("chown");
  vyntest::EngineProcess engine;
  if (!engine.start({home.homeOption()}, home.devicePath()) || !engine.waitForOutput("-- run stand alone --")) {
    return state.SkipWithError("the engine did not start");
  }
  simio::StateFile file;
  if (!file.open(home.ioPath())) return state.SkipWithError(file.error().c_str());
  simio::Inputs& in = simio::terminalOf(*file.state(), 0x0203)->in;
  simio::Outputs& out = simio::terminalOf(*file.state(), 0x0303)->out;
  const auto outValue = [&] {
    simio::OutputValues o;
    simio::readOutputs(out, &o, 1000);
    return o.value;
  };
  float v = 0.0f;
  double sumMs = 0.0, maxMs = 0.0;
  long changes = 0;
  for (auto _ : state) {
    v += 1.0f;
    const auto t0 = Clock::now();
    simio::setValue(in, v);
    const auto deadline = t0 + std::chrono::seconds(5);
    while (outValue() != v && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(50));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (outValue() != v) {
      std::fprintf(stderr, "%s\n", engine.out().c_str());
      return state.SkipWithError("the output never followed");
    }
    state.SetIterationTime(ms / 1000.0);
    sumMs += ms;
    maxMs = std::max(maxMs, ms);
    ++changes;
    engine.drainOutput();
    // The next change lands at another point of the scan.
    std::this_thread::sleep_for(std::chrono::microseconds(7919 * (changes % 7)));
  }
  state.counters["mean_ms"] = sumMs / static_cast<double>(changes);
  state.counters["max_ms"] = maxMs;
  state.counters["max_scans"] = maxMs / SCAN_PERIOD_MS;
}
BENCHMARK(BM_InputChangeToEngineOutput)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
