// Wall-clock time: the platform's clock plus the correction that NTP keeps.
#pragma once

#include "core/types.h"

namespace zuvo {

// Platform hook: seconds since 1970-01-01 00:00:00 UTC, 0 when the clock
// cannot tell.
uint64_t wall_clock_seconds();

// Whole seconds added to the platform's clock (adjusted by NTP).
extern int64_t wall_clock_offset;

// The current Unix time.
uint64_t time_now();

}  // namespace zuvo
