// Boot sequence. Until images, the shell and network boot exist there is
// nothing to run: the sequence reports that no device was tried.
#include "shell/autoboot.h"
#include "core/errors.h"

namespace zuvo {

int boot_sequence_run(net_device*) { return error(ZENODEV, MC_OTHER, 3); }

}  // namespace zuvo
