// SAN commands' common runner.
#pragma once

#include "core/types.h"

namespace zuvo {

struct command_descriptor;

constexpr uint32_t SAN_COMMAND_MODULE = 32;

// Parses the options (drive preset to the default drive) and root paths,
// then runs boot_from_uri with `fixed_flags`, plus `no_root_path_flags`
// when no root path is given.
int san_command_run(int argc, char** argv, const command_descriptor* cmd, int fixed_flags,
                    int no_root_path_flags);

}  // namespace zuvo
