// Definitions of every setting of the system (the settings table), for
// modules that fetch or store them by definition.
#pragma once

#include "core/settings/settings.h"

namespace zuvo {

// Tag of encapsulated option n of DHCP option 175.
constexpr uint64_t dhcp_encapsulated_tag(uint64_t n) { return 175 * 256 + n; }
// SMBIOS tag: instance (bits 24-31), structure type, offset in the formatted
// area, field length (0: the byte at the offset is a string index).
constexpr uint64_t smbios_tag(uint64_t type, uint64_t offset, uint64_t len,
                              uint64_t instance = 0) {
  return instance << 24 | type << 16 | offset << 8 | len;
}
// NDP tag: option type at a data offset into the option.
constexpr uint64_t ndp_tag(uint64_t option, uint64_t offset) { return offset << 8 | option; }

extern const setting busid_setting;
extern const setting busloc_setting;
extern const setting bustype_setting;
extern const setting chip_setting;
extern const setting hwaddr_setting;
extern const setting ifname_setting;
extern const setting mac_setting;
extern const setting mtu_setting;
extern const setting active_scan_setting;
extern const setting key_setting;
extern const setting ssid_setting;
extern const setting gateway_setting;
extern const setting ip_setting;
extern const setting netmask_setting;
extern const setting dns_setting;
extern const setting gateway6_setting;
extern const setting ip6_setting;
extern const setting len6_setting;
extern const setting dns6_setting;
extern const setting ndp_dns6_setting;
extern const setting dnssl_setting;
extern const setting ndp_dnssl_setting;
extern const setting dhcpv6_dnssl_setting;
extern const setting domain_setting;
extern const setting filename_setting;
extern const setting dhcpv6_filename_setting;
extern const setting next_server_setting;
extern const setting root_path_setting;
extern const setting san_filename_setting;
extern const setting initiator_iqn_setting;
extern const setting keep_san_setting;
extern const setting san_drive_setting;
extern const setting san_retries_setting;
extern const setting skip_san_boot_setting;
extern const setting hostname_setting;
extern const setting uuid_setting;
extern const setting asset_setting;
extern const setting board_serial_setting;
extern const setting manufacturer_setting;
extern const setting product_setting;
extern const setting serial_setting;
extern const setting user_class_setting;
extern const setting vendor_class_setting;
extern const setting password_setting;
extern const setting username_setting;
extern const setting reverse_password_setting;
extern const setting reverse_username_setting;
extern const setting buildarch_setting;
extern const setting dhcp_server_setting;
extern const setting errno_setting;
extern const setting keymap_setting;
extern const setting platform_setting;
extern const setting priority_setting;
extern const setting scriptlet_setting;
extern const setting unixtime_setting;
extern const setting version_setting;

}  // namespace zuvo
