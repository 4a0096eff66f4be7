// vynbacnet: the running application as a BACnet/IP device.
// Usage: vynbacnet <configuration file>
//        vynbacnet --ede FILE <configuration file>   (writes the point list and ends)
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "BacnetConfig.h"
#include "CatalogSource.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "ObjectMap.h"
#include "Server.h"

namespace {

constexpr int REQUEST_TIMEOUT_MS = 5000;

// Set by the signal handler and handed to Server::run as its stop flag.
std::atomic<bool> stopRequested{false};

// Does nothing but store the flag, since little else is allowed inside a signal handler; the
// actual shutdown happens in normal code once run() sees it.
void onStop(int) { stopRequested = true; }

int usage() {
  std::cerr << "usage: vynbacnet <configuration file>\n"
               "       vynbacnet --ede FILE <configuration file>\n"
               "  instance = <0..4194302>, expose = <path pattern> <slot pattern>\n"
               "  (see the README for every key)\n";
  return 2;
}

// Talks to the engine directly, without a Server, so an export binds no BACnet socket. Returns the
// process's exit code: 0, or 1 on any failure.
int exportEde(const bacnet::BacnetConfig& config, const std::string& file) {
  std::unique_ptr<host::HostClient> client;
  int openErrno = 0;
  if (host::HostClient::open(config.device.c_str(), host::HostClient::Options{}, client, &openErrno) !=
      host::Result::OK) {
    std::cerr << "vynbacnet: cannot open the engine's device " << config.device << ": " << std::strerror(openErrno)
              << "\n";
    return 1;
  }
  host::EngineCalls calls(*client, REQUEST_TIMEOUT_MS);
  host::CatalogSource source(calls, host::defaultCacheDir(), config.device, REQUEST_TIMEOUT_MS);
  host::Outcome o;
  std::string error;
  const host::Catalog* catalog = source.get(o, error);
  std::vector<bacnet::Component> comps;
  // The null test must come first, because the second operand dereferences the catalog. Whichever
  // step fails, its reason is in `error`.
  if (catalog == nullptr || !bacnet::discoverComponents(calls, *catalog, comps, error)) {
    std::cerr << "vynbacnet: " << error << "\n";
    return 1;
  }
  const std::vector<bacnet::BacObject> objects = bacnet::mapObjects(config, comps);
  // Without a configured name, the path of the first component stands in; with no components
  // either, the name stays empty.
  const std::string name = config.name.empty() && !comps.empty() ? comps[0].path : config.name;
  if (!bacnet::writeEde(file, static_cast<uint32_t>(config.instance), name, objects, error)) {
    std::cerr << "vynbacnet: " << error << "\n";
    return 1;
  }
  std::cerr << "vynbacnet: wrote " << objects.size() << " objects to " << file << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ede;
  int at = 1;
  if (argc == 4 && std::string(argv[1]) == "--ede") {
    ede = argv[2];
    // Index of the configuration file: in "--ede points.csv site.conf" it is argv[3], otherwise
    // argv[1].
    at = 3;
  } else if (argc != 2 || argv[1][0] == '-') {
    return usage();
  }
  bacnet::BacnetConfig config;
  std::string error;
  if (!bacnet::loadConfig(argv[at], config, error)) {
    std::cerr << "vynbacnet: " << error << "\n";
    return 2;
  }
  // A write to a closed pipe or socket then fails with EPIPE instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  if (!ede.empty()) return exportEde(config, ede);

  struct sigaction sa {};
  // Installed after the export branch, so Ctrl-C still ends an export at once.
  sa.sa_handler = onStop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  bacnet::Server server(config);
  if (!server.open(error)) {
    std::cerr << "vynbacnet: " << error << "\n";
    return 2;
  }
  return server.run(stopRequested);
}
