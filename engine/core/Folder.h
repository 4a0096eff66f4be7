// A plain grouping component: the two common slots, no behaviour.
#pragma once

#include "core/Component.h"

namespace core {

class Folder final : public Component {
#include "core.sys/Folder_slots_auto.h"
};

}  // namespace core
