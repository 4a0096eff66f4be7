// One run of an application: load it (or fall back to the built-in default
// application), start it, scan until quit or restart, stop and clean up.
#include "core/App.h"
#include "core/Err.h"
#include "core/Folder.h"
#include "core/Link.h"
#include "core/Log.h"
#include "core/ModService.h"
#include "core/ModUtil.h"
#include "core/Sys.h"
#include "base/SysUtil.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace core {

namespace {

// Presentation values the host's tools expect on the default application.
constexpr int32_t META_SERVICE_FOLDER = 184621568;

const Sys::DefaultService* defaultServices = nullptr;
int defaultServiceCount = 0;

// Replaces whatever the App holds by the default application: a folder
// "Service" with the services the program set (the platform, communication
// and mods services in the engine). It is not
// written to disk. False when the table or a component cannot be made.
bool buildDefaultApp(App& app) {
  app.cleanupApp();
  appLog().message("Run default application");
  if (!app.initApp(10)) return false;
  Component& folder = app.add(app, "Service", Folder::TYPE);
  if (folder.isNull()) return false;
  folder.setMeta(META_SERVICE_FOLDER);
  for (int i = 0; i < defaultServiceCount; ++i) {
    const Sys::DefaultService& service = defaultServices[i];
    Component& comp = app.add(folder, service.name, *service.type);
    if (comp.isNull()) return false;
    comp.setMeta(service.meta);
  }
  return true;
}

// True when `fileName` is simply not there (a first start), as opposed to a
// file that exists and cannot be read.
bool fileMissing(const char* fileName) {
  std::error_code ec;
  return std::filesystem::symlink_status(fileName, ec).type() == std::filesystem::file_type::not_found;
}

std::string workingDirectory() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  return ec ? std::string(".") : dir.string();
}

int linkCount(const App& app) {
  int n = 0;
  const App::TableView table = app.tableView();
  for (int id = 0; id < table.capacity; ++id) {
    const Component* c = table.lookup(id);
    if (c == nullptr) continue;
    for (const Link* l = c->linksIn; l != nullptr; l = l->nextIn) ++n;
  }
  return n;
}

// The default application keeps its property changes across restarts like
// a loaded one: the mods file is applied to it (entries that name none of
// its components are skipped), and restoring them is no new change.
void applyModsToDefaultApp(App& app) {
  const int rc = ModUtil::loadMods();
  if (rc != 0) appLog().error("Cannot apply mods to the default application : %s", Err::toString(rc));
  app.modsPending = false;
}

// A stop was asked for: the pending mods are written now, whatever the
// mods service's period, so that nothing changed since the last write is
// lost.
void writePendingChangesForStop(App& app) {
  Sys::stopOutcome = Sys::PendingChanges::NONE;
  auto* mods = static_cast<ModService*>(app.lookupService(ModService::TYPE));
  if (mods == nullptr || !mods->getEnable() || !app.modsPending) return;
  const int rc = ModUtil::saveMods();
  if (rc == 0) app.modsPending = false;
  Sys::stopWriteError = rc;
  Sys::stopOutcome = rc == 0 ? Sys::PendingChanges::WRITTEN : Sys::PendingChanges::FAILED;
}

}  // namespace

void Sys::setDefaultServices(const DefaultService* services, int count) {
  defaultServices = services;
  defaultServiceCount = services != nullptr && count > 0 ? count : 0;
}

int Sys::run(const char* fileName) {
  if (fileName == nullptr) return Err::INVALID_ARGS;
  App& app = Sys::app;

  bootTime = SysUtil::ticks();
  if (!app.initSlotData()) return Err::CANNOT_MALLOC;  // fresh defaults for this run
  Link::initFunctions();
  app.setFileName(fileName);

  int rc = app.load();
  if (rc == Err::CANNOT_OPEN_FILE && fileMissing(fileName)) {
    // A first start: nothing is wrong.
    appLog().message("Cannot load app : %s (no \"%s\" in %s: the default application runs)",
                     Err::toString(rc), fileName, workingDirectory().c_str());
  } else if (rc != 0 && app.loadFailure()[0] != '\0') {
    appLog().error("Cannot load app : %s: %s", Err::toString(rc), app.loadFailure());
  } else if (rc != 0) {
    appLog().error("Cannot load app : %s", Err::toString(rc));
  } else {
    const int comps = app.getComponentCount();
    const int links = linkCount(app);
    appLog().message("Loaded \"%s\": %d component%s, %d link%s", fileName, comps, comps == 1 ? "" : "s", links,
                     links == 1 ? "" : "s");
  }
  if (rc != 0) {
    if (!buildDefaultApp(app)) {
      app.cleanupApp();
      return rc;
    }
    applyModsToDefaultApp(app);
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
  if (stopRequested()) writePendingChangesForStop(app);
  app.stopApp();
  app.cleanupApp();
  return result;
}

}  // namespace core
