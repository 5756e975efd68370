// The platform hooks behind the "smbios" and "builtin" settings blocks.
#include "core/smbios.h"
#include "core/wall_clock.h"
#include "platform/uefi/efi_smbios.h"
#include "platform/uefi/efi_time.h"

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

uint64_t wall_clock_seconds() { return efi_wall_clock_time(); }

}  // namespace zuvo
