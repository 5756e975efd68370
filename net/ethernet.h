// Ethernet link layer (Ethernet II, recognising 802.3 length frames).
#pragma once

#include "net/netdevice.h"
#include "net/protocol.h"

namespace zuvo {

// Sizes and functions of the Ethernet link layer, used directly or through ethernet_protocol.
// Drivers get their device from ethernet_device_alloc, which fills in the protocol, broadcast
// address and frame limits declared here.
constexpr uint32_t ETHERNET_MODULE = 3;
constexpr size_t ETH_ALEN = 6;
constexpr size_t ETH_HLEN = 14;
// The 14-byte header plus a 1500-byte payload; the frame check sequence is not counted.
constexpr size_t ETH_FRAME_LEN = 1514;
constexpr size_t ETH_MTU = 1500;

extern const link_layer_protocol ethernet_protocol;
extern const uint8_t eth_broadcast[ETH_ALEN];

int ethernet_push_header(net_device* netdev, io_buffer* iobuf, const void* ll_dest,
                         const void* ll_source, uint16_t net_proto);
int ethernet_pull_header(net_device* netdev, io_buffer* iobuf, const void** ll_dest,
                         const void** ll_source, uint16_t* net_proto, uint32_t* flags);
void ethernet_init_address(const void* hw_addr, void* ll_addr);
// Returns a static buffer that the next call overwrites.
const char* ethernet_address_to_text(const void* ll_addr);
int ethernet_multicast_address(unsigned int af, const void* net_addr, void* ll_addr);
int ethernet_mac_address(const void* ll_addr, void* eth_addr);
int ethernet_eui64(const void* ll_addr, void* eui64);
void ethernet_random_address(void* hw_addr);
net_device* ethernet_device_alloc(size_t priv_len);

}  // namespace zuvo
