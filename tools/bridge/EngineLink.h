// The bridge's way to the engine: the device opened, the type catalog
// fetched and the caller's own set-up done on top, tried again with a
// back-off until it all succeeds. A restarted engine mounts its device
// anew, so after the engine is lost the caller drops the session and
// connects again.
//
// Each reason of a failure is logged once per connect() (an engine that
// stays away for an hour logs one line, not one per try).
// Thread safety: connect() runs on one thread; the session it returns may
// be shared (HostClient and EngineCalls are thread-safe).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "Backoff.h"
#include "CatalogSource.h"
#include "HostClient.h"
#include "HostProtocol.h"

namespace bridge {

struct EngineSession {
  std::unique_ptr<host::HostClient> client;
  std::unique_ptr<host::EngineCalls> calls;
  std::unique_ptr<host::CatalogSource> source;
  const host::Catalog* catalog = nullptr;
};

class EngineLink final {
 public:
  enum class Step { DONE, RETRY, GIVE_UP };
  // The caller's set-up of a fresh session: DONE, RETRY (with a reason in
  // `error`: logged, and tried again after the back-off) or GIVE_UP.
  using SetUp = std::function<Step(EngineSession&, std::string& error)>;
  using Log = std::function<void(const std::string&)>;

  EngineLink(std::string device, const host::HostClient::Options& options, int timeoutMs, host::Backoff backoff, Log log)
      : device_(std::move(device)), options_(options), timeoutMs_(timeoutMs), backoff_(backoff), log_(std::move(log)) {}

  // A session whose set-up succeeded, or nullptr when `stop` was set or
  // the set-up gave up.
  std::shared_ptr<EngineSession> connect(const std::atomic<bool>& stop, const SetUp& setUp);

 private:
  Step attempt(EngineSession& s, const SetUp& setUp, std::string& error);

  std::string device_;
  host::HostClient::Options options_;
  int timeoutMs_;
  host::Backoff backoff_;
  Log log_;
};

}  // namespace bridge
