/*
 * Applies the registry's operations to onboard points. Each one narrows the component through
 * asPoint, and a component that is not a Point gives FAULT, no action or no match.
 */
#include "io/OnBoardIoInUseUtil.h"

#include "io/Point.h"

namespace corvane {

namespace {
Point* asPoint(core::Component& c) {
  return !c.isNull() && c.type().is(Point::TYPE) ? static_cast<Point*>(&c) : nullptr;
}
}  // namespace

int OnBoardIoInUseUtil::getStatus(core::Component& c) {
  Point* p = asPoint(c);
  return p != nullptr ? p->getStatus() : FAULT;
}

void OnBoardIoInUseUtil::setStatus(core::Component& c, int status) {
  if (Point* p = asPoint(c)) p->setStatus(status);
}

void OnBoardIoInUseUtil::duplicate(core::Component& c, bool duplicated) {
  Point* p = asPoint(c);
  // setConflict raises conflictChanged_ on every call, so an unchanged result must not be
  // reported.
  if (p != nullptr && p->conflict() != duplicated) p->setConflict(duplicated);
}

bool OnBoardIoInUseUtil::isDuplicated(core::Component& a, core::Component& b) {
  Point* pa = asPoint(a);
  Point* pb = asPoint(b);
  return pa != nullptr && pb != nullptr && pa->getPointType() == pb->getPointType() &&
         pa->getPointIndex() == pb->getPointIndex();
}

}  // namespace corvane
