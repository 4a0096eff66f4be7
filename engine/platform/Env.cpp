#include "platform/Env.h"

#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

namespace platform {

namespace {

constexpr int64_t NS_PER_SEC = 1'000'000'000;
// The socket syslog(3) sends to.
constexpr const char* SYSTEM_LOG_SOCKET = "/dev/log";

// The futex calls take the word's address; std::atomic<uint32_t> is a
// plain 32-bit word (checked below).
uint32_t* futexWord(const std::atomic<uint32_t>& word) {
  return reinterpret_cast<uint32_t*>(const_cast<std::atomic<uint32_t>*>(&word));
}
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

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

  // The monotonic clock's own absolute sleep: no reading of the clock to
  // work out the time left, and a call cut short by a signal is simply made
  // again with the same deadline. monotonicNs() counts CLOCK_MONOTONIC cut
  // to whole microseconds, so the deadline is on the same clock.
  void sleepUntilNs(int64_t deadlineNs) override {
    if (deadlineNs <= 0) return;
    timespec at{};
    at.tv_sec = static_cast<time_t>(deadlineNs / NS_PER_SEC);
    at.tv_nsec = static_cast<long>(deadlineNs % NS_PER_SEC);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
  }

  // FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC, the clock
  // of the deadline; it returns when woken, at the deadline, or at once
  // when the word no longer holds `seen`. A signal or a spurious wake
  // waits again for what is left.
  void waitUntilNs(int64_t deadlineNs, const std::atomic<uint32_t>& word, uint32_t seen) override {
    if (deadlineNs <= 0) return;
    timespec at{};
    at.tv_sec = static_cast<time_t>(deadlineNs / NS_PER_SEC);
    at.tv_nsec = static_cast<long>(deadlineNs % NS_PER_SEC);
    while (word.load() == seen) {
      const long rc = syscall(SYS_futex, futexWord(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, seen, &at,
                              nullptr, FUTEX_BITSET_MATCH_ANY);
      if (rc != 0 && errno == ETIMEDOUT) return;
    }
  }

  void systemLog(int syslogPriority, const char* text) override {
    if (text == nullptr) text = "";
    if (hasSystemLog()) {
      syslog(syslogPriority, "%s", text);
      return;
    }
    // syslog(3) drops entries silently without its socket: errors and
    // warnings go to standard error instead (notices and traces are
    // dropped, as they would be unseen). One write(2) per entry keeps the
    // lines of different threads whole; a text that ends its own line gets
    // no second line end.
    if (syslogPriority > LOG_WARNING) return;
    char line[1100];
    size_t len = std::strlen(text);
    if (len > sizeof line - 1) len = sizeof line - 1;
    std::memcpy(line, text, len);
    if (len == 0 || line[len - 1] != '\n') line[len++] = '\n';
    const ssize_t rc = write(STDERR_FILENO, line, len);
    (void)rc;
  }

  // Looked at on every entry: a log daemon may come or go while the engine
  // runs, and entries are rare enough for one stat(2) each.
  bool hasSystemLog() override {
    struct stat st {};
    return stat(SYSTEM_LOG_SOCKET, &st) == 0 && S_ISSOCK(st.st_mode);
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

void wakeWaiters(const std::atomic<uint32_t>& word) {
  syscall(SYS_futex, futexWord(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT32_MAX, nullptr, nullptr, 0);
}

}  // namespace platform
