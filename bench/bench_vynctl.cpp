// vynctl as a person runs it: each iteration starts the vynctl binary as
// a process of its own against the real engine (started here in a home of
// its own, as root; it drops to "daemon") and waits for it to end. The
// time is the whole process: start, open of the device, catalog, requests,
// output, exit. Every run's exit code and output are checked.
//
//   BM_ProcessFloor    `vynctl --version`: starting and ending the process
//                      alone, nothing asked of the engine.
//   BM_ReadFloor       one READ over a client held open by this process:
//                      the engine's own answer time, the least any command
//                      that asks something can take beyond the process.
//   BM_Read            `vynctl read . scanPeriod` with the catalog already
//                      in the cache (the first run, before the timing,
//                      fills it). Target p50 <= 10 ms.
//   BM_TreeFloor       the questions of a tree of 1,000 components (name,
//                      type and children of each) asked by this process
//                      with as many in flight as vynctl keeps: the engine's
//                      pace for that work. frames_per_write and
//                      frames_per_read count how many requests went out
//                      in one write() and replies came in one read().
//   BM_Tree            `vynctl tree Plant` of 1,000 components; the output
//                      must hold one line per component. Target <= 150 ms.
//   BM_TreeValues      `vynctl tree Plant --values`; one line per component
//                      and one per value. Target <= 300 ms.
//   BM_ApplyFloor      the edits of the apply file below made by this
//                      process (one request each: 420 COMPONENT_REQ adds,
//                      300 WRITEs, 280 LINK_REQs), adds first, then the
//                      rest, with as many in flight as vynctl keeps.
//   BM_Apply           `vynctl apply` of a file of 1,000 lines: 20 folders,
//                      400 components in them, 300 writes and 280 links;
//                      it must print one line per line and the tree must
//                      hold every component. Target <= 1 s. The built
//                      folders are removed between iterations, untimed.
//
// The counters give the median (p50_ms) and the 99th percentile.
//
// VYN_BENCH_VYNCTL names another vynctl binary to measure (for a figure
// of an earlier build). Needs root; as any other user it says so and
// exits with 0.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EngineProcess.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "InFlight.h"
#include "Percentiles.h"
#include "comm/WireMsg.h"
#include "SkippedHere.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int TIMEOUT_MS = 5000;
constexpr uint8_t APP_SCAN_PERIOD = 5;
// Plant, 9 folders and 110 components in each: 1,000 components.
constexpr int FOLDERS = 9;
constexpr int PER_FOLDER = 110;
constexpr int TREE_COMPONENTS = 1 + FOLDERS + FOLDERS * PER_FOLDER;

std::string vynctlPath;
std::string device;
std::string cacheDir;
std::unique_ptr<host::HostClient> client;
std::unique_ptr<host::EngineCalls> calls;
std::vector<uint16_t> treeIds;  // every component of the tree

// Runs vynctl with `args` to its end; its exit code (or -1) and its
// standard output.
int runVynctl(const std::vector<std::string>& args, std::string& out) {
  std::vector<std::string> argStore = {vynctlPath};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "VYN_DEV=", 8) != 0 && std::strncmp(*e, "VYN_CACHE_DIR=", 14) != 0) envStore.emplace_back(*e);
  }
  envStore.push_back("VYN_DEV=" + device);
  envStore.push_back("VYN_CACHE_DIR=" + cacheDir);
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  out.clear();
  if (rc == 0) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }
  ::close(pipeFds[0]);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

size_t lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

using vynbench::reportPercentiles;

// Times `args` runs; `check` says whether a run's output shows the work.
template <class Check>
void timeVynctl(benchmark::State& state, const std::vector<std::string>& args, Check check) {
  std::vector<double> ms;
  std::string out;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const int code = runVynctl(args, out);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (code != 0 || !check(out)) {
      state.SkipWithError(("vynctl " + args[0] + " failed (exit " + std::to_string(code) + "): " +
                           out.substr(0, 200)).c_str());
      return;
    }
  }
  reportPercentiles(state, ms);
}

