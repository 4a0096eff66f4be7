// The fixed cost of a scan: the CPU time the real engine's engine thread
// spends per scan running the default application (no "app.vyn"; its
// period is 50 ms), taken from the kernel's count of the thread's time on
// the processor (/proc/<pid>/task/<tid>/schedstat: user and kernel time,
// the sleep's wake-up included) over windows of 2 s, divided by the scans
// of the window (window / period). Reported as the manual time per
// iteration, one iteration per window; ipc_thread_us_per_scan is the
// device thread's time in the same window (idle: no host talks).
//
// SleepWakeFloor is the same machine's floor for any loop that sleeps once
// per period: a thread of this program doing nothing but sleep up to the
// next 50 ms deadline (SysUtil::sleepUntil, as the engine's scan loop
// sleeps), measured exactly as the engine thread is (its schedstat over the
// same windows, divided by the periods of the window), so that nothing is
// added to it that the engine's figure does not hold: reading a thread's
// own CPU clock is a system call, nearly 2 us on a virtual machine.
// SleepStatFloor adds the one look-up of the working directory that the
// communication stack makes per work call while no host talks (a stat of
// the engine's home), so that the engine's own share is DefaultAppScan
// minus it. DefaultAppScan also runs that sleeping and looking-up thread
// beside the engine, in the same windows (on the same processor when the
// program is pinned: the engine inherits its affinity), and reports its
// floor (sleep_stat_floor_us_per_scan) and the engine's share over it
// (engine_share_us_per_scan), a pair the machine's other load moves alike.
//
// The engine runs as root (the system tests' harness starts it in a home
// of its own); without root the program says so and exits.
#include <benchmark/benchmark.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "EngineProcess.h"
#include "base/SysUtil.h"
#include "SkippedHere.h"

