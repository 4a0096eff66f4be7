#include "core/PlatformService.h"

#include "process/PlatUtil.h"

namespace core {

PlatformService::PlatformService() = default;

void PlatformService::start() {
  setPlatformId(PlatUtil::getPlatformId());
  setPlatformVersion(PLATFORM_VERSION);
  setPlatformVendor(PlatUtil::getVendor());
}

bool PlatformService::workDuringFreeTime(unsigned long long) { return false; }

Log& PlatformService::platLog() {
  static Log log("Platform", 4);
  return log;
}

}  // namespace core
