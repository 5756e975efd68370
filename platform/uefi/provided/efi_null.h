// Null protocol tables: before the system lets go of a protocol instance
// that someone may still hold, its methods are overwritten in place with
// methods that fail cleanly.
#pragma once

#include "platform/uefi/efi_proto_driver.h"
#include "platform/uefi/efi_proto_net.h"

namespace zuvo {

void efi_nullify_snp(efi_simple_network_protocol* snp);
void efi_nullify_nii(efi_nii_protocol* nii);
void efi_nullify_name2(efi_component_name2_protocol* name2);
void efi_nullify_load_file(efi_load_file_protocol* load_file);
void efi_nullify_hii(efi_hii_config_access_protocol* hii);
void efi_nullify_block(efi_block_io_protocol* block);
void efi_nullify_pxe(efi_pxe_base_code_protocol* pxe);
void efi_nullify_boot_info(efi_boot_info_protocol* info);

// The null "!PXE" structure and its UNDI entry (exposed for tests).
extern efi_undi_pxe efi_null_undi;
void EFIAPI efi_null_undi_entry(uint64_t cdb);

}  // namespace zuvo
