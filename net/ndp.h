// Neighbour discovery for IPv6 (RFC 4861): solicitations out of the
// neighbour cache, answers for the device's own addresses, router
// advertisements as settings, and the "ipv6" configurator.
#pragma once

#include "core/interface.h"
#include "core/retry.h"
#include "core/settings/settings.h"
#include "core/socket.h"
#include "net/neighbour.h"
#include "net/tcpip.h"

namespace zuvo {

struct icmp_header;

constexpr uint32_t NDP_MODULE = 7;

// ICMPv6 types.
enum : uint8_t {
  ICMPV6_ROUTER_SOLICITATION = 133,
  ICMPV6_ROUTER_ADVERTISEMENT = 134,
  ICMPV6_NEIGHBOUR_SOLICITATION = 135,
  ICMPV6_NEIGHBOUR_ADVERTISEMENT = 136,
};

// Option types.
enum : uint8_t {
  NDP_OPT_SOURCE_LL = 1,
  NDP_OPT_TARGET_LL = 2,
  NDP_OPT_PREFIX = 3,
  NDP_OPT_RDNSS = 25,
  NDP_OPT_DNSSL = 31,
};

// Router-advertisement flags and prefix flags.
enum : uint8_t {
  NDP_RA_MANAGED = 0x80,
  NDP_RA_OTHER = 0x40,
  NDP_PREFIX_ON_LINK = 0x80,
  NDP_PREFIX_AUTONOMOUS = 0x40,
};

constexpr uint64_t IPV6_CONFIG_MIN_TIMEOUT = 128;
constexpr uint64_t IPV6_CONFIG_MAX_TIMEOUT = 3072;

extern const neighbour_discovery ndp_discovery;

// One row of the option handlers.
struct ndp_option_handler {
  uint8_t icmp_type;
  uint8_t option_type;
  int (*rx)(net_device* netdev, const socket_address* st_src, uint8_t* message,
            const uint8_t* option, size_t len);
};

// Copies `message`, appends the device's link-layer address as an option
// of `option_type`, checksums and sends it as ICMPv6.
int ndp_transmit(net_device* netdev, const socket_address* st_src,
                 const socket_address* st_dest, const void* message, size_t len,
                 uint8_t option_type);
int ndp_transmit_solicitation(net_device* netdev, const net_protocol* net_protocol,
                              const void* net_dest, const void* net_source);
// Walks the options from `offset` to `len`, calling the handler rows.
int ndp_options(net_device* netdev, const socket_address* st_src, uint8_t* message,
                size_t offset, size_t len);

// ICMPv6 receivers (types 135 and 136, and 134); they take the buffer,
// which holds the whole ICMPv6 message.
int ndp_receive_neighbour(io_buffer* iobuf, net_device* netdev, socket_address* st_src,
                          socket_address* st_dest, icmp_header* icmp);
int ndp_receive_router_advertisement(io_buffer* iobuf, net_device* netdev,
                                     socket_address* st_src, socket_address* st_dest,
                                     icmp_header* icmp);

// The router of the device's accepted advertisement when it offered itself
// as a default router (non-zero router lifetime), whatever prefixes the
// advertisement carried.
bool ndp_default_router(net_device* netdev, uint8_t* router);

// NDP-scope tag: option type, byte offset, length (0: to the end),
// occurrence (0: the first).
constexpr uint64_t ndp_setting_tag(uint64_t option, uint64_t offset, uint64_t len = 0,
                                   uint64_t occurrence = 0) {
  return occurrence << 24 | len << 16 | offset << 8 | option;
}

// The "ipv6" configurator.
struct ipv6_configuration {
  reference_count refcnt;
  list_links list;
  interface job;
  interface dhcp;
  net_device* netdev;  // a reference is held
  retry_timer timer;
  uint32_t blocked;    // solicitations sent while the link was blocked
};

extern list_links ipv6_configurations;
int ipv6_configure(interface* job, net_device* netdev);

}  // namespace zuvo
