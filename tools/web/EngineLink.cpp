/*
 * Holds one client session for many callers and replaces it when its client loses the connection.
 * The watcher thread is the only one to change current_ after construction; session() hands out
 * shared_ptr copies under mu_, so a replaced session lives until its last holder lets go. Opening,
 * tearing down and the state callback all run with mu_ released, so callers are not held up
 * meanwhile.
 */
#include "EngineLink.h"

#include <cstring>
#include <chrono>
#include <utility>

#include "Backoff.h"

namespace vynweb {

namespace {
// How often the watcher looks at the connection while it holds.
constexpr int CHECK_MS = 50;
}  // namespace

EngineLink::EngineLink(std::unique_ptr<host::HostClient> first, Opener opener, int timeoutMs, std::ostream& log)
    : opener_(std::move(opener)), timeoutMs_(timeoutMs), log_(log) {
  if (first != nullptr) current_ = makeSession(std::move(first));
}

EngineLink::~EngineLink() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Not joinable when start() was never called.
  if (watcher_.joinable()) watcher_.join();
}

std::shared_ptr<EngineLink::Session> EngineLink::makeSession(std::unique_ptr<host::HostClient> client) const {
  auto s = std::make_shared<Session>();
  s->client = std::move(client);
  // The calls refer to the client in the same Session, which is declared first and so destroyed
  // after them.
  s->calls = std::make_unique<host::EngineCalls>(*s->client, timeoutMs_);
  return s;
}

void EngineLink::start(StateCallback onState) {
  onState_ = std::move(onState);
  watcher_ = std::thread([this] { watch(); });
}

std::shared_ptr<EngineLink::Session> EngineLink::session() const {
  std::lock_guard<std::mutex> lock(mu_);
  return current_;
}

void EngineLink::watch() {
  std::unique_lock<std::mutex> lock(mu_);
  host::Backoff backoff{std::chrono::milliseconds(MIN_BACKOFF_MS), std::chrono::milliseconds(MAX_BACKOFF_MS)};
  int attempts = 0;
  while (!stopping_) {
    if (current_ != nullptr && current_->client->connected()) {
      cv_.wait_for(lock, std::chrono::milliseconds(CHECK_MS), [this] { return stopping_; });
      continue;
    }
    if (current_ != nullptr) {
      const int err = current_->client->lostErrno();
      // Emptying current_ under the lock makes session() return null before the callback reports
      // the loss.
      std::shared_ptr<Session> old = std::move(current_);
      log_ << "vynweb: lost the engine (" << (err == 0 ? "end of file" : std::strerror(err))
           << "); reconnecting\n";
      log_.flush();
      backoff.reset();
      attempts = 0;
      lock.unlock();
      old.reset();  // its client's threads end outside the lock
      if (onState_) onState_(false);
      lock.lock();
      continue;
    }
    // Offline: open again, outside the lock (an open can take a while).
    lock.unlock();
    std::unique_ptr<host::HostClient> client;
    std::string why;
    const bool opened = opener_ && opener_(client, why);
    lock.lock();
    ++attempts;
    // A client that is lost again by now counts as a failed attempt and goes on to the back-off
    // wait.
    if (opened && client != nullptr && client->connected()) {
      current_ = makeSession(std::move(client));
      log_ << "vynweb: reconnected to the engine after " << attempts << (attempts == 1 ? " attempt\n" : " attempts\n");
      log_.flush();
      lock.unlock();
      if (onState_) onState_(true);
      lock.lock();
      continue;
    }
    // Setting stopping_ ends this wait early, so the destructor need not sit out the back-off.
    cv_.wait_for(lock, backoff.next(), [this] { return stopping_; });
  }
}

}  // namespace vynweb