void BM_ProcessFloor(benchmark::State& state) {
  timeVynctl(state, {"--version"}, [](const std::string& out) { return out.rfind("vynctl ", 0) == 0; });
}
BENCHMARK(BM_ProcessFloor)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReadFloor(benchmark::State& state) {
  std::vector<double> ms;
  std::vector<host::PropValue> values;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!calls->read(0, {APP_SCAN_PERIOD}, values).ok() || values.size() != 1 || values[0].value.i != 50) {
      state.SkipWithError("READ failed");
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  reportPercentiles(state, ms);
}
BENCHMARK(BM_ReadFloor)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Read(benchmark::State& state) {
  timeVynctl(state, {"read", ".", "scanPeriod"}, [](const std::string& out) { return out == "scanPeriod = 50 ms\n"; });
}
BENCHMARK(BM_Read)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TreeFloor(benchmark::State& state) {
  std::vector<double> ms;
  const host::Stats before = client->stats();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::vector<std::string> names(treeIds.size()), types(treeIds.size());
    std::vector<std::vector<uint16_t>> children(treeIds.size());
    std::vector<host::Outcome> outcomes(treeIds.size() * 3);
    host::inFlight(outcomes.size(), host::REQUESTS_IN_FLIGHT, [&](size_t i) {
      const size_t n = i / 3;
      switch (i % 3) {
        case 0: outcomes[i] = calls->name(treeIds[n], names[n]); break;
        case 1: outcomes[i] = calls->typeName(treeIds[n], types[n]); break;
        default: outcomes[i] = calls->children(treeIds[n], children[n]); break;
      }
    });
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    size_t kids = 0;
    for (const auto& c : children) kids += c.size();
    const bool allOk = std::all_of(outcomes.begin(), outcomes.end(), [](const host::Outcome& o) { return o.ok(); });
    if (!allOk || kids != treeIds.size() - 1) {
      state.SkipWithError("a tree question failed");
      return;
    }
  }
  reportPercentiles(state, ms);
  // How the exchanges went over the device: frames per write() (requests
  // that went out together) and per read() (replies handed over together).
  const host::Stats after = client->stats();
  const auto per = [](uint64_t frames, uint64_t calls) { return calls == 0 ? 0.0 : double(frames) / double(calls); };
  state.counters["frames_per_write"] = per(after.framesWritten - before.framesWritten, after.writes - before.writes);
  state.counters["frames_per_read"] = per(after.framesRead - before.framesRead, after.reads - before.reads);
}
BENCHMARK(BM_TreeFloor)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Tree(benchmark::State& state) {
  timeVynctl(state, {"tree", "Plant"}, [](const std::string& out) {
    return lines(out) == TREE_COMPONENTS && out.rfind("Plant (", 0) == 0;
  });
}
BENCHMARK(BM_Tree)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TreeValues(benchmark::State& state) {
  // A folder has two readable slots: meta and exeParam.
  timeVynctl(state, {"tree", "Plant", "--values"}, [](const std::string& out) {
    return lines(out) == TREE_COMPONENTS * 3 && out.find("  .meta = 1\n") != std::string::npos;
  });
}
BENCHMARK(BM_TreeValues)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- apply ---------------------------------------------------------------
constexpr int APPLY_FOLDERS = 20;
constexpr int APPLY_COMPS = 400;
constexpr int APPLY_WRITES = 300;
constexpr int APPLY_LINKS = 280;
std::string applyFile;

std::string applyComp(int i) { return "Bulk" + std::to_string(i % APPLY_FOLDERS) + "/c" + std::to_string(i); }

// The lines; components round the folders, so that adds to different
// folders follow each other.
std::string applyText() {
  std::string t = "# 1,000 lines\n";
  for (int f = 0; f < APPLY_FOLDERS; ++f) t += "add . Bulk" + std::to_string(f) + " core.sys::Folder\n";
  for (int i = 0; i < APPLY_COMPS; ++i) {
    t += "add Bulk" + std::to_string(i % APPLY_FOLDERS) + " c" + std::to_string(i) + " core.sys::Folder\n";
  }
  for (int i = 0; i < APPLY_WRITES; ++i) t += "write " + applyComp(i) + " meta " + std::to_string(100 + i) + "\n";
  for (int i = 0; i < APPLY_LINKS; ++i) t += "link " + applyComp(i) + " meta " + applyComp(i + 1) + " meta\n";
  return t;
}

bool removeBulk() {
  bool ok = true;
  for (int f = 0; f < APPLY_FOLDERS; ++f) {
    uint16_t id;
    const host::Outcome o = calls->removeComponent("Bulk" + std::to_string(f), id);
    ok = ok && (o.ok() || o.error == core::MsgErr::UNKNOWN_COMPONENT);
  }
  return ok;
}

