// The in-use registry of the onboard points (corvane::Point): a point's
// terminal is its pointType and pointIndex.
#pragma once

#include "io/IoInUseUtil.h"

namespace corvane {

class OnBoardIoInUseUtil final : public IoInUseUtil {
 public:
  int getStatus(core::Component& c) override;
  void setStatus(core::Component& c, int status) override;
  void duplicate(core::Component& c, bool duplicated) override;
  bool isDuplicated(core::Component& a, core::Component& b) override;
};

}  // namespace corvane
