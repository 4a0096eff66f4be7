#include "base/SysUtil.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "platform/Env.h"

namespace {
constexpr int64_t NS_PER_SEC = 1'000'000'000;
constexpr size_t ACS_TIME_LEN = 24;
}  // namespace

int64_t SysUtil::ticks() { return platform::env().monotonicNs(); }

void SysUtil::sleep(long long ns) {
  if (ns <= 0) return;
  platform::env().sleepNs(ns);
}

void SysUtil::sleepUntil(int64_t deadline) { platform::env().sleepUntilNs(deadline); }

long long SysUtil::getTime() {
  int64_t now = platform::env().realtimeNs();
  if (now < EPOCH_2000_NS) return -1;
  return now - EPOCH_2000_NS;
}

bool SysUtil::setTime(long long ns) {
  if (ns < 0) return false;
  if (ns > std::numeric_limits<int64_t>::max() - EPOCH_2000_NS) return false;
  return platform::env().setRealtimeNs(EPOCH_2000_NS + ns);
}

void SysUtil::getAcsTime(char* out) {
  if (out == nullptr) return;
  out[0] = '\0';
  int64_t now = platform::env().realtimeNs();
  // Whole seconds, rounded towards minus infinity so times before 1970
  // still name the right second.
  int64_t sec = now / NS_PER_SEC;
  if (now % NS_PER_SEC < 0) --sec;
  time_t t = static_cast<time_t>(sec);
  tm local{};
  if (localtime_r(&t, &local) == nullptr) return;
  // The asctime layout: the day of the month is padded with a space.
  char text[64];
  size_t n = strftime(text, sizeof(text), "%a %b %e %H:%M:%S %Y", &local);
  if (n == 0) return;
  if (n > ACS_TIME_LEN) n = ACS_TIME_LEN;
  memcpy(out, text, n);
  out[n] = '\0';
}
