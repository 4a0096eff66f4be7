// The engine's time base: a monotonic tick counter, sleep, and the wall
// clock counted from 2000-01-01 00:00:00 UTC.
//
// Every operation goes through platform::env() and may be called from any
// thread. All times and durations are signed 64-bit nanoseconds.
#pragma once

#include <cstdint>

class SysUtil final {
 public:
  SysUtil() = delete;

  // Unix second of 2000-01-01 00:00:00 UTC, the origin of getTime().
  static constexpr long long EPOCH_2000_SECONDS = 946684800LL;
  static constexpr long long EPOCH_2000_NS = EPOCH_2000_SECONDS * 1'000'000'000LL;

  // Monotonic nanoseconds (microsecond resolution on the device). Never
  // decreases.
  static int64_t ticks();

  // Sleeps `ns` nanoseconds; returns at once when ns <= 0.
  static void sleep(long long ns);
  // Sleeps until ticks() reaches `deadline`; returns at once when it has.
  static void sleepUntil(int64_t deadline);

  // Nanoseconds since 2000-01-01 00:00:00 UTC; -1 when the wall clock is
  // earlier than that.
  static long long getTime();

  // Sets the wall clock to 2000-01-01 00:00:00 UTC plus `ns`. A negative
  // value (or one that does not fit) changes nothing and returns false;
  // otherwise returns whether the clock was set.
  static bool setTime(long long ns);

  // Writes the current local time in the 24-character asctime form without
  // its line end ("Sat Jan  1 00:00:01 2000") and a terminating NUL.
  // REQUIRES: out holds at least 25 bytes. At most 25 bytes are written; when
  // the time cannot be converted, out receives an empty string.
  static void getAcsTime(char* out);
};