void BM_ApplyFloor(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    if (!removeBulk()) {
      state.SkipWithError("the folders cannot be removed");
      return;
    }
    state.ResumeTiming();
    const auto t0 = Clock::now();
    std::vector<host::Outcome> outcomes(APPLY_FOLDERS + APPLY_COMPS + APPLY_WRITES + APPLY_LINKS);
    host::inFlight(APPLY_FOLDERS, host::REQUESTS_IN_FLIGHT, [&](size_t f) {
      uint16_t id;
      outcomes[f] = calls->addComponent(".", "Bulk" + std::to_string(f), "core.sys::Folder", id);
    });
    std::vector<uint16_t> ids(APPLY_COMPS);
    host::inFlight(APPLY_COMPS, host::REQUESTS_IN_FLIGHT, [&](size_t i) {
      outcomes[APPLY_FOLDERS + i] = calls->addComponent("Bulk" + std::to_string(i % APPLY_FOLDERS),
                                                        "c" + std::to_string(i), "core.sys::Folder", ids[i]);
    });
    host::inFlight(APPLY_WRITES + APPLY_LINKS, host::REQUESTS_IN_FLIGHT, [&](size_t k) {
      host::Outcome& o = outcomes[APPLY_FOLDERS + APPLY_COMPS + k];
      if (k < APPLY_WRITES) {
        host::Value v;
        v.typeId = 4;
        v.i = 100 + static_cast<int64_t>(k);
        o = calls->write(ids[k], 0, v);
      } else {
        const int i = static_cast<int>(k - APPLY_WRITES);
        o = calls->link(true, applyComp(i), "meta", applyComp(i + 1), "meta");
      }
    });
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!std::all_of(outcomes.begin(), outcomes.end(), [](const host::Outcome& o) { return o.ok(); })) {
      state.SkipWithError("an edit failed");
      return;
    }
  }
  reportPercentiles(state, ms);
  removeBulk();
}
BENCHMARK(BM_ApplyFloor)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Apply(benchmark::State& state) {
  std::vector<double> ms;
  std::string out;
  for (auto _ : state) {
    state.PauseTiming();
    if (!removeBulk()) {
      state.SkipWithError("the folders cannot be removed");
      return;
    }
    state.ResumeTiming();
    const auto t0 = Clock::now();
    const int code = runVynctl({"apply", applyFile}, out);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    state.PauseTiming();
    uint16_t last = 0;
    const bool built = calls->componentId("Bulk19.c399", last).ok();
    if (code != 0 || lines(out) != 1000 || !built) {
      state.SkipWithError(("vynctl apply failed (exit " + std::to_string(code) + "): " + out.substr(0, 200)).c_str());
      return;
    }
    state.ResumeTiming();
  }
  reportPercentiles(state, ms);
  removeBulk();
}
BENCHMARK(BM_Apply)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// Plant with its folders and their components, added side by side.
bool buildTree() {
  uint16_t plant = 0;
  if (!calls->addComponent(".", "Plant", "core.sys::Folder", plant).ok()) return false;
  treeIds.push_back(plant);
  for (int f = 0; f < FOLDERS; ++f) {
    uint16_t id = 0;
    if (!calls->addComponent("Plant", "f" + std::to_string(f), "core.sys::Folder", id).ok()) return false;
    treeIds.push_back(id);
  }
  std::vector<uint16_t> ids(FOLDERS * PER_FOLDER);
  std::vector<host::Outcome> outcomes(ids.size());
  host::inFlight(ids.size(), host::REQUESTS_IN_FLIGHT, [&](size_t i) {
    outcomes[i] = calls->addComponent("Plant/f" + std::to_string(i / PER_FOLDER), "c" + std::to_string(i),
                                      "core.sys::Folder", ids[i]);
  });
  for (const host::Outcome& o : outcomes) {
    if (!o.ok()) return false;
  }
  treeIds.insert(treeIds.end(), ids.begin(), ids.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (vynbench::skippedHere("bench_vynctl")) return 0;
  const char* other = std::getenv("VYN_BENCH_VYNCTL");
  vynctlPath = other != nullptr && other[0] != '\0' ? other : VYN_CTL_PATH;
  vyntest::EngineHome home;
  if (!home.error().empty()) {
    std::fprintf(stderr, "bench_vynctl: %s\n", home.error().c_str());
    return 1;
  }
  device = home.devicePath();
  cacheDir = home.dir() + "/vynctl-cache";
  vyntest::EngineProcess eng;
  if (!eng.start({home.homeOption()}, device) || !eng.waitForOutput("[App] starting\n")) {
    std::fprintf(stderr, "bench_vynctl: the engine did not start (%s)\n%s", eng.error().c_str(), eng.out().c_str());
    return 1;
  }
  int openErrno = 0;
  if (host::HostClient::open(device.c_str(), host::HostClient::Options{}, client, &openErrno) != host::Result::OK) {
    std::fprintf(stderr, "bench_vynctl: cannot open the device: errno %d\n", openErrno);
    return 1;
  }
  calls = std::make_unique<host::EngineCalls>(*client, TIMEOUT_MS);
  std::vector<host::PropValue> values;
  const auto deadline = Clock::now() + vyntest::DEADLINE;
  while (!calls->read(0, {APP_SCAN_PERIOD}, values).ok()) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "bench_vynctl: the engine does not answer\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!buildTree()) {
    std::fprintf(stderr, "bench_vynctl: the tree of %d components cannot be built\n", TREE_COMPONENTS);
    return 1;
  }
  applyFile = home.dir() + "/apply.txt";
  if (FILE* f = std::fopen(applyFile.c_str(), "w")) {
    const std::string text = applyText();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  // The first run fetches the catalog into the cache.
  std::string out;
  if (runVynctl({"read", ".", "scanPeriod"}, out) != 0) {
    std::fprintf(stderr, "bench_vynctl: %s read fails: %s\n", vynctlPath.c_str(), out.c_str());
    return 1;
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  calls.reset();
  client.reset();
  return 0;
}
