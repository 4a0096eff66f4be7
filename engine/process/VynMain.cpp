#include "process/VynMain.h"

#include <pthread.h>
#include <unistd.h>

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

}  // namespace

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
  finishOrderlyStop();
}

void checkOptions(int argc, char** argv) {
  const char* name = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg == nullptr || arg[0] != '-') continue;
    if (std::strcmp(arg, "--?") == 0) {
      printUsage(name);
      std::exit(0);
    }
    if (std::strcmp(arg, "--ver") == 0) {
      printVersion();
      std::exit(0);
    }
    const size_t homeLen = std::strlen(HOME_OPTION);
    if (std::strncmp(arg, HOME_OPTION, homeLen) == 0) {
      const char* dir = arg + homeLen;
      if (dir[0] != '\0' && chdir(dir) == 0) continue;
    }
    printUsage(name);
    std::exit(1);
  }
}

int runStandalone() {
  core::Sys::out.print("-- run stand alone --").nl();
  const int64_t t0 = SysUtil::ticks();
  int result;
  do {
    result = core::Sys::run(APP_FILE);
  } while (result == core::Err::RESTART && !core::Sys::stopRequested());
  if (core::Sys::stopRequested()) return result;
  if (result != 0) {
    core::App::appLog().error("Cannot run application (%s)\n",
                              core::Err::toString(static_cast<unsigned>(result)));
    return result;
  }
  core::App::appLog().message("\nApplication Completed\n");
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
  std::printf("  %s [options] app.vyn [<VYN main args>]\n", name != nullptr ? name : "");
  std::puts("  where app.vyn represents name of binary VYN file to run");
  std::puts("options:");
  std::puts("  --?       dump usage");
  std::puts("  --ver     dump version");
  std::puts("  --home=d  set current working directory");
  std::fflush(stdout);
}
