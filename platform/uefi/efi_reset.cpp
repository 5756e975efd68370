// The machine-reset hooks of the portable code, through the firmware.
#include "core/reboot.h"
#include "platform/uefi/efi_reboot.h"

namespace zuvo {

void reboot(int warm) { efi_system_reboot(warm); }
int poweroff() { return efi_system_poweroff(); }

}  // namespace zuvo
