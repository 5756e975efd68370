// Locating the ThunderX boards' NIC-configuration protocol at set-up.
#include "platform/uefi/efi_thunder_config.h"
#include "platform/uefi/efi_init.h"

namespace zuvo {

constinit void* efi_thunder_config = nullptr;
EFI_REQUEST_PROTOCOL(efi_thunder_config_request, ZT_EFIPROTO_VENDOR_NIC,
                     efi_thunder_config_protocol_guid, &efi_thunder_config);

}  // namespace zuvo
