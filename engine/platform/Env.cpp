#include "platform/Env.h"

#include <syslog.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <new>

namespace platform {

namespace {

constexpr int64_t NS_PER_SEC = 1'000'000'000;

class PosixEnv final : public Env {
 public:
  // Microsecond resolution, like the controller's cycle counter: the
  // nanosecond reading is truncated to whole microseconds, which keeps it
  // non-decreasing.
  int64_t monotonicNs() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t us = static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
    return us * 1000;
  }

  int64_t realtimeNs() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * NS_PER_SEC + ts.tv_nsec;
  }

  bool setRealtimeNs(int64_t ns) override {
    if (ns < 0) return false;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / NS_PER_SEC);
    ts.tv_nsec = static_cast<long>(ns % NS_PER_SEC);
    return clock_settime(CLOCK_REALTIME, &ts) == 0;
  }

  void sleepNs(int64_t ns) override {
    if (ns <= 0) return;
    timespec req{};
    req.tv_sec = static_cast<time_t>(ns / NS_PER_SEC);
    req.tv_nsec = static_cast<long>(ns % NS_PER_SEC);
    timespec rem{};
    // A signal cuts nanosleep short; sleep the rest.
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
  }

  void systemLog(int syslogPriority, const char* text) override {
    syslog(syslogPriority, "%s", text != nullptr ? text : "");
  }
};

std::atomic<Env*> currentEnv{nullptr};

}  // namespace

Env& defaultEnv() {
  // Built in static storage and never destroyed, so code that runs during
  // process exit (static destructors, signal handlers) can still use it.
  alignas(PosixEnv) static unsigned char storage[sizeof(PosixEnv)];
  static Env* const instance = new (storage) PosixEnv();
  return *instance;
}

Env& env() {
  Env* e = currentEnv.load(std::memory_order_acquire);
  return e != nullptr ? *e : defaultEnv();
}

void setEnv(Env* e) { currentEnv.store(e, std::memory_order_release); }

}  // namespace platform
