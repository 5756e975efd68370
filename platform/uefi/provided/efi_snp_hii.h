// The setup form of each of the system's net devices: an IFR form showing
// the product, the driver and the device, with one text field per setting
// that the card's non-volatile option block ("nvo") can store, and the HII
// Config Access methods that read and write those settings.
#pragma once

#include "platform/uefi/efi_proto_net.h"

namespace zuvo {

struct efi_snp_device;

// The firmware's HII Database (an efi_hii_database_protocol), or none.
extern void* efi_hii_database;

// 0, or an error when the device gets no form (the device works without).
int efi_snp_hii_install(efi_snp_device* snpdev);
// Non-zero when something had to be left allocated.
int efi_snp_hii_uninstall(efi_snp_device* snpdev);

// The form's package list for the device (heap, caller frees), or none.
void* efi_snp_hii_package_list(efi_snp_device* snpdev);

}  // namespace zuvo
