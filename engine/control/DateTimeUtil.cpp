/*
 * Splits a nanosecond count into days and time of day, then finds weekday, year, month and day
 * from the day number. Floor division is used throughout so that times before 2000 break down
 * correctly.
 */
#include "control/DateTimeUtil.h"

namespace control {

namespace {

constexpr int64_t SECONDS_PER_DAY = 86'400;
constexpr int64_t NS_PER_DAY = SECONDS_PER_DAY * DateTimeUtil::NS_PER_SECOND;
constexpr int SATURDAY = 6;

// Division rounding towards minus infinity.
int64_t floorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  // C++ division truncates toward zero, so an inexact quotient of operands with opposite signs is
  // lowered by one: -1 / 7 gives -1, not 0.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days from 2000-01-01 to January 1st of `year` (negative before 2000).
int64_t daysBeforeYear(int64_t year) {
  const int64_t n = year - 2000;
  // The three quotients count the leap days of the years already completed. For 2001, n = 1 gives
  // 365 + 1 - 1 + 1 = 366, as 2000 is a leap year.
  return 365 * n + floorDiv(n + 3, 4) - floorDiv(n + 99, 100) + floorDiv(n + 399, 400);
}

}  // namespace

const uint8_t DateTimeUtil::daysPerMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
const uint16_t DateTimeUtil::daysMonth[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

void DateTimeUtil::reset() { *this = DateTimeUtil{}; }

int DateTimeUtil::fromNanos(int64_t nanos) {
  if (nanos < 0 || nanos >= MAX_NANOS) return -1;
  // The sum cannot overflow: nanos is below 3.16e18 and the largest offset adds about 2.15e18,
  // while int64_t reaches 9.22e18.
  fromLocalNanos(nanos + static_cast<int64_t>(offset) * NS_PER_SECOND);
  return 0;
}

void DateTimeUtil::fromLocalNanos(int64_t localNanos) {
  // A time of -1 ns gives day -1 and 23:59:59.999999999, so nsOfDay is never negative.
  const int64_t days = floorDiv(localNanos, NS_PER_DAY);
  const int64_t nsOfDay = localNanos - days * NS_PER_DAY;
  const int64_t secondOfDay = nsOfDay / NS_PER_SECOND;
  nanosecond = static_cast<int32_t>(nsOfDay % NS_PER_SECOND);
  hour = static_cast<uint8_t>(secondOfDay / 3600);
  minute = static_cast<uint8_t>(secondOfDay / 60 % 60);
  second = static_cast<uint8_t>(secondOfDay % 60);
  const int64_t weekday = days + SATURDAY;
  dayOfWeek = static_cast<uint8_t>(weekday - floorDiv(weekday, 7) * 7);

  // An estimate from the mean year length, then corrected by whole years.
  int64_t y = 2000 + floorDiv(days * 400, 146'097);
  while (daysBeforeYear(y + 1) <= days) ++y;
  while (daysBeforeYear(y) > days) --y;
  const int dayOfYear = static_cast<int>(days - daysBeforeYear(y));
  const int leap = isLeapYear(static_cast<int>(y)) ? 1 : 0;
  // Searches back from December for the last month starting on or before dayOfYear. In a leap
  // year, day 59 is before March (59 + 1 = 60), so February is chosen and the day is 59 - 31 + 1 =
  // 29.
  int m = 11;
  while (daysMonth[m] + (m >= 2 ? leap : 0) > dayOfYear) --m;
  year = static_cast<uint16_t>(y);
  month = static_cast<uint8_t>(m);
  day = static_cast<uint8_t>(dayOfYear - daysMonth[m] - (m >= 2 ? leap : 0) + 1);
}

}  // namespace control
