// The delays between attempts to reach a peer that is away: from `min`,
// doubling after each failure, never above `max`; reset() after a success
// starts again from `min`. Not thread-safe: one per retrying loop.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace host {

class Backoff final {
 public:
  Backoff(std::chrono::milliseconds min, std::chrono::milliseconds max)
      : min_(std::max(min, std::chrono::milliseconds(1))), max_(std::max(max, min_)), next_(min_) {}

  // The delay before the next attempt; later delays double up to max.
  std::chrono::milliseconds next() {
    const std::chrono::milliseconds d = next_;
    next_ = std::min(next_ * 2, max_);
    return d;
  }
  void reset() { next_ = min_; }

 private:
  std::chrono::milliseconds min_;
  std::chrono::milliseconds max_;
  std::chrono::milliseconds next_;
};

// Sleeps `d`, or less when `stop` is set meanwhile (looked at every 50 ms),
// so that a program told to end does not wait out a long delay.
inline void sleepUnlessStopped(std::chrono::milliseconds d, const std::atomic<bool>& stop) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!stop) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::milliseconds(0)) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
  }
}

}  // namespace host
