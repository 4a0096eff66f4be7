// READs through the real device: the real engine (started here in a home
// of its own, as root; it drops to "daemon") and the host client library,
// beside the floor of any such device on this machine, measured in the same
// run.
//
//   BM_EmptyFuseRoundTrip  the floor: a write of a READ-sized request to a
//                          device file of this program's own (the same
//                          mounted-file endpoint the engine serves, with a
//                          handler that only echoes the bytes back), then
//                          the read of that reply. Latency median and 99th
//                          percentile; every reply must be the bytes sent.
//                          /0 back to back, /1 at any phase (as below).
//   BM_ReadRoundTrip       one READ of scanPeriod at a time, back to back,
//                          at the default 50 ms period: latency median, 99th
//                          percentile and maximum; every reply must carry
//                          the period in force (else the case fails).
//   BM_ReadAtAnyPhase      the same, with a pause of a random part of the
//                          period before each READ, so that requests land
//                          at every point of the scan cycle, mostly while
//                          the engine waits out its period.
//   BM_FirstReadOfNewHost  a new host program's first request: open the
//                          device (a new client), one READ, close; p50/p99
//                          are the READ's latency alone, from its write to
//                          its reply.
//   BM_ReadPipelined       several READs in flight (one client thread per
//                          request in flight, fewer than the 10 replies the
//                          engine queues), at periods of 50 and 100 ms:
//                          READs per second.
//
// Needs root; as any other user it says so and exits with 0.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "EngineProcess.h"
#include "HostClient.h"
#include "Percentiles.h"
#include "platform/DeviceEndpoint.h"
#include "SkippedHere.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int TIMEOUT_MS = 5000;
constexpr uint8_t APP_SCAN_PERIOD = 5;
constexpr int DEFAULT_PERIOD_MS = 50;

std::string devicePath;
std::string floorPath;
std::unique_ptr<host::HostClient> client;
// The period the engine runs with (what every READ of scanPeriod answers).
std::atomic<int> periodInForce{DEFAULT_PERIOD_MS};

// The floor's device: a write is kept and handed back to the next read, at
// once when the read comes after it, else as soon as the write arrives.
class EchoHandler final : public platform::DeviceHandler {
 public:
  explicit EchoHandler(platform::DeviceEndpoint* ep) : ep_(ep) {}
  int onOpen(int) override { return 0; }
  void onClose(int) override {}
  void onRead(int id, size_t, bool, int) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (len_ > 0) {
      ep_->reply(id, data_, len_);
      len_ = 0;
    } else {
      pending_ = id;
    }
  }
  int onWrite(const uint8_t* data, size_t len, int) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (len > sizeof data_) len = sizeof data_;
    if (pending_ > 0) {
      ep_->reply(pending_, data, len);
      pending_ = 0;
    } else {
      std::memcpy(data_, data, len);
      len_ = len;
    }
    return static_cast<int>(len);
  }
  void onInterrupt(int id) override { ep_->replyError(id, EINTR); }

 private:
  platform::DeviceEndpoint* ep_;
  std::mutex mu_;
  uint8_t data_[256] = {};
  size_t len_ = 0;
  int pending_ = 0;
};

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

using vynbench::percentile;

void reportLatencies(benchmark::State& state, const std::vector<double>& ms) {
  state.counters["p50_us"] = percentile(ms, 0.50) * 1000.0;
  state.counters["p99_us"] = percentile(ms, 0.99) * 1000.0;
  state.counters["max_us"] = percentile(ms, 1.0) * 1000.0;
}

// Sends msg (a header, then the payload) and waits for the reply; false when
// none came or it is an error reply.
bool ask(host::HostClient& c, std::vector<uint8_t> msg, host::Message& reply) {
  return c.request(msg.data(), msg.size(), reply, TIMEOUT_MS) == host::Result::OK && !reply.isError();
}

