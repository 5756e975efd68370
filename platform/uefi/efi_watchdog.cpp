// Firmware-watchdog hold-off timer and its shut-down.
#include "platform/uefi/efi_watchdog.h"
#include "core/init.h"
#include "platform/uefi/efi_init.h"

namespace zuvo {

constinit retry_timer efi_watchdog_holdoff =
    RETRY_TIMER_STATIC(efi_watchdog_holdoff, efi_watchdog_holdoff_timeout);

// Shown by the firmware when the watchdog fires.
static constinit char16_t efi_watchdog_data[] = u"Zuvo";
static_assert(sizeof(efi_watchdog_data) == 10);

void efi_watchdog_holdoff_timeout(retry_timer* timer, int) {
  retry_timer_start_fixed(timer, EFI_WATCHDOG_HOLDOFF);
  efi_systab->boot_services->set_watchdog_timer(EFI_WATCHDOG_TIMEOUT, EFI_WATCHDOG_CODE,
                                                sizeof(efi_watchdog_data), efi_watchdog_data);
}

void efi_watchdog_shutdown(int flags) {
  // An operating system taking over must not be reset by our watchdog; a
  // plain exit leaves the firmware its last setting.
  if (flags == SHUTDOWN_BOOT)
    efi_systab->boot_services->set_watchdog_timer(0, 0, 0, nullptr);
}

#if !defined(ZUVO_HOST)
STARTUP_RECORD(startup_efi_watchdog, ZT_STARTUP_EFI_WATCHDOG, "efi_watchdog", nullptr,
               efi_watchdog_shutdown);
#endif

}  // namespace zuvo
