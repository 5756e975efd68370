// DHCP packets cached by the firmware's earlier PXE boot, and DHCP packets
// synthesised from the settings for the PXE services offered to booted
// programs.
#pragma once

#include "net/dhcppkt.h"

namespace zuvo {

struct net_device;

constexpr uint32_t CACHEDHCP_MODULE = 39;

struct cached_dhcp_packet {
  const char* name;       // settings-block name
  dhcp_packet* dhcppkt;   // held, or none
};

extern cached_dhcp_packet cached_dhcpack;     // "dhcp"
extern cached_dhcp_packet cached_proxydhcp;   // "proxydhcp"
extern cached_dhcp_packet cached_pxebs;       // "pxebs"

int cached_dhcp_record(cached_dhcp_packet* cache, const void* data, size_t len);
// Registers the cached packet under the device (when it is the device's) or
// at the top of the tree (no device).
int cached_dhcp_apply(cached_dhcp_packet* cache, net_device* netdev);
int cached_dhcp_probe(net_device* netdev);
void cached_dhcp_startup();

int fake_dhcp_discover_create(net_device* netdev, void* data, size_t max_len);
int fake_dhcp_ack_create(net_device* netdev, void* data, size_t max_len);
int fake_pxe_boot_server_ack_create(net_device* netdev, void* data, size_t max_len);
// Copies every DHCP-tagged setting of `block` (none: the whole tree) under
// `encap` into the packet.
int fake_dhcp_copy_settings(dhcp_packet* pkt, settings_block* block, uint32_t encap);

// Test support: drops every cached packet.
void cached_dhcp_reset_for_test();

}  // namespace zuvo
