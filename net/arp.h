// ARP (RFC 826) over any link layer, for network protocols that register
// an own-address check.
#pragma once

#include "net/neighbour.h"

namespace zuvo {

constexpr uint32_t ARP_MODULE = 1;
constexpr uint16_t ARPOP_REQUEST = 1;
constexpr uint16_t ARPOP_REPLY = 2;

struct arp_net_protocol {
  const net_protocol* net_protocol;
  int (*check)(net_device* netdev, const void* net_addr);
};
ZT_DECLARE(const arp_net_protocol, arp_net_protocols);
#define ARP_NET_PROTOCOL(var, key, ...)                                           \
  constinit const ::zuvo::arp_net_protocol var = {__VA_ARGS__};                   \
  ZT_ENTRY(arp_net_protocols, key, var)

extern const neighbour_discovery arp_discovery;
extern const net_protocol arp_protocol;

int arp_transmit_request(net_device* netdev, const net_protocol* net_protocol,
                         const void* net_dest, const void* net_source);
int arp_receive(io_buffer* iobuf, net_device* netdev, const void* ll_dest,
                const void* ll_source, uint32_t flags);

// Sends through the neighbour cache with ARP as the discovery protocol.
inline int arp_tx(io_buffer* iobuf, net_device* netdev, const net_protocol* net_protocol,
                  const void* net_dest, const void* net_source, const void* ll_source) {
  return neighbour_transmit(iobuf, netdev, net_protocol, net_dest, &arp_discovery, net_source,
                            ll_source);
}

}  // namespace zuvo
