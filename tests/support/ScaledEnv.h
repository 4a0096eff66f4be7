// An Env whose monotonic clock runs `factor` times faster than real time
// and whose sleeps are that much shorter: threads that pace themselves by
// the clock run their real code, seconds of protocol time pass in tens of
// milliseconds, and nothing spins.
#pragma once

#include "platform/Env.h"

class ScaledEnv final : public platform::EnvWrapper {
 public:
  explicit ScaledEnv(int factor)
      : EnvWrapper(&platform::defaultEnv()), factor_(factor),
        origin_(platform::defaultEnv().monotonicNs()) {}
  int64_t monotonicNs() override {
    return origin_ + (target()->monotonicNs() - origin_) * factor_;
  }
  void sleepNs(int64_t ns) override { target()->sleepNs(ns / factor_); }

 private:
  int64_t factor_;
  int64_t origin_;
};
