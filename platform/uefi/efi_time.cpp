// Wall-clock time: GetTime converted to seconds since the Epoch.
#include "core/lib/time.h"
#include "platform/uefi/efi_time.h"
#include "platform/uefi/efi_init.h"

namespace zuvo {

uint64_t efi_wall_clock_time() {
  efi_time time = {};
  if (efi_is_error(efi_systab->runtime_services->get_time(&time, nullptr))) return 0;
  // A clock reporting an impossible date cannot tell the time.
  if (time.month < 1 || time.month > 12 || time.day < 1 || time.day > 31 || time.hour > 23 ||
      time.minute > 59 || time.second > 60 || time.year < 1970)
    return 0;
  calendar_time tm = {};
  tm.tm_sec = time.second;
  tm.tm_min = time.minute;
  tm.tm_hour = time.hour;
  tm.tm_mday = time.day;
  tm.tm_mon = time.month - 1;
  tm.tm_year = time.year - 1900;
  return static_cast<uint64_t>(calendar_to_epoch_seconds(&tm));
}

}  // namespace zuvo
