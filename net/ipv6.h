// IPv6: transmit, receive with extension headers, routes built from each
// device's settings subtree, the link-local "link" block, address text.
#pragma once

#include "core/settings/settings.h"
#include "net/fragment.h"
#include "net/netdevice.h"
#include "net/tcpip.h"

namespace zuvo {

constexpr uint32_t IPV6_MODULE = 6;
constexpr size_t IPV6_HLEN = 40;
constexpr uint8_t IPV6_HOP_LIMIT = 255;

// Next-header values of the extension headers walked on receive.
enum : uint8_t {
  IPV6_HOPOPTS = 0,
  IPV6_ROUTING = 43,
  IPV6_FRAGMENT = 44,
  IPV6_DSTOPTS = 60,
};

// Route flags.
enum : uint32_t {
  IPV6_HAS_ADDRESS = 0x01,  // the record names an address of the device
  IPV6_HAS_ROUTER = 0x02,
};

struct ipv6_miniroute {
  list_links list;
  net_device* netdev;  // a reference is held
  uint8_t address[16];
  uint32_t prefix_len;
  uint8_t prefix_mask[16];
  uint8_t router[16];
  uint32_t scope;
  uint32_t flags;
};

// Most recently added or updated first.
extern list_links ipv6_miniroutes;
extern ip_statistics ipv6_stats;
extern const net_protocol ipv6_protocol;
extern const tcpip_net_protocol ipv6_tcpip_protocol;

inline bool ipv6_is_multicast(const void* addr) {
  return static_cast<const uint8_t*>(addr)[0] == 0xff;
}
inline bool ipv6_is_link_local(const void* addr) {
  const uint8_t* a = static_cast<const uint8_t*>(addr);
  return a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
}
bool ipv6_is_unspecified(const void* addr);
// 2 link-local, 5 site-local, 8 unique local, 14 global; multicast its own.
uint32_t ipv6_scope(const void* addr);

// Text in a static buffer, overwritten by the next call.
const char* ipv6_address_to_text(const void* addr);
// 0 and the 16 bytes, or EINVAL.
int ipv6_address_from_text(const char* text, void* addr);

// fe80:: and the device's interface identifier (its EUI-64 with the
// universal/local bit inverted).
int ipv6_interface_identifier(net_device* netdev, uint8_t* iid);
int ipv6_link_local_address(net_device* netdev, uint8_t* addr);
// ff02::1:ffXX:XXXX of a target.
void ipv6_solicited_node(const uint8_t* target, uint8_t* multicast);

int ipv6_route_add(net_device* netdev, const uint8_t* address, unsigned int prefix_len,
                   const uint8_t* router);
void ipv6_route_del_all();
// Picks the route for a destination; a destination reached through a router
// is replaced by the router's address.
ipv6_miniroute* ipv6_route(uint16_t scope_id, uint8_t* dest);
// True when a route of the device holds exactly this address.
bool ipv6_has_address(net_device* netdev, const void* addr);
int ipv6_settings_apply();

int ipv6_transmit(io_buffer* iobuf, const tcpip_protocol* tcpip_protocol,
                  const socket_address* st_src, const socket_address* st_dest, net_device* netdev,
                  uint16_t* trans_csum);
int ipv6_receive(io_buffer* iobuf, net_device* netdev, const void* ll_dest, const void* ll_source,
                 uint32_t flags);

// Hop limit of the packet whose payload is being delivered (neighbour
// discovery accepts only 255: a packet from beyond the link has less).
uint8_t ipv6_received_hop_limit();

// Routing-table lines of one device.
void ipv6_route_print(net_device* netdev);

// Test support.
void ipv6_reset_for_test();

}  // namespace zuvo
