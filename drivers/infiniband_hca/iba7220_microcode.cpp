// SerDes microcontroller image of the IBA7220. The image is the adapter
// maker's data, taken verbatim from its published firmware file; this build
// carries none (the packaged file was not reachable), so the probe refuses
// the adapter with ENOENT rather than running an unprogrammed SerDes.
#include "drivers/infiniband_hca/iba7220.h"

namespace zuvo {

iba7220_image iba7220_microcode = {nullptr, 0};

}  // namespace zuvo
