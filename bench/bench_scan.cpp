// Cost of one scan's execution phase per executed component and its
// incoming link, for chains of 1,000 to 50,000 components, with a count of
// every operator new made while scanning; and the memory an application
// takes.
//
// The application: folders of 250 components under the App; every
// component has a double input fed by one link from its predecessor and
// copies it to its double output when it executes, so with the head's input
// changed before each scan, every link carries a new value and every
// target is notified in every scan.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/App.h"
#include "core/ExeUtil.h"
#include "core/Folder.h"
#include "core/Link.h"
#include "core/Sys.h"
#include "AllocationCounter.h"
#include "ProcessMemory.h"


namespace {

using core::App;
using core::Component;
using core::Slot;
using core::Type;
using core::VALUE_TYPES;

constexpr int kPerFolder = 250;

constinit const Slot kIn{2, "in", core::SLOT_FLAG_INPUT, &VALUE_TYPES[core::VT_DOUBLE], 0, 8, nullptr};
constinit const Slot kOut{3, "out", 0, &VALUE_TYPES[core::VT_DOUBLE], 0, 16, nullptr};
constinit const Slot* const kSlots[] = {&Component::SLOT_META, &Component::SLOT_EXE_PARAM, &kIn, &kOut};

class CopyBlock final : public Component {
 public:
  static Component* create() { return new (std::nothrow) CopyBlock(); }
  const Type& type() const override;
  void execute() override { setDouble(kOut, getDouble(kIn)); }
};

constinit const Type kCopyType{220, "CopyBlock", &core::Kit::NULL_KIT, &Component::TYPE,
                               static_cast<int>(sizeof(CopyBlock)) + 24 + 4, kSlots, 24, 4, &CopyBlock::create,
                               Type::TRAIT_EXECUTES | Type::TRAIT_NO_CHANGE_HOOK};
const Type& CopyBlock::type() const { return kCopyType; }

// The size of the chain application now in core::Sys::app, and its head.
int gBuiltFor = 0;
Component* gHead = nullptr;

// Builds the chain application in core::Sys::app, unless one of that size
// is already there. Returns the head of the chain, or nullptr.
Component* buildChain(int n) {
  if (gBuiltFor == n) return gHead;
  gBuiltFor = 0;
  App& app = core::Sys::app;
  app.cleanupApp();
  if (!app.initSlotData() || !app.initApp(n + n / kPerFolder + 2)) return nullptr;
  core::Link::initFunctions();
  Component* folder = nullptr;
  Component* prev = nullptr;
  char name[32];
  for (int i = 0; i < n; ++i) {
    if (i % kPerFolder == 0) {
      std::snprintf(name, sizeof name, "f%d", i / kPerFolder);
      folder = &app.add(app, name, core::Folder::TYPE);
      if (folder->isNull()) return nullptr;
    }
    std::snprintf(name, sizeof name, "c%d", i);
    Component& c = app.add(*folder, name, kCopyType);
    if (c.isNull()) return nullptr;
    if (prev != nullptr && app.addLink(*prev, kOut, c, kIn) == nullptr) return nullptr;
    if (prev == nullptr) gHead = &c;
    prev = &c;
  }
  gBuiltFor = n;
  return gHead;
}

using bench_support::readVmRssKb;

// Memory: the type sizes and the resident set with a 10,000-component
// application built in memory (one iteration: building is the measurement).
void BM_MemoryOf10kApplication(benchmark::State& state) {
  App& app = core::Sys::app;
  long before = 0, after = 0, allocations = 0;
  for (auto _ : state) {
    app.cleanupApp();
    gBuiltFor = 0;
    before = readVmRssKb();
    const long allocationsBefore = bench_support::allocationCount();
    if (buildChain(10000) == nullptr) {
      state.SkipWithError("cannot build the application");
      return;
    }
    allocations = bench_support::allocationCount() - allocationsBefore;
    after = readVmRssKb();
  }
  state.counters["folder_type_size"] = core::Folder::TYPE.size;
  state.counters["app_type_size"] = App::TYPE.size;
  state.counters["block_type_size"] = kCopyType.size;
  state.counters["vmrss_kb"] = static_cast<double>(after);
  state.counters["vmrss_growth_kb"] = static_cast<double>(after - before);
  // The counter behind allocs_per_scan does see allocations: building does some.
  state.counters["allocs_to_build"] = static_cast<double>(allocations);
}
BENCHMARK(BM_MemoryOf10kApplication)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ScanLinkedChain(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Component* head = buildChain(n);
  if (head == nullptr) {
    state.SkipWithError("cannot build the application");
    return;
  }
  core::ExeUtil exe;
  exe.initExe();
  App& app = core::Sys::app;
  const Component* tail = app.lookup(app.maxId());
  double v = 0;

  const long before = bench_support::allocationCount();
  for (auto _ : state) {
    v += 1;
    head->setDouble(kIn, v);
    exe.execute();
  }
  const long allocations = bench_support::allocationCount() - before;

  if (tail->getDouble(kOut) != v) state.SkipWithError("the chain did not carry the value to its end");
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["components"] = n;
  state.counters["links"] = n - 1;
  // Seconds per component with its incoming link (printed with an SI prefix).
  state.counters["per_comp_and_link"] = benchmark::Counter(
      n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_scan"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ScanLinkedChain)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);


}  // namespace

BENCHMARK_MAIN();
