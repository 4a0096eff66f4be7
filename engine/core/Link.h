// A link from a slot of one component to a slot of another. Links are
// pulled: the scan engine copies the source value into the target just
// before the target executes. The App owns every link.
#pragma once

#include <cstdint>

namespace core {

struct Link {
  uint16_t fromComp = 0xFFFF;
  uint8_t fromSlot = 0;
  uint16_t toComp = 0xFFFF;
  uint8_t toSlot = 0;
  Link* nextIn = nullptr;   // next link in the target's incoming list
  Link* nextOut = nullptr;  // next link in the source's outgoing list
};

}  // namespace core
