// SMBIOS: the structure table that the platform locates, and a walker that
// finds structures by type and instance.
#pragma once

#include "core/types.h"

namespace zuvo {

// Where the structure table is, as the entry point tells.
struct smbios {
  uint64_t address;   // of the structure table
  uint64_t length;    // of the table in bytes
  uint32_t count;     // structure count; 0 when the entry point gives none
  uint16_t version;   // major x 256 + minor
};

// Platform hook: locates the entry point (the 64-bit one when present) and
// fills the record; 0 or ENODEV.
int find_smbios(smbios* smbios);

struct smbios_header {
  uint8_t type;
  uint8_t len;        // of the formatted area, header included
  uint16_t handle;
};

struct smbios_structure {
  smbios_header header;
  size_t offset;        // of the structure in the table
  size_t strings_len;   // of its string area, the closing double NUL included
};

int smbios_find_structure(unsigned int type, unsigned int instance,
                          smbios_structure* structure);
int smbios_read_structure(const smbios_structure* structure, void* data, size_t len);
int smbios_read_string(const smbios_structure* structure, unsigned int index, void* data,
                       size_t len);
int smbios_version();


// Test support: forget the located table.
void smbios_reset_for_test();

}  // namespace zuvo
