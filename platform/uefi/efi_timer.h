// The "efi" timer source: a periodic firmware event counted at 32 events a
// second, each worth 32 ticks.
#pragma once

#include "core/types.h"

namespace zuvo {

// 31.25 ms in the firmware's 100 ns units.
constexpr uint64_t EFI_TICK_PERIOD = 312500;
constexpr uint64_t EFI_TICKS_PER_EVENT = 32;

uint64_t efi_ticks();
void efi_udelay(uint64_t microseconds);
void efi_tick_startup();
void efi_tick_shutdown(int flags);

// Test support: the event counter back to 0, no event.
void efi_tick_reset_for_test();

}  // namespace zuvo
