/*
 * Fills the platform's identity slots when the service starts, and gives access to the service and
 * its log.
 */
#include "core/PlatformService.h"

#include "core/App.h"
#include "core/Sys.h"
#include "base/PlatUtil.h"

namespace core {

PlatformService::PlatformService() = default;

void PlatformService::start() {
  setPlatformId(PlatUtil::getPlatformId());
  setPlatformVersion(PLATFORM_VERSION);
  setPlatformVendor(PlatUtil::getVendor());
}

bool PlatformService::workDuringFreeTime(unsigned long long) { return false; }

PlatformService* PlatformService::lookup() {
  // The downcast relies on lookupService(TYPE) yielding a service of this class; a null result
  // stays null through the cast.
  return static_cast<PlatformService*>(Sys::app.lookupService(TYPE));
}

Log& PlatformService::platLog() {
  static Log log("Platform", 4);
  return log;
}

}  // namespace core
