// The calendar breakdown of a time counted in nanoseconds from
// 2000-01-01 00:00:00 UTC (a Saturday), in the Gregorian calendar: years
// divisible by 4 are leap years, except centuries not divisible by 400.
// A plain value; any thread may use its own.
#pragma once

#include <cstdint>

namespace control {

class DateTimeUtil final {
 public:
  static constexpr int64_t NS_PER_SECOND = 1'000'000'000;
  // 100 Julian years of 365.25 days: the first instant fromNanos refuses
  // (2100-01-01 00:00:00 UTC).
  static constexpr int64_t MAX_NANOS = 3'155'760'000'000'000'000LL;

  // Days in each month of a common year, January first.
  static const uint8_t daysPerMonth[12];
  // Days of a common year before each month, and 365 at the end.
  static const uint16_t daysMonth[13];

  static bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

  // 2000-01-01 00:00:00.000000000, offset 0.
  void reset();

  // Sets the fields from `nanos` (UTC) shifted by `offset` seconds. 0 on
  // success; -1, with nothing changed, when nanos is negative or not below
  // MAX_NANOS (the range is that of the UTC value: a shifted value may fall
  // into 1999 or 2100, whose dates are given as they are).
  int fromNanos(int64_t nanos);

  // Sets the fields from a time already shifted to local time, counted in
  // nanoseconds from 2000-01-01 00:00:00 (negative values are earlier); no
  // range test but the width of the fields (years 1708 ... 2292).
  void fromLocalNanos(int64_t localNanos);

  uint16_t year = 2000;
  uint8_t month = 0;      // 0 = January ... 11 = December
  uint8_t day = 1;        // 1 ... 31
  uint8_t dayOfWeek = 6;  // 0 = Sunday ... 6 = Saturday
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
  int32_t nanosecond = 0;
  int32_t offset = 0;  // seconds added to UTC before the conversion
};

}  // namespace control
