// Reboot and power-off: ResetSystem.
#include "platform/uefi/efi_reboot.h"
#include "core/errors.h"
#include "platform/uefi/efi_init.h"

namespace zuvo {

// Sends resets and power-off to the firmware through the shared efi_systab, which must be set
// before either call.
static constexpr uint32_t EFI_REBOOT_MODULE = 0x70;

void efi_system_reboot(int warm) {
  efi_systab->runtime_services->reset_system(warm ? EFI_RESET_WARM : EFI_RESET_COLD, EFI_SUCCESS, 0,
                                             nullptr);
}

int efi_system_poweroff() {
  efi_systab->runtime_services->reset_system(EFI_RESET_SHUTDOWN, EFI_SUCCESS, 0, nullptr);
  // A successful shutdown never gets here, so there is no success value to return.
  return error(ZECANCELED, MC_OTHER, EFI_REBOOT_MODULE);
}

}  // namespace zuvo
