// Wall-clock time: GetTime converted to seconds since the Epoch.
#include "platform/uefi/efi_time.h"
#include "platform/uefi/efi_init.h"

namespace zuvo {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
static int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  unsigned year_of_era = static_cast<unsigned>(year - era * 400);
  unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

uint64_t efi_wall_clock_time() {
  efi_time time = {};
  if (efi_is_error(efi_systab->runtime_services->get_time(&time, nullptr))) return 0;
  // A clock reporting an impossible date cannot tell the time.
  if (time.month < 1 || time.month > 12 || time.day < 1 || time.day > 31 || time.hour > 23 ||
      time.minute > 59 || time.second > 60 || time.year < 1970)
    return 0;
  int64_t days = days_from_civil(time.year, time.month, time.day);
  return static_cast<uint64_t>(days) * 86400 + time.hour * 3600u + time.minute * 60u + time.second;
}

}  // namespace zuvo
