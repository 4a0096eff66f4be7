#include "io/Point.h"

namespace corvane {

OnBoardIoInUseUtil Point::inUseUtil;

bool Point::setPointIndex(int32_t v) {
  if (v > MAX_POINT_INDEX) v = MAX_POINT_INDEX;
  if (v < MIN_POINT_INDEX) v = MIN_POINT_INDEX;
  return setInt(SLOT_POINT_INDEX, v);
}

void Point::start() {
  started_ = true;
  inUseUtil.started(id);
  beforeStart(conflict_);
  if (conflict_) {
    setStatus(FAULT);
    return;
  }
  // A point whose terminal is not set yet (a new point holds index 0) is
  // not started and logs nothing: it is not configured yet, which is no
  // error. Setting pointIndex starts it.
  if (getPointIndex() < MIN_POINT_INDEX) {
    setStatus(FAULT);
    return;
  }
  setStatus(startChannel() >= 0 ? STALE : FAULT);
}

void Point::stop() {
  started_ = false;
  inUseUtil.stopped(id);
  if ((getStatus() & FAULT) == 0) stopChannel();
}

void Point::applyConflictChange() {
  // Cleared before start(), whose registry check may raise it again.
  conflictChanged_ = false;
  if (conflict_) setStatus(FAULT);
  else if (getStatus() & FAULT) start();
}

void Point::overrideStatus() {
  const int st = getStatus();
  if (live(st)) setStatus((st | OVERRIDDEN) & ~STALE);
}

void Point::changed(const core::Slot& s) {
  if (&s == &SLOT_STATUS) {
    copyStatusToOutputs(*this, static_cast<uint8_t>(getStatus()));
  } else if (&s == &SLOT_POINT_INDEX) {
    const int32_t index = getPointIndex();
    // A store that came by another path than setPointIndex (the host, a
    // link, a file) is clamped here; the clamped store comes back.
    if (index < MIN_POINT_INDEX || index > MAX_POINT_INDEX) {
      setPointIndex(index);
      // The clamped store has already been through this method and restarted the point; going on
      // would start it twice.
      return;
    }
    if (started_) start();
  }
}

void copyStatusToOutputs(core::Component& c, uint8_t status) {
  const core::Type& t = c.type();
  for (int i = 0; i < t.slotCount(); ++i) {
    const core::Slot& o = t.slot(i);
    // Only status-valued slots that are neither configuration nor input are touched, and their
    // values stay.
    if (o.isConfig() || o.isInput()) continue;
    switch (o.typeId()) {
      case core::VT_STATUS_BOOL: c.setStatusBool(o, {status, c.getStatusBool(o).value}); break;
      case core::VT_STATUS_INT: c.setStatusInt(o, {status, c.getStatusInt(o).value}); break;
      case core::VT_STATUS_FLOAT: c.setStatusFloat(o, {status, c.getStatusFloat(o).value}); break;
      case core::VT_STATUS_DOUBLE: c.setStatusDouble(o, {status, c.getStatusDouble(o).value}); break;
      default: break;
    }
  }
}

}  // namespace corvane
