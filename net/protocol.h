// Link-layer and network-layer protocol records.
#pragma once

#include "core/byteorder.h"
#include "core/iobuf.h"
#include "core/tables.h"

namespace zuvo {

struct net_device;

// Receive flags reported by a link layer's pull.
enum : uint32_t {
  LL_MULTICAST = 0x01,
  LL_BROADCAST = 0x02,
};

// Link-layer flags.
enum : uint32_t {
  LL_NAME_ONLY_BROADCAST_DHCP = 0x01,  // DHCP replies must be broadcast
};

struct link_layer_protocol {
  const char* name;
  int (*push)(net_device* netdev, io_buffer* iobuf, const void* ll_dest, const void* ll_source,
              uint16_t net_proto);
  // The link-layer addresses come back as pointers, not copies, so they are good only as long as
  // the storage they point to.
  int (*pull)(net_device* netdev, io_buffer* iobuf, const void** ll_dest, const void** ll_source,
              uint16_t* net_proto, uint32_t* flags);
  void (*init_addr)(const void* hw_addr, void* ll_addr);
  const char* (*ntoa)(const void* ll_addr);
  int (*mc_hash)(unsigned int af, const void* net_addr, void* ll_addr);
  int (*eth_addr)(const void* ll_addr, void* eth_addr);
  int (*eui64)(const void* ll_addr, void* eui64);
  uint16_t ll_proto;      // ARP hardware type, network order
  uint8_t hw_addr_len;
  // AoE copies this many bytes into a 20-byte target field, so a link layer with longer addresses
  // needs that field enlarged first.
  uint8_t ll_addr_len;
  uint8_t ll_header_len;
  uint32_t flags;
};
ZT_DECLARE(const link_layer_protocol, link_layer_protocols);
// The values fill the record by position, so they must follow the field order of
// link_layer_protocol.
#define LINK_LAYER_PROTOCOL(var, key, ...)                                        \
  constinit const ::zuvo::link_layer_protocol var = {__VA_ARGS__};                \
  ZT_ENTRY(link_layer_protocols, key, var)

struct net_protocol {
  const char* name;
  // The handler takes over iobuf: aoe_rx frees it, and slow_receive frees it or sends it back as
  // the answer.
  int (*rx)(io_buffer* iobuf, net_device* netdev, const void* ll_dest, const void* ll_source,
            uint32_t flags);
  // May be null, as in the slow protocol's record, so test it before calling.
  const char* (*ntoa)(const void* net_addr);
  uint16_t net_proto;     // network order
  uint8_t net_addr_len;
};
ZT_DECLARE(const net_protocol, net_protocols);
#define NET_PROTOCOL(var, key, ...)                                               \
  constinit const ::zuvo::net_protocol var = {__VA_ARGS__};                       \
  ZT_ENTRY(net_protocols, key, var)

}  // namespace zuvo
