// The loading device's start-up work: its link-layer address becomes the
// autoboot device, its cached DHCP packets and autoexec script are taken.
#include "core/errors.h"
#include "core/init.h"
#include "platform/uefi/efi_autoexec.h"
#include "platform/uefi/efi_init.h"
#include "platform/uefi/efi_local.h"
#include "platform/uefi/efi_proto_net.h"
#include "shell/autoboot.h"

namespace zuvo {

static constexpr uint32_t EFI_MODULE_AUTOBOOT = 0x29;

int efi_autoboot_device_record(efi_handle device) {
  efi_boot_services* bs = efi_systab->boot_services;
  void* iface = nullptr;
  efi_status status = bs->open_protocol(device, &efi_simple_network_protocol_guid, &iface,
                                        efi_image_handle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (efi_is_error(status)) return error_from_efi_status(status, EFI_MODULE_AUTOBOOT);
  auto* snp = static_cast<efi_simple_network_protocol*>(iface);
  auto* mode = snp ? reinterpret_cast<efi_simple_network_mode*>(snp->mode) : nullptr;
  int rc = 0;
  if (!mode) {
    rc = error(ZENOENT, MC_OTHER, EFI_MODULE_AUTOBOOT);
  } else {
    // The filter keeps what fits; a size past the address field is cut.
    size_t len = mode->hw_address_size;
    if (len > sizeof(mode->current_address.addr)) len = sizeof(mode->current_address.addr);
    autoboot_device_set_link_address(mode->current_address.addr, len);
  }
  bs->close_protocol(device, &efi_simple_network_protocol_guid, efi_image_handle, nullptr);
  return rc;
}

void efi_loading_device_init() {
  if (!efi_systab || !efi_loaded_image) return;  // not started by a firmware
  efi_handle device = efi_loaded_image->device_handle;
  if (!device) return;
  efi_autoboot_device_record(device);
  efi_cached_dhcp_record_all(device);
  efi_autoexec_load(device);
}

INIT_FUNCTION(efi_loading_device_init_fn, ZT_INIT_LOADING_DEVICE, efi_loading_device_init);

}  // namespace zuvo
