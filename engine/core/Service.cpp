#include "core/Service.h"

namespace core {

bool Service::work() { return false; }

}  // namespace core
