// What the system takes over from the device it was loaded from: its
// link-layer address for the autoboot filter, the firmware's cached DHCP
// packets, and an "autoexec.zuvo" script registered at start-up.
#pragma once

#include "platform/uefi/efi.h"

namespace zuvo {

// The init function: runs the three below on the Loaded Image's device.
void efi_loading_device_init();

// Limits autoboot to the device's link-layer address (its Simple Network
// mode's current address).
int efi_autoboot_device_record(efi_handle device);
// Hands the DHCPACK, proxy DHCP offer and PXE boot-server reply that the
// device's PXE Base Code holds to the cached-DHCP unit.
int efi_cached_dhcp_record_all(efi_handle device);
// Loads "autoexec.zuvo" from the device's file system, else over TFTP
// through its PXE Base Code; ENOENT when neither has it.
int efi_autoexec_load(efi_handle device);
int efi_autoexec_load_filesystem(efi_handle device);
int efi_autoexec_load_tftp(efi_handle device);
// Start-up routine of "efi_autoexec": registers the loaded script.
void efi_autoexec_startup();

// The loaded script (none until loaded) and its length.
const void* efi_autoexec_data();
size_t efi_autoexec_length();

// The TFTP name of the script next to the boot file named in a packet's
// 128-byte file field, in a 142-byte buffer.
void efi_autoexec_tftp_name(const uint8_t* file_field, char* name);

// Test support: forgets a loaded script (freeing it).
void efi_autoexec_reset_for_test();

}  // namespace zuvo
