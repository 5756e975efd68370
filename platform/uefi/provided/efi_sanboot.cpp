// The firmware layer's SAN boot provider.
#include "net/storage/sanboot.h"
#include "platform/uefi/provided/efi_block.h"

namespace zuvo {

SAN_BOOT_PROVIDER(efi_san_boot_provider, ZT_SAN_BOOT_EFI, "EFI", efi_san_block_hook,
                  efi_san_block_unhook, efi_san_acpi_describe, efi_san_boot_file);

}  // namespace zuvo
