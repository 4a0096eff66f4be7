// Whether a benchmark that starts the real engine cannot run on this
// machine: not root (the engine starts as root and drops to "daemon"), no
// user "daemon", or `otherReason` when it is not empty. When it cannot,
// the reason is printed as "<program>: skipped: <why>" and the caller
// returns 0, so that a run without root passes with a clear line.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "EngineProcess.h"

namespace vynbench {

inline bool skippedHere(const char* program, const std::string& otherReason = "") {
  std::string why = geteuid() != 0 ? "needs root: the engine starts as root and drops to \"daemon\""
                                   : vyntest::EngineHome::rootMissing();
  if (why.empty()) why = otherReason;
  if (why.empty()) return false;
  std::printf("%s: skipped: %s\n", program, why.c_str());
  return true;
}

}  // namespace vynbench
