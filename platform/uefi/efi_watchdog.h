// Firmware-watchdog hold-off: while it runs, the firmware watchdog is pushed
// back to five minutes every ten seconds.
#pragma once

#include "core/retry.h"

namespace zuvo {

constexpr uint64_t EFI_WATCHDOG_TIMEOUT = 300;           // seconds
constexpr uint64_t EFI_WATCHDOG_HOLDOFF = 10240;         // ticks between re-arms
constexpr uint64_t EFI_WATCHDOG_CODE = 0x5a75766f44454144;  // "ZuvoDEAD"

// Started with a timeout of 0 by the entry point and by Load File, and
// stopped by them when they are done.
extern retry_timer efi_watchdog_holdoff;

void efi_watchdog_holdoff_timeout(retry_timer* timer, int over);
void efi_watchdog_shutdown(int flags);

inline void efi_watchdog_start() { retry_timer_start_fixed(&efi_watchdog_holdoff, 0); }
inline void efi_watchdog_stop() { retry_timer_stop(&efi_watchdog_holdoff); }

}  // namespace zuvo
