// TCP/IP glue: dispatch to transports, transmit by address family, path
// MTU, local-port binding, the Internet checksum (RFC 1071).
#include "net/tcpip.h"

#include "core/errors.h"
#include "core/random.h"
#include "net/fragment.h"
#include "net/netdevice.h"

namespace zuvo {

ZT_DEFINE(tcpip_protocols);
ZT_DEFINE(tcpip_net_protocols);

int tcpip_receive(io_buffer* iobuf, net_device* netdev, uint8_t tcpip_proto,
                  socket_address* st_src, socket_address* st_dest, uint16_t pshdr_csum,
                  ip_statistics* stats) {
  for_each_table_entry(proto, tcpip_protocols) {
    if (proto->tcpip_proto != tcpip_proto) continue;
    stats->in_delivers++;
    return proto->rx(iobuf, netdev, st_src, st_dest, pshdr_csum);
  }
  stats->in_unknown_protos++;
  io_buffer_free(iobuf);
  return error(ZEPROTONOSUPPORT, MC_NET, TCPIP_MODULE);
}

static const tcpip_net_protocol* tcpip_net_protocol_of(uint16_t family) {
  for_each_table_entry(proto, tcpip_net_protocols)
    if (proto->sa_family == family) return proto;
  return nullptr;
}

int tcpip_transmit(io_buffer* iobuf, const tcpip_protocol* tcpip_protocol,
                   const socket_address* st_src, const socket_address* st_dest,
                   net_device* netdev, uint16_t* trans_csum) {
  const tcpip_net_protocol* net = tcpip_net_protocol_of(st_dest->family);
  if (!net) {
    io_buffer_free(iobuf);
    return error(ZEAFNOSUPPORT, MC_NET, TCPIP_MODULE);
  }
  return net->tx(iobuf, tcpip_protocol, st_src, st_dest, netdev, trans_csum);
}

net_device* tcpip_route_net_device(const socket_address* st_dest) {
  const tcpip_net_protocol* net = tcpip_net_protocol_of(st_dest->family);
  return net ? net->netdev(st_dest) : nullptr;
}

size_t tcpip_path_mtu(const socket_address* st_dest) {
  const tcpip_net_protocol* net = tcpip_net_protocol_of(st_dest->family);
  if (!net) return 0;
  net_device* netdev = net->netdev(st_dest);
  if (!netdev || netdev->mtu < net->header_len) return 0;
  return netdev->mtu - net->header_len;
}

int tcpip_bind_port(const socket_address* local, int (*available)(int port)) {
  if (local && local->port) {
    // The port asked for, if it is free (the test answers a status).
    int port = from_be16(local->port);
    int rc = available(port);
    return rc < 0 ? rc : port;
  }
  bool privileged = local && (local->flags & SOCKET_PRIVILEGED_PORT);
  unsigned int min = privileged ? 1 : 1025;
  unsigned int mask = privileged ? 0x3ff : 0xffff;
  unsigned int start = static_cast<unsigned int>(random());
  for (unsigned int i = 0; i <= mask; i++) {
    unsigned int port = (start + i) & mask;
    if (port < min) continue;
    if (available(static_cast<int>(port)) >= 0) return static_cast<int>(port);
  }
  return error(ZEADDRINUSE, MC_NET, TCPIP_MODULE);
}

uint16_t tcpip_checksum_continue(uint16_t partial, const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Words in memory order: summing byte pairs as stored keeps the result in
  // the same byte order as the data, so it is stored back unchanged.
  uint64_t sum = static_cast<uint16_t>(~partial);
  // Eight bytes a step: each 32-bit half is two such words, and 2^16 is 1
  // in the folded sum, so adding the halves adds the words they hold.
  while (len >= 8) {
    uint64_t eight;
    __builtin_memcpy(&eight, p, 8);
    sum += (eight & 0xffffffff) + (eight >> 32);
    p += 8;
    len -= 8;
  }
  while (len >= 2) {
    uint16_t word;
    __builtin_memcpy(&word, p, 2);
    sum += word;
    p += 2;
    len -= 2;
  }
  if (len) {
    uint8_t last[2] = {p[0], 0};
    uint16_t word;
    __builtin_memcpy(&word, last, 2);
    sum += word;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint16_t tcpip_checksum(const void* data, size_t len) { return tcpip_checksum_continue(0, data, len); }

}  // namespace zuvo
