// Calendar conversion (UTC, Gregorian).
#pragma once

#include "core/types.h"

namespace zuvo {

// Broken-down time.
struct calendar_time {
  int32_t tm_sec;
  int32_t tm_min;
  int32_t tm_hour;
  int32_t tm_mday;  // 1-31
  int32_t tm_mon;   // 0-11
  int32_t tm_year;  // years since 1900
  int32_t tm_wday;  // 0 = Sunday
  int32_t tm_yday;  // 0-365
};
static_assert(sizeof(calendar_time) == 32);

// Fills the day of the year and the day of the week and returns seconds
// since 1970-01-01 00:00:00 UTC. Fields are not normalised (a day of the
// month of 0 or 32 simply counts on); a month outside 0-11 is taken as
// whole years plus a month.
int64_t calendar_to_epoch_seconds(calendar_time* time);

// The broken-down time of seconds since 1970-01-01 00:00:00 UTC.
void epoch_seconds_to_calendar(int64_t seconds, calendar_time* time);

}  // namespace zuvo
