/*
 * Hands core::Sys a constant table of services, each row pairing a name with the address of its
 * type and a number.
 */
#include "process/DefaultServices.h"

#include "comm/CommService.h"
#include "core/ModService.h"
#include "core/PlatformService.h"
#include "core/Sys.h"

namespace {

// Presentation values the host's tools expect on the default services.
constexpr int32_t META_PLATFORM_SERVICE = 201526272;
constexpr int32_t META_COMM_SERVICE = 202050560;
constexpr int32_t META_MOD_SERVICE = 202574848;

// Static storage keeps the table's address valid after registration returns.
const core::Sys::DefaultService DEFAULT_SERVICES[] = {
    {"PlatformService", &core::PlatformService::TYPE, META_PLATFORM_SERVICE},
    {"CommService", &core::CommService::TYPE, META_COMM_SERVICE},
    {"ModService", &core::ModService::TYPE, META_MOD_SERVICE},
};

}  // namespace

void registerDefaultServices() {
  // The row count is computed from the array, so it follows added rows.
  core::Sys::setDefaultServices(DEFAULT_SERVICES,
                                static_cast<int>(sizeof DEFAULT_SERVICES / sizeof DEFAULT_SERVICES[0]));
}
