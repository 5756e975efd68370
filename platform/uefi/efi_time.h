// Wall-clock time from the firmware.
#pragma once

#include "core/types.h"

namespace zuvo {

// Seconds since 1970 (the firmware clock taken as UTC); 0 when the firmware
// cannot tell.
uint64_t efi_wall_clock_time();

}  // namespace zuvo
