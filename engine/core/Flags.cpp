/*
 * Sets or clears one bit of a slot's mark byte at a time; clearMod leaves the other three change
 * bits standing.
 */
#include "core/Flags.h"

#include "core/Type.h"

namespace core {

bool Flags::trackCov = true;

void Flags::setLinked(int slotId) {
  if (inRange(slotId)) marks_[slotId] |= MARK_LINKED;
}

void Flags::clearLinked(int slotId) {
  if (inRange(slotId)) marks_[slotId] &= static_cast<uint8_t>(~MARK_LINKED);
}

void Flags::clearMod(int slotId) {
  if (inRange(slotId)) marks_[slotId] &= static_cast<uint8_t>(~MARK_MODIFIED);
}

}  // namespace core
