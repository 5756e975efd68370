// ICMPv4 and ICMPv6: reception, answers to echo requests, and sending echo
// requests for ping sockets.
#pragma once

#include "core/iobuf.h"
#include "core/socket.h"
#include "core/tables.h"
#include "net/tcpip.h"

namespace zuvo {

constexpr uint32_t ICMPV4_MODULE = 25;
constexpr uint32_t ICMPV6_MODULE = 4;
constexpr uint32_t ECHO_MODULE = 57;

constexpr size_t ICMP_HLEN = 4;       // type, code, checksum
constexpr size_t ICMP_ECHO_HLEN = 8;  // then identifier and sequence number
// Headroom an outgoing echo message needs below its ICMP header: the
// largest network header plus the link-layer headers, a VLAN tag included.
constexpr size_t ICMP_ECHO_HEADROOM = 112;

struct icmp_header {
  uint8_t type;
  uint8_t code;
  uint16_t checksum;  // as on the wire
};
static_assert(sizeof(icmp_header) == ICMP_HLEN);

// How one address family does echo (collected table).
struct icmp_echo_protocol {
  uint16_t family;
  uint8_t request;
  uint8_t reply;
  const tcpip_protocol* tcpip_protocol;
  // The network layer folds its pseudo-header into the checksum.
  bool pseudo_header;
};
static_assert(sizeof(icmp_echo_protocol) == 24 || sizeof(void*) != 8);
ZT_DECLARE(const icmp_echo_protocol, icmp_echo_protocols);
#define ICMP_ECHO_PROTOCOL(var, key, ...)                                         \
  constinit const ::zuvo::icmp_echo_protocol var = {__VA_ARGS__};                 \
  ZT_ENTRY(icmp_echo_protocols, key, var)

// Receivers of ICMPv6 message types (collected table). Each takes the
// buffer, which holds the whole message.
struct icmpv6_handler {
  uint32_t type;
  int (*rx)(io_buffer* iobuf, net_device* netdev, socket_address* st_src,
            socket_address* st_dest, icmp_header* icmp);
};
static_assert(sizeof(icmpv6_handler) == 16 || sizeof(void*) != 8);
ZT_DECLARE(const icmpv6_handler, icmpv6_handlers);
#define ICMPV6_HANDLER(var, key, ...)                                             \
  constinit const ::zuvo::icmpv6_handler var = {__VA_ARGS__};                     \
  ZT_ENTRY(icmpv6_handlers, key, var)

extern const tcpip_protocol icmpv4_protocol;
extern const tcpip_protocol icmpv6_protocol;
extern const icmp_echo_protocol icmpv4_echo_protocol;
extern const icmp_echo_protocol icmpv6_echo_protocol;

int icmpv4_receive(io_buffer* iobuf, net_device* netdev, socket_address* st_src,
                   socket_address* st_dest, uint16_t pshdr_csum);
int icmpv6_receive(io_buffer* iobuf, net_device* netdev, socket_address* st_src,
                   socket_address* st_dest, uint16_t pshdr_csum);

// Checksums the echo message in `iobuf` and sends it to `st_dest`.
int icmp_transmit_echo(io_buffer* iobuf, const socket_address* st_dest,
                       const icmp_echo_protocol* echo);
// Sends the echo message in `iobuf` as a request of the destination's family.
int icmp_transmit_echo_request(io_buffer* iobuf, const socket_address* st_dest);

}  // namespace zuvo
