// Loading and saving a 10,000-component application with 10,000 links,
// against RapidJSON alone parsing and printing the same text.
//
// Targets: a load takes at most 3 times the plain parse (BM_RapidJsonParse
// vs BM_AppLoad), a save at most 2 times the plain print (BM_RapidJsonPrint
// vs BM_AppSaveApp). BM_AppLoadApp leaves out the file read and the mods
// step; BM_AppSaveDurable is the whole durable save (with its fsyncs) and
// shows what the disk adds.
//
// BM_LoadPeakMemory: the memory a load of that application needs, in a
// fresh process (this program started again with --load-peak=DIR, which
// loads DIR/app.vyn once): the peak resident size while loading (VmHWM)
// and the resident size after it, both as growth over the process before
// the load (the peak reset to the resident size just before the load
// through /proc/self/clear_refs), per component; load_peak_to_resident is
// their ratio. heap_in_use_bytes_per_comp is the growth of the bytes the
// allocator has handed out and not taken back (mallinfo2), so that a
// resident size that holds freed but retained heap shows as such.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "comm/CatalogData.h"
#include "core/App.h"
#include "core/Folder.h"
#include "core/Link.h"
#include "core/Log.h"
#include "core/Streams.h"
#include "core/Sys.h"
#include "core/FileStore.h"
#include "base/PlatUtil.h"
#include "support/MemoryStreams.h"

