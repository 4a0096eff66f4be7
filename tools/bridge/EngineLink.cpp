/*
 * Opens the engine's device, loads its catalog and runs the caller's set-up, repeating with
 * growing delays until a session works. connect owns the loop; attempt makes one try and tells it
 * whether to return the session, try again or give up.
 */
#include "EngineLink.h"

#include <cerrno>
#include <cstring>
#include <set>

namespace bridge {

namespace {

// Meant for a call that has failed: with an OK result and no error code, an unparsable reply is
// the remaining cause.
std::string outcomeText(const host::Outcome& o) {
  if (o.result != host::Result::OK) return host::toString(o.result);
  if (o.error != 0) return "error " + std::to_string(o.error);
  return "a reply that does not parse";
}

}  // namespace

EngineLink::Step EngineLink::attempt(EngineSession& s, const SetUp& setUp, std::string& error) {
  int openErrno = 0;
  if (host::HostClient::open(device_.c_str(), options_, s.client, &openErrno) != host::Result::OK) {
    error = "cannot open the engine's device " + device_ + ": " +
            (openErrno == ENODEV || openErrno == ENOENT ? std::string("no engine serves it")
                                                        : std::string(std::strerror(openErrno)));
    return Step::RETRY;
  }
  // The order is fixed: calls need the open client, and the catalog source needs the calls.
  s.calls = std::make_unique<host::EngineCalls>(*s.client, timeoutMs_);
  s.source = std::make_unique<host::CatalogSource>(*s.calls, host::defaultCacheDir(), device_, timeoutMs_);
  host::Outcome o;
  s.catalog = s.source->get(o, error);
  if (s.catalog == nullptr) {
    error = "the engine's catalog: " + error + " (" + outcomeText(o) + ")";
    return Step::RETRY;
  }
  return setUp(s, error);
}

// Null means either a stop or GIVE_UP; a caller that must tell them apart has to look at `stop`.
std::shared_ptr<EngineSession> EngineLink::connect(const std::atomic<bool>& stop, const SetUp& setUp) {
  // Each distinct reason is logged once per connect, so a long outage does not fill the log.
  std::set<std::string> logged;
  backoff_.reset();
  while (!stop) {
    // A new session for every try, so nothing half built is carried over.
    auto s = std::make_shared<EngineSession>();
    std::string error;
    const Step step = attempt(*s, setUp, error);
    if (step == Step::DONE) return s;
    if (step == Step::GIVE_UP) return nullptr;
    if (logged.insert(error).second) log_(error + "; trying again");
    host::sleepUnlessStopped(backoff_.next(), stop);
  }
  return nullptr;
}

}  // namespace bridge
