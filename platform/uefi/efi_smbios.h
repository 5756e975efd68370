// The SMBIOS entry point, found through the firmware's configuration tables.
#pragma once

#include "core/types.h"

namespace zuvo {

struct smbios_entry {
  uint64_t address;  // of the structure table
  uint64_t length;   // of the structure table, bytes
  uint32_t count;    // structures; 0 when the entry point does not say
  uint16_t version;  // major x 256 + minor
};

// Configuration tables kept at set-up; null when the firmware has none.
extern void* efi_acpi10_table;
extern void* efi_smbios3_table;
extern void* efi_smbios_table;

// Fills `entry` from the 64-bit entry point if present, else the 32-bit one;
// ENODEV when there is neither.
int efi_smbios_entry_locate(smbios_entry* entry);

}  // namespace zuvo
