// DHCP packets presented as settings blocks over their option areas.
#pragma once

#include "core/refcnt.h"
#include "core/settings/settings.h"
#include "net/dhcpopts.h"

namespace zuvo {

constexpr uint32_t DHCPPKT_MODULE = 21;

// BOOTP/DHCP fixed header (all multi-byte fields in network order).
struct dhcphdr {
  uint8_t op;
  uint8_t htype;
  uint8_t hlen;
  uint8_t hops;
  uint32_t xid;
  uint16_t secs;
  uint16_t flags;
  uint32_t ciaddr;
  uint32_t yiaddr;
  uint32_t siaddr;
  uint32_t giaddr;
  uint8_t chaddr[16];
  char sname[64];
  char file[128];
  uint32_t magic;
};
static_assert(sizeof(dhcphdr) == 240);

constexpr size_t DHCP_HEADER_LEN = sizeof(dhcphdr);
constexpr uint32_t DHCP_MAGIC_COOKIE = 0x63538263;  // 99, 130, 83, 99 as stored
constexpr uint16_t DHCP_FLAG_BROADCAST = 0x8000;

struct dhcp_packet {
  reference_count refcnt;
  dhcphdr* dhcphdr;
  dhcp_options options;
  settings_block settings;  // counted by refcnt
};

inline dhcp_packet* dhcppkt_get(dhcp_packet* pkt) {
  reference_get(&pkt->refcnt);
  return pkt;
}
inline void dhcppkt_put(dhcp_packet* pkt) {
  if (pkt) reference_put(&pkt->refcnt);
}
// Bytes of the packet as sent: the header and the options in use.
inline size_t dhcp_packet_len(const dhcp_packet* pkt) {
  return DHCP_HEADER_LEN + pkt->options.used_len;
}

extern const settings_operations dhcp_packet_settings_operations;

// `len` is at least the header length (callers guarantee it). The reference
// count is left as the caller set it up.
void dhcp_packet_init(dhcp_packet* pkt, void* data, size_t len);
int dhcp_packet_store(dhcp_packet* pkt, uint32_t tag, const void* data, size_t len);
int dhcp_packet_fetch(dhcp_packet* pkt, uint32_t tag, void* data, size_t len);
// True when the header field of a field tag (175.2, 175.3, 66, 67) holds
// its value, so that a fetch answers from the field rather than an option.
bool dhcp_packet_field_holds(const dhcp_packet* pkt, uint32_t tag);

// A zeroed heap record holding a copy of `len` bytes (at least the header)
// with one reference, or none when memory runs out.
dhcp_packet* dhcp_packet_alloc_copy(const void* data, size_t len);

}  // namespace zuvo
