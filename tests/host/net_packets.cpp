// Packet builders and a data-transfer sink for network-stack tests.
#include "tests/host/net_packets.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/iobuf.h"
#include "net/ipv6.h"
#include "net/protocol.h"
#include "net/tcpip.h"

namespace zuvo_test {

using namespace zuvo;

// Builds IPv4, IPv6, UDP, ARP and ICMPv6 packets as byte vectors, and implements a sink that
// records what the stack delivers. Packets are built from the inside out: the transport message
// comes first, with the addresses its checksum covers, and then becomes the payload of an IP
// builder, which must get the same addresses for the checksum to hold. An IPv4 address is a
// uint32_t whose bytes in memory are already in wire order, so it is copied with memcpy and not
// swapped.
uint32_t ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint8_t bytes[4] = {a, b, c, d};
  uint32_t v;
  memcpy(&v, bytes, 4);
  return v;
}

bytes ipv4_packet(const ipv4_fields& f, const bytes& payload) {
  size_t hlen = f.ihl * 4u;
  // An ihl below 5 still gets a 20-byte buffer, so the fixed fields fit while the header claims
  // less. An ihl of 6 gives 24 bytes, the last four being zero options.
  bytes p(hlen < 20 ? 20 : hlen, 0);
  p[0] = static_cast<uint8_t>(0x40 | f.ihl);
  // Only the stated length is adjusted, not the bytes: a 28-byte payload with total_adjust -4
  // states 44 in a packet of 48.
  store_be16(&p[2], static_cast<uint16_t>(p.size() + payload.size() + f.total_adjust));
  store_be16(&p[4], f.id);
  store_be16(&p[6], f.frag);
  p[8] = 64;
  p[9] = f.proto;
  memcpy(&p[12], &f.src, 4);
  memcpy(&p[16], &f.dest, 4);
  // The sum must come after all other header fields are written and while the checksum field is
  // still zero.
  uint16_t csum = tcpip_checksum(p.data(), hlen < 20 ? 20 : hlen);
  // Flips one bit in each byte of the checksum, so the result differs from the right value
  // whatever that was.
  if (f.bad_checksum) csum ^= 0x0101;
  memcpy(&p[10], &csum, 2);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

bytes udp_datagram(uint32_t src, uint32_t dest, uint16_t sport, uint16_t dport,
                   const bytes& payload, bool checksum) {
  bytes u(8, 0);
  store_be16(&u[0], sport);
  store_be16(&u[2], dport);
  store_be16(&u[4], static_cast<uint16_t>(8 + payload.size()));
  u.insert(u.end(), payload.begin(), payload.end());
  // Without this step the field stays zero, which in UDP over IPv4 means that no checksum was
  // sent.
  if (checksum) {
    bytes ps(12, 0);
    memcpy(&ps[0], &src, 4);
    memcpy(&ps[4], &dest, 4);
    ps[9] = 17;
    store_be16(&ps[10], static_cast<uint16_t>(u.size()));
    // The pseudo-header's 12 bytes are an even count, so the datagram's 16-bit words stay aligned
    // in the running sum.
    uint16_t c = tcpip_checksum_continue(tcpip_checksum(ps.data(), ps.size()), u.data(), u.size());
    // A computed zero would read as "no checksum", so it goes out as 0xffff, its equal in ones'
    // complement.
    if (!c) c = 0xffff;
    memcpy(&u[6], &c, 2);
  }
  return u;
}

bytes arp_packet(uint16_t op, const uint8_t* sha, uint32_t spa, const uint8_t* tha, uint32_t tpa,
                 uint8_t hlen) {
  // Hardware type 1 and protocol 0x0800 stay fixed even when hlen is varied. The packet is 16 + 2
  // * hlen bytes long, 28 for the default of 6.
  bytes p = {0x00, 0x01, 0x08, 0x00, hlen, 4, 0, 0};
  store_be16(&p[6], op);
  bytes hw(hlen, 0);
  auto add = [&](const void* v, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(v);
    p.insert(p.end(), b, b + n);
  };
  // At most six bytes are read from the caller: a longer hlen is filled up with zeros, a shorter
  // one cuts the address, and null leaves it all zero.
  if (sha) memcpy(hw.data(), sha, hlen < 6 ? hlen : 6);
  add(hw.data(), hlen);
  add(&spa, 4);
  // Clears the sender's address, which would otherwise appear as the target's when tha is null.
  std::fill(hw.begin(), hw.end(), 0);
  if (tha) memcpy(hw.data(), tha, hlen < 6 ? hlen : 6);
  add(hw.data(), hlen);
  add(&tpa, 4);
  return p;
}

ip6addr ip6(const char* text) {
  ip6addr a(16, 0);
  if (ipv6_address_from_text(text, a.data()) != 0) {
    fprintf(stderr, "ip6: bad address %s\n", text);
    abort();
  }
  return a;
}

bytes ipv6_packet(const ipv6_fields& f, const bytes& payload) {
  bytes p(40, 0);
  p[0] = static_cast<uint8_t>(f.version << 4);
  // Unlike the IPv4 total length, this one leaves out the 40-byte header.
  store_be16(&p[4], static_cast<uint16_t>(payload.size() + f.payload_adjust));
  p[6] = f.next_header;
  p[7] = f.hop_limit;
  // Both addresses must hold 16 bytes; ipv6_fields leaves them empty by default, so the caller has
  // to set them.
  memcpy(&p[8], f.src.data(), 16);
  memcpy(&p[24], f.dest.data(), 16);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

void ipv6_upper_checksum(const ip6addr& src, const ip6addr& dest, uint8_t next_header,
                         bytes& message, size_t csum_offset) {
  bytes ps(40, 0);
  memcpy(&ps[0], src.data(), 16);
  memcpy(&ps[16], dest.data(), 16);
  store_be32(&ps[32], static_cast<uint32_t>(message.size()));
  ps[39] = next_header;
  // Zeroed first so that old contents do not enter the sum. The offset must leave room for two
  // bytes within the message.
  message[csum_offset] = message[csum_offset + 1] = 0;
  uint16_t c = tcpip_checksum_continue(tcpip_checksum(ps.data(), ps.size()), message.data(),
                                       message.size());
  // Only UDP (17) gives zero a special meaning; an ICMPv6 checksum of zero is stored as it is.
  if (!c && next_header == 17) c = 0xffff;
  memcpy(&message[csum_offset], &c, 2);
}

bytes udp6_datagram(const ip6addr& src, const ip6addr& dest, uint16_t sport, uint16_t dport,
                    const bytes& payload) {
  bytes u(8, 0);
  store_be16(&u[0], sport);
  store_be16(&u[2], dport);
  store_be16(&u[4], static_cast<uint16_t>(8 + payload.size()));
  u.insert(u.end(), payload.begin(), payload.end());
  ipv6_upper_checksum(src, dest, 17, u, 6);
  return u;
}

bytes icmpv6_message(const ip6addr& src, const ip6addr& dest, uint8_t type, uint8_t code,
                     const bytes& body) {
  bytes m = {type, code, 0, 0};
  m.insert(m.end(), body.begin(), body.end());
  ipv6_upper_checksum(src, dest, 58, m, 2);
  return m;
}

socket_address sockaddr_ipv6(const ip6addr& addr, uint16_t port, uint16_t scope_id) {
  socket_address sa = {};
  sa.family = AF_IPV6;
  sa.port = to_be16(port);
  sa.scope_id = scope_id;
  memcpy(sa.address, addr.data(), 16);
  return sa;
}

static int sink_deliver(xfer_sink* sink, io_buffer* iobuf, data_transfer_metadata* meta) {
  sink->got.emplace_back(iobuf->data, iobuf->tail);
  // An entry is added even without a source address, so from[i] belongs to got[i].
  sink->from.push_back(meta && meta->src ? *meta->src : socket_address{});
  // The sink owns the buffer it is given, and the bytes were copied out above.
  io_buffer_free(iobuf);
  return 0;
}

static void sink_close(xfer_sink* sink, int rc) {
  sink->closed_rc = rc;
  interface_shutdown(&sink->xfer, rc);
}

static const interface_operation sink_ops[] = {
    INTF_OP(deliver, sink_deliver),
    INTF_OP(close, sink_close),
};
static const interface_descriptor sink_desc = INTF_DESC(xfer_sink, xfer, sink_ops);

xfer_sink::xfer_sink() {
  reference_init(&refcnt, reference_free_static);
  interface_init(&xfer, &sink_desc, &refcnt);
}

xfer_sink::~xfer_sink() { interface_shutdown(&xfer, 0); }

int xfer_sink::send(const bytes& data, socket_address* dest) {
  data_transfer_metadata meta = {};
  meta.dest = dest;
  return data_transfer_deliver_raw_meta(&xfer, data.data(), data.size(), &meta);
}

socket_address sockaddr_ipv4(uint32_t addr, uint16_t port) {
  socket_address sa = {};
  sa.family = AF_IPV4;
  sa.port = to_be16(port);
  memcpy(sa.address, &addr, 4);
  return sa;
}

}  // namespace zuvo_test
