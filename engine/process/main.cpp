// vynengine: start-up on the process's initial thread.
//
// The banner, the single-instance check, the host's device endpoint (made
// while still root), the drop from root to "daemon" (which also names this
// thread "ipc"), then the detached engine thread that loads and runs the
// application. Any failure ends the process with exit code 1 and a line in
// the system log. This thread then serves the device endpoint for the life
// of the process; when the application's quit ends the runs, the endpoint
// stays up. On SIGINT or SIGTERM the engine thread removes the endpoint and
// ends the process (OrderlyStop.h); this thread then waits for that. The onboard I/O library is started here once it exists.
#include "comm/DevEndpoint.h"
#include "platform/DeviceEndpoint.h"
#include "base/PlatUtil.h"
#include "process/OrderlyStop.h"
#include "process/VynMain.h"

int main(int argc, char** argv) {
  printVersion();

  if (platform::checkSingleInstance(vynDevicePath()) != 0) {
    PlatUtil::logSystem(1, "qnx_main: Only a single instance of VYN may run");
    return 1;
  }
  if (core::createResource(vynDevicePath()) < 0) {
    PlatUtil::logSystem(1, "qnx_main: failed to create resource");
    return 1;
  }
  if (dropPrivilege() < 0) {
    PlatUtil::logSystem(1, "qnx_main: failed to drop privilege");
    return 1;
  }
  if (startVynEngineThread(argc, argv) < 0) {
    PlatUtil::logSystem(1, "qnx_main: failed to start vyn engine");
    return 1;
  }
  const int rc = core::startVynDev();
  waitWhileStopping();
  return rc;
}
