// The remote I/O lock order, checked in debug builds.
//
// Ranks rise in the order the locks may be nested: the replacement record,
// then a device record, then a module record, then a module data record, then the driver lock. Taking a
// lock while the same thread holds one of the same or a higher rank is a
// violation: it is reported to the handler (by default: logged, then
// abort()). Builds with NDEBUG check nothing.
#pragma once

#include <pthread.h>

namespace corvane {

enum class LockRank : int { REPLACE = 0, DEVICE = 1, MODULE = 2, DATA = 3, DRIVER = 4 };

class LockOrder final {
 public:
  LockOrder() = delete;
  using Handler = void (*)(LockRank held, LockRank wanted);
  // nullptr restores the default handler. Returns the previous one.
  static Handler setHandler(Handler h);
  static constexpr bool CHECKED =
#ifdef NDEBUG
      false;
#else
      true;
#endif
  static void acquiring(LockRank r);
  static void released(LockRank r);
};

// A process-private mutex that takes part in the order check. Copying or
// clearing a record never touches it; reinit() makes it fresh (REQUIRES:
// nobody holds or waits on it).
class RankedMutex final {
 public:
  explicit RankedMutex(LockRank r) : rank_(r) { pthread_mutex_init(&mu_, nullptr); }
  ~RankedMutex() { pthread_mutex_destroy(&mu_); }
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;
  // 0, or the error of pthread_mutex_lock.
  int lock() {
    LockOrder::acquiring(rank_);
    int r = pthread_mutex_lock(&mu_);
    if (r != 0) LockOrder::released(rank_);
    return r;
  }
  void unlock() {
    pthread_mutex_unlock(&mu_);
    LockOrder::released(rank_);
  }
  void reinit() {
    pthread_mutex_destroy(&mu_);
    pthread_mutex_init(&mu_, nullptr);
  }

 private:
  LockRank rank_;
  pthread_mutex_t mu_;
};

class RankedGuard final {
 public:
  explicit RankedGuard(RankedMutex& m) : m_(m) { m_.lock(); }
  ~RankedGuard() { m_.unlock(); }
  RankedGuard(const RankedGuard&) = delete;
  RankedGuard& operator=(const RankedGuard&) = delete;

 private:
  RankedMutex& m_;
};

}  // namespace corvane
