// Change reports from the real engine to a host: how long after a change a
// host holds its report, with 1,000 watched slots changing every scan.
//
// The application (written as app.vyn before the engine starts, default
// 50 ms period): one NumericConst "clock" and 1,000 Add blocks in ten
// folders, each block's in1 linked from the clock's out. The host
// subscribes to the 1,000 Add outs. Once per period it sets the clock to
// the milliseconds since the program began (INVOKE set); the next scan
// carries that value into every Add out, and the engine reports the 1,000
// changes. For each reported value the latency is the time it reached the
// host minus the value itself, i.e. from the set: it includes the wait for
// the scan that carries the change (up to one period), so it bounds the
// change-to-report time from above.
//
// Checks that the work happened and nothing was lost: every Add out is
// reported in every round or replaced by a newer value (the values of one
// slot never go back, and after the last set every slot's last report
// carries the last value); the case fails otherwise.
//
// Needs root (the engine starts as root and drops to "daemon"); as any
// other user it says so and exits with 0.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EngineProcess.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "Percentiles.h"
#include "support/AppFileText.h"
#include "SkippedHere.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int BLOCKS = 1000;
constexpr int PER_FOLDER = 100;
constexpr int PERIOD_MS = 50;
constexpr uint16_t CLOCK_ID = 5;
constexpr uint16_t FIRST_ADD = 6;  // ids 6 .. 6 + BLOCKS - 1
constexpr uint8_t CONST_SET = 3;
constexpr uint8_t ADD_OUT = 2;
constexpr int TIMEOUT_MS = 5000;

const Clock::time_point programStart = Clock::now();
std::unique_ptr<host::HostClient> client;
std::unique_ptr<host::EngineCalls> calls;

double nowMs() { return std::chrono::duration<double, std::milli>(Clock::now() - programStart).count(); }

std::string application() {
  using testing_support::comp;
  std::vector<std::string> top = {testing_support::servicesFolder(),
                                  comp(CLOCK_ID, "clock", "control.constants", "NumericConst")};
  std::vector<std::string> links;
  for (int f = 0; f < BLOCKS / PER_FOLDER; ++f) {
    std::string adds;
    for (int i = f * PER_FOLDER; i < (f + 1) * PER_FOLDER; ++i) {
      if (!adds.empty()) adds += ",\n";
      adds += comp(FIRST_ADD + i, "a" + std::to_string(i), "control.math", "Add");
      links.push_back(testing_support::linkEntry(std::to_string(CLOCK_ID) + ".out", std::to_string(FIRST_ADD + i) + ".in1"));
    }
    top.push_back(comp(FIRST_ADD + BLOCKS + f, "f" + std::to_string(f), "core.sys", "Folder", "", adds));
  }
  return testing_support::appFileText(top, "", {"control.constants", "control.math"}, links);
}

using vynbench::percentile;

// Takes the reports that arrived: the latency of each Add out value, and
// each slot's newest value. False when a slot's value went back.
bool takeReports(std::vector<double>& latencies, std::vector<double>& last) {
  const double arrived = nowMs();
  for (const host::Message& m : client->drainEvents()) {
    std::vector<host::PropValue> values;
    if (!host::parseCovMessage(m, values)) continue;
    for (const host::PropValue& v : values) {
      if (v.slot != ADD_OUT || v.comp < FIRST_ADD || v.comp >= FIRST_ADD + BLOCKS) continue;
      double& slotLast = last[v.comp - FIRST_ADD];
      if (v.value.d < slotLast) return false;
      slotLast = v.value.d;
      if (v.value.d > 0) latencies.push_back(arrived - v.value.d);
    }
  }
  return true;
}

void BM_ChangeReportsOfThousandSlots(benchmark::State& state) {
  const int rounds = static_cast<int>(state.range(0));
  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(rounds) * BLOCKS);
  std::vector<double> last(BLOCKS, -1);
  double lastSet = 0;
  for (auto _ : state) {
    takeReports(latencies, last);
    latencies.clear();
    auto nextSet = Clock::now();
    for (int r = 0; r < rounds; ++r) {
      while (Clock::now() < nextSet) {
        if (!takeReports(latencies, last)) {
          state.SkipWithError("a slot's reported value went back");
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      host::Value v;
      v.typeId = core::wire::TYPE_DOUBLE;
      v.d = nowMs();
      if (!calls->invoke(CLOCK_ID, CONST_SET, v).ok()) {
        state.SkipWithError("INVOKE set failed");
        return;
      }
      lastSet = v.d;
      nextSet += std::chrono::milliseconds(PERIOD_MS);
    }
    // Every slot ends with the last value, reported or replaced, none lost.
    const auto until = Clock::now() + std::chrono::seconds(3);
    for (;;) {
      if (!takeReports(latencies, last)) {
        state.SkipWithError("a slot's reported value went back");
        return;
      }
      if (std::all_of(last.begin(), last.end(), [&](double d) { return d == lastSet; })) break;
      if (Clock::now() > until) {
        state.SkipWithError("a slot's last change was never reported");
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  const host::Stats stats = client->stats();
  state.counters["values"] = static_cast<double>(latencies.size());
  state.counters["values_per_round"] = static_cast<double>(latencies.size()) / rounds;
  state.counters["p50_ms"] = percentile(latencies, 0.50);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["max_ms"] = percentile(latencies, 1.0);
  state.counters["dropped_events"] = static_cast<double>(stats.droppedEvents);
}
BENCHMARK(BM_ChangeReportsOfThousandSlots)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (vynbench::skippedHere("bench_cov_latency")) return 0;
  vyntest::EngineHome home;
  if (!home.error().empty()) {
    std::fprintf(stderr, "bench_cov_latency: %s\n", home.error().c_str());
    return 1;
  }
  if (!home.writeFile("app.vyn", application())) {
    std::fprintf(stderr, "bench_cov_latency: cannot write the application into %s\n", home.dir().c_str());
    return 1;
  }
  vyntest::EngineProcess engine;
  if (!engine.start({home.homeOption()}, home.devicePath()) || !engine.waitForOutput("[App] starting\n")) {
    std::fprintf(stderr, "bench_cov_latency: the engine did not start (%s)\n%s", engine.error().c_str(),
                 engine.out().c_str());
    return 1;
  }
  host::HostClient::Options options;
  options.maxEvents = 100000;
  const auto deadline = Clock::now() + vyntest::DEADLINE;
  while (host::HostClient::open(home.devicePath().c_str(), options, client, nullptr) != host::Result::OK) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "bench_cov_latency: cannot open the device\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  calls = std::make_unique<host::EngineCalls>(*client, TIMEOUT_MS);
  for (int i = 0; i < BLOCKS; ++i) {
    host::Outcome o;
    while (!(o = calls->covRegister(host::EngineCalls::COV_SUBSCRIBE, static_cast<uint16_t>(FIRST_ADD + i), {ADD_OUT}))
                .ok()) {
      if (Clock::now() > deadline) {
        std::fprintf(stderr, "bench_cov_latency: cannot subscribe to block %d (error %d)\n", i, o.error);
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  calls.reset();
  client.reset();
  return 0;
}
