// Change-of-value subscriptions: the cost of one slot change as the table
// fills (it must stay flat), and how many values per second reach a host
// subscribed to 2,000 slots that all change between reports.
//
// The application: folders under the App; every subscription is one
// folder's meta slot (an int: 8 bytes on the wire, so a message
// carries the most a count byte allows, 255 values). Reports go through the
// communication service's work into a stack that only counts the frames
// and the values they carry. The platform's clock is a fake one; the
// service's work never sleeps, so the figure is the engine thread's own
// rate.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "comm/CommService.h"
#include "comm/CommStack.h"
#include "comm/Cov.h"
#include "comm/MsgBuff.h"
#include "comm/QnxIpcStack.h"
#include "core/App.h"
#include "core/Folder.h"
#include "core/Sys.h"
#include "platform/FakeEnv.h"
#include "AllocationCounter.h"


namespace {

using core::App;
using core::Component;
using core::Cov;
using core::cov;

// Counts the frames it is given and the values in each COV message (the
// count byte, the fourth message byte after unescaping).
class CountingStack final : public core::CommStack {
 public:
  void sendMessage(core::MsgBuff& frame) override {
    ++frames;
    int seen = 0;
    for (int i = 1; i < frame.len && seen < 4; ++i) {
      uint8_t b = frame.buf[i];
      if (b == core::MsgBuff::ESCAPE && i + 1 < frame.len) b = static_cast<uint8_t>(frame.buf[++i] ^ 0xFF);
      if (++seen == 4) values += b;
    }
  }
  long frames = 0;
  long values = 0;
};

// The App with the communication service and `folders` folders, ids 2 on.
struct Fixture {
  explicit Fixture(int folders) {
    saved = core::comm;
    core::comm = &stack;
    app.initApp(folders + 8);
    service = &static_cast<core::CommService&>(app.add(app, "CommService", core::CommService::TYPE));
    for (int i = 0; i < folders; ++i) {
      const std::string name = "f" + std::to_string(i);
      app.add(app, name.c_str(), core::Folder::TYPE);
    }
    service->start();
  }
  ~Fixture() {
    service->stop();
    cov.freeAll();
    app.cleanupApp();
    core::comm = saved;
  }
  core::Folder& folder(int i) { return static_cast<core::Folder&>(app.lookupRef(2 + i)); }

  platform::FakeEnv env;
  platform::ScopedEnv scoped{&env};
  CountingStack stack;
  core::CommStack* saved = nullptr;
  App& app = core::Sys::app;
  core::CommService* service = nullptr;
};

// One stored change of a subscribed slot (meta of the last folder), with
// 0, 1 or 2,048 entries in the table; -1 runs with no monitor at all. With
// 2,048 entries the changing slot's entry is the last one in the table.
void BM_SlotChange(benchmark::State& state) {
  const int subs = static_cast<int>(state.range(0));
  Fixture fx(1025);
  if (subs < 0) core::Component::setCovMonitor(nullptr);
  for (int i = 0; i + 1 < subs; ++i) {
    cov.covRegister(core::COV_REG_SUBSCRIBE, fx.folder(i / 2).id, static_cast<uint8_t>(i % 2));
  }
  core::Folder& target = fx.folder(1024);
  if (subs > 0) cov.covRegister(core::COV_REG_SUBSCRIBE, target.id, 0);
  if (subs != cov.usedCount() && subs >= 0) state.SkipWithError("table not filled as planned");
  int32_t v = 0;
  const long before = bench_support::allocationCount();
  for (auto _ : state) {
    target.setMeta(++v);
    benchmark::ClobberMemory();
  }
  state.counters["allocs_per_change"] =
      static_cast<double>(bench_support::allocationCount() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SlotChange)->Arg(-1)->Arg(0)->Arg(1)->Arg(2048);

// A change of a slot nobody subscribed, with 0 or 2,048 entries in the
// table (the changing component has none of them).
void BM_UnsubscribedSlotChange(benchmark::State& state) {
  const int subs = static_cast<int>(state.range(0));
  Fixture fx(1025);
  for (int i = 0; i < subs; ++i) {
    cov.covRegister(core::COV_REG_SUBSCRIBE, fx.folder(i / 2).id, static_cast<uint8_t>(i % 2));
  }
  core::Folder& target = fx.folder(1024);
  int32_t v = 0;
  const long before = bench_support::allocationCount();
  for (auto _ : state) {
    target.setMeta(++v);
    benchmark::ClobberMemory();
  }
  state.counters["allocs_per_change"] =
      static_cast<double>(bench_support::allocationCount() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_UnsubscribedSlotChange)->Arg(0)->Arg(2048);

// One round: every one of the 2,000 subscribed slots changes, then the
// service works until it has nothing more to send.
void BM_CovThroughput(benchmark::State& state) {
  constexpr int kSlots = 2000;
  Fixture fx(kSlots);
  for (int i = 0; i < kSlots; ++i) cov.covRegister(core::COV_REG_SUBSCRIBE, fx.folder(i).id, 0);
  while (fx.service->work()) {
  }
  fx.stack.values = fx.stack.frames = 0;
  long busyCalls = 0;
  int32_t v = core::Component::SLOT_DEFAULT_META;
  for (auto _ : state) {
    ++v;
    for (int i = 0; i < kSlots; ++i) fx.folder(i).setMeta(v);
    while (fx.service->work()) ++busyCalls;
  }
  if (fx.stack.values != static_cast<long>(kSlots) * state.iterations()) {
    std::fprintf(stderr, "delivered %ld values in %ld frames over %ld rounds\n", fx.stack.values, fx.stack.frames,
                 static_cast<long>(state.iterations()));
    state.SkipWithError("not every change was delivered");
  }
  state.SetItemsProcessed(fx.stack.values);
  const double iters = static_cast<double>(state.iterations());
  state.counters["msgs_per_round"] = static_cast<double>(fx.stack.frames) / iters;
  state.counters["busy_works_per_round"] = static_cast<double>(busyCalls) / iters;
}
BENCHMARK(BM_CovThroughput)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
