// The settings table, in its designed order. Rows with the same name are
// different settings (different scopes); lookups by name take the first.
#include "core/settings/settings_table.h"

namespace zuvo {

// Builds the table of predefined settings at compile time: each row ties a name to a description,
// a type for converting values, a numeric tag and a scope that says which numbering the tag
// belongs to. The rows hold no values; they are the definitions that name lookups return and that
// can serve as requests to settings blocks. A null scope places the tag in the DHCP option space,
// and tag 0 means there is no number. Row fields are positional and two neighbouring ones are
// plain strings, so swapping name and description would still compile.
ZT_DEFINE(settings);

// Rows with tag 0 share that tag with one another, so the name is what tells them apart. Two such
// rows in one scope need different names.
SETTING_DEFINITION(busid_setting, ZT_SETTING_BUSID, "busid", "Bus ID", &setting_type_hex, 0, nullptr);
SETTING_DEFINITION(busloc_setting, ZT_SETTING_BUSLOC, "busloc", "Bus location", &setting_type_uint32, 0, nullptr);
SETTING_DEFINITION(bustype_setting, ZT_SETTING_BUSTYPE, "bustype", "Bus type", &setting_type_string, 0, nullptr);
SETTING_DEFINITION(chip_setting, ZT_SETTING_CHIP, "chip", "Chip", &setting_type_string, 0, nullptr);
SETTING_DEFINITION(hwaddr_setting, ZT_SETTING_HWADDR, "hwaddr", "Hardware address", &setting_type_hex, 0, nullptr);
SETTING_DEFINITION(ifname_setting, ZT_SETTING_IFNAME, "ifname", "Interface name", &setting_type_string, 0, nullptr);
SETTING_DEFINITION(mac_setting, ZT_SETTING_MAC, "mac", "MAC address", &setting_type_hex, 0, nullptr);
// Unlike the device rows above, this one has a DHCP option number, 26, so a DHCP server can supply
// it as well.
SETTING_DEFINITION(mtu_setting, ZT_SETTING_MTU, "mtu", "MTU", &setting_type_int16, 26, nullptr);
SETTING_DEFINITION(active_scan_setting, ZT_SETTING_ACTIVE_SCAN, "active-scan", "Actively scan for wireless networks", &setting_type_int8, 0, nullptr);
SETTING_DEFINITION(key_setting, ZT_SETTING_KEY, "key", "Wireless encryption key", &setting_type_string, 0, nullptr);
SETTING_DEFINITION(ssid_setting, ZT_SETTING_SSID, "ssid", "Wireless SSID", &setting_type_string, 0, nullptr);
SETTING_DEFINITION(gateway_setting, ZT_SETTING_GATEWAY, "gateway", "Default gateway", &setting_type_ipv4, 3, nullptr);
// DHCP carries the offered address in the packet header and not in a numbered option, so the tag
// is an encapsulated one. A plain 2 would mean the standard time offset option.
SETTING_DEFINITION(ip_setting, ZT_SETTING_IP, "ip", "IP address", &setting_type_ipv4, dhcp_encapsulated_tag(2), nullptr);
SETTING_DEFINITION(netmask_setting, ZT_SETTING_NETMASK, "netmask", "Subnet mask", &setting_type_ipv4, 1, nullptr);
SETTING_DEFINITION(dns_setting, ZT_SETTING_DNS, "dns", "DNS server", &setting_type_ipv4, 6, nullptr);
// IPv6 has its own address scope, which keeps these rows apart from DHCP settings that also have
// tag 0.
SETTING_DEFINITION(gateway6_setting, ZT_SETTING_GATEWAY6, "gateway6", "IPv6 gateway", &setting_type_ipv6, 0, &ipv6_settings_scope);
SETTING_DEFINITION(ip6_setting, ZT_SETTING_IP6, "ip6", "IPv6 address", &setting_type_ipv6, 0, &ipv6_settings_scope);
SETTING_DEFINITION(len6_setting, ZT_SETTING_LEN6, "len6", "IPv6 prefix length", &setting_type_int8, 0, &ipv6_settings_scope);
// This row precedes its NDP namesake, so looking up "dns6" yields DHCPv6 option 23. Swapping the
// two would change what the bare name means.
SETTING_DEFINITION(dns6_setting, ZT_SETTING_DNS6, "dns6", "DNS server", &setting_type_ipv6, 23, &dhcpv6_settings_scope);
// Router advertisement option 25 starts with 8 bytes of type, length, reserved space and lifetime;
// the addresses follow, hence the offset 8.
SETTING_DEFINITION(ndp_dns6_setting, ZT_SETTING_NDP_DNS6, "dns6", "DNS server", &setting_type_ipv6, ndp_tag(25, 8), &ndp_settings_scope);
// Three rows share this name and type but differ in tag and scope. A lookup of "dnssl" gives this
// one, DHCP option 119.
SETTING_DEFINITION(dnssl_setting, ZT_SETTING_DNSSL, "dnssl", "DNS search list", &setting_type_dnssl, 119, nullptr);
SETTING_DEFINITION(ndp_dnssl_setting, ZT_SETTING_NDP_DNSSL, "dnssl", "DNS search list", &setting_type_dnssl, ndp_tag(31, 8), &ndp_settings_scope);
SETTING_DEFINITION(dhcpv6_dnssl_setting, ZT_SETTING_DHCPV6_DNSSL, "dnssl", "DNS search list", &setting_type_dnssl, 24, &dhcpv6_settings_scope);
SETTING_DEFINITION(domain_setting, ZT_SETTING_DOMAIN, "domain", "DNS domain", &setting_type_string, 15, nullptr);
SETTING_DEFINITION(filename_setting, ZT_SETTING_FILENAME, "filename", "Boot filename", &setting_type_string, 67, nullptr);
// The scope is essential here: 59 is the boot file URL in DHCPv6 but the rebinding time in DHCPv4.
SETTING_DEFINITION(dhcpv6_filename_setting, ZT_SETTING_DHCPV6_FILENAME, "filename", "Boot filename", &setting_type_string, 59, &dhcpv6_settings_scope);
SETTING_DEFINITION(next_server_setting, ZT_SETTING_NEXT_SERVER, "next-server", "TFTP server", &setting_type_ipv4, dhcp_encapsulated_tag(3), nullptr);
SETTING_DEFINITION(root_path_setting, ZT_SETTING_ROOT_PATH, "root-path", "SAN root path", &setting_type_string, 17, nullptr);
SETTING_DEFINITION(san_filename_setting, ZT_SETTING_SAN_FILENAME, "san-filename", "SAN filename", &setting_type_string, dhcp_encapsulated_tag(188), nullptr);
SETTING_DEFINITION(initiator_iqn_setting, ZT_SETTING_INITIATOR_IQN, "initiator-iqn", "iSCSI initiator name", &setting_type_string, 203, nullptr);
SETTING_DEFINITION(keep_san_setting, ZT_SETTING_KEEP_SAN, "keep-san", "Preserve SAN connection", &setting_type_int8, dhcp_encapsulated_tag(8), nullptr);
// Unsigned because BIOS hard disk numbers start at 0x80: that is 128 here, but would read as -128
// in a signed byte.
SETTING_DEFINITION(san_drive_setting, ZT_SETTING_SAN_DRIVE, "san-drive", "SAN drive number", &setting_type_uint8, dhcp_encapsulated_tag(189), nullptr);
SETTING_DEFINITION(san_retries_setting, ZT_SETTING_SAN_RETRIES, "san-retries", "SAN retry count", &setting_type_int8, dhcp_encapsulated_tag(187), nullptr);
SETTING_DEFINITION(skip_san_boot_setting, ZT_SETTING_SKIP_SAN_BOOT, "skip-san-boot", "Do not boot from SAN device", &setting_type_int8, dhcp_encapsulated_tag(9), nullptr);
SETTING_DEFINITION(hostname_setting, ZT_SETTING_HOSTNAME, "hostname", "Host name", &setting_type_string, 12, nullptr);
// SMBIOS structure type 1 holds the UUID as 16 raw bytes at offset 8, so the tag gives type,
// offset and length.
SETTING_DEFINITION(uuid_setting, ZT_SETTING_UUID, "uuid", "UUID", &setting_type_uuid, smbios_tag(1, 8, 16), &smbios_scope);
// The byte at this offset is a string number, not the text itself, so the length is 0, unlike the
// 16 of the UUID. The other SMBIOS string rows follow the same pattern.
SETTING_DEFINITION(asset_setting, ZT_SETTING_ASSET, "asset", "Asset tag", &setting_type_string, smbios_tag(3, 8, 0), &smbios_scope);
SETTING_DEFINITION(board_serial_setting, ZT_SETTING_BOARD_SERIAL, "board-serial", "Base board serial", &setting_type_string, smbios_tag(2, 7, 0), &smbios_scope);
SETTING_DEFINITION(manufacturer_setting, ZT_SETTING_MANUFACTURER, "manufacturer", "Manufacturer", &setting_type_string, smbios_tag(1, 4, 0), &smbios_scope);
SETTING_DEFINITION(product_setting, ZT_SETTING_PRODUCT, "product", "Product name", &setting_type_string, smbios_tag(1, 5, 0), &smbios_scope);
SETTING_DEFINITION(serial_setting, ZT_SETTING_SERIAL, "serial", "Serial number", &setting_type_string, smbios_tag(1, 7, 0), &smbios_scope);
SETTING_DEFINITION(user_class_setting, ZT_SETTING_USER_CLASS, "user-class", "DHCP user class", &setting_type_string, 77, nullptr);
SETTING_DEFINITION(vendor_class_setting, ZT_SETTING_VENDOR_CLASS, "vendor-class", "DHCP vendor class", &setting_type_string, 60, nullptr);
// Tags run against row order here: password is 191 and username 190, and the reverse pair is 193
// and 192. Match them by name, not by position.
SETTING_DEFINITION(password_setting, ZT_SETTING_PASSWORD, "password", "Password", &setting_type_string, dhcp_encapsulated_tag(191), nullptr);
SETTING_DEFINITION(username_setting, ZT_SETTING_USERNAME, "username", "User name", &setting_type_string, dhcp_encapsulated_tag(190), nullptr);
SETTING_DEFINITION(reverse_password_setting, ZT_SETTING_REVERSE_PASSWORD, "reverse-password", "Reverse password", &setting_type_string, dhcp_encapsulated_tag(193), nullptr);
SETTING_DEFINITION(reverse_username_setting, ZT_SETTING_REVERSE_USERNAME, "reverse-username", "Reverse user name", &setting_type_string, dhcp_encapsulated_tag(192), nullptr);
SETTING_DEFINITION(buildarch_setting, ZT_SETTING_BUILDARCH, "buildarch", "Build architecture", &setting_type_string, 0, &builtin_scope);
// Option 54 identifies the server that gave the lease, which may differ from the TFTP server in
// next-server.
SETTING_DEFINITION(dhcp_server_setting, ZT_SETTING_DHCP_SERVER, "dhcp-server", "DHCP server", &setting_type_ipv4, 54, nullptr);
SETTING_DEFINITION(errno_setting, ZT_SETTING_ERRNO, "errno", "Last error", &setting_type_uint32, 0, &builtin_scope);
// Unlike its neighbours this row is not in the built-in scope; it sits in the DHCP space without
// an option number.
SETTING_DEFINITION(keymap_setting, ZT_SETTING_KEYMAP, "keymap", "Keyboard map", &setting_type_string, 0, nullptr);
SETTING_DEFINITION(platform_setting, ZT_SETTING_PLATFORM, "platform", "Platform", &setting_type_string, 0, &builtin_scope);
// The signed type lets a priority be negative, from -128 to 127.
SETTING_DEFINITION(priority_setting, ZT_SETTING_PRIORITY, "priority", "Settings priority", &setting_type_int8, dhcp_encapsulated_tag(1), nullptr);
SETTING_DEFINITION(scriptlet_setting, ZT_SETTING_SCRIPTLET, "scriptlet", "Boot scriptlet", &setting_type_string, dhcp_encapsulated_tag(81), nullptr);
// An unsigned 32-bit count lasts until 2106, whereas a signed one would turn negative in 2038.
SETTING_DEFINITION(unixtime_setting, ZT_SETTING_UNIXTIME, "unixtime", "Seconds since the Epoch", &setting_type_uint32, 0, &builtin_scope);
SETTING_DEFINITION(version_setting, ZT_SETTING_VERSION, "version", "Version", &setting_type_string, 0, &builtin_scope);

}  // namespace zuvo
