// vynengine: start-up on the process's initial thread.
//
// The banner, the single-instance check, the host's device endpoint (made
// while still root), the drop from root to "daemon" (which also names this
// thread "ipc"), then the detached engine thread that loads and runs the
// application. Any failure ends the process with exit code 1, a line in
// the system log and a one-line reason on standard error. This thread then
// serves the device endpoint for the life of the process; when the
// application's quit ends the runs, the endpoint stays up. On SIGINT or
// SIGTERM the engine thread removes the endpoint and ends the process
// (OrderlyStop.h); this thread then waits for that. The onboard I/O library
// is started before the endpoint.
#include <unistd.h>

#include <string>

#include "comm/DevEndpoint.h"
#include "control/IoUtil.h"
#include "process/OnboardIo.h"
#include "platform/DeviceEndpoint.h"
#include "base/PlatUtil.h"
#include "process/OrderlyStop.h"
#include "process/VynMain.h"

namespace {

constexpr const char* NOT_ROOT = "must be started as root (it drops to the user \"daemon\" itself)";

// The reason for a person on standard error, the fixed line for the
// system log (on standard error too when the machine has none, as every
// error entry), and the exit code of a refused start.
int refuse(const char* logText, const std::string& reason) {
  reportToOperator(1, "%s", reason.c_str());
  PlatUtil::logSystem(1, "%s", logText);
  return 1;
}

// A refusal after the device was made: the mount and the file made for it
// go first, so that nothing is left at the device path.
int refuseWithDevice(const char* logText, const std::string& reason) {
  core::destroyResource();
  return refuse(logText, reason);
}

}  // namespace

int main(int argc, char** argv) {
  printVersion();
  const int optionExit = tryOptionsAhead(argc, argv);
  if (optionExit >= 0) return optionExit;
  const char* device = vynDevicePath();

  if (platform::checkSingleInstance(device) != 0) {
    return refuse("qnx_main: Only a single instance of VYN may run",
                  std::string(device) + " is in use: another engine serves it (or remove what is there; "
                  "VYN_DEV chooses another device path)");
  }
  installOnboardIo();
  if (control::IoUtil::startIoUtil() < 0) {
    return refuse("qnx_main: failed to start IoUtil!", "cannot start the onboard I/O library");
  }
  if (core::createResource(device) < 0) {
    return refuse("qnx_main: failed to create resource",
                  geteuid() != 0 ? std::string(NOT_ROOT) : platform::endpointProblem(device));
  }
  if (dropPrivilege() < 0) {
    return refuseWithDevice("qnx_main: failed to drop privilege",
                            geteuid() != 0 ? NOT_ROOT : "cannot switch to the user and group \"daemon\"");
  }
  if (startVynEngineThread(argc, argv) < 0) {
    return refuse("qnx_main: failed to start vyn engine", "cannot start the engine thread");
  }
  leaveStopSignalsToTheEngineThread();
  const int rc = core::startVynDev();
  waitWhileStopping();
  return rc;
}
