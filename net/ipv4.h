// IPv4: transmit, receive, routes built from each device's settings.
#pragma once

#include "core/settings/settings.h"
#include "net/fragment.h"
#include "net/netdevice.h"
#include "net/tcpip.h"

namespace zuvo {

// Holds the constants, the route record and the entry points that IPv4 shares with its settings
// applicator, ARP and the interface code.
constexpr uint32_t IPV4_MODULE = 5;
constexpr size_t IPV4_HLEN = 20;
constexpr uint8_t IPV4_TTL = 64;
constexpr uint16_t IPV4_MF = 0x2000;
// The flags and the fragment offset share one 16-bit field: IPV4_MF is a flag bit, and these low
// 13 bits are the offset in units of 8 bytes.
constexpr uint16_t IPV4_OFFSET_MASK = 0x1fff;

// All addresses are held in network order.
struct ipv4_miniroute {
  list_links list;
  net_device* netdev;
  uint32_t address;
  uint32_t netmask;
  // 0 means that the route reaches only its own subnet.
  uint32_t gateway;
};

extern list_links ipv4_miniroutes;
extern ip_statistics ipv4_stats;
extern const net_protocol ipv4_protocol;
extern const tcpip_net_protocol ipv4_tcpip_protocol;

inline bool ipv4_is_multicast(uint32_t addr) { return (from_be32(addr) >> 28) == 0xe; }

const char* ipv4_address_to_text(uint32_t addr);
bool ipv4_address_from_text(const char* text, uint32_t* addr);

// May overwrite *dest with the gateway; returns null if no open device fits.
ipv4_miniroute* ipv4_route(uint16_t scope_id, uint32_t* dest);
int ipv4_add_miniroute(net_device* netdev, uint32_t address, uint32_t netmask, uint32_t gateway);
void ipv4_del_miniroutes();
bool ipv4_has_address(net_device* netdev, uint32_t address);
int ipv4_settings_apply();

// Consumes iobuf, also on failure.
int ipv4_transmit(io_buffer* iobuf, const tcpip_protocol* tcpip_protocol,
                  const socket_address* st_src, const socket_address* st_dest, net_device* netdev,
                  uint16_t* trans_csum);
int ipv4_receive(io_buffer* iobuf, net_device* netdev, const void* ll_dest,
                 const void* ll_source, uint32_t flags);

// Test support.
void ipv4_reset_for_test();

}  // namespace zuvo
