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
