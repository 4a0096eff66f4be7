// The service every application must have: the platform's identity.
#pragma once

#include "core/Log.h"
#include "core/Service.h"

namespace core {

class PlatformService final : public Service {
#include "core.sys/PlatformService_slots_auto.h"

 public:
  static constexpr const char* PLATFORM_VERSION = "4.15.0.1";

  PlatformService();
  // Sets the identity slots.
  void start() override;
  // Offered the time left after the services' work; true when used.
  virtual bool workDuringFreeTime(unsigned long long remainingNs);

  // The application's platform service, or nullptr.
  static PlatformService* lookup();

  // The "Platform" log, level 4.
  static Log& platLog();
};

}  // namespace core
