// A text label for the host's wiring sheet. It has no behaviour: its slots
// only carry presentation data (text, colours, font, frame, size), which the
// application saves with the block.
#pragma once

#include "core/Component.h"

namespace control {

class TextBlock final : public core::Component {
#include "control.util/TextBlock_slots_auto.h"
};

}  // namespace control
