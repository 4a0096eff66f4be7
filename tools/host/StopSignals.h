// The threads a host program starts for its own work (a device open,
// reading replies, heartbeats, requests in flight) leave the stop signals
// (SIGINT, SIGTERM) to the program's own threads. The kernel hands a
// process's signal to any thread that does not block it, and one blocked
// in the kernel on the device of a frozen engine would hold a Ctrl-C
// until the engine answered. Made around the creation of such threads:
// they start with the stop signals blocked, and the creating thread's
// mask is restored at the end of the scope.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace host {

class StopSignalsBlocked final {
 public:
  StopSignalsBlocked() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, &before_);
  }
  ~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  sigset_t before_;
};

}  // namespace host
