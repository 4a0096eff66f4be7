#include "comm/HostMistakes.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/Log.h"

namespace core {

void HostMistakes::warn(Log& log, int64_t nowNs, const char* fmt, ...) {
  char text[TEXT_SIZE];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  flush(log, nowNs);
  Kind* free = nullptr;
  Kind* oldest = nullptr;
  for (Kind& k : kinds_) {
    if (!k.used) {
      if (free == nullptr) free = &k;
      continue;
    }
    if (std::strcmp(k.text, text) == 0) {
      ++k.repeats;
      return;
    }
    if (oldest == nullptr || k.since < oldest->since) oldest = &k;
  }
  if (free == nullptr) {
    // Every place is taken by a kind still in its window: the oldest gives
    // its count now and makes room.
    writeCount(log, *oldest, nowNs);
    free = oldest;
  }
  log.warning("%s", text);
  free->used = true;
  std::memcpy(free->text, text, sizeof text);
  free->since = nowNs;
  free->repeats = 0;
}

void HostMistakes::writeCount(Log& log, Kind& k, int64_t nowNs) {
  if (k.repeats > 0) {
    const long long seconds = (nowNs - k.since + 999'999'999) / 1'000'000'000;
    log.warning("%s (%u more like it in the last %lld s)", k.text, k.repeats, seconds);
  }
  k = Kind{};
}

void HostMistakes::flush(Log& log, int64_t nowNs) {
  for (Kind& k : kinds_) {
    if (!k.used || nowNs - k.since < REPEAT_WINDOW_NS) continue;
    if (k.repeats == 0) {
      k = Kind{};
      continue;
    }
    // Still repeated: the count goes out and the kind stays counted, so a
    // lasting flood writes one line a window.
    const Kind copy = k;
    writeCount(log, k, nowNs);
    k.used = true;
    std::memcpy(k.text, copy.text, sizeof k.text);
    k.since = nowNs;
  }
}

void HostMistakes::flushAll(Log& log, int64_t nowNs) {
  for (Kind& k : kinds_) {
    if (k.used) writeCount(log, k, nowNs);
  }
}

HostMistakes& hostMistakes() {
  static HostMistakes mistakes;
  return mistakes;
}

}  // namespace core
