// Host stand-ins for the platform's SMBIOS entry point and wall clock. The
// entry points go through the firmware layer's own entry-point reader.
#include "tests/host/host_platform_settings.h"

#include "core/smbios.h"
#include "core/wall_clock.h"
#include "platform/uefi/efi_smbios.h"

namespace {
uint64_t fake_seconds = 0;
}  // namespace

namespace zuvo {

int find_smbios(smbios* smbios) {
  smbios_entry entry;
  int rc = efi_smbios_entry_locate(&entry);
  if (rc != 0) return rc;
  smbios->address = entry.address;
  smbios->length = entry.length;
  smbios->count = entry.count;
  smbios->version = entry.version;
  return 0;
}

uint64_t wall_clock_seconds() { return fake_seconds; }

}  // namespace zuvo

namespace zuvo_test {

void smbios_set_entry(const void* entry64, const void* entry32) {
  zuvo::efi_smbios3_table = const_cast<void*>(entry64);
  zuvo::efi_smbios_table = const_cast<void*>(entry32);
  zuvo::smbios_reset_for_test();
}

void wall_clock_set(uint64_t seconds) { fake_seconds = seconds; }

}  // namespace zuvo_test
