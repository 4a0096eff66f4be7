// Fatal-signal reporting: the line naming the component the engine was
// processing, then the end of the process with the signal number.
//
// The handlers format with the small helpers below instead of snprintf and
// write standard error with one write(2), both safe inside a signal
// handler. The system-log entry goes through PlatUtil::logSystem (syslog),
// which is not async-signal-safe; it is written after the standard-error
// line so that line is out even if the log call cannot complete. The
// process then ends with _exit(signal number): exit() would run the static
// destructors (the App among them) while the other thread may still be
// using them, and would flush stdio streams whose locks the interrupted
// code may hold. Console output is flushed at every line end, so at most a
// partial line is lost.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>

#include "core/App.h"
#include "core/Sys.h"
#include "base/PlatUtil.h"
#include "process/VynMain.h"

namespace {

constexpr int FIRST_SIGNAL = 1;
constexpr int LAST_SIGNAL = 56;

// A fixed buffer appended to without allocation or locale.
class SignalText final {
 public:
  SignalText& add(const char* s) {
    while (*s != '\0' && len_ < sizeof(buf_) - 1) buf_[len_++] = *s++;
    buf_[len_] = '\0';
    return *this;
  }
  SignalText& add(long v) {
    char digits[24];
    int n = 0;
    unsigned long u = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (v < 0) digits[n++] = '-';
    char out[24];
    for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    out[n] = '\0';
    return add(out);
  }
  const char* text() const { return buf_; }
  size_t length() const { return len_; }

 private:
  char buf_[256] = {};
  size_t len_ = 0;
};

// The id of the component the engine last began to process. It is written
// by the engine thread without a lock; a volatile read of the aligned
// 16-bit field gives the value of that moment.
long executingCompId() {
  return static_cast<uint16_t>(core::Sys::app.executingCompId);
}

// The system's description of the signal ("Segmentation fault").
void addSignalName(SignalText& t, int sig) {
  const char* descr = sigdescr_np(sig);
  if (descr != nullptr) {
    t.add(descr);
  } else if (sig >= SIGRTMIN && sig <= SIGRTMAX) {
    t.add("Real-time signal ").add(static_cast<long>(sig - SIGRTMIN));
  } else {
    t.add("Unknown signal ").add(static_cast<long>(sig));
  }
}

[[noreturn]] void report(int sig, const SignalText& line, bool logWithLineEnd) {
  ssize_t rc = write(STDERR_FILENO, line.text(), line.length());
  (void)rc;
  if (logWithLineEnd) {
    PlatUtil::logSystemCopy(1, "%s", line.text());
  } else {
    PlatUtil::logSystemCopy(1, "%.*s", static_cast<int>(line.length() - 1), line.text());
  }
  _exit(sig);
}

bool keepsDefault(int sig) {
  return sig == SIGCHLD || sig == SIGCONT || sig == SIGURG || sig == SIGWINCH;
}

}  // namespace

void fpeHandler(int sig) {
  SignalText t;
  t.add("VYN exit due to: division by zero. Current component executing id: ").add(executingCompId()).add("\n");
  report(sig, t, false);
}

void abtHandler(int sig) {
  SignalText t;
  t.add("VYN exit due to: abort() is called due to heap overflow, double free or assert. "
        "Current component executing id: ")
      .add(executingCompId())
      .add("\n");
  report(sig, t, false);
}

void defaultHandler(int sig) { reportSignalExit(sig); }

void reportSignalExit(int sig) {
  SignalText t;
  t.add("VYN exit: signal ").add(static_cast<long>(sig)).add("[");
  addSignalName(t, sig);
  t.add("]. Current component executing id: ").add(executingCompId()).add("\n");
  report(sig, t, true);
}

void installFatalSignalHandlers() {
  for (int sig = FIRST_SIGNAL; sig <= LAST_SIGNAL; ++sig) {
    if (keepsDefault(sig) || isStopSignal(sig)) continue;
    struct sigaction sa {};
    sa.sa_handler = sig == SIGABRT ? abtHandler : sig == SIGFPE ? fpeHandler : defaultHandler;
    // Block every other signal while a handler runs, so one report is not
    // cut short by a second signal.
    sigfillset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);  // refused numbers keep their disposition
  }
}
