// A component that gets the scan's free time. The App keeps every service
// in its service list, newest first.
#pragma once

#include "core/Component.h"

namespace core {

class Service : public Component {
#include "core.sys/Service_slots_auto.h"

 public:
  // Free-time work after a scan; true when something was done. The scan
  // engine skips services that do not override it.
  virtual bool work();

  Service* nextService = nullptr;
};

}  // namespace core