// The int of a READ reply (its value bytes after the 8-byte head).
bool intOf(const host::Message& reply, int64_t* value) {
  if (reply.bytes.size() < 9) return false;
  int64_t v = 0;
  for (size_t i = 8; i < reply.bytes.size(); ++i) v = v << 8 | reply.bytes[i];
  *value = v;
  return true;
}

// One READ of the App's scanPeriod: its latency in ms, or a negative value
// when it failed or did not answer the period in force.
double timedRead(host::HostClient& c) {
  host::Message reply;
  const auto t0 = Clock::now();
  if (!ask(c, {1, 1, 0, 1, 0, 0, APP_SCAN_PERIOD}, reply)) return -1;
  const double ms = msSince(t0);
  int64_t v = 0;
  if (!intOf(reply, &v) || v != periodInForce.load()) return -1;
  return ms;
}

bool writeScanPeriod(int ms) {
  host::Message reply;
  if (!ask(*client,
           {1, 2, 0, 1, 0, 0, APP_SCAN_PERIOD, 4, static_cast<uint8_t>(ms >> 24), static_cast<uint8_t>(ms >> 16),
            static_cast<uint8_t>(ms >> 8), static_cast<uint8_t>(ms)},
           reply)) {
    return false;
  }
  periodInForce.store(ms);
  return true;
}

// Arg 1: a pause of a random part of the period before each round trip, as
// BM_ReadAtAnyPhase makes, so the floor's serving thread is as asleep as
// the engine's threads are there.
void BM_EmptyFuseRoundTrip(benchmark::State& state) {
  const bool anyPhase = state.range(0) != 0;
  std::mt19937 rng(777);
  std::uniform_int_distribution<int> pauseUs(0, DEFAULT_PERIOD_MS * 1000);
  const int fd = ::open(floorPath.c_str(), O_RDWR);
  if (fd < 0) {
    state.SkipWithError("cannot open the floor's device");
    return;
  }
  // A READ request's size: header (4), component id (2), slot (1).
  const uint8_t request[7] = {1, 1, 0, 1, 0, 0, APP_SCAN_PERIOD};
  uint8_t back[64];
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    if (anyPhase) {
      state.PauseTiming();
      std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(rng)));
      state.ResumeTiming();
    }
    const auto t0 = Clock::now();
    if (::write(fd, request, sizeof request) != static_cast<ssize_t>(sizeof request) ||
        ::read(fd, back, sizeof back) != static_cast<ssize_t>(sizeof request) ||
        std::memcmp(back, request, sizeof request) != 0) {
      state.SkipWithError("the echo did not come back");
      break;
    }
    ms.push_back(msSince(t0));
  }
  ::close(fd);
  reportLatencies(state, ms);
}
BENCHMARK(BM_EmptyFuseRoundTrip)->Arg(0)->Iterations(1500)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmptyFuseRoundTrip)->Arg(1)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ReadRoundTrip(benchmark::State& state) {
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    const double t = timedRead(*client);
    if (t < 0) {
      state.SkipWithError("READ failed or answered another period");
      return;
    }
    ms.push_back(t);
  }
  state.SetItemsProcessed(state.iterations());
  reportLatencies(state, ms);
}
BENCHMARK(BM_ReadRoundTrip)->Iterations(1500)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ReadAtAnyPhase(benchmark::State& state) {
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> pauseUs(0, DEFAULT_PERIOD_MS * 1000);
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(rng)));
    state.ResumeTiming();
    const double t = timedRead(*client);
    if (t < 0) {
      state.SkipWithError("READ failed or answered another period");
      return;
    }
    ms.push_back(t);
  }
  reportLatencies(state, ms);
}
BENCHMARK(BM_ReadAtAnyPhase)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A new host is a new process (the engine tells hosts apart by process), so
// each iteration runs this program again as one (`--first-read DEVICE`),
// which prints its first READ's latency in microseconds.
std::string selfPath;

