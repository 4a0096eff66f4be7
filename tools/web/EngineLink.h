// vynweb's connection to the engine, kept across engine restarts: while
// the current client is connected, every caller shares it; when it is
// lost (the engine stopped, the device went away), the link says so once
// in the log, reports "offline" and opens the device again with back-off
// (from MIN_BACKOFF_MS doubling to MAX_BACKOFF_MS) until the engine
// answers, then says so again and reports "online".
//
// A session (a client and its typed calls) stays valid for as long as a
// caller holds it, even after the link has moved on to a new one, so a
// request that raced a reconnection fails with DISCONNECTED instead of
// touching a freed client.
//
// Thread safety: every public operation may be called from any thread.
// The watcher thread (started by start()) runs the state callback.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

#include "HostClient.h"
#include "HostProtocol.h"

namespace vynweb {

class EngineLink final {
 public:
  static constexpr int MIN_BACKOFF_MS = 100;
  static constexpr int MAX_BACKOFF_MS = 5000;

  struct Session {
    std::unique_ptr<host::HostClient> client;
    std::unique_ptr<host::EngineCalls> calls;
  };
  // Opens a new client: OK and the client, or a failure with a one-line
  // reason.
  using Opener = std::function<bool(std::unique_ptr<host::HostClient>& out, std::string& why)>;
  // Called with true after a reconnection and false when the engine was
  // lost; runs on the watcher thread, never concurrently with itself.
  using StateCallback = std::function<void(bool online)>;

  // `first` may be null (offline until the opener succeeds); `log` gets
  // one line per loss and per reconnection. REQUIRES: log outlives the
  // link.
  EngineLink(std::unique_ptr<host::HostClient> first, Opener opener, int timeoutMs, std::ostream& log);
  ~EngineLink();
  EngineLink(const EngineLink&) = delete;
  EngineLink& operator=(const EngineLink&) = delete;

  // Starts the watcher; the callback is set before, or not at all.
  void start(StateCallback onState);

  // The current session, or null while the engine is offline.
  std::shared_ptr<Session> session() const;
  bool online() const { return session() != nullptr; }

 private:
  void watch();
  std::shared_ptr<Session> makeSession(std::unique_ptr<host::HostClient> client) const;

  Opener opener_;
  int timeoutMs_;
  std::ostream& log_;
  StateCallback onState_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Session> current_;
  bool stopping_ = false;
  std::thread watcher_;
};

}  // namespace vynweb
