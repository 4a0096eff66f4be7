// The application's lifecycle (start, stop), its scan loop, its scan-time
// statistics and its actions.
#include <algorithm>

#include "core/App.h"
#include "core/Err.h"
#include "core/ExeUtil.h"
#include "core/ModService.h"
#include "core/ModUtil.h"
#include "core/PlatformService.h"
#include "core/Service.h"
#include "core/Sys.h"
#include "base/SysUtil.h"
#include "base/WorkSignal.h"

namespace core {

namespace {

constexpr int64_t NS_PER_MS = 1'000'000;
// The free-time phase stops when no more than the minimum sleep and this
// much is left of the scan period.
constexpr int64_t FREE_TIME_MARGIN_NS = 4'999'999;
// While the loop waits out its period it answers host requests, but starts
// no work when less than this is left before the next scan is due, so that
// answering never makes a scan late.
constexpr int64_t LISTEN_GUARD_NS = 1'000'000;
constexpr const char* PLATFORM_TYPE_NAME = "core.sys::PlatformService";

}  // namespace

int App::startApp() {
  recountComponents();

  platformService = nullptr;
  for (Service* s = services_; s != nullptr; s = s->nextService) {
    if (s->type().is(PlatformService::TYPE)) {
      platformService = static_cast<PlatformService*>(s);
      break;
    }
  }
  if (platformService == nullptr) return Err::NO_PLATFORM_SERVICE;
  const Type& platformType = Sys::findType(PLATFORM_TYPE_NAME);
  if (platformType.isNull()) appLog().error("missing platform type: %s", PLATFORM_TYPE_NAME);
  if (!platformService->type().is(platformType)) {
    platformService = nullptr;
    return Err::BAD_PLATFORM_SERVICE;
  }

  appLog().message("starting");
  for (int i = 0; i < capacity_; ++i) {
    if (Component* c = components_[i]) c->loaded();
  }
  // Services first, so that blocks find them running when they start.
  for (Service* s = services_; s != nullptr; s = s->nextService) {
    executingCompId = s->id;
    s->start();
  }
  for (int i = 0; i < capacity_; ++i) {
    Component* c = components_[i];
    if (c == nullptr || c->type().is(Service::TYPE)) continue;
    executingCompId = c->id;
    c->start();
  }
  return 0;
}

void App::stopApp() {
  appLog().message("stopping");
  for (int i = 0; i < capacity_; ++i) {
    if (Component* c = components_[i]) {
      executingCompId = c->id;
      c->stop();
    }
  }
}

int App::runApp() {
  appLog().message("running");
  ExeUtil exe;

  const int64_t now = SysUtil::ticks();
  if (steadyStateDeadline == UNSET_DEADLINE) {
    steadyStateDeadline = now + static_cast<int64_t>(getTimeToSteadyState()) * NS_PER_MS;
  }
  running = true;
  exitCode = 0;
  exe.initExe();
  orderDirty = false;

  // A stop asked for by the process ends the loop after the scan in
  // progress, as quit does.
  while (running && !Sys::stopRequested()) {
    prevScanStartTicks = scanStartTicks;
    scanStartTicks = SysUtil::ticks();
    const int64_t deadline = scanStartTicks + static_cast<int64_t>(getScanPeriod()) * NS_PER_MS;
    const int64_t minSleep = static_cast<int64_t>(getMinSleepTime()) * NS_PER_MS;

    if (orderDirty) {
      exe.initExe();
      orderDirty = false;
    }
    if (!paused) exe.execute();
    if (scanOnceRequested) {
      exe.scanAllComps();
      scanOnceRequested = false;
    }
    executeEndTicks = SysUtil::ticks();

    // Free time: the services work for as long as time is left and one of
    // them (or the platform service's free-time work) did something. The
    // snapshot comes first, so that a request that arrives from here on
    // ends the wait below at once.
    uint32_t seen = WorkSignal::snapshot();
    int64_t remaining = 0;
    while (running) {
      bool worked = workServices();
      remaining = deadline - SysUtil::ticks();
      if (remaining <= minSleep + FREE_TIME_MARGIN_NS) break;
      if (platformService != nullptr &&
          platformService->workDuringFreeTime(static_cast<unsigned long long>(remaining))) {
        worked = true;
      }
      if (!worked) break;
    }
    freeTimeEndTicks = SysUtil::ticks();

    if (remaining > minSleep) {
      listenUntil(deadline, seen);
    } else {
      setOverruns(getOverruns() + 1);
      listenUntil(SysUtil::ticks() + minSleep, seen);
    }
  }
  return exitCode;
}

bool App::workServices() {
  bool worked = false;
  // The type as recorded with the slot data (every service on the list has
  // it): no virtual call, and no line of the type's code or vtable to fetch
  // into a cache the period's sleep left cold.
  for (Service* s = services_; s != nullptr; s = s->nextService) {
    if (!s->typeRecord().works()) continue;
    executingCompId = s->id;
    if (s->work()) worked = true;
  }
  return worked;
}

void App::listenUntil(int64_t deadline, uint32_t seen) {
  // What is left of the period (or the minimum sleep after an overrun), up
  // to the deadline itself, which keeps the scans on the period's grid,
  // listening: a host request that arrives meanwhile is answered now rather
  // than in the next period's free time. The services work as long as they
  // find something and the guard is left; a request later than that waits
  // for the next scan's free time, less than the guard away.
  for (;;) {
    WorkSignal::waitUntil(deadline, seen);
    const int64_t now = SysUtil::ticks();
    if (now >= deadline) return;
    seen = WorkSignal::snapshot();
    if (deadline - now <= LISTEN_GUARD_NS) {
      SysUtil::sleepUntil(deadline);
      return;
    }
    while (running && workServices() && deadline - SysUtil::ticks() > LISTEN_GUARD_NS) {
    }
    // A quit or restart a host asked for ends the loop without waiting out
    // the period.
    if (!running) return;
  }
}

void App::calcExecuteTimes(int level, float ms) {
  if (level < 1 || level > 4) {
    appLog().error("invalid level %d", level);
    return;
  }
  if (ms <= 0) return;
  const float average = getScanTime(level);
  setScanTime(level, average == 0 ? ms : static_cast<float>((ms + 9.0 * average) / 10.0));
  if (ms > getMaxScanTime(level)) setMaxScanTime(level, ms);
  const float minimum = getMinScanTime(level);
  if (ms < minimum || minimum == 0) setMinScanTime(level, ms);
}

void App::validateScans() {
  // The setters clamp to 1..100, so storing the value again raises a 0
  // that reached the slot directly (a loaded file, a generic write).
  setScansLevel2(getScansLevel2());
  setScansLevel3(getScansLevel3());
  setScansLevel4(getScansLevel4());
}

void App::resetExecuteTimes() {
  for (int level = 1; level <= 4; ++level) {
    setScanTime(level, 0);
    setMaxScanTime(level, 0);
    setMinScanTime(level, 0);
  }
}

bool App::isSteadyState() {
  if (!running) return false;
  if (!steadyState) steadyState = SysUtil::ticks() > steadyStateDeadline;
  return steadyState;
}

void App::start() {
  appLog().setLevel(getLogLevel());
  validateScans();
}

void App::invokeVoid(const Slot& s) {
  if (&s == &SLOT_SAVE) {
    doSave();
  } else if (&s == &SLOT_QUIT) {
    doQuit();
  } else if (&s == &SLOT_RESTART) {
    doRestart();
  } else if (&s == &SLOT_REBOOT) {
    reboot();
  } else if (&s == &SLOT_PAUSE) {
    doPause();
  } else if (&s == &SLOT_RESUME) {
    doResume();
  } else if (&s == &SLOT_SCAN_ONCE) {
    doScanOnce();
  } else {
    Component::invokeVoid(s);
  }
}

void App::doSave() { actionFailed_ = !save(); }

void App::doQuit() {
  actionFailed_ = !save();
  // The application ends either way: what the failed save would have kept
  // goes to the mods file now rather than with the ended application.
  if (actionFailed_ && modsPending) {
    auto* mods = static_cast<ModService*>(lookupService(ModService::TYPE));
    if (mods != nullptr && mods->getEnable() && ModUtil::saveMods() == 0) modsPending = false;
  }
  running = false;
}

void App::doRestart() {
  running = false;
  exitCode = static_cast<uint8_t>(Err::RESTART);
}

void App::reboot() {}

void App::doPause() { paused = true; }

void App::doResume() { paused = false; }

void App::doScanOnce() {
  if (paused) scanOnceRequested = true;
}

}  // namespace core
