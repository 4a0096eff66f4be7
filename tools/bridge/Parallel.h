// Runs one request per item on a few threads, so that a walk over many
// components is not one engine scan per request.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace bridge {

// Calls fn(i) for every i in [0, n) on up to `parallel` threads (the
// caller's among them) and returns when all are done.
template <typename Fn>
void forEachParallel(size_t n, int parallel, Fn fn) {
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next++; i < n; i = next++) fn(i);
  };
  std::vector<std::thread> threads;
  const size_t count = std::min(n, static_cast<size_t>(std::max(parallel, 1)));
  for (size_t t = 1; t < count; ++t) threads.emplace_back(worker);
  worker();
  for (std::thread& t : threads) t.join();
}

}  // namespace bridge
