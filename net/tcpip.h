// TCP/IP glue: socket addresses, the transport and network-protocol tables,
// path MTU, local-port binding and the Internet checksum.
#pragma once

#include "core/iobuf.h"
#include "core/socket.h"
#include "core/tables.h"
#include "net/protocol.h"

namespace zuvo {

// Connects network protocols and transports through two linker-style tables, without either side
// naming the other. Received packets are matched on protocol number and go up to a transport's rx;
// outgoing segments are matched on the destination's address family and go down to a network
// protocol's tx. The same family lookup answers routing and path MTU questions.
struct net_device;
struct ip_statistics;

constexpr uint32_t TCPIP_MODULE = 14;

// Copies the four bytes as stored, with no byte swap, so the value keeps the address's own byte
// order.
inline uint32_t sa_ipv4(const socket_address* sa) {
  uint32_t a;
  __builtin_memcpy(&a, sa->address, 4);
  return a;
}
inline void sa_set_ipv4(socket_address* sa, uint32_t a) { __builtin_memcpy(sa->address, &a, 4); }

struct tcpip_protocol {
  const char* name;
  int (*rx)(io_buffer* iobuf, net_device* netdev, socket_address* st_src,
            socket_address* st_dest, uint16_t pshdr_csum);
  uint16_t zero_csum;
  uint8_t tcpip_proto;
};
ZT_DECLARE(const tcpip_protocol, tcpip_protocols);
#define TCPIP_PROTOCOL(var, key, ...)                                             \
  constinit const ::zuvo::tcpip_protocol var = {__VA_ARGS__};                     \
  ZT_ENTRY(tcpip_protocols, key, var)

struct tcpip_net_protocol {
  const char* name;
  uint16_t sa_family;
  // Taken off the device MTU by tcpip_path_mtu: 1500 with a 20-byte header leaves 1480.
  size_t header_len;
  const net_protocol* net_protocol;
  int (*tx)(io_buffer* iobuf, const tcpip_protocol* tcpip_protocol, const socket_address* st_src,
            const socket_address* st_dest, net_device* netdev, uint16_t* trans_csum);
  net_device* (*netdev)(const socket_address* st_dest);
};
ZT_DECLARE(const tcpip_net_protocol, tcpip_net_protocols);
#define TCPIP_NET_PROTOCOL(var, key, ...)                                         \
  constinit const ::zuvo::tcpip_net_protocol var = {__VA_ARGS__};                 \
  ZT_ENTRY(tcpip_net_protocols, key, var)

int tcpip_receive(io_buffer* iobuf, net_device* netdev, uint8_t tcpip_proto,
                  socket_address* st_src, socket_address* st_dest, uint16_t pshdr_csum,
                  ip_statistics* stats);
int tcpip_transmit(io_buffer* iobuf, const tcpip_protocol* tcpip_protocol,
                   const socket_address* st_src, const socket_address* st_dest,
                   net_device* netdev, uint16_t* trans_csum);
net_device* tcpip_route_net_device(const socket_address* st_dest);
size_t tcpip_path_mtu(const socket_address* st_dest);
// A negative answer from available means the port is taken; the result is a port in host order or
// a negative error.
int tcpip_bind_port(const socket_address* local, int (*available)(int port));

// Takes a finished checksum as partial, 0 to start; only the last piece may have odd length,
// because an odd byte is padded with zero.
uint16_t tcpip_checksum_continue(uint16_t partial, const void* data, size_t len);
uint16_t tcpip_checksum(const void* data, size_t len);

}  // namespace zuvo
