// The firmware's entropy source: the RNG protocol while it behaves, else
// the jitter of the time-stamp counter across short firmware timer waits.
#pragma once

#include "platform/uefi/efi.h"

namespace zuvo {

// Module number of firmware statuses converted here.
constexpr uint32_t EFI_ENTROPY_MODULE = 0x6e;

// RNG protocol slot filled at set-up (null when the firmware has none);
// cleared for the rest of the run once the protocol repeats itself.
extern void* efi_rng;

// Start lowers the task priority to the saved level for the whole span of
// gathering (so the wait event and the tick event can be signalled) and
// creates the wait event; stop closes it and raises the priority again.
int efi_entropy_start();
void efi_entropy_stop();
int efi_entropy_sample(uint8_t* sample);

// Test support: forget the last RNG output.
void efi_entropy_reset_for_test();

}  // namespace zuvo
