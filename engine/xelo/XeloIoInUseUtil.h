// The in-use registry of a remote I/O device's points (XeloPoint): two
// points name the same terminal when their pointIndex is equal and both
// are analog outputs, both digital outputs, or both use a universal input
// (any mix of analog input, digital input and counter). Each device owns
// one; its points register when they initialise and leave when they stop.
#pragma once

#include "io/IoInUseUtil.h"

namespace corvane {

class XeloIoInUseUtil final : public IoInUseUtil {
 public:
  int getStatus(core::Component& c) override;
  void setStatus(core::Component& c, int status) override;
  void duplicate(core::Component& c, bool duplicated) override;
  bool isDuplicated(core::Component& a, core::Component& b) override;
};

}  // namespace corvane
