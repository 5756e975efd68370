// Wall-clock time with the NTP correction.
#include "core/wall_clock.h"

namespace zuvo {

constinit int64_t wall_clock_offset = 0;

uint64_t time_now() { return wall_clock_seconds() + static_cast<uint64_t>(wall_clock_offset); }

}  // namespace zuvo
