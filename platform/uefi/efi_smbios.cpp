// SMBIOS entry point: the 64-bit "_SM3" form is preferred over "_SM_".
#include "platform/uefi/efi_smbios.h"
#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "platform/uefi/efi_init.h"

namespace zuvo {

// Turns the firmware's configuration-table pointers into the address, size and version of the
// SMBIOS structure table. The requests tie each GUID to one of three pointers, and the locate call
// reads the two SMBIOS ones, so it must come after set-up has filled them. A pointer counts only
// when its anchor text matches too.
static constexpr uint32_t EFI_SMBIOS_MODULE = 0x71;

constinit void* efi_acpi10_table = nullptr;
constinit void* efi_smbios3_table = nullptr;
constinit void* efi_smbios_table = nullptr;

static constexpr efi_guid efi_acpi10_table_guid = {
    0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
static constexpr efi_guid efi_smbios3_table_guid = {
    0xf2fd1544, 0x9794, 0x4a2c, {0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94}};
static constexpr efi_guid efi_smbios_table_guid = {
    0xeb9d2d31, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

EFI_USE_TABLE(efi_acpi10_request, ZT_EFICONFIG_ACPI10, efi_acpi10_table_guid, &efi_acpi10_table);
EFI_USE_TABLE(efi_smbios3_request, ZT_EFICONFIG_SMBIOS3, efi_smbios3_table_guid, &efi_smbios3_table);
EFI_USE_TABLE(efi_smbios_request, ZT_EFICONFIG_SMBIOS, efi_smbios_table_guid, &efi_smbios_table);

int efi_smbios_entry_locate(smbios_entry* entry) {
  const auto* sm3 = static_cast<const uint8_t*>(efi_smbios3_table);
  if (sm3 && memcmp(sm3, "_SM3", 4) == 0) {
    entry->address = load_le64(sm3 + 16);
    // In this form the length is the largest size the table may have, not its exact size.
    entry->length = load_le32(sm3 + 12);
    entry->count = 0;
    // Major and minor are adjacent bytes, so a big-endian load puts the major on top: bytes 3 and
    // 2 give 0x0302.
    entry->version = load_be16(sm3 + 7);
    return 0;
  }
  const auto* sm = static_cast<const uint8_t*>(efi_smbios_table);
  if (sm && memcmp(sm, "_SM_", 4) == 0) {
    entry->address = load_le32(sm + 24);
    entry->length = load_le16(sm + 22);
    entry->count = load_le16(sm + 28);
    entry->version = load_be16(sm + 6);
    return 0;
  }
  return error(ZENODEV, MC_OTHER, EFI_SMBIOS_MODULE);
}

}  // namespace zuvo
