// Reboot and power-off through the firmware.
#pragma once

#include "core/types.h"

namespace zuvo {

// Warm reset when `warm` is non-zero, else cold; returns only if the
// firmware does.
void efi_system_reboot(int warm);
// Returns ECANCELED when the firmware comes back.
int efi_system_poweroff();

}  // namespace zuvo