namespace {

constexpr int64_t kPeriodNs = 50'000'000;  // the default application's scan period
constexpr int64_t kWindowNs = 2'000'000'000;

vyntest::EngineProcess* gEngine = nullptr;
std::string gHomeDir;

// Time on the processor of one thread in ns (first field of schedstat), or -1.
int64_t threadRunNs(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
  long long ns = -1;
  if (!(in >> ns)) return -1;
  return ns;
}

std::string threadName(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// A thread that sleeps up to each next period's deadline until told to
// stop, with a stat of the engine's home before each sleep when `statHome`.
class PeriodicSleeper {
 public:
  explicit PeriodicSleeper(bool statHome)
      : thread_([this, statHome] {
          tid_.store(gettid());
          int64_t deadline = SysUtil::ticks();
          while (!stop_.load()) {
            if (statHome) {
              struct stat st {};
              if (stat(gHomeDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) statFailed_.store(true);
            }
            deadline += kPeriodNs;
            SysUtil::sleepUntil(deadline);
          }
        }) {
    while (tid_.load() == 0) std::this_thread::yield();
  }
  ~PeriodicSleeper() {
    stop_.store(true);
    thread_.join();
  }
  pid_t tid() const { return tid_.load(); }
  bool statFailed() const { return statFailed_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> statFailed_{false};
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

// The time on the processor per period of one thread of `pid`, over one
// window: its schedstat before and after, divided by the periods of the
// window's measured length; -1 when schedstat cannot be read.
double runNsPerPeriod(pid_t pid, pid_t tid) {
  const int64_t r0 = threadRunNs(pid, tid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::nanoseconds(kWindowNs));
  const double windowNs = static_cast<double>(std::chrono::nanoseconds(std::chrono::steady_clock::now() - t0).count());
  const int64_t r1 = threadRunNs(pid, tid);
  if (r0 < 0 || r1 < 0) return -1;
  return static_cast<double>(r1 - r0) / (windowNs / static_cast<double>(kPeriodNs));
}

void BM_DefaultAppScan(benchmark::State& state) {
  const pid_t pid = gEngine->pid();
  pid_t engineTid = -1, ipcTid = -1;
  for (pid_t tid : vyntest::threadIds(pid)) {
    const std::string name = threadName(pid, tid);
    if (name == "engine") engineTid = tid;
    if (name == "ipc") ipcTid = tid;
  }
  if (engineTid < 0) {
    state.SkipWithError("no engine thread");
    return;
  }
  // The floor measured beside the engine, in the same windows on the same
  // processor, so that what else the machine runs weighs on both alike.
  PeriodicSleeper floor(true);
  double enginePerScan = 0, ipcPerScan = 0, floorSum = 0, shareSum = 0;
  for (auto _ : state) {
    const int64_t e0 = threadRunNs(pid, engineTid);
    const int64_t i0 = ipcTid >= 0 ? threadRunNs(pid, ipcTid) : 0;
    const int64_t f0 = threadRunNs(getpid(), floor.tid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::nanoseconds(kWindowNs));
    const double windowNs = static_cast<double>(std::chrono::nanoseconds(std::chrono::steady_clock::now() - t0).count());
    const int64_t e1 = threadRunNs(pid, engineTid);
    const int64_t i1 = ipcTid >= 0 ? threadRunNs(pid, ipcTid) : 0;
    const int64_t f1 = threadRunNs(getpid(), floor.tid());
    if (e0 < 0 || e1 < 0 || f0 < 0 || f1 < 0) {
      state.SkipWithError("cannot read the engine thread's schedstat");
      return;
    }
    const double scans = windowNs / static_cast<double>(kPeriodNs);
    enginePerScan = static_cast<double>(e1 - e0) / scans;
    ipcPerScan = static_cast<double>(i1 - i0) / scans;
    const double floorPerScan = static_cast<double>(f1 - f0) / scans;
    floorSum += floorPerScan;
    shareSum += enginePerScan - floorPerScan;
    state.SetIterationTime(enginePerScan * 1e-9);
    gEngine->drainOutput();
  }
  if (floor.statFailed()) state.SkipWithError("the home is not a directory");
  const double windows = static_cast<double>(state.iterations());
  state.counters["ipc_thread_us_per_scan"] = ipcPerScan / 1e3;
  state.counters["sleep_stat_floor_us_per_scan"] = floorSum / windows / 1e3;
  state.counters["engine_share_us_per_scan"] = shareSum / windows / 1e3;
}
BENCHMARK(BM_DefaultAppScan)->Iterations(5)->UseManualTime()->Unit(benchmark::kMicrosecond);

void runFloor(benchmark::State& state, bool statHome) {
  PeriodicSleeper sleeper(statHome);
  for (auto _ : state) {
    const double perPeriod = runNsPerPeriod(getpid(), sleeper.tid());
    if (perPeriod < 0) {
      state.SkipWithError("cannot read the sleeping thread's schedstat");
      return;
    }
    state.SetIterationTime(perPeriod * 1e-9);
  }
  if (sleeper.statFailed()) state.SkipWithError("the home is not a directory");
}

void BM_SleepWakeFloor(benchmark::State& state) { runFloor(state, false); }
BENCHMARK(BM_SleepWakeFloor)->Iterations(5)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SleepStatFloor(benchmark::State& state) { runFloor(state, true); }
BENCHMARK(BM_SleepStatFloor)->Iterations(5)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (vynbench::skippedHere("bench_scan_fixed")) return 0;
  vyntest::EngineHome home;
  if (!home.error().empty()) {
    std::fprintf(stderr, "bench_scan_fixed: %s\n", home.error().c_str());
    return 1;
  }
  vyntest::EngineProcess engine;
  if (!engine.start({home.homeOption()}, home.devicePath()) || !engine.waitForOutput("[App] starting\n")) {
    std::fprintf(stderr, "bench_scan_fixed: the engine did not start (%s)\n%s", engine.error().c_str(),
                 engine.out().c_str());
    return 1;
  }
  if (engine.out().find("Run default application") == std::string::npos) {
    std::fprintf(stderr, "bench_scan_fixed: the engine does not run the default application\n%s",
                 engine.out().c_str());
    return 1;
  }
  // Past the start-up's own work.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  gEngine = &engine;
  gHomeDir = home.dir();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gEngine = nullptr;
  return 0;
}
