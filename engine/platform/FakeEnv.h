// A test double of the platform Env: a manual clock and a recorder of
// system-log entries. Nothing in it sleeps or touches the OS clocks or log.
//
// Time moves only when the test moves it: advance(), setMonotonicNs(),
// setRealtimeNs(), or a sleepNs() call, which advances the clocks by the
// requested duration instead of blocking.
//
// Thread safety: every operation takes an internal lock, so engine threads
// may call it while a test thread steps the clock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Env.h"

namespace platform {

class FakeEnv final : public EnvWrapper {
 public:
  struct LogEntry {
    int priority;
    std::string text;
  };

  // 2020-01-01 00:00:00 UTC.
  static constexpr int64_t DEFAULT_REALTIME_NS = 1'577'836'800LL * 1'000'000'000LL;
  static constexpr int64_t DEFAULT_MONOTONIC_NS = 1'000'000'000LL;

  explicit FakeEnv(int64_t monotonicNs = DEFAULT_MONOTONIC_NS,
                   int64_t realtimeNs = DEFAULT_REALTIME_NS)
      : EnvWrapper(&defaultEnv()), monotonic_(monotonicNs), realtime_(realtimeNs) {}

  int64_t monotonicNs() override;
  int64_t realtimeNs() override;
  // Sets the fake wall clock; fails (and changes nothing) while
  // setRealtimeFails(true) is in force.
  bool setRealtimeNs(int64_t ns) override;
  // Advances both clocks by ns (ns > 0) and adds it to sleptNs().
  void sleepNs(int64_t ns) override;
  void systemLog(int syslogPriority, const char* text) override;
  // True unless setHasSystemLog(false): the recorder is the system log.
  bool hasSystemLog() override;
  void setHasSystemLog(bool has);

  // Moves both clocks forward by ns; a negative ns is ignored, so the
  // monotonic clock never goes back.
  void advance(int64_t ns);
  // Sets the monotonic clock; refuses (false) a value below the current one.
  bool setMonotonicNs(int64_t ns);
  // Makes later setRealtimeNs() calls fail, as the OS does for a process
  // without the privilege to set the clock.
  void setRealtimeFails(bool fails);

  int64_t sleptNs() const;
  int sleepCalls() const;

  std::vector<LogEntry> logEntries() const;
  void clearLog();

 private:
  mutable std::mutex mu_;
  int64_t monotonic_;
  int64_t realtime_;
  bool realtimeFails_ = false;
  bool hasSystemLog_ = true;
  int64_t slept_ = 0;
  int sleepCalls_ = 0;
  std::vector<LogEntry> log_;
};

// Installs an Env for the life of a scope and then puts back the one that
// was in use before.
class ScopedEnv final {
 public:
  explicit ScopedEnv(Env* e) : previous_(&env()) { setEnv(e); }
  ~ScopedEnv() { setEnv(previous_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Env* previous_;
};

}  // namespace platform
