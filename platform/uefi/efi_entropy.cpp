// Entropy from the firmware.
#include "platform/uefi/efi_entropy.h"
#include "core/lib/crc32.h"
#include "core/lib/string.h"
#include "platform/uefi/efi_init.h"

namespace zuvo {

// Produces entropy one byte per call, from the firmware's RNG protocol or from timing jitter.
// EFI_REQUEST_PROTOCOL names efi_rng as the slot for the protocol; while it is set, a sample folds
// 32 fresh bytes into one, and otherwise the difference between two timer samples is used. Calls
// must run start, samples, stop, because the timer path needs the event and the lowered priority
// that start sets up.
constinit void* efi_rng = nullptr;
EFI_REQUEST_PROTOCOL(efi_rng_request, ZT_EFIPROTO_RNG, efi_rng_protocol_guid, &efi_rng);

namespace {

constexpr size_t EFI_RNG_LENGTH = 32;
constexpr uint64_t EFI_ENTROPY_WAIT = 10;  // units of 100 ns

constinit efi_event efi_entropy_event = nullptr;
constinit uint8_t efi_rng_last[EFI_RNG_LENGTH] = {};

inline uint64_t efi_read_tsc() {
  uint32_t lo, hi;
  asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return static_cast<uint64_t>(hi) << 32 | lo;
}

int efi_entropy_error(efi_status status) { return error_from_efi_status(status, EFI_ENTROPY_MODULE); }

// One short wait on the firmware timer, then the low 16 bits of the TSC.
int efi_timer_sample(uint16_t* sample) {
  efi_boot_services* bs = efi_systab->boot_services;
  efi_status status = bs->set_timer(efi_entropy_event, EFI_TIMER_RELATIVE, EFI_ENTROPY_WAIT);
  if (efi_is_error(status)) return efi_entropy_error(status);
  uint64_t index;
  // UEFI allows WaitForEvent only at application priority, which is why efi_entropy_start restores
  // the saved level first.
  status = bs->wait_for_event(1, &efi_entropy_event, &index);
  if (efi_is_error(status)) return efi_entropy_error(status);
  *sample = static_cast<uint16_t>(efi_read_tsc());
  return 0;
}

}  // namespace

int efi_entropy_start() {
  // Boot services are gone once an operating system has taken over.
  if (efi_shutdown_in_progress) return efi_entropy_error(EFI_NOT_READY);
  efi_boot_services* bs = efi_systab->boot_services;
  bs->restore_tpl(efi_saved_tpl);
  efi_status status = bs->create_event(EVT_TIMER, TPL_NOTIFY, nullptr, nullptr, &efi_entropy_event);
  if (efi_is_error(status)) {
    // Nothing to stop: put the priority back here.
    efi_entropy_event = nullptr;
    bs->raise_tpl(efi_working_tpl);
    return efi_entropy_error(status);
  }
  return 0;
}

void efi_entropy_stop() {
  efi_boot_services* bs = efi_systab->boot_services;
  if (efi_entropy_event) bs->close_event(efi_entropy_event);
  efi_entropy_event = nullptr;
  bs->raise_tpl(efi_working_tpl);
}

int efi_entropy_sample(uint8_t* sample) {
  if (efi_rng) {
    auto* rng = static_cast<efi_rng_protocol*>(efi_rng);
    uint8_t value[EFI_RNG_LENGTH];
    // A failed call falls through to the timer but leaves efi_rng set, so the next sample asks
    // again; only a repeated value clears it.
    efi_status status = rng->get_rng(rng, nullptr, sizeof(value), value);
    if (!efi_is_error(status)) {
      if (memcmp(value, efi_rng_last, sizeof(value)) == 0) {
        // A generator that repeats itself is not trusted again.
        efi_rng = nullptr;
      } else {
        memcpy(efi_rng_last, value, sizeof(value));
        *sample = static_cast<uint8_t>(crc32_reflected(0, value, sizeof(value)));
        return 0;
      }
    }
  }
  uint16_t a, b;
  int rc = efi_timer_sample(&a);
  if (rc) return rc;
  // The byte returned is the low part of the difference, so a wrap between samples does no harm: a
  // = 0xfff0 and b = 0x0013 give 0x23.
  rc = efi_timer_sample(&b);
  if (rc) return rc;
  *sample = static_cast<uint8_t>(b - a);
  return 0;
}

void efi_entropy_reset_for_test() { memset(efi_rng_last, 0, sizeof(efi_rng_last)); }

}  // namespace zuvo
