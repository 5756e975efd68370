// Calendar conversion.
#include <gtest/gtest.h>

#include <ctime>

#include "core/lib/time.h"

namespace {

// Checks both directions of the calendar conversion, first against known dates and then against
// the host's gmtime_r. The date helper takes ordinary years and months and stores them as years
// since 1900 and months from 0. It sets the weekday and day of the year to -1, so a test can tell
// that the conversion filled them in.
zuvo::calendar_time date(int year, int month, int mday, int hour = 0, int min = 0, int sec = 0) {
  return {sec, min, hour, mday, month - 1, year - 1900, -1, -1};
}

TEST(LibTime, CalendarToEpochSeconds) {
  struct {
    zuvo::calendar_time time;
    int64_t seconds;
    int yday, wday;
  } cases[] = {
      {date(1970, 1, 1), 0, 0, 4},
      {date(2000, 3, 1), 951868800, 60, 3},  // 2000 is a leap year
      {date(2000, 2, 29), 951782400, 59, 2},
      {date(1900, 3, 1), -2203891200, 59, 4},  // 1900 is not
      {date(2100, 3, 1), 4107542400, 59, 1},   // nor is 2100
      {date(1600, 2, 29, 12), -11670955200, 59, 2},
      {date(2024, 12, 31, 23, 59, 59), 1735689599, 365, 2},
      {date(2038, 1, 19, 3, 14, 8), 2147483648, 18, 2},  // past 32 bits
      {date(1969, 12, 31, 23, 59, 59), -1, 364, 3},
  };
  // The loop variable is a mutable reference because the conversion writes tm_yday and tm_wday
  // into the structure it is given.
  for (auto& c : cases) {
    EXPECT_EQ(zuvo::calendar_to_epoch_seconds(&c.time), c.seconds) << c.seconds;
    EXPECT_EQ(c.time.tm_yday, c.yday) << c.seconds;
    EXPECT_EQ(c.time.tm_wday, c.wday) << c.seconds;
  }
}

TEST(LibTime, FieldsAreNotNormalised) {
  zuvo::calendar_time jan32 = date(2001, 1, 32), feb1 = date(2001, 2, 1);
  EXPECT_EQ(zuvo::calendar_to_epoch_seconds(&jan32), zuvo::calendar_to_epoch_seconds(&feb1));
  EXPECT_EQ(jan32.tm_mday, 32);
  // Month 13 is stored as tm_mon 12, one past December, and has to carry into January of the next
  // year.
  zuvo::calendar_time month12 = date(2001, 13, 1), next = date(2002, 1, 1);
  EXPECT_EQ(zuvo::calendar_to_epoch_seconds(&month12), zuvo::calendar_to_epoch_seconds(&next));
  zuvo::calendar_time hour25 = date(2001, 1, 1, 25), jan2 = date(2001, 1, 2, 1);
  EXPECT_EQ(zuvo::calendar_to_epoch_seconds(&hour25), zuvo::calendar_to_epoch_seconds(&jan2));
}

TEST(LibTime, RoundTripsAgainstTheHostCalendar) {
  // From 1800 to 2400 in steps just over a day, through every leap rule.
  for (int64_t s = -5364662400; s < 13569465600; s += 86400 * 13 + 3607) {
    // Each step is 13 days, 1 hour and 7 seconds, so the weekday and the time of day shift along
    // with the date.
    zuvo::calendar_time t;
    zuvo::epoch_seconds_to_calendar(s, &t);
    time_t host_seconds = static_cast<time_t>(s);
    struct tm host;
    ASSERT_NE(gmtime_r(&host_seconds, &host), nullptr);
    ASSERT_EQ(t.tm_year, host.tm_year) << s;
    ASSERT_EQ(t.tm_mon, host.tm_mon) << s;
    ASSERT_EQ(t.tm_mday, host.tm_mday) << s;
    ASSERT_EQ(t.tm_hour, host.tm_hour) << s;
    ASSERT_EQ(t.tm_min, host.tm_min) << s;
    ASSERT_EQ(t.tm_sec, host.tm_sec) << s;
    ASSERT_EQ(t.tm_wday, host.tm_wday) << s;
    ASSERT_EQ(t.tm_yday, host.tm_yday) << s;
    // The way back runs last because it writes the weekday and day of the year, which must first
    // be compared as the forward conversion left them.
    ASSERT_EQ(zuvo::calendar_to_epoch_seconds(&t), s);
  }
}

}  // namespace
