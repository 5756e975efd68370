// ICMPv4 and ICMPv6 reception, echo answers, and echo requests sent on
// behalf of ping sockets.
#include "net/icmp.h"

#include "core/errors.h"
#include "core/lib/string.h"
#include "net/ping.h"

namespace zuvo {

ZT_DEFINE(icmp_echo_protocols);
ZT_DEFINE(icmpv6_handlers);

// ---- Echo -------------------------------------------------------------------

int icmp_transmit_echo(io_buffer* iobuf, const socket_address* st_dest,
                       const icmp_echo_protocol* echo) {
  if (io_buffer_length(iobuf) < ICMP_ECHO_HLEN) {
    io_buffer_free(iobuf);
    return error(ZEINVAL, MC_NET, ECHO_MODULE);
  }
  // The field may sit at any alignment: it is written bytewise.
  uint8_t* field = iobuf->data + 2;
  memset(field, 0, 2);
  uint16_t csum = tcpip_checksum(iobuf->data, io_buffer_length(iobuf));
  memcpy(field, &csum, 2);
  return tcpip_transmit(iobuf, echo->tcpip_protocol, nullptr, st_dest, nullptr,
                        echo->pseudo_header ? reinterpret_cast<uint16_t*>(field) : nullptr);
}

static const icmp_echo_protocol* icmp_echo_protocol_of(uint16_t family) {
  for_each_table_entry(echo, icmp_echo_protocols)
    if (echo->family == family) return echo;
  return nullptr;
}

int icmp_transmit_echo_request(io_buffer* iobuf, const socket_address* st_dest) {
  const icmp_echo_protocol* echo = icmp_echo_protocol_of(st_dest->family);
  if (!echo) {
    io_buffer_free(iobuf);
    return error(ZENOTSUP, MC_NET, ECHO_MODULE);
  }
  iobuf->data[0] = echo->request;
  return icmp_transmit_echo(iobuf, st_dest, echo);
}

// A source that names one host: echo replies never go to a group.
static bool icmp_source_is_host(const socket_address* sa) {
  static constexpr uint8_t zero[16] = {};
  if (sa->family == AF_IPV4) {
    uint32_t a = sa_ipv4(sa);
    return a != 0 && a != 0xffffffffu && (sa->address[0] & 0xf0) != 0xe0;
  }
  if (sa->family == AF_IPV6) return sa->address[0] != 0xff && memcmp(sa->address, zero, 16) != 0;
  return false;
}

static int icmp_echo_request(io_buffer* iobuf, socket_address* st_src,
                             const icmp_echo_protocol* echo) {
  if (io_buffer_length(iobuf) < ICMP_ECHO_HLEN) {
    io_buffer_free(iobuf);
    return error(ZEINVAL, MC_NET, ECHO_MODULE);
  }
  // A request claiming a broadcast or group source would make the answer a
  // reflection to every host there.
  if (!icmp_source_is_host(st_src)) {
    io_buffer_free(iobuf);
    return error(ZEINVAL, MC_NET, ECHO_MODULE, 1);
  }
  // The answer goes back in the same buffer when it has room for the
  // headers below it; a request handed in with less (a VLAN frame whose tag
  // the hardware stripped, say) is answered from a copy.
  if (io_buffer_headroom(iobuf) < ICMP_ECHO_HEADROOM) {
    size_t len = io_buffer_length(iobuf);
    io_buffer* copy = io_buffer_alloc(ICMP_ECHO_HEADROOM + len);
    if (!copy) {
      io_buffer_free(iobuf);
      return error(ZENOMEM, MC_NET, ECHO_MODULE);
    }
    io_buffer_reserve(copy, ICMP_ECHO_HEADROOM);
    memcpy(io_buffer_put(copy, len), iobuf->data, len);
    io_buffer_free(iobuf);
    iobuf = copy;
  }
  iobuf->data[0] = echo->reply;
  return icmp_transmit_echo(iobuf, st_src, echo);
}

static int icmp_echo_reply(io_buffer* iobuf, socket_address* st_src) {
  if (io_buffer_length(iobuf) < ICMP_ECHO_HLEN) {
    io_buffer_free(iobuf);
    return error(ZEINVAL, MC_NET, ECHO_MODULE);
  }
  return ping_receive(iobuf, st_src);
}

// ---- ICMPv4 -------------------------------------------------------------------

int icmpv4_receive(io_buffer* iobuf, net_device*, socket_address* st_src, socket_address*,
                   uint16_t) {
  size_t len = io_buffer_length(iobuf);
  if (len < ICMP_HLEN || tcpip_checksum(iobuf->data, len) != 0) {
    io_buffer_free(iobuf);
    return error(ZEINVAL, MC_NET, ICMPV4_MODULE);
  }
  switch (iobuf->data[0]) {
    case 8:
      return icmp_echo_request(iobuf, st_src, &icmpv4_echo_protocol);
    case 0:
      return icmp_echo_reply(iobuf, st_src);
    default:
      io_buffer_free(iobuf);
      return 0;
  }
}

// ---- ICMPv6 -------------------------------------------------------------------

int icmpv6_receive(io_buffer* iobuf, net_device* netdev, socket_address* st_src,
                   socket_address* st_dest, uint16_t pshdr_csum) {
  size_t len = io_buffer_length(iobuf);
  if (len < ICMP_HLEN || tcpip_checksum_continue(pshdr_csum, iobuf->data, len) != 0) {
    io_buffer_free(iobuf);
    return error(ZEINVAL, MC_NET, ICMPV6_MODULE);
  }
  icmp_header* icmp = static_cast<icmp_header*>(static_cast<void*>(iobuf->data));
  for_each_table_entry(handler, icmpv6_handlers)
    if (handler->type == icmp->type) return handler->rx(iobuf, netdev, st_src, st_dest, icmp);

  // Error messages nobody takes end up as receive errors of the device.
  uint32_t code = icmp->code & 0x1f;
  uint8_t type = icmp->type;
  io_buffer_free(iobuf);
  switch (type) {
    case 1:
      return error(ZEHOSTUNREACH, MC_NET, ICMPV6_MODULE, code);
    case 2:
      return error(ZERANGE, MC_NET, ICMPV6_MODULE);
    case 3:
      return error(ZETIMEDOUT, MC_NET, ICMPV6_MODULE, code);
    case 4:
      return error(ZEPROTO, MC_NET, ICMPV6_MODULE, code);
    default:
      return error(ZENOTSUP, MC_NET, ICMPV6_MODULE);
  }
}

static int icmpv6_echo_request(io_buffer* iobuf, net_device*, socket_address* st_src,
                               socket_address*, icmp_header*) {
  return icmp_echo_request(iobuf, st_src, &icmpv6_echo_protocol);
}

static int icmpv6_echo_reply(io_buffer* iobuf, net_device*, socket_address* st_src,
                             socket_address*, icmp_header*) {
  return icmp_echo_reply(iobuf, st_src);
}

// ---- Tables -------------------------------------------------------------------

TCPIP_PROTOCOL(icmpv4_protocol, ZT_TCPIP_ICMPV4, "ICMPv4", icmpv4_receive, 0, 1);
TCPIP_PROTOCOL(icmpv6_protocol, ZT_TCPIP_ICMPV6, "ICMPv6", icmpv6_receive, 0, 58);

ICMP_ECHO_PROTOCOL(icmpv4_echo_protocol, ZT_ICMP_ECHO_IPV4, AF_IPV4, 8, 0, &icmpv4_protocol,
                   false);
ICMP_ECHO_PROTOCOL(icmpv6_echo_protocol, ZT_ICMP_ECHO_IPV6, AF_IPV6, 128, 129, &icmpv6_protocol,
                   true);

ICMPV6_HANDLER(icmpv6_echo_reply_handler, ZT_ICMPV6_ECHO_REPLY, 129, icmpv6_echo_reply);
ICMPV6_HANDLER(icmpv6_echo_request_handler, ZT_ICMPV6_ECHO_REQUEST, 128, icmpv6_echo_request);

}  // namespace zuvo
