// The delays between attempts to reach a peer that is away: from `min`,
// doubling after each failure, never above `max`; reset() after a success
// starts again from `min`. Not thread-safe: one per retrying loop.
#pragma once

#include <algorithm>
#include <chrono>

namespace bridge {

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

}  // namespace bridge
