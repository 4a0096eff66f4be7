/*
 * Lets a device's in-use registry treat its entries as points: each component is cast to
 * XeloPoint, and status and conflict reports are passed on to it. An analog input and a counter
 * both at index 3 clash; an analog input and an analog output at 3 do not. A component that is no
 * point reads as fault and never clashes.
 */
#include "xelo/XeloIoInUseUtil.h"

#include "xelo/XeloPoints.h"

namespace corvane {

namespace {

XeloPoint* asPoint(core::Component& c) { return XeloPoint::from(c); }

// The terminal class of a point: universal input, analog or digital output.
enum TerminalClass { UNIVERSAL_INPUT, ANALOG_OUTPUT, DIGITAL_OUTPUT, NONE };

TerminalClass classOf(const XeloPoint& p) {
  const core::Type& t = p.type();
  if (t.is(XeloAnalogOutput::TYPE)) return ANALOG_OUTPUT;
  if (t.is(XeloDigitalOutput::TYPE)) return DIGITAL_OUTPUT;
  if (t.is(XeloAnalogInput::TYPE) || t.is(XeloDigitalInput::TYPE) || t.is(XeloCounter::TYPE)) {
    return UNIVERSAL_INPUT;
  }
  return NONE;
}

}  // namespace

int XeloIoInUseUtil::getStatus(core::Component& c) {
  XeloPoint* p = asPoint(c);
  return p != nullptr ? p->getStatus() : FAULT;
}

void XeloIoInUseUtil::setStatus(core::Component& c, int status) {
  if (XeloPoint* p = asPoint(c)) p->setStatus(status);
}

void XeloIoInUseUtil::duplicate(core::Component& c, bool duplicated) {
  XeloPoint* p = asPoint(c);
  // Forwards only a change, because setConflict raises conflictChanged_ on every call and the
  // point's next execution would handle the same conflict again.
  if (p != nullptr && p->conflict() != duplicated) p->setConflict(duplicated);
}

bool XeloIoInUseUtil::isDuplicated(core::Component& a, core::Component& b) {
  XeloPoint* pa = asPoint(a);
  XeloPoint* pb = asPoint(b);
  if (pa == nullptr || pb == nullptr || pa->getPointIndex() != pb->getPointIndex()) return false;
  const TerminalClass ca = classOf(*pa);
  // Two points of class NONE would compare equal, so NONE is ruled out first.
  return ca != NONE && ca == classOf(*pb);
}

}  // namespace corvane
