// Loading and saving a 10,000-component application with 10,000 links,
// against RapidJSON alone parsing and printing the same text.
//
// Targets: a load takes at most 3 times the plain parse (BM_RapidJsonParse
// vs BM_AppLoad), a save at most 2 times the plain print (BM_RapidJsonPrint
// vs BM_AppSaveApp). BM_AppLoadApp leaves out the file read and the mods
// step; BM_AppSaveDurable is the whole durable save (with its fsyncs) and
// shows what the disk adds.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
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
    app.save();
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
  for (auto _ : state) app.save();
}

BENCHMARK(BM_RapidJsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppLoadApp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonPrint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppSaveApp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppSaveDurable)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
