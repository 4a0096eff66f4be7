// The one narrow interface to what the operating system gives the engine:
// clocks, sleep and the system log.
//
// Engine code never calls the OS for these directly; it goes through
// platform::env(). The default is the POSIX implementation (Env.cpp). Tests
// and benchmarks install a double with setEnv(), usually one built on
// EnvWrapper (see FakeEnv.h), so real and fake share one binary.
//
// Thread safety: every Env implementation must be safe to call from any
// thread. env() may be called from any thread; setEnv() is meant for set-up
// code (tests, benchmarks) while no other thread uses the engine.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

class Env {
 public:
  Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  virtual ~Env() = default;

  // Monotonic time in nanoseconds from an arbitrary origin. Never decreases.
  virtual int64_t monotonicNs() = 0;
  // Wall-clock time in nanoseconds since 1970-01-01 00:00:00 UTC.
  virtual int64_t realtimeNs() = 0;
  // Sets the wall clock. False when the OS refuses (for example without the
  // privilege to set it).
  virtual bool setRealtimeNs(int64_t ns) = 0;
  // Blocks the calling thread for `ns` nanoseconds; returns at once for
  // ns <= 0.
  virtual void sleepNs(int64_t ns) = 0;
  // Blocks the calling thread until monotonicNs() reaches `deadlineNs`;
  // returns at once when it already has. The POSIX implementation waits for
  // the deadline itself, in one call that a signal does not move; the
  // default sleeps for the time left by monotonicNs(), so a double that
  // overrides sleepNs() sees this sleep as one sleepNs() call too.
  virtual void sleepUntilNs(int64_t deadlineNs) { sleepNs(deadlineNs - monotonicNs()); }
  // As sleepUntilNs(), but returns early once `word` no longer holds
  // `seen` (another thread changed it and called wakeWaiters(word)); at
  // once when it already differs. The POSIX implementation waits on the
  // word itself (a futex with the deadline on the monotonic clock), so a
  // wake costs no polling; the default sleeps to the deadline unless the
  // word has changed already, so a double with its own clock sees one
  // sleep, as before.
  virtual void waitUntilNs(int64_t deadlineNs, const std::atomic<uint32_t>& word, uint32_t seen) {
    if (word.load() == seen) sleepUntilNs(deadlineNs);
  }
  // Writes one entry to the system log. `text` is literal text, never a
  // format. `syslogPriority` is a syslog(3) priority (LOG_ERR, ...). While
  // there is no system log (hasSystemLog() false) an error or warning
  // (LOG_WARNING and more severe) goes to standard error instead, one line
  // each, so it is not lost unseen.
  virtual void systemLog(int syslogPriority, const char* text) = 0;
  // Whether a system log takes entries now (a running syslog daemon or
  // journal behind /dev/log). Containers usually have none.
  virtual bool hasSystemLog() = 0;
};

// Wakes every thread in waitUntilNs() on `word` (after the caller changed
// it). Any thread; a plain system call, not part of Env, since it neither
// reads a clock nor blocks.
void wakeWaiters(const std::atomic<uint32_t>& word);

// The POSIX implementation. It lives for the life of the process.
Env& defaultEnv();

// The Env in use: the one last given to setEnv(), else defaultEnv().
Env& env();

// Makes `e` the Env in use; nullptr restores defaultEnv(). The caller keeps
// ownership and must keep `e` alive while it is installed.
void setEnv(Env* e);

// Forwards every call to another Env. Doubles derive from it and override
// only what they change.
class EnvWrapper : public Env {
 public:
  // REQUIRES: target is not null and outlives this wrapper.
  explicit EnvWrapper(Env* target) : target_(target) {}

  Env* target() const { return target_; }

  int64_t monotonicNs() override { return target_->monotonicNs(); }
  int64_t realtimeNs() override { return target_->realtimeNs(); }
  bool setRealtimeNs(int64_t ns) override { return target_->setRealtimeNs(ns); }
  void sleepNs(int64_t ns) override { target_->sleepNs(ns); }
  // sleepUntilNs() and waitUntilNs() are not forwarded: the defaults go
  // through this wrapper's own monotonicNs() and sleepNs(), which is what a
  // double that replaces the clock or the sleep needs.
  void systemLog(int syslogPriority, const char* text) override {
    target_->systemLog(syslogPriority, text);
  }
  bool hasSystemLog() override { return target_->hasSystemLog(); }

 private:
  Env* target_;
};

}  // namespace platform
