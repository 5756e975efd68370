// The DHCP packets that the firmware's own PXE boot left in the loading
// device's PXE Base Code, handed to the cached-DHCP unit.
#include "core/errors.h"
#include "net/cachedhcp.h"
#include "platform/uefi/efi_autoexec.h"
#include "platform/uefi/efi_init.h"
#include "platform/uefi/efi_local.h"
#include "platform/uefi/efi_proto_net.h"

namespace zuvo {

int efi_cached_dhcp_record_all(efi_handle device) {
  efi_boot_services* bs = efi_systab->boot_services;
  void* iface = nullptr;
  efi_status status = bs->open_protocol(device, &efi_pxe_base_code_protocol_guid, &iface,
                                        efi_image_handle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (efi_is_error(status)) return error_from_efi_status(status, EFI_MODULE_CACHEDHCP);
  auto* pxe = static_cast<efi_pxe_base_code_protocol*>(iface);
  auto* mode = pxe ? reinterpret_cast<efi_pxe_base_code_mode*>(pxe->mode) : nullptr;
  int rc = 0;
  if (!mode) {
    rc = error(ZENOENT, MC_OTHER, EFI_MODULE_CACHEDHCP);
  } else if (mode->using_ipv6) {
    rc = error(ZENOTSUP, MC_OTHER, EFI_MODULE_CACHEDHCP);
  } else {
    struct {
      uint8_t received;
      const efi_pxe_base_code_packet* packet;
      cached_dhcp_packet* cache;
    } rows[] = {
        {mode->dhcp_ack_received, &mode->dhcp_ack, &cached_dhcpack},
        {mode->proxy_offer_received, &mode->proxy_offer, &cached_proxydhcp},
        {mode->pxe_reply_received, &mode->pxe_reply, &cached_pxebs},
    };
    for (auto& row : rows) {
      if (!row.received) continue;
      // The packet area is fixed in size; the DHCP parser stops at its end.
      rc = cached_dhcp_record(row.cache, row.packet->raw, sizeof(row.packet->raw));
      if (rc != 0) break;
    }
  }
  bs->close_protocol(device, &efi_pxe_base_code_protocol_guid, efi_image_handle, nullptr);
  return rc;
}

}  // namespace zuvo
