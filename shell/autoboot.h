// Boot sequence and autoboot.
#pragma once

#include "core/types.h"

namespace zuvo {

struct net_device;

// Runs the boot sequence for one device, or for every device when none.
int boot_sequence_run(net_device* netdev);

}  // namespace zuvo
