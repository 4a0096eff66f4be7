// The resident memory of this process, for the memory benchmarks.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench_support {

// VmRSS of /proc/self/status in kB, or -1.
inline long readVmRssKb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) {
      kb = std::strtol(line + 6, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kb;
}

}  // namespace bench_support
