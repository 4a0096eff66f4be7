// vynbridge: publishes the engine's slots to an MQTT broker and takes
// commands from it. Usage: vynbridge <configuration file>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <iostream>

#include "Bridge.h"
#include "BridgeConfig.h"

namespace {

std::atomic<bool> stopRequested{false};

// Does no more than set the atomic flag, because a signal handler may call very few functions.
void onStop(int) { stopRequested = true; }

const char* const USAGE =
    "usage: vynbridge <configuration file>\n"
    "  broker = <host>, controller = <name>, publish = <path pattern> <slot pattern>\n"
    "  (see the README for every key)\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::cout << USAGE;
    return 0;
  }
  // An unknown option gets the usage text instead of being opened as a file.
  if (argc != 2 || argv[1][0] == '-') {
    std::cerr << USAGE;
    return 2;
  }
  bridge::BridgeConfig config;
  std::string error;
  if (!bridge::loadConfig(argv[1], config, error) || !bridge::checkFiles(config, error)) {
    std::cerr << "vynbridge: " << error << "\n";
    return 2;
  }

  // The flags stay zero, so without SA_RESTART a blocking call may return early with EINTR on a
  // stop signal.
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // With SIGPIPE ignored, writing to a connection the peer has closed fails with EPIPE instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);

  bridge::Bridge b(config);
  if (!b.start(error)) {
    std::cerr << "vynbridge: " << error << "\n";
    return 2;
  }
  return b.run(stopRequested);
}
