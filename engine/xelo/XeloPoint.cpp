/*
 * Runs the life of a point: index clamping, registration with the parent device, resolution of the
 * engine's device index, and the gate in front of each execution. start, a changed index and the
 * retry in executePrologue all go through initPoint, which sets initialized_ only after every
 * check has passed. The status slot is a set of bits, and changed copies a new status to the
 * outputs.
 */
#include "xelo/XeloPoint.h"

#include "core/App.h"
#include "core/Sys.h"
#include "io/Point.h"
#include "xelo/VynXelo.h"
#include "xelo/XeloDevice.h"
#include "xelo/XeloLog.h"

namespace corvane {

XeloPoint* XeloPoint::from(core::Component& c) {
  return !c.isNull() && c.type().is(XeloPoint::TYPE) ? static_cast<XeloPoint*>(&c) : nullptr;
}

bool XeloPoint::setPointIndex(int32_t v) {
  // An index of 0 is stored as 1, and 200 as 64.
  if (v > MAX_POINT_INDEX) v = MAX_POINT_INDEX;
  if (v < MIN_POINT_INDEX) v = MIN_POINT_INDEX;
  return setInt(SLOT_POINT_INDEX, v);
}

// ---- status steps -----------------------------------------------------------

void XeloPoint::setStale() {
  const int st = getStatus();
  if (live(st)) setStatus(st | STALE);
}
void XeloPoint::clearStale() { setStatus(getStatus() & ~STALE); }
void XeloPoint::setFault() {
  // Replaces the whole status, so other bits go too: down with overridden, 0x24, becomes 0x02.
  if ((getStatus() & FAULT) == 0) setStatus(FAULT);
}
void XeloPoint::clearFault() {
  if (getStatus() & FAULT) setStatus(0);
}
void XeloPoint::setDown() {
  const int st = getStatus();
  if (live(st)) setStatus(st | DOWN);
}
void XeloPoint::clearDown() { setStatus(getStatus() & ~DOWN); }
void XeloPoint::setOverridden() {
  const int st = getStatus();
  if ((st & OVERRIDDEN) == 0 && live(st)) setStatus((st | OVERRIDDEN) & ~STALE);
}
void XeloPoint::clearOverridden() { setStatus(getStatus() & ~OVERRIDDEN); }
void XeloPoint::setDisabled() {
  if ((getStatus() & DISABLED) == 0) setStatus(DISABLED);
}
void XeloPoint::clearDisabled() { setStatus(getStatus() & ~DISABLED); }

// ---- device and initialisation ------------------------------------------------

XeloDevice* XeloPoint::parentDevice() const {
  return XeloDevice::from(core::Sys::app.lookupRef(parentId));
}

int XeloPoint::getDeviceAddress(core::Component& parent) {
  if (XeloDevice* dev = XeloDevice::from(parent)) {
    const bool up = dev->isInitialized() && (dev->getStatus() & DOWN) == 0;
    setStatus(up ? 0 : DOWN);
    if (!dev->isInitialized()) return DEVICE_NOT_IN_SERVICE;
    const int index = dev->engineIndex();
    // An engine index of 0 or below is kept as NO_DEVICE, and the resolution still returns 0.
    deviceIndex_ = index > 0 ? static_cast<uint8_t>(index) : NO_DEVICE;
    return 0;
  }
  setFault();
  return parent.isNull() ? NO_PARENT : PARENT_NOT_A_DEVICE;
}

void XeloPoint::initPoint(bool log) {
  // Cleared first, so that every early return below leaves the point uninitialised and
  // executePrologue tries again at the next scan.
  initialized_ = false;
  copyStatusToOutputs();
  resetOutputs();
  if (!VynXelo::isRunning()) {
    setDown();
    return;
  }
  core::Component& parent = core::Sys::app.lookupRef(parentId);
  XeloDevice* dev = XeloDevice::from(parent);
  // A parent that is no device has no registry and no terminals: the
  // resolution below faults the point.
  if (dev != nullptr) {
    // Registering comes before the test of conflict_ so that a conflict the registry reports
    // through setConflict is already seen there.
    dev->inUse().started(id);
    // Remembers which device holds the registration, so that stop leaves that registry even if
    // parentId has changed by then.
    registeredWith_ = dev->id;
    if (conflict_ || !indexValid(*dev)) {
      if (!conflict_ && log) xeloLog().error("point index (%d) is invalid", getPointIndex());
      setFault();
      return;
    }
  }
  const int r = getDeviceAddress(parent);
  if (r == DEVICE_NOT_IN_SERVICE) {
    if (log) xeloLog().warning("XeloDevice is not in service: id = %d", parent.id);
    return;
  }
  if (r != 0) {
    if (log) xeloLog().error("Unable to get device address: id = %d error =%d", parent.id, r);
    return;
  }
  initialized_ = true;
  onInitialized();
}

void XeloPoint::start() { initPoint(true); }

void XeloPoint::stop() {
  initialized_ = false;
  if (registeredWith_ == NO_ID) return;
  // Looked up by id again instead of through a kept pointer; when the id no longer names a device,
  // only the note of it is cleared.
  if (XeloDevice* dev = XeloDevice::from(core::Sys::app.lookupRef(registeredWith_))) dev->inUse().stopped(id);
  registeredWith_ = NO_ID;
}

bool XeloPoint::executePrologue() {
  if (!initialized_) {
    beforeRetry();
    // Does not log, since this runs at every scan while the point is uninitialised. Even when it
    // succeeds, the point first executes at the next scan.
    initPoint(false);
    return false;
  }
  if (conflictChanged_) {
    conflictChanged_ = false;
    if (conflict_) {
      setFault();
      // A point in conflict must not drive its terminal again before the
      // conflict ends, whatever clears its fault meanwhile: it starts over.
      initialized_ = false;
    } else if (getStatus() & FAULT) {
      // The conflict is over: a full initialisation replaces the fault, and if it succeeds the
      // return below can let this same scan run.
      initPoint(false);
    }
  }
  // Stale is not in the mask, because a successful read or write is what clears it.
  return initialized_ && (getStatus() & (FAULT | DOWN | OVERRIDDEN)) == 0;
}

void XeloPoint::propagateStatus(int deviceStatus) {
  // Read before getDeviceAddress, which overwrites the status with 0, down or fault. The store at
  // the end puts back the bits kept here, so an override outlives a device outage: 0x24 ends as
  // 0x20 when the device reports 0.
  int st = getStatus();
  if ((deviceStatus & DOWN) == 0) {
    getDeviceAddress(core::Sys::app.lookupRef(parentId));
    st &= ~DOWN;
  } else if (live(st)) {
    st |= DOWN;
  }
  // Disabled wins over fault: a device status of 0x03 gives the point 0x01.
  if (deviceStatus & DISABLED) st = DISABLED;
  else if (deviceStatus & FAULT) st = FAULT;
  else st &= ~(DISABLED | FAULT);
  setStatus(st);
}

// ---- slot changes -------------------------------------------------------------

void XeloPoint::copyStatusToOutputs() { corvane::copyStatusToOutputs(*this, static_cast<uint8_t>(getStatus())); }

void XeloPoint::changed(const core::Slot& s) {
  if (core::Sys::app.loading) return;
  if (&s == &SLOT_STATUS) {
    copyStatusToOutputs();
  } else if (&s == &SLOT_POINT_INDEX) {
    const int32_t index = getPointIndex();
    // A store that came by another path than setPointIndex (the host, a
    // link, a file) is clamped here; the clamped store comes back.
    if (index < MIN_POINT_INDEX || index > MAX_POINT_INDEX) {
      setPointIndex(index);
      return;
    }
    // A new index means another terminal, so registration, index check and device resolution all
    // run again.
    initPoint(true);
  }
}

}  // namespace corvane
