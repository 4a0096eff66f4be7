// Several requests in flight at once over one HostClient.
//
// The engine takes a host's requests off its request queue (32 places)
// between scans and answers each into that host's reply queue, which
// holds 10 replies; a reply that finds it full is lost. So a host keeps at
// most REQUESTS_IN_FLIGHT requests outstanding: with them the engine
// answers that many per scan instead of one, and the replies, which the
// client's reader takes off the device as they come and hands to their
// requests by tag, never overflow the queue. Two of the ten places are
// left for change-of-value messages of a client that subscribed. The
// client writes the requests that become ready while a write is under way
// together, and reads the replies the engine has queued several at a
// time, so REQUESTS_IN_FLIGHT requests cost a few exchanges with the
// device rather than two each; the engine's 32 waiting requests per host
// are never reached.
//
// inFlight(n, width, job) runs job(0) .. job(n - 1), each a blocking
// exchange (or a few, such as a listing in pages), on up to `width`
// threads at once: the calling thread and width - 1 helpers started for
// the call. It returns when every job has ended. Jobs must not throw.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "StopSignals.h"

namespace host {

constexpr int REQUESTS_IN_FLIGHT = 8;

template <class F>
void inFlight(size_t n, int width, F job) {
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next++; i < n; i = next++) job(i);
  };
  const size_t threads = std::min(n, static_cast<size_t>(std::max(width, 1)));
  std::vector<std::thread> helpers;
  {
    StopSignalsBlocked blocked;
    for (size_t t = 1; t < threads; ++t) helpers.emplace_back(worker);
  }
  worker();
  for (std::thread& t : helpers) t.join();
}

}  // namespace host
