// Host stand-ins for the platform's SMBIOS entry point and wall clock.
#pragma once

#include <stdint.h>

namespace zuvo_test {

// Entry points that find_smbios reads from now on (either may be null); the
// walker's located table is forgotten so the next lookup uses them.
void smbios_set_entry(const void* entry64, const void* entry32);

// Seconds that the platform's wall clock reports.
void wall_clock_set(uint64_t seconds);

}  // namespace zuvo_test
