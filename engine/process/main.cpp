// vynengine: start-up on the process's initial thread.
//
// The banner, the single-instance check, the drop from root to "daemon"
// (which also names this thread "ipc"), then the detached engine thread
// that loads and runs the application. Any failure ends the process with
// exit code 1 and a line in the system log.
//
// This thread is meant to serve the host's device endpoint for the life of
// the process. Until that endpoint exists it has nothing to serve, so it
// waits: the process then ends only through a fatal signal, whose handler
// exits with the signal number (or through checkOptions on the engine
// thread). When the application's quit ends the engine thread, the process
// stays up, as it does while serving the endpoint.
#include <sys/stat.h>
#include <unistd.h>

#include "process/PlatUtil.h"
#include "process/VynMain.h"

int main(int argc, char** argv) {
  printVersion();

  struct stat st {};
  if (stat(vynDevicePath(), &st) == 0) {
    PlatUtil::logSystem(1, "qnx_main: Only a single instance of VYN may run");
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
  for (;;) pause();
}
