#include "process/VynMain.h"

#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "comm/CatalogData.h"
#include "core/App.h"
#include "core/Err.h"
#include "core/Sys.h"
#include "base/PlatUtil.h"
#include "base/SysUtil.h"
#include "process/DefaultServices.h"

VynParam vynParam;

namespace {

constexpr const char* DEFAULT_DEVICE_PATH = "/dev/vyn";
constexpr const char* APP_FILE = "app.vyn";
constexpr const char* PLATFORM_VERSION = "4.15.0.1";
constexpr const char* HOME_OPTION = "--home=";

// Ends the process after a bad option: the usage text, then the reason.
[[noreturn]] void refuseOption(const char* name, const char* reason) {
  printUsage(name);
  reportToOperator(1, "%s", reason);
  std::exit(1);
}

// The exit code of tryOptionsAhead's child when no option ended it.
constexpr int OPTIONS_PASSED = 120;

// Applies the options in turn; returns only when none ended the process.
// The last home applied, or null.
const char* applyOptions(int argc, char** argv) {
  const char* name = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  const char* home = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg == nullptr || arg[0] != '-') continue;
    if (std::strcmp(arg, "--?") == 0) {
      printUsage(name);
      std::exit(0);
    }
    if (std::strcmp(arg, "--ver") == 0 || std::strcmp(arg, "--version") == 0) {
      printVersion();
      std::exit(0);
    }
    const size_t homeLen = std::strlen(HOME_OPTION);
    if (std::strncmp(arg, HOME_OPTION, homeLen) == 0) {
      const char* dir = arg + homeLen;
      char reason[300];
      if (dir[0] == '\0') refuseOption(name, "--home= needs a directory");
      if (chdir(dir) != 0) {
        std::snprintf(reason, sizeof reason, "--home=%s: %s", dir, std::strerror(errno));
        refuseOption(name, reason);
      }
      home = dir;
      continue;
    }
    char reason[300];
    std::snprintf(reason, sizeof reason, "unknown option %s", arg);
    refuseOption(name, reason);
  }
  return home;
}

// Switches this (child) process to the user and group "daemon"; false when
// there is no such user or the switch is refused.
bool becomeDaemon() {
  char buf[1024];
  passwd pw{};
  passwd* user = nullptr;
  group gr{};
  group* grp = nullptr;
  if (getpwnam_r("daemon", &pw, buf, sizeof buf, &user) != 0 || user == nullptr) return false;
  const uid_t uid = user->pw_uid;
  if (getgrnam_r("daemon", &gr, buf, sizeof buf, &grp) != 0 || grp == nullptr) return false;
  return setgroups(0, nullptr) == 0 && setgid(grp->gr_gid) == 0 && setuid(uid) == 0;
}

}  // namespace

int tryOptionsAhead(int argc, char** argv) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child < 0) return -1;  // the engine thread checks them anyway
  if (child == 0) {
    // As root the child takes the engine's user; without a "daemon" the
    // privilege drop refuses the start later and the check is left to it.
    if (geteuid() == 0 && !becomeDaemon()) _exit(OPTIONS_PASSED);
    applyOptions(argc, argv);
    std::fflush(stdout);
    _exit(OPTIONS_PASSED);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == OPTIONS_PASSED) return -1;
  return WEXITSTATUS(status);
}

// An empty VYN_DEV counts as unset, so the result is never an empty path.
const char* vynDevicePath() {
  const char* path = std::getenv("VYN_DEV");
  return path != nullptr && path[0] != '\0' ? path : DEFAULT_DEVICE_PATH;
}

int startVynEngineThread(int argc, char** argv) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) {
    PlatUtil::logSystem(2, "pthread_attr_init error %d", rc);
    return -1;
  }
  rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc != 0) {
    PlatUtil::logSystem(2, "pthread_attr_setdetachstate error %d", rc);
    pthread_attr_destroy(&attr);
    return -1;
  }
  // The record is global because the detached thread may read it after this function has returned.
  // It is filled before pthread_create, so the new thread sees both values.
  vynParam.argc = argc;
  vynParam.argv = argv;
  pthread_t thread;
  rc = pthread_create(&thread, &attr, startVyn, &vynParam);
  if (rc != 0) {
    PlatUtil::logSystem(2, "pthread_create error %d", rc);
    pthread_attr_destroy(&attr);
    return -1;
  }
  rc = pthread_attr_destroy(&attr);
  if (rc != 0) {
    // The thread is already running; the caller still treats start-up as
    // failed and ends the process.
    PlatUtil::logSystem(2, "pthread_attr_destroy error %d", rc);
    return -1;
  }
  return 0;
}

