#include "process/OrderlyStop.h"

#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "comm/DevEndpoint.h"
#include "core/Err.h"
#include "core/ModUtil.h"
#include "core/Sys.h"
#include "base/PlatUtil.h"
#include "process/VynMain.h"

namespace {

// How often the engine thread, with no application left to run, looks for
// a stop.
constexpr long long IDLE_POLL_NS = 50'000'000;

void stopHandler(int sig) {
  int none = 0;
  // The first asks for the ordered stop; another while it is under way
  // ends the process now.
  if (!core::Sys::stopSignal.compare_exchange_strong(none, sig)) reportSignalExit(sig);
}

// The info line before the signal's own line, on standard error and in
// the system log.
void reportPendingChanges() {
  char text[256];
  switch (core::Sys::stopOutcome) {
    case core::Sys::PendingChanges::WRITTEN:
      std::snprintf(text, sizeof text, "VYN stopping: pending changes written to %s", core::MOD_VYN);
      break;
    case core::Sys::PendingChanges::FAILED:
      std::snprintf(text, sizeof text, "VYN stopping: pending changes could not be written to %s (%s)",
                    core::MOD_VYN, core::Err::toString(static_cast<unsigned>(core::Sys::stopWriteError)));
      break;
    case core::Sys::PendingChanges::NONE:
      std::snprintf(text, sizeof text, "VYN stopping: no pending changes to write");
      break;
  }
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
  PlatUtil::logSystem(core::Sys::stopOutcome == core::Sys::PendingChanges::FAILED ? 2 : 5, "%s", text);
}

}  // namespace

bool isStopSignal(int sig) { return sig == SIGINT || sig == SIGTERM; }

void installStopSignalHandlers() {
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction sa {};
    sa.sa_handler = stopHandler;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
  }
}

void leaveStopSignalsToTheEngineThread() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

void finishOrderlyStop() {
  // With no application left to run (after quit), the stop signal is taken
  // here synchronously: blocked on this thread as on every other, it stays
  // pending for the process until sigtimedwait takes it, so no moment of
  // this wait can miss it. A signal that came before the block has already
  // set the stop through the handler.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &stops, &before);
  const timespec poll{0, IDLE_POLL_NS};
  while (!core::Sys::stopRequested()) {
    const int sig = sigtimedwait(&stops, nullptr, &poll);
    int none = 0;
    if (sig > 0) core::Sys::stopSignal.compare_exchange_strong(none, sig);
  }
  // A second signal during the rest of the stop ends the process at once,
  // through the handler again.
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  reportPendingChanges();
  core::stopVynDev();
  reportSignalExit(core::Sys::stopSignal.load());
}

void waitWhileStopping() {
  while (core::Sys::stopRequested()) pause();
}
