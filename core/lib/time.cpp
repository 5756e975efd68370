// Calendar conversion.
#include "core/lib/time.h"

namespace zuvo {

static constexpr int64_t seconds_per_day = 86400;

// Division rounding towards minus infinity.
static int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

static bool is_leap_year(int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Leap days in the years before `year` (proleptic Gregorian, from year 1).
static int64_t leap_days_before(int64_t year) {
  int64_t y = year - 1;
  return floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400);
}

// Days of the year before the first of each month, in a common year.
static constexpr int32_t days_before_month[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

int64_t calendar_to_epoch_seconds(calendar_time* time) {
  int64_t year = 1900 + static_cast<int64_t>(time->tm_year) + floor_div(time->tm_mon, 12);
  int32_t month = static_cast<int32_t>(time->tm_mon - floor_div(time->tm_mon, 12) * 12);
  // The leap day counts from March on.
  int64_t yday = days_before_month[month] + (month >= 2 && is_leap_year(year)) + time->tm_mday - 1;
  time->tm_yday = static_cast<int32_t>(yday);
  int64_t days = (year - 1970) * 365 + leap_days_before(year) - leap_days_before(1970) + yday;
  // 1970-01-01 was a Thursday.
  time->tm_wday = static_cast<int32_t>(days + 4 - floor_div(days + 4, 7) * 7);
  return days * seconds_per_day + time->tm_hour * int64_t{3600} + time->tm_min * int64_t{60} +
         time->tm_sec;
}

void epoch_seconds_to_calendar(int64_t seconds, calendar_time* time) {
  int64_t days = floor_div(seconds, seconds_per_day);
  int64_t rest = seconds - days * seconds_per_day;
  time->tm_hour = static_cast<int32_t>(rest / 3600);
  time->tm_min = static_cast<int32_t>(rest / 60 % 60);
  time->tm_sec = static_cast<int32_t>(rest % 60);

  // Count in 400-year cycles of 146097 days from 0000-03-01, so that the
  // leap day falls at the end of each counted year.
  int64_t z = days + 719468;
  int64_t cycle = floor_div(z, 146097);
  int64_t day_of_cycle = z - cycle * 146097;
  int64_t year_of_cycle =
      (day_of_cycle - day_of_cycle / 1460 + day_of_cycle / 36524 - day_of_cycle / 146096) / 365;
  int64_t day_of_year = day_of_cycle - (365 * year_of_cycle + year_of_cycle / 4 - year_of_cycle / 100);
  int64_t month_from_march = (5 * day_of_year + 2) / 153;
  int64_t mday = day_of_year - (153 * month_from_march + 2) / 5 + 1;
  int64_t month = month_from_march < 10 ? month_from_march + 2 : month_from_march - 10;
  int64_t year = year_of_cycle + cycle * 400 + (month < 2);

  time->tm_mday = static_cast<int32_t>(mday);
  time->tm_mon = static_cast<int32_t>(month);
  time->tm_year = static_cast<int32_t>(year - 1900);
  calendar_to_epoch_seconds(time);  // fills the days of the week and year
}

}  // namespace zuvo