// Returning early here ends this thread before vynMain(), so no application runs, while the
// process and its initial thread go on. An unavailable priority is no reason to stop.
void* startVyn(void* param) {
  switch (setVynThreadPriority()) {
    case PriorityResult::GET_FAILED:
      PlatUtil::logSystem(1, "unable to get scheduling parameters");
      return nullptr;
    case PriorityResult::SET_FAILED:
      PlatUtil::logSystem(1, "unable to set scheduling parameters");
      return nullptr;
    case PriorityResult::SET:
    case PriorityResult::UNAVAILABLE:
      break;
  }
  // The name is only a label, so a failure is logged and start-up goes on.
  int rc = pthread_setname_np(pthread_self(), "engine");
  if (rc != 0) PlatUtil::logSystem(1, "unable to set name (%d)", rc);
  vynMain(param);
  return nullptr;
}

int vynMain(void* param) {
  const VynParam* p = static_cast<const VynParam*>(param);
  installFatalSignalHandlers();
  installStopSignalHandlers();
  checkOptions(p->argc, p->argv);
  core::initFileStores(core::catalogFile());
  registerDefaultServices();
  runStandalone();
  // Reached after every outcome of runStandalone(), failed runs included. The call never returns,
  // which is why no return statement follows.
  finishOrderlyStop();
}

// The text is formatted once, cut at 511 characters, and used for both outputs.
void reportToOperator(int level, const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  // One write, so the line stays whole beside the other thread's output.
  char line[sizeof text + 16];
  const int n = std::snprintf(line, sizeof line, "vynengine: %s\n", text);
  if (n > 0) {
    const ssize_t rc = write(STDERR_FILENO, line, std::strlen(line));
    (void)rc;
  }
  PlatUtil::logSystemCopy(level, "%s", text);
}

void checkOptions(int argc, char** argv) {
  const char* home = applyOptions(argc, argv);
  // The engine saves "app.vyn" and "mod.vyn" in its working directory;
  // it runs without that, but says so at once.
  if (home != nullptr && access(".", W_OK) != 0) {
    reportToOperator(2, "--home=%s is not writable for the engine (user \"daemon\"): "
                     "saving the application will fail", home);
  }
}

int runStandalone() {
  core::Sys::out.print("-- run stand alone --").nl();
  // Taken before the loop, so the total covers every restarted run.
  const int64_t t0 = SysUtil::ticks();
  int result;
  do {
    result = core::Sys::run(APP_FILE);
  } while (result == core::Err::RESTART && !core::Sys::stopRequested());
  // A stop leaves without the completion or error line, since finishOrderlyStop() reports the
  // ending itself.
  if (core::Sys::stopRequested()) return result;
  if (result != 0) {
    core::App::appLog().error("Cannot run application (%s)\n",
                              core::Err::toString(static_cast<unsigned>(result)));
    return result;
  }
  core::App::appLog().message("\nApplication Completed\n");
  // Ticks are nanoseconds: a difference of 2,500,000,000 prints as 2500 ms.
  std::printf("Total Time       = %lld ms\n", static_cast<long long>((SysUtil::ticks() - t0) / 1'000'000));
  std::fflush(stdout);
  return result;
}

void printVersion() {
  std::printf("VYN Framework: %s  Platform %s\n", core::App::FRAMEWORK_VERSION, PLATFORM_VERSION);
  std::printf("\nbuildDate: %s %s\n", __DATE__, __TIME__);
  std::fflush(stdout);
}

void printUsage(const char* name) {
  std::puts("usage:");
  std::printf("  %s [options]\n", name != nullptr ? name : "");
  std::puts("  runs the application \"app.vyn\" of the working directory, or the default");
  std::puts("  application when there is none; other arguments are ignored");
  std::puts("options:");
  std::puts("  --?            print this text");
  std::puts("  --ver          print the version (also --version)");
  std::puts("  --home=d       run in directory d (the application's files are kept there)");
  std::puts("environment:");
  std::puts("  VYN_DEV        the device file the host opens (default /dev/vyn)");
  std::puts("  VYN_DEV_MODE   the device's mode in octal (default 0660: root and the group \"vyn\";");
  std::puts("                 0666 lets every local user command the engine)");
  std::puts("  VYN_IO         the onboard I/O simulator's state file (default /run/vyn-io.state,");
  std::puts("                 or vyn-io.state in the working directory when /run is closed)");
  std::puts("  VYN_OVRL       the remote-I/O driver's socket, %d for the trunk (default /dev/ovrl%d)");
  std::fflush(stdout);
}
