// IPv4 settings: the applicator that turns each device's "ip", "netmask"
// and "gateway" into routes.
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/settings/settings_table.h"
#include "net/arp.h"
#include "net/ipv4.h"

namespace zuvo {

// Class default netmask of an address (network order), 0 for class D and E.
static uint32_t ipv4_class_netmask(uint32_t address) {
  uint8_t first = reinterpret_cast<const uint8_t*>(&address)[0];
  if ((first & 0x80) == 0) return to_be32(0xff000000u);
  if ((first & 0xc0) == 0x80) return to_be32(0xffff0000u);
  if ((first & 0xe0) == 0xc0) return to_be32(0xffffff00u);
  return 0;
}

struct ipv4_settings_row {
  net_device* netdev;
  uint32_t address, netmask, gateway;
};

// Calls fn for every device with an address, in registration order; stops
// at the first error.
template <typename F>
static int ipv4_for_each_configured(F fn) {
  list_for_each_entry(netdev, &net_devices, net_device, list) {
    settings_block* block = &netdev->settings.block;
    ipv4_settings_row row = {netdev, 0, 0, 0};
    setting_fetch_ipv4(block, &ip_setting, &row.address);
    if (!row.address) continue;
    setting_fetch_ipv4(block, &netmask_setting, &row.netmask);
    if (!row.netmask) row.netmask = ipv4_class_netmask(row.address);
    setting_fetch_ipv4(block, &gateway_setting, &row.gateway);
    int rc = fn(row);
    if (rc != 0) return rc;
  }
  return 0;
}

int ipv4_settings_apply() {
  // Announce addresses that are new on their device.
  ipv4_for_each_configured([](const ipv4_settings_row& row) {
    if (!ipv4_has_address(row.netdev, row.address))
      arp_transmit_request(row.netdev, &ipv4_protocol, &row.address, &row.address);
    return 0;
  });
  ipv4_del_miniroutes();
  return ipv4_for_each_configured([](const ipv4_settings_row& row) {
    return ipv4_add_miniroute(row.netdev, row.address, row.netmask, row.gateway);
  });
}

static void ipv4_settings_applicator() { ipv4_settings_apply(); }
SETTINGS_APPLICATOR(ipv4_applicator, ZT_APPLICATOR_IPV4, ipv4_settings_applicator);

}  // namespace zuvo
