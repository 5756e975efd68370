// The board vendor's NIC-configuration protocol on ThunderX systems: the
// firmware answers per-port properties (the MAC address among them) that
// the ThunderX network driver reads.
#pragma once

#include "platform/uefi/efi.h"

namespace zuvo {

inline constexpr efi_guid efi_thunder_config_protocol_guid = {
    0xc12b1873, 0xac17, 0x4176, {0xac, 0x77, 0x7e, 0xcb, 0x4d, 0xef, 0xff, 0xec}};

// Protocol slot filled at set-up; null when the firmware has none.
extern void* efi_thunder_config;

}  // namespace zuvo
