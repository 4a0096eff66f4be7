// Percentiles of the times a benchmark took, and the counters p50_ms and
// p99_ms most benchmarks of the engine's programs report.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace vynbench {

// The value at fraction `p` (0 .. 1) of `v` sorted, the nearest rank; 0
// for no values.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The median and the 99th percentile of `ms` as the counters p50_ms and
// p99_ms.
inline void reportPercentiles(benchmark::State& state, const std::vector<double>& ms) {
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
}

}  // namespace vynbench
