// Resetting and powering off the machine; the platform layer provides both.
#pragma once

#include "core/types.h"

namespace zuvo {

// Cold reset, or warm when `warm` is non-zero; returns only if the reset
// did not happen.
void reboot(int warm);
// Returns (an error) only if the machine stayed on.
int poweroff();

}  // namespace zuvo
