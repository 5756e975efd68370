// The program's top-level sequence.
#pragma once

#include "core/types.h"

namespace zuvo {

// Initialises every module, starts the devices, runs the boot sequence and
// shuts down again; returns the boot sequence's status.
int program_main();

}  // namespace zuvo