double firstReadInNewProcess() {
  const std::string cmd = "'" + selfPath + "' --first-read '" + devicePath + "' " + std::to_string(periodInForce.load());
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  double us = -1;
  if (std::fscanf(p, "%lf", &us) != 1) us = -1;
  if (pclose(p) != 0) return -1;
  return us / 1000.0;
}

int firstReadMain(const char* device, int period) {
  periodInForce.store(period);
  std::unique_ptr<host::HostClient> fresh;
  if (host::HostClient::open(device, host::HostClient::Options{}, fresh, nullptr) != host::Result::OK) return 1;
  const double ms = timedRead(*fresh);
  if (ms < 0) return 1;
  std::printf("%.1f\n", ms * 1000.0);
  return 0;
}

void BM_FirstReadOfNewHost(benchmark::State& state) {
  std::mt19937 rng(54321);
  std::uniform_int_distribution<int> pauseUs(0, DEFAULT_PERIOD_MS * 1000);
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(rng)));
    const double t = firstReadInNewProcess();
    if (t < 0) {
      state.SkipWithError("a new host's first READ failed or answered another period");
      return;
    }
    ms.push_back(t);
  }
  reportLatencies(state, ms);
}
BENCHMARK(BM_FirstReadOfNewHost)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

// Arg: scan period (ms). Each thread keeps one READ in flight.
void BM_ReadPipelined(benchmark::State& state) {
  const int period = static_cast<int>(state.range(0));
  if (state.thread_index() == 0 && !writeScanPeriod(period)) state.SkipWithError("WRITE scanPeriod failed");
  for (auto _ : state) {
    if (timedRead(*client) < 0) {
      state.SkipWithError("READ failed or answered another period");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) writeScanPeriod(DEFAULT_PERIOD_MS);
}
BENCHMARK(BM_ReadPipelined)
    ->Arg(50)
    ->Arg(100)
    ->Threads(1)
    ->Threads(3)
    ->Threads(9)
    ->Iterations(1000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--first-read") == 0) return firstReadMain(argv[2], std::atoi(argv[3]));
  selfPath = argv[0];
  if (vynbench::skippedHere("bench_host_roundtrip")) return 0;
  vyntest::EngineHome home;
  if (!home.error().empty()) {
    std::fprintf(stderr, "bench_host_roundtrip: %s\n", home.error().c_str());
    return 1;
  }
  devicePath = home.devicePath();

  // The floor's own device beside the engine's.
  floorPath = home.dir() + "/echo.dev";
  std::unique_ptr<platform::DeviceEndpoint> echo = platform::newFuseEndpoint();
  EchoHandler handler(echo.get());
  if (echo->attach(floorPath.c_str(), &handler) != 0) {
    std::fprintf(stderr, "bench_host_roundtrip: cannot mount the floor's device: %s\n",
                 platform::endpointProblem(floorPath.c_str()).c_str());
    return 1;
  }
  std::thread echoThread([&] { echo->serve(); });

  vyntest::EngineProcess engine;
  if (!engine.start({home.homeOption()}, devicePath) || !engine.waitForOutput("[App] starting\n")) {
    std::fprintf(stderr, "bench_host_roundtrip: the engine did not start (%s)\n%s", engine.error().c_str(),
                 engine.out().c_str());
    return 1;
  }
  int openErrno = 0;
  if (host::HostClient::open(devicePath.c_str(), host::HostClient::Options{}, client, &openErrno) !=
      host::Result::OK) {
    std::fprintf(stderr, "bench_host_roundtrip: cannot open the device: errno %d\n", openErrno);
    return 1;
  }
  // Writes are refused until the communication service has started.
  const auto deadline = Clock::now() + vyntest::DEADLINE;
  while (!writeScanPeriod(DEFAULT_PERIOD_MS)) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "bench_host_roundtrip: the engine does not answer\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  client.reset();
  echo->detach();
  echoThread.join();
  return 0;
}
