// The PE entry point and the stack guard.
#include "platform/uefi/efi_driver.h"
#include "platform/uefi/efi_init.h"
#include "platform/uefi/provided/efi_snp.h"
#include "platform/uefi/efi_watchdog.h"
#include "shell/main.h"

// The compiler's stack protector compares each protected frame's copy with
// this value at return and calls __security_check_cookie.
extern "C" {
constinit uintptr_t __security_cookie = 0;
}

namespace zuvo {

extern efi_status(EFIAPI* efi_cached_exit)(efi_handle, efi_status, uint64_t, char16_t*);

static inline uint64_t rotl16(uint64_t v) { return (v << 16) | (v >> 48); }

__attribute__((no_stack_protector)) uint64_t stack_guard_generate(efi_handle image_handle) {
  volatile uint8_t stack_marker = 0;
  uint32_t lo, hi;
  asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
  uint64_t guard = rotl16(reinterpret_cast<uintptr_t>(image_handle));
  guard ^= reinterpret_cast<uintptr_t>(&stack_marker);
  guard = rotl16(guard);
  guard ^= (static_cast<uint64_t>(hi) << 32) | lo;
  guard = rotl16(guard);
  guard ^= static_cast<uint32_t>(ZUVO_BUILD_ID);
  return guard << 8;
}

__attribute__((no_stack_protector)) void stack_guard_failure() {
  if (efi_cached_exit) efi_cached_exit(efi_image_handle, EFI_COMPROMISED_DATA, 0, nullptr);
  for (;;) asm volatile("pause");
}

// Everything after the guard is set runs here, with the protector active.
static ZUVO_NOINLINE efi_status efi_application_run(efi_handle image_handle,
                                                    efi_system_table* systab) {
  efi_status status = efi_environment_init(image_handle, systab);
  if (status != EFI_SUCCESS) return status;

  // Claim the network devices for the whole run; taking the first claim
  // raises the task priority to the working level.
  efi_snp_claim_adjust(+1);

  // Keep the firmware watchdog pushed back while the program runs; the hold-off
  // first fires at the first scheduler step.
  efi_watchdog_start();

  int rc = program_main();
  status = efi_status_from_error(rc);

  // The firmware watchdog keeps the value last set.
  efi_watchdog_stop();

  efi_snp_claim_adjust(-1);
  efi_loaded_image->unload(image_handle);

  // Let the firmware's own drivers bind again to what the system let go.
  efi_driver_reconnect_all();
  return status;
}

}  // namespace zuvo

extern "C" {

__attribute__((no_stack_protector)) void __security_check_cookie(uintptr_t cookie) {
  if (cookie != __security_cookie) zuvo::stack_guard_failure();
}

__attribute__((no_stack_protector)) zuvo::efi_status EFIAPI
efi_application_entry(zuvo::efi_handle image_handle, zuvo::efi_system_table* systab) {
  __security_cookie = zuvo::stack_guard_generate(image_handle);
  return zuvo::efi_application_run(image_handle, systab);
}

}  // extern "C"
