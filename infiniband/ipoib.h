// IP over Infiniband: every registered Infiniband device becomes a net
// device that looks like Ethernet to the stack (14-byte header, 6-byte
// addresses) and carries IPv4 and ARP as unreliable datagrams with the
// 4-byte IPoIB header, in the partition's IPv4 broadcast group.
#pragma once

#include "infiniband/ib_device.h"
#include "infiniband/ib_mcast.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t IPOIB_MODULE = 0x47;
constexpr size_t IPOIB_ALEN = 20;  // reserved byte, QPN (3 bytes), GID

struct ipoib_mac {
  uint8_t bytes[IPOIB_ALEN];
};

struct ipoib_peer {
  list_links list;
  uint8_t key[6];  // the peer MAC the stack knows
  ipoib_mac mac;
};

struct ipoib_device {
  net_device* netdev;
  ib_device* ibdev;
  list_links list;
  ib_completion_queue* cq;
  ib_queue_pair* qp;
  ipoib_mac mac;        // own address
  ipoib_mac broadcast;  // the broadcast group's address
  ib_address_vector broadcast_av;
  ib_multicast_membership broadcast_membership;
  list_links peers;     // most recently used first
};

extern const link_layer_protocol ipoib_protocol;

net_device* ipoib_netdev_of(ib_device* ibdev);
// Derives the 6-byte link-layer address from the 8-byte port GUID.
void ipoib_init_link_address(const void* hw_addr, void* ll_addr);
unsigned int ipoib_discard_peer();

}  // namespace zuvo
