/*
 * Ties the App's modsPending flag to ModUtil::saveMods(): start() sets the time base, and work()
 * polls the flag, the enable slot and the elapsed time before writing.
 */
#include "core/ModService.h"

#include "core/App.h"
#include "core/Err.h"
#include "core/Log.h"
#include "core/ModUtil.h"
#include "core/Sys.h"
#include "base/SysUtil.h"

namespace core {

namespace {
constexpr int64_t NS_PER_SECOND = 1'000'000'000LL;
}  // namespace

void ModService::start() {
  modLog().setLevel(getLogLevel());
  modLog().trace("ModService::start");
  lastWriteTicks_ = SysUtil::ticks();
}

void ModService::stop() { modLog().trace("ModService::stop"); }

bool ModService::work() {
  App& app = Sys::app;
  if (!getEnable() || !app.modsPending) return false;
  const int64_t now = SysUtil::ticks();
  // The division drops fractions: with a limit of 5, 4.9 s gives 4 and waits, 5.0 s writes.
  if ((now - lastWriteTicks_) / NS_PER_SECOND < getMaxUpdateTime()) return false;
  // Stamped before the write, so the time the write takes counts towards the next wait.
  lastWriteTicks_ = now;
  modLog().trace("Mods is being updated in ModService");
  const int rc = ModUtil::saveMods();
  // Changes stay pending until a write of them succeeded: the next try
  // comes after another maxUpdateTime seconds.
  if (rc == 0) {
    app.modsPending = false;
    failing_ = false;
  } else if (!failing_) {
    // Mutes repeated errors until a write succeeds.
    failing_ = true;
    appLog().error("%s could not be written (%s): the changes stay pending and are written again every %d s",
                   MOD_VYN, Err::toString(static_cast<unsigned>(rc)), getMaxUpdateTime());
  }
  return false;
}

void ModService::changed(const Slot& s) {
  // Slots are told apart by address.
  if (&s == &SLOT_LOG_LEVEL) modLog().setLevel(getLogLevel());
}

Log& ModService::modLog() {
  static Log log("Mod", 4);
  return log;
}

}  // namespace core
