// SAN disks handed to the firmware: each hooked SAN device gets a new handle
// carrying Block I/O and a device path describing the SAN target, so that
// the firmware's partition and file-system drivers bind to it. Also the boot
// firmware tables installed through the ACPI Table protocol, and booting the
// standard removable-media file from a file system on a SAN disk.
#pragma once

#include "core/list.h"
#include "platform/uefi/efi.h"
#include "platform/uefi/efi_proto_net.h"

namespace zuvo {

struct uri;
struct san_device;

constexpr uint32_t EFI_MODULE_BLOCK = 0x2f;

inline constexpr efi_guid efi_acpi_table_protocol_guid = {
    0xffe06bdd, 0x6107, 0x46a6, {0x7b, 0xb2, 0x5a, 0x9c, 0x7e, 0xc5, 0x27, 0x5c}};

struct efi_acpi_table_protocol {
  efi_status(EFIAPI* install_acpi_table)(efi_acpi_table_protocol* self, const void* table,
                                         uint64_t size, uint64_t* key);
  efi_status(EFIAPI* uninstall_acpi_table)(efi_acpi_table_protocol* self, uint64_t key);
};

// The firmware's ACPI Table protocol, when it has one.
extern void* efi_acpi_table;  // an efi_acpi_table_protocol

constexpr uint64_t EFI_BLOCK_IO_REVISION = 0x20031;

// The private area of a hooked SAN device.
struct efi_block {
  san_device* sandev;
  efi_handle handle;
  efi_block_io_media media;
  efi_block_io_protocol block_io;
  efi_device_path_protocol* path;
};

// Registers a SAN device over `uris` as `drive` and installs it for the
// firmware; the drive number or an error. Bit 0 of flags: not described.
int efi_san_block_hook(unsigned int drive, uri** uris, unsigned int count, unsigned int flags);
void efi_san_block_unhook(unsigned int drive);
// Installs (again) the boot firmware tables of every model.
int efi_san_acpi_describe();
// Boots `filename` (none: the removable-media default) from a file system on
// the drive; returns only when that failed or the booted program returned.
int efi_san_boot_file(unsigned int drive, const char* filename);

// The hooked drive's record, or none (tests).
efi_block* efi_block_find(unsigned int drive);
// Forgets the installed tables without uninstalling them (tests).
void efi_block_reset_for_test();

}  // namespace zuvo
