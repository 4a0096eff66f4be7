// A block whose output tells whether the host has been lost.
#pragma once

#include "core/Component.h"

namespace core {

class CommLoss final : public Component {
#include "core.comm/CommLoss_slots_auto.h"
};

}  // namespace core
