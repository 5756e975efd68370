// UDP (RFC 768) datagram sockets.
#pragma once

#include "core/interface.h"
#include "net/tcpip.h"

namespace zuvo {

constexpr uint32_t UDP_MODULE = 15;
constexpr size_t UDP_HLEN = 8;
// Headroom every outgoing datagram needs: UDP, IP and link-layer headers.
constexpr size_t UDP_MAX_HLEN = 104;

struct udp_connection {
  reference_count refcnt;
  list_links list;
  interface xfer;
  socket_address local;
  socket_address peer;
  bool connected;  // the peer names one host: only its datagrams are taken
};

extern list_links udp_connections;
extern const tcpip_protocol udp_protocol;

int udp_open_socket(interface* xfer, socket_address* peer, socket_address* local);
int udp_open_common(interface* xfer, const socket_address* peer, const socket_address* local,
                    bool promiscuous);
int udp_open_promiscuous(interface* xfer);
int udp_receive(io_buffer* iobuf, net_device* netdev, socket_address* st_src,
                socket_address* st_dest, uint16_t pshdr_csum);

}  // namespace zuvo
