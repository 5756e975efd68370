// Packet builders and a data-transfer sink for network-stack tests.
#pragma once

#include <cstdint>
#include <vector>

#include "core/interface.h"
#include "core/socket.h"
#include "core/xfer.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

uint32_t ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);  // network order

struct ipv4_fields {
  uint32_t src, dest;
  uint8_t proto = 17;
  uint16_t id = 1;
  uint16_t frag = 0;     // flags and offset field, host order
  uint8_t ihl = 5;
  int total_adjust = 0;  // added to the true total length
  bool bad_checksum = false;
};
bytes ipv4_packet(const ipv4_fields& f, const bytes& payload);
// UDP datagram with a correct checksum (or none) over the IPv4 pseudo-header.
bytes udp_datagram(uint32_t src, uint32_t dest, uint16_t sport, uint16_t dport,
                   const bytes& payload, bool checksum = true);
bytes arp_packet(uint16_t op, const uint8_t* sha, uint32_t spa, const uint8_t* tha, uint32_t tpa,
                 uint8_t hlen = 6);

// IPv6: a 16-byte address from its text form (aborts on bad text).
using ip6addr = std::vector<uint8_t>;
ip6addr ip6(const char* text);
struct ipv6_fields {
  ip6addr src, dest;
  uint8_t next_header = 17;
  uint8_t hop_limit = 255;
  uint8_t version = 6;
  int payload_adjust = 0;  // added to the true payload length
};
// Header then `payload` (which holds any extension headers).
bytes ipv6_packet(const ipv6_fields& f, const bytes& payload);
// Checksum of an upper-layer message over the IPv6 pseudo-header, stored at
// `csum_offset` of the message.
void ipv6_upper_checksum(const ip6addr& src, const ip6addr& dest, uint8_t next_header,
                         bytes& message, size_t csum_offset);
bytes udp6_datagram(const ip6addr& src, const ip6addr& dest, uint16_t sport, uint16_t dport,
                    const bytes& payload);
// ICMPv6 message (type, code, checksum, then `body`) with its checksum.
bytes icmpv6_message(const ip6addr& src, const ip6addr& dest, uint8_t type, uint8_t code,
                     const bytes& body);
zuvo::socket_address sockaddr_ipv6(const ip6addr& addr, uint16_t port, uint16_t scope_id = 0);

// A data-transfer end that keeps what it is given.
struct xfer_sink {
  zuvo::reference_count refcnt;
  zuvo::interface xfer;
  std::vector<bytes> got;
  std::vector<zuvo::socket_address> from;
  int closed_rc = 1;  // 1: not closed
  xfer_sink();
  ~xfer_sink();
  int send(const bytes& data, zuvo::socket_address* dest = nullptr);
};

zuvo::socket_address sockaddr_ipv4(uint32_t addr, uint16_t port);

}  // namespace zuvo_test
