// vynbridge: publishes the engine's slots to an MQTT broker and takes
// commands from it. Usage: vynbridge <configuration file>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

#include "Bridge.h"
#include "BridgeConfig.h"
#include "CatalogSource.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "InFlight.h"
#include "SlotTable.h"

namespace {

constexpr int REQUEST_TIMEOUT_MS = 5000;
// Requests in flight while the component tree is read: as many as the
// engine's reply queue holds beside the change reports.
constexpr int PARALLEL_REQUESTS = host::REQUESTS_IN_FLIGHT;
// Reads of the tree that may fail (an engine busy with other hosts) before
// the bridge gives up.
constexpr int DISCOVERY_TRIES = 3;
// Tries of the catalog fetch, a second apart.
constexpr int CATALOG_TRIES = 10;
// The reader's read is issued anew at this period, so the bridge stays the
// device's waiting reader while other hosts come and go.
constexpr int REREAD_MS = 200;
// Engine-initiated messages kept between two turns of the report loop.
constexpr size_t MAX_EVENTS = 16384;

std::atomic<bool> stopRequested{false};

void onStop(int) { stopRequested = true; }

int usage() {
  std::cerr << "usage: vynbridge <configuration file>\n"
               "  broker = <host>, controller = <name>, publish = <path pattern> <slot pattern>\n"
               "  (see the README for every key)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') return usage();
  bridge::BridgeConfig config;
  std::string error;
  if (!bridge::loadConfig(argv[1], config, error)) {
    std::cerr << "vynbridge: " << error << "\n";
    return 2;
  }

  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  host::HostClient::Options options;
  options.rereadMs = REREAD_MS;
  options.maxEvents = MAX_EVENTS;
  std::unique_ptr<host::HostClient> client;
  int openErrno = 0;
  if (host::HostClient::open(config.device.c_str(), options, client, &openErrno) != host::Result::OK) {
    std::cerr << "vynbridge: cannot open the engine's device " << config.device << ": "
              << (openErrno == ENODEV ? "no engine serves it" : std::strerror(openErrno)) << "\n";
    return 1;
  }
  std::cerr << "vynbridge: reading the catalog and the component tree of " << config.device << std::endl;
  host::EngineCalls calls(*client, REQUEST_TIMEOUT_MS);
  // A busy or slow engine may miss a fetch; the bridge is of no use
  // without the catalog, so it tries again for a while.
  std::unique_ptr<host::CatalogSource> source;
  const host::Catalog* catalog = nullptr;
  for (int attempt = 1; catalog == nullptr; ++attempt) {
    source = std::make_unique<host::CatalogSource>(calls, host::defaultCacheDir(), config.device, REQUEST_TIMEOUT_MS);
    host::Outcome o;
    catalog = source->get(o, error);
    if (catalog != nullptr) break;
    std::cerr << "vynbridge: the engine's catalog: " << error << " ("
              << (o.result != host::Result::OK ? host::toString(o.result)
                  : o.error != 0               ? "error " + std::to_string(o.error)
                                               : std::string("a reply that does not parse"))
              << ")" << (attempt < CATALOG_TRIES ? "; trying again" : "") << "\n";
    if (attempt == CATALOG_TRIES || stopRequested) return 1;
    // A transfer the engine still holds for this host ends after its
    // session time-out; the next try waits that out.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  bridge::SlotTable table;
  for (int attempt = 1; !table.discover(calls, *catalog, PARALLEL_REQUESTS, error); ++attempt) {
    std::cerr << "vynbridge: " << error << (attempt < DISCOVERY_TRIES ? "; trying again" : "") << "\n";
    if (attempt == DISCOVERY_TRIES || stopRequested) return 1;
  }
  table.build(config, table.components());
  if (table.published().empty()) {
    std::cerr << "vynbridge: no slot of the application matches a publish pattern\n";
    return 2;
  }
  bridge::Bridge b(config, *client, calls, table);
  if (!b.start(error)) {
    std::cerr << "vynbridge: " << error << "\n";
    return 2;
  }
  return b.run(stopRequested);
}
