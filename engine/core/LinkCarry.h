// The scan's link step, inline: the scan runs it once per link per scan.
#pragma once

#include "core/App.h"
#include "core/Component.h"
#include "core/Link.h"
#include "core/Sys.h"
#include "core/Type.h"

namespace core {

inline void Link::carryInto(Component& source, Component& to) const {
  Component* from = &source;
  // Same value type at both ends: copied at the offsets resolve() found,
  // through a store that notifies only on a real change.
  // Numeric status values are by far the most common: tested first.
  if (route == ROUTE_STATUS_DOUBLE) {
    to.storeCarriedStatus(toSlot, toOffset, from->slotAt<status_double_t>(fromOffset));
    return;
  }
  switch (route) {
    case ROUTE_STATUS_BOOL:
      to.storeCarriedStatus(toSlot, toOffset, from->slotAt<status_bool_t>(fromOffset));
      return;
    case ROUTE_STATUS_INT:
      to.storeCarriedStatus(toSlot, toOffset, from->slotAt<status_int_t>(fromOffset));
      return;
    case ROUTE_STATUS_FLOAT:
      to.storeCarriedStatus(toSlot, toOffset, from->slotAt<status_float_t>(fromOffset));
      return;
    case ROUTE_DOUBLE:
      to.storeCarried(toSlot, toOffset, from->slotAt<double>(fromOffset));
      return;
    case ROUTE_FLOAT:
      to.storeCarried(toSlot, toOffset, from->slotAt<float>(fromOffset));
      return;
    case ROUTE_INT:
      to.storeCarried(toSlot, toOffset, from->slotAt<int32_t>(fromOffset));
      return;
    case ROUTE_BOOL:
      to.storeCarried(toSlot, toOffset, static_cast<uint8_t>(from->slotAt<uint8_t>(fromOffset) != 0));
      return;
    case ROUTE_NONE:
      return;
    default:  // ROUTE_TABLE
      break;
  }
  if (const Convert f = pairFunction(pair)) {
    f(*from, to, *from->typeRecord().slots()[fromSlot], *to.typeRecord().slots()[toSlot]);
  }
}

}  // namespace core
