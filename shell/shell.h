// The interactive shell.
#pragma once

#include "core/types.h"

namespace zuvo {

// Reads and runs command lines with the prompt "Zuvo> " until "exit".
int shell_loop();

}  // namespace zuvo
