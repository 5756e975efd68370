// DHCP client (discovery, ProxyDHCP, request) and PXE boot-server
// discovery, over one datagram socket per session.
#pragma once

#include "core/interface.h"
#include "net/dhcppkt.h"

namespace zuvo {

struct net_device;

constexpr uint32_t DHCP_MODULE = 16;

constexpr uint16_t BOOTPS_PORT = 67;
constexpr uint16_t BOOTPC_PORT = 68;
constexpr uint16_t PXE_PORT = 4011;

enum : uint8_t {
  DHCPNONE = 0,  // BOOTP: a reply without option 53
  DHCPDISCOVER = 1,
  DHCPOFFER = 2,
  DHCPREQUEST = 3,
  DHCPDECLINE = 4,
  DHCPACK = 5,
  DHCPNAK = 6,
  DHCPRELEASE = 7,
};

// Smallest packet every DHCP host accepts; requests are built in this much.
constexpr size_t DHCP_MIN_LEN = 552;
// Longest feature list that option 175 of every request carries.
constexpr size_t DHCP_FEATURES_MAX = 32;
// The request option template.
constexpr size_t DHCP_REQUEST_OPTIONS_LEN = 82;
extern const uint8_t dhcp_request_options[DHCP_REQUEST_OPTIONS_LEN];

// The "dhcp" configurator's start routine.
int dhcp_start(interface* job, net_device* netdev);
int pxe_boot_server_discovery_start(interface* job, net_device* netdev, uint16_t pxe_type);

// Builds a bare packet of `msgtype` over `data` (at least the header and
// the template).
int dhcp_create_packet(dhcp_packet* pkt, net_device* netdev, uint8_t msgtype, uint32_t xid,
                       const void* options, size_t options_len, void* data, size_t max_len);
// Builds a full request; `ciaddr` in network order.
int dhcp_create_request(dhcp_packet* pkt, net_device* netdev, uint8_t msgtype, uint32_t xid,
                        uint32_t ciaddr, void* data, size_t max_len);

// Transaction id of the last session started by dhcp_start.
extern uint32_t dhcp_last_xid;
// Replies dropped because they were malformed.
extern uint32_t dhcp_malformed_replies;

// PXE settings read from the tree.
extern const setting pxe_discovery_control_setting;  // 43.6
extern const setting pxe_discovery_mcast_setting;    // 43.7
extern const setting pxe_boot_servers_setting;       // 43.8
extern const setting pxe_boot_menu_setting;          // 43.9

}  // namespace zuvo
