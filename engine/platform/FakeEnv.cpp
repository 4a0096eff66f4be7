/*
 * Keeps two clocks, a sleep tally and a log list behind one mutex, which each method holds for its
 * whole body. Sleeping and advancing move both clocks by the same amount, while each setter moves
 * one clock alone and so changes the offset between them.
 */
#include "platform/FakeEnv.h"

namespace platform {

int64_t FakeEnv::monotonicNs() {
  std::lock_guard<std::mutex> lock(mu_);
  return monotonic_;
}

int64_t FakeEnv::realtimeNs() {
  std::lock_guard<std::mutex> lock(mu_);
  return realtime_;
}

bool FakeEnv::setRealtimeNs(int64_t ns) {
  std::lock_guard<std::mutex> lock(mu_);
  if (realtimeFails_) return false;
  realtime_ = ns;
  return true;
}

void FakeEnv::sleepNs(int64_t ns) {
  std::lock_guard<std::mutex> lock(mu_);
  // Counted before the check, so a sleep of zero or less still shows in sleepCalls() though no
  // clock moves.
  ++sleepCalls_;
  if (ns <= 0) return;
  monotonic_ += ns;
  realtime_ += ns;
  slept_ += ns;
}

void FakeEnv::systemLog(int syslogPriority, const char* text) {
  std::lock_guard<std::mutex> lock(mu_);
  log_.push_back(LogEntry{syslogPriority, text != nullptr ? text : ""});
}

void FakeEnv::advance(int64_t ns) {
  std::lock_guard<std::mutex> lock(mu_);
  if (ns <= 0) return;
  monotonic_ += ns;
  realtime_ += ns;
}

bool FakeEnv::setMonotonicNs(int64_t ns) {
  std::lock_guard<std::mutex> lock(mu_);
  // An equal value passes: with the clock at 1000, setting 1000 returns true and 999 false.
  if (ns < monotonic_) return false;
  monotonic_ = ns;
  return true;
}

void FakeEnv::setRealtimeFails(bool fails) {
  std::lock_guard<std::mutex> lock(mu_);
  realtimeFails_ = fails;
}

int64_t FakeEnv::sleptNs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return slept_;
}

int FakeEnv::sleepCalls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sleepCalls_;
}

std::vector<FakeEnv::LogEntry> FakeEnv::logEntries() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Copied under the lock, so a test can walk the result while other threads keep logging.
  return log_;
}

void FakeEnv::clearLog() {
  std::lock_guard<std::mutex> lock(mu_);
  log_.clear();
}

bool FakeEnv::hasSystemLog() {
  std::lock_guard<std::mutex> lock(mu_);
  return hasSystemLog_;
}

void FakeEnv::setHasSystemLog(bool has) {
  std::lock_guard<std::mutex> lock(mu_);
  hasSystemLog_ = has;
}

}  // namespace platform
