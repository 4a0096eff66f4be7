// READs through the real device: the real engine (started here in a home
// of its own, as root; it drops to "daemon") and the host client library.
//
//   BM_ReadRoundTrip      one READ at a time: latency median and 99th
//                         percentile, and the READs per second a host that
//                         waits for each reply gets.
//   BM_ReadPipelined      several READs in flight (one client thread per
//                         request in flight, fewer than the 10 replies the
//                         engine queues), at scan periods of 50 and 100 ms:
//                         READs per second, beside the ceiling the engine's
//                         pacing allows (see ceilingPerSecond) with its
//                         nominal 4 ms pause and with the pause as long as
//                         it really lasts here.
//   BM_BusyPause          how long the engine's 4 ms pause lasts on this
//                         machine (the same sleep call, in this process).
//
// Needs root; as any other user it says so and exits with 0.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EngineProcess.h"
#include "HostClient.h"
#include "base/SysUtil.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int TIMEOUT_MS = 5000;
constexpr uint8_t APP_SCAN_PERIOD = 5;
constexpr uint8_t APP_MIN_SLEEP_TIME = 6;
constexpr uint8_t APP_OVERRUNS = 7;

// The engine's pacing of host requests: at most this many per service work
// call, and a pause after every busy call.
constexpr int REQUESTS_PER_WORK = 3;
constexpr double BUSY_PAUSE_MS = 4.0;
// The free-time phase ends when no more than the minimum sleep and this
// margin are left of the scan period.
constexpr double FREE_TIME_MARGIN_MS = 5.0;

std::unique_ptr<host::HostClient> client;
// The mean real length of a 4 ms pause, measured before the benchmarks.
double measuredPauseMs = BUSY_PAUSE_MS;

double measurePauseMs(int count) {
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) SysUtil::sleep(static_cast<long long>(BUSY_PAUSE_MS * 1e6));
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / count;
}

// Sends msg (a header, then the payload) and waits for the reply; false when
// none came or it is an error reply.
bool ask(std::vector<uint8_t> msg, host::Message& reply) {
  return client->request(msg.data(), msg.size(), reply, TIMEOUT_MS) == host::Result::OK && !reply.isError();
}

bool readApp(uint8_t slot, int64_t* value) {
  host::Message reply;
  if (!ask({1, 1, 0, 1, 0, 0, slot}, reply) || reply.bytes.size() < 8) return false;
  int64_t v = 0;
  for (size_t i = 8; i < reply.bytes.size(); ++i) v = v << 8 | reply.bytes[i];
  *value = v;
  return true;
}

bool writeScanPeriod(int ms) {
  host::Message reply;
  return ask({1, 2, 0, 1, 0, 0, APP_SCAN_PERIOD, 4, static_cast<uint8_t>(ms >> 24), static_cast<uint8_t>(ms >> 16),
              static_cast<uint8_t>(ms >> 8), static_cast<uint8_t>(ms)},
             reply);
}

// The most READs per second the pacing allows: work calls follow each other
// a pause apart from the start of the free time until no more than the
// minimum sleep and the margin are left, each taking up to three requests.
// With the whole period free it would be 3 per 4 ms, 750/s.
double ceilingPerSecond(double periodMs, double minSleepMs, double pauseMs) {
  const double freeMs = periodMs - minSleepMs - FREE_TIME_MARGIN_MS;
  const double callsPerScan = std::max(1.0, std::ceil(freeMs / pauseMs));
  return callsPerScan * REQUESTS_PER_WORK * 1000.0 / periodMs;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void BM_ReadRoundTrip(benchmark::State& state) {
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(state.max_iterations));
  host::Message reply;
  int64_t overrunsBefore = 0;
  readApp(APP_OVERRUNS, &overrunsBefore);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!ask({1, 1, 0, 1, 0, 0, APP_SCAN_PERIOD}, reply)) {
      state.SkipWithError("READ failed");
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  int64_t overrunsAfter = 0;
  readApp(APP_OVERRUNS, &overrunsAfter);
  state.SetItemsProcessed(state.iterations());
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["max_ms"] = percentile(ms, 1.0);
  state.counters["overruns"] = static_cast<double>(overrunsAfter - overrunsBefore);
}
BENCHMARK(BM_ReadRoundTrip)->Iterations(1500)->UseRealTime()->Unit(benchmark::kMillisecond);

// Arg: scan period (ms). Each thread keeps one READ in flight.
void BM_ReadPipelined(benchmark::State& state) {
  const int period = static_cast<int>(state.range(0));
  if (state.thread_index() == 0) {
    if (!writeScanPeriod(period)) state.SkipWithError("WRITE scanPeriod failed");
  }
  host::Message reply;
  for (auto _ : state) {
    if (!ask({1, 1, 0, 1, 0, 0, APP_SCAN_PERIOD}, reply)) {
      state.SkipWithError("READ failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    int64_t minSleep = 20;
    readApp(APP_MIN_SLEEP_TIME, &minSleep);
    state.counters["ceiling_per_s"] = ceilingPerSecond(period, static_cast<double>(minSleep), BUSY_PAUSE_MS);
    state.counters["model_per_s"] = ceilingPerSecond(period, static_cast<double>(minSleep), measuredPauseMs);
    writeScanPeriod(50);
  }
}
BENCHMARK(BM_ReadPipelined)
    ->Arg(50)
    ->Arg(100)
    ->Threads(1)
    ->Threads(3)
    ->Threads(9)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_BusyPause(benchmark::State& state) {
  for (auto _ : state) SysUtil::sleep(static_cast<long long>(BUSY_PAUSE_MS * 1e6));
}
BENCHMARK(BM_BusyPause)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const std::string why = geteuid() != 0 ? "needs root: the engine starts as root and drops to \"daemon\""
                                          : vyntest::EngineHome::rootMissing();
  if (!why.empty()) {
    std::printf("bench_host_roundtrip: skipped: %s\n", why.c_str());
    return 0;
  }
  vyntest::EngineHome home;
  if (!home.error().empty()) {
    std::fprintf(stderr, "bench_host_roundtrip: %s\n", home.error().c_str());
    return 1;
  }
  vyntest::EngineProcess engine;
  if (!engine.start({home.homeOption()}, home.devicePath()) || !engine.waitForOutput("[App] starting\n")) {
    std::fprintf(stderr, "bench_host_roundtrip: the engine did not start (%s)\n%s", engine.error().c_str(),
                 engine.out().c_str());
    return 1;
  }
  int openErrno = 0;
  if (host::HostClient::open(home.devicePath().c_str(), host::HostClient::Options{}, client, &openErrno) !=
      host::Result::OK) {
    std::fprintf(stderr, "bench_host_roundtrip: cannot open the device: errno %d\n", openErrno);
    return 1;
  }
  // Writes are refused until the communication service has started.
  int64_t period = 0;
  const auto deadline = Clock::now() + vyntest::DEADLINE;
  while (!readApp(APP_SCAN_PERIOD, &period)) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "bench_host_roundtrip: the engine does not answer\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  measuredPauseMs = measurePauseMs(100);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  client.reset();
  return 0;
}
