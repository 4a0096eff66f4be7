// One run of an application: load it (or fall back to the built-in default
// application), start it, scan until quit or restart, stop and clean up.
#include "comm/CommService.h"
#include "core/App.h"
#include "core/Err.h"
#include "core/Folder.h"
#include "core/Link.h"
#include "core/Log.h"
#include "core/ModService.h"
#include "core/PlatformService.h"
#include "core/Sys.h"
#include "process/SysUtil.h"

namespace core {

namespace {

// Presentation values the host's tools expect on the default application.
constexpr int32_t META_SERVICE_FOLDER = 184621568;
constexpr int32_t META_PLATFORM_SERVICE = 201526272;
constexpr int32_t META_COMM_SERVICE = 202050560;
constexpr int32_t META_MOD_SERVICE = 202574848;

// Replaces whatever the App holds by the default application: a folder
// "Service" with the platform, communication and mods services. It is not
// written to disk. False when the table or a component cannot be made.
bool buildDefaultApp(App& app) {
  app.cleanupApp();
  appLog().message("Run default application");
  if (!app.initApp(10)) return false;
  Component& folder = app.add(app, "Service", Folder::TYPE);
  if (folder.isNull()) return false;
  Component& platform = app.add(folder, "PlatformService", PlatformService::TYPE);
  if (platform.isNull()) return false;
  Component& comm = app.add(folder, "CommService", CommService::TYPE);
  if (comm.isNull()) return false;
  Component& mods = app.add(folder, "ModService", ModService::TYPE);
  if (mods.isNull()) return false;
  folder.setMeta(META_SERVICE_FOLDER);
  platform.setMeta(META_PLATFORM_SERVICE);
  comm.setMeta(META_COMM_SERVICE);
  mods.setMeta(META_MOD_SERVICE);
  return true;
}

}  // namespace

int Sys::run(const char* fileName) {
  if (fileName == nullptr) return Err::INVALID_ARGS;
  App& app = Sys::app;

  bootTime = SysUtil::ticks();
  if (!app.initSlotData()) return Err::CANNOT_MALLOC;  // fresh defaults for this run
  Link::initFunctions();
  app.setFileName(fileName);

  int rc = app.load();
  if (rc != 0) {
    appLog().error("Cannot load app : %s", Err::toString(rc));
    if (!buildDefaultApp(app)) {
      app.cleanupApp();
      return rc;
    }
  }

  rc = app.startApp();
  if (rc != 0) {
    appLog().error("Cannot start app : %s", Err::toString(rc));
    if (!buildDefaultApp(app)) {
      app.cleanupApp();
      return rc;
    }
    app.startApp();
  }

  const int result = app.runApp();
  appLog().message("Sys::main return runApp() : %s", Err::toString(result));
  app.stopApp();
  app.cleanupApp();
  return result;
}

}  // namespace core
