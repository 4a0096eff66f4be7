// What every block benchmark does the same way: builds its blocks in
// folders of the App, and times its scans with the same figures per block.
//
// The scans are marked for callgrind (collection switched on around each
// execute() only), and measuredBlockRuns counts the block executions made
// while it collected; the programs print that count at the end, so that
// callgrind's total divided by it is the instructions per block.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#endif

#include "AllocationCounter.h"
#include "InstructionCounter.h"
#include "core/App.h"
#include "core/ExeUtil.h"
#include "core/Folder.h"
#include "core/Sys.h"

namespace bench_support {

// Block executions made while callgrind collected, over the whole run.
inline long measuredBlockRuns = 0;

// Adds `n` blocks to core::Sys::app, `perFolder` to a folder ("f0", "f1",
// ... under the App), named "b0", "b1", ...; the type of block i is
// typeAt(i), and each(block, i) finishes it (its set-up, its link), false
// to give up. False when a component cannot be added or each() gave up.
template <class TypeAt, class Each>
bool addBlocksInFolders(int n, int perFolder, TypeAt&& typeAt, Each&& each) {
  core::App& app = core::Sys::app;
  core::Component* folder = nullptr;
  char name[32];
  for (int i = 0; i < n; ++i) {
    if (i % perFolder == 0) {
      std::snprintf(name, sizeof name, "f%d", i / perFolder);
      folder = &app.add(app, name, core::Folder::TYPE);
      if (folder->isNull()) return false;
    }
    std::snprintf(name, sizeof name, "b%d", i);
    core::Component& c = app.add(*folder, name, typeAt(i));
    if (c.isNull() || !each(c, i)) return false;
  }
  return true;
}

// Times the benchmark's scans of an application of `blocks` blocks: before
// each scan beforeScan(scan), scan counting 1, 2, ...; then one execute().
// Adds the counters per_block_ns, allocs_per_scan, blocks and, where the
// processor's counter answers, instructions_per_block. Returns the number
// of the last scan.
template <class BeforeScan>
long timeScans(benchmark::State& state, core::ExeUtil& exe, int blocks, BeforeScan&& beforeScan) {
  // The hardware count covers the whole loop (a counter switched per scan
  // would cost a system call each time); what beforeScan does is a few
  // instructions against thousands of blocks.
  InstructionCounter instructions;
  const long before = allocationCount();
  long scan = 0;
  instructions.start();
  for (auto _ : state) {
    beforeScan(++scan);
    CALLGRIND_TOGGLE_COLLECT;
    exe.execute();
    CALLGRIND_TOGGLE_COLLECT;
  }
  instructions.stop();
  const long allocations = allocationCount() - before;
  measuredBlockRuns += static_cast<long>(state.iterations()) * blocks;
  const double scans = static_cast<double>(state.iterations());
  if (instructions.available()) {
    state.counters["instructions_per_block"] = static_cast<double>(instructions.count()) / (scans * blocks);
  }
  state.counters["blocks"] = blocks;
  state.counters["per_block_ns"] =
      benchmark::Counter(scans * blocks, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_scan"] = static_cast<double>(allocations) / scans;
  return scan;
}

}  // namespace bench_support