namespace {

// This program, for the benchmarks that measure in a fresh process of it.
std::string gSelfPath = "/proc/self/exe";

using testing_support::MemoryIn;
using testing_support::StringOut;

constexpr int kGroups = 100;
constexpr int kPerGroup = 99;  // 100 folders holding 99 each: 10,000 components

std::string readAll(const char* name) {
  std::string out;
  FILE* fp = std::fopen(name, "rb");
  if (fp == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
  std::fclose(fp);
  return out;
}

// The working directory with the saved application, set up once.
struct Fixture {
  std::string dir;
  std::string text;

  Fixture() {
    char tmpl[] = "/tmp/vynbench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr || chdir(tmpl) != 0) std::abort();
    dir = tmpl;
    core::Log::optionalConsole = false;
    core::appLog().setLevel(1);
    core::initFileStores(core::catalogFile());
    core::Link::initFunctions();
    core::App& app = core::Sys::app;
    app.initSlotData();
    app.initApp(10001);
    app.setFileName("app.vyn");
    core::Component* all[kGroups * (kPerGroup + 1)];
    int n = 0;
    char name[16];
    for (int g = 0; g < kGroups; ++g) {
      std::snprintf(name, sizeof name, "G%d", g);
      core::Component& group = app.add(app, name, core::Folder::TYPE);
      all[n++] = &group;
      for (int i = 0; i < kPerGroup; ++i) {
        std::snprintf(name, sizeof name, "F%d", i);
        core::Component& f = app.add(group, name, core::Folder::TYPE);
        f.setInt(core::Component::SLOT_META, g * 1000 + i);
        all[n++] = &f;
      }
    }
    // 10,000 int-to-int links, one into every component's meta.
    for (int i = 0; i < n; ++i) {
      core::Component& to = *all[(i + 1) % n];
      if (app.addLink(*all[i], core::Component::SLOT_META, to, core::Component::SLOT_META) == nullptr) std::abort();
    }
    if (!app.save()) std::abort();
    text = readAll("app.vyn");
    if (text.empty()) std::abort();
  }
  ~Fixture() {
    core::Sys::app.cleanupApp();
    std::filesystem::remove_all(dir);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_RapidJsonParse(benchmark::State& state) {
  const std::string& text = fixture().text;
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    benchmark::DoNotOptimize(doc.IsObject());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_AppLoad(benchmark::State& state) {
  fixture();
  core::App& app = core::Sys::app;
  for (auto _ : state) {
    state.PauseTiming();
    app.cleanupApp();
    app.initSlotData();
    state.ResumeTiming();
    if (app.load() != 0) state.SkipWithError("load failed");
  }
  state.counters["components"] = app.maxId();
}

void BM_AppLoadApp(benchmark::State& state) {
  const std::string& text = fixture().text;
  core::App& app = core::Sys::app;
  for (auto _ : state) {
    state.PauseTiming();
    app.cleanupApp();
    app.initSlotData();
    MemoryIn in(text.data(), text.size());
    state.ResumeTiming();
    if (app.loadApp(in, static_cast<int>(text.size())) != 0) state.SkipWithError("loadApp failed");
  }
}

void BM_RapidJsonPrint(benchmark::State& state) {
  rapidjson::Document doc;
  doc.Parse(fixture().text.c_str());
  for (auto _ : state) {
    rapidjson::StringBuffer sb;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> w(sb);
    w.SetIndent('\t', 1);
    doc.Accept(w);
    benchmark::DoNotOptimize(sb.GetSize());
  }
}

void BM_AppSaveApp(benchmark::State& state) {
  fixture();
  core::App& app = core::Sys::app;
  app.cleanupApp();
  app.initSlotData();
  if (app.load() != 0) state.SkipWithError("load failed");
  StringOut out;
  for (auto _ : state) {
    out.text.clear();
    if (app.saveApp(out) != 0) state.SkipWithError("saveApp failed");
  }
  if (out.text != fixture().text) state.SkipWithError("the text differs from the saved file");
}

void BM_AppSaveDurable(benchmark::State& state) {
  fixture();
  core::App& app = core::Sys::app;
  app.cleanupApp();
  app.initSlotData();
  if (app.load() != 0) state.SkipWithError("load failed");
  for (auto _ : state) {
    if (!app.save()) {
      state.SkipWithError("save failed");
      break;
    }
  }
}

// "VmHWM:" or "VmRSS:" of /proc/self/status in kB, or -1.
long statusKb(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  const size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, n) == 0) {
      kb = std::strtol(line + n, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kb;
}

constexpr const char* kLoadPeakOption = "--load-peak=";

// Bytes handed out by malloc and not freed.
long heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<long>(m.uordblks + m.hblkhd);
}

// The child's side: loads DIR/app.vyn and prints
// "<peak growth kB> <resident growth kB> <components> <heap growth bytes>".
int loadPeakChild(const char* dir) {
  if (chdir(dir) != 0) return 1;
  core::Log::optionalConsole = false;
  core::appLog().setLevel(1);
  core::initFileStores(core::catalogFile());
  core::Link::initFunctions();
  core::App& app = core::Sys::app;
  if (!app.initSlotData()) return 1;
  app.setFileName("app.vyn");
  // Writing 5 to clear_refs puts the peak (VmHWM) back to the resident
  // size now, so that the peak after the load is the load's own.
  FILE* clear = std::fopen("/proc/self/clear_refs", "w");
  if (clear == nullptr || std::fputs("5", clear) < 0 || std::fclose(clear) != 0) return 2;
  const long heapBefore = heapInUse();
  const long before = statusKb("VmRSS:");
  const long peakBefore = statusKb("VmHWM:");
  if (before < 0 || peakBefore < 0 || peakBefore > before + 64) return 4;
  if (app.load() != 0) return 3;
  const long peak = statusKb("VmHWM:");
  const long after = statusKb("VmRSS:");
  std::printf("%ld %ld %d %ld\n", peak - before, after - before, app.maxId(), heapInUse() - heapBefore);
  return 0;
}

void BM_LoadPeakMemory(benchmark::State& state) {
  const std::string dir = fixture().dir;
  long peakKb = -1, residentKb = -1, heapBytes = -1;
  int components = 0;
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("no pipe");
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string option = kLoadPeakOption + dir;
    char program[] = "bench_app_file";
    char* argv[] = {program, const_cast<char*>(option.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, gSelfPath.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    char chunk[128];
    ssize_t n;
    while (spawned == 0 && (n = read(fds[0], chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(out.c_str(), "%ld %ld %d %ld", &peakKb, &residentKb, &components, &heapBytes) != 4) {
      state.SkipWithError(("the loading process failed: status " + std::to_string(status) + ", output \"" + out + "\"").c_str());
      return;
    }
  }
  if (components < kGroups * (kPerGroup + 1) || residentKb <= 0) {
    state.SkipWithError("the application did not load whole");
    return;
  }
  state.counters["components"] = components;
  state.counters["load_peak_bytes_per_comp"] = static_cast<double>(peakKb) * 1024.0 / components;
  state.counters["resident_bytes_per_comp"] = static_cast<double>(residentKb) * 1024.0 / components;
  state.counters["load_peak_to_resident"] = static_cast<double>(peakKb) / static_cast<double>(residentKb);
  state.counters["heap_in_use_bytes_per_comp"] = static_cast<double>(heapBytes) / components;
}

BENCHMARK(BM_RapidJsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppLoadApp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonPrint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppSaveApp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppSaveDurable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The measuring process is this program again, found by the path it was
  // started by (under valgrind, /proc/self/exe would be the tool).
  if (char* self = realpath(argv[0], nullptr)) {
    gSelfPath = self;
    std::free(self);
  }
  if (argc == 2 && std::strncmp(argv[1], kLoadPeakOption, std::strlen(kLoadPeakOption)) == 0) {
    return loadPeakChild(argv[1] + std::strlen(kLoadPeakOption));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
