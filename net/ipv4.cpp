// IPv4: routing over per-device routes, transmit through the neighbour
// cache, receive with header checks and reassembly, address text.
#include "net/ipv4.h"

#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/lib/stdlib.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "net/arp.h"

namespace zuvo {

// Keeps one global list of routes and uses it for sending, for address checks on receive and for
// ARP replies. Transmit prepends the header, lets the route choose source, device and next hop,
// fills in both checksums, then sends directly for broadcast and multicast or through ARP for
// unicast. Receive validates and trims the packet, collects fragments, and hands the payload to
// the transport layer with a pseudo-header sum. Both paths take over the buffer and free it on
// their own errors. The list order matters: routes with a gateway stay behind those without.
constinit list_links ipv4_miniroutes = LIST_HEAD_INIT(ipv4_miniroutes);
constinit ip_statistics ipv4_stats = {};

static constinit uint8_t ipv4_id_counter = 0;

constexpr uint32_t INADDR_ALL_ONES = 0xffffffffu;

// --- Address text ---

const char* ipv4_address_to_text(uint32_t addr) {
  static constinit char buf[16];
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&addr);
  snprintf(buf, sizeof(buf), "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return buf;
}

// Needs exactly four parts with nothing after them, and writes *addr only on success. The bytes
// are stored in reading order, which is network order.
bool ipv4_address_from_text(const char* text, uint32_t* addr) {
  uint8_t bytes[4];
  const char* p = text;
  for (int i = 0; i < 4; i++) {
    // strtoul would accept leading spaces or a sign; requiring a digit first rules these out.
    if (*p < '0' || *p > '9') return false;
    char* end;
    // Base 0 reads prefixes too: "0x10" gives 16 and "010" gives 8.
    uint64_t value = strtoul(p, &end, 0);
    if (end == p || value > 255) return false;
    bytes[i] = static_cast<uint8_t>(value);
    p = end;
    if (i < 3) {
      if (*p != '.') return false;
      p++;
    }
  }
  if (*p) return false;
  memcpy(addr, bytes, 4);
  return true;
}

static const char* ipv4_ntoa(const void* net_addr) {
  uint32_t a;
  // Copied because a network address inside a packet may be unaligned.
  memcpy(&a, net_addr, 4);
  return ipv4_address_to_text(a);
}

// --- Routes ---

int ipv4_add_miniroute(net_device* netdev, uint32_t address, uint32_t netmask, uint32_t gateway) {
  ipv4_miniroute* route = static_cast<ipv4_miniroute*>(heap_zalloc(sizeof(ipv4_miniroute)));
  if (!route) return error(ZENOMEM, MC_NET, IPV4_MODULE);
  route->netdev = netdev_get(netdev);
  route->address = address;
  route->netmask = netmask;
  route->gateway = gateway;
  // A gateway route matches any unicast destination, so it goes to the tail, where ipv4_route
  // reaches it only after the routes without a gateway. Those go to the head.
  if (gateway)
    list_insert_before(&route->list, &ipv4_miniroutes);
  else
    list_insert_after(&route->list, &ipv4_miniroutes);
  return 0;
}

void ipv4_del_miniroutes() {
  // The safe iteration has already stored the next entry, since the current one is freed in the
  // body.
  list_for_each_entry_safe(route, tmp, &ipv4_miniroutes, ipv4_miniroute, list) {
    list_del(&route->list);
    netdev_put(route->netdev);
    heap_free(route);
  }
}

ipv4_miniroute* ipv4_route(uint16_t scope_id, uint32_t* dest) {
  list_for_each_entry(route, &ipv4_miniroutes, ipv4_miniroute, list) {
    if (!net_device_is_open(route->netdev)) continue;
    if (ipv4_is_multicast(*dest)) {
      // Multicast has no subnet to match, so the scope id must name the device.
      if (route->netdev->index == scope_id) return route;
      continue;
    }
    // XOR leaves the differing bits and the mask keeps those of the network part; zero means the
    // destination is on this subnet.
    if (((*dest ^ route->address) & route->netmask) == 0) return route;
    if (route->gateway) {
      *dest = route->gateway;
      return route;
    }
  }
  return nullptr;
}

bool ipv4_has_address(net_device* netdev, uint32_t address) {
  list_for_each_entry(route, &ipv4_miniroutes, ipv4_miniroute, list)
    if (route->netdev == netdev && route->address == address) return true;
  return false;
}

static bool ipv4_has_any_address(net_device* netdev) {
  list_for_each_entry(route, &ipv4_miniroutes, ipv4_miniroute, list)
    if (route->netdev == netdev) return true;
  return false;
}

// Returns 0 if the address belongs to this device, so that ARP can tell which requests concern it.
static int ipv4_arp_check(net_device* netdev, const void* net_addr) {
  uint32_t a;
  memcpy(&a, net_addr, 4);
  return ipv4_has_address(netdev, a) ? 0 : error(ZENOENT, MC_NET, IPV4_MODULE);
}

static net_device* ipv4_netdev(const socket_address* st_dest) {
  // ipv4_route may write the gateway into dest; the local copy keeps the caller's address intact.
  uint32_t dest = sa_ipv4(st_dest);
  ipv4_miniroute* route = ipv4_route(st_dest->scope_id, &dest);
  return route ? route->netdev : nullptr;
}

// --- Transmit ---

// Sum of the pseudo-header (source, destination, zero, protocol, length).
static uint16_t ipv4_pshdr_csum(uint32_t src, uint32_t dest, uint8_t proto, size_t len,
                                uint16_t partial) {
  uint8_t pshdr[12];
  memcpy(pshdr, &src, 4);
  memcpy(pshdr + 4, &dest, 4);
  pshdr[8] = 0;
  pshdr[9] = proto;
  store_be16(pshdr + 10, static_cast<uint16_t>(len));
  return tcpip_checksum_continue(partial, pshdr, sizeof(pshdr));
}

int ipv4_transmit(io_buffer* iobuf, const tcpip_protocol* tcpip_protocol,
                  const socket_address* st_src, const socket_address* st_dest, net_device* netdev,
                  uint16_t* trans_csum) {
  int rc;
  ipv4_stats.out_requests++;
  if (io_buffer_ensure_headroom(iobuf, IPV4_HLEN) != 0) {
    io_buffer_free(iobuf);
    return error(ZENOBUFS, MC_NET, IPV4_MODULE);
  }
  // Measured before the header is pushed, because the pseudo-header needs the transport length
  // alone.
  size_t trans_len = io_buffer_length(iobuf);
  uint8_t* hdr = static_cast<uint8_t*>(io_buffer_push(iobuf, IPV4_HLEN));
  memset(hdr, 0, IPV4_HLEN);
  size_t len = io_buffer_length(iobuf);
  // Version 4 and a header of five 32-bit words, which is 20 bytes without options.
  hdr[0] = 0x45;
  store_be16(hdr + 2, static_cast<uint16_t>(len));
  hdr[8] = IPV4_TTL;
  hdr[9] = tcpip_protocol->tcpip_proto;
  uint32_t dest = sa_ipv4(st_dest);
  memcpy(hdr + 16, &dest, 4);
  uint32_t next_hop = dest;
  uint32_t src = st_src ? sa_ipv4(st_src) : 0;
  uint32_t netmask = 0;

  if (dest != INADDR_ALL_ONES) {
    if (ipv4_miniroute* route = ipv4_route(st_dest->scope_id, &next_hop)) {
      // A route's own address replaces the source that the caller passed in.
      src = route->address;
      netmask = route->netmask;
      netdev = route->netdev;
    }
  }
  memcpy(hdr + 12, &src, 4);
  if (!netdev) {
    ipv4_stats.out_no_routes++;
    io_buffer_free(iobuf);
    return error(ZENETUNREACH, MC_NET, IPV4_MODULE);
  }
  // Nothing fragments on transmit: a datagram beyond the device's MTU is
  // refused rather than sent as an oversize frame.
  if (len > netdev->mtu || len > 0xffff) {
    io_buffer_free(iobuf);
    return error(ZEMSGSIZE, MC_NET, IPV4_MODULE);
  }

  // The low four bits of both receive counters form this byte: 3 bad and 18 good packets give
  // 0x32.
  uint8_t id_low = static_cast<uint8_t>((netdev->rx_stats.bad & 0xf) << 4 |
                                        (netdev->rx_stats.good & 0xf));
  ipv4_id_counter++;
  hdr[4] = ipv4_id_counter;
  hdr[5] = id_low;

  if (trans_csum) {
    // The field lies inside the packet, perhaps unaligned.
    uint16_t partial;
    // The transport layer has left its partial sum in the field. The pseudo-header is added only
    // now, because the source address was not known before routing.
    memcpy(&partial, trans_csum, 2);
    uint16_t csum = ipv4_pshdr_csum(src, dest, tcpip_protocol->tcpip_proto, trans_len, partial);
    // In UDP a transmitted zero means "no checksum", so the protocol supplies the value to send
    // instead.
    if (!csum) csum = tcpip_protocol->zero_csum;
    memcpy(trans_csum, &csum, 2);
  }
  // Computed last, with the checksum field still zero from the memset; a later change to the
  // header would make it wrong.
  uint16_t hdr_csum = tcpip_checksum(hdr, IPV4_HLEN);
  memcpy(hdr + 10, &hdr_csum, 2);

  uint8_t ll_dest_buf[20];
  const void* ll_dest;
  if ((next_hop | netmask) == INADDR_ALL_ONES) {
    ipv4_stats.out_bcast_pkts++;
    ll_dest = netdev->ll_broadcast;
  } else if (ipv4_is_multicast(next_hop)) {
    ipv4_stats.out_mcast_pkts++;
    rc = netdev->ll_protocol->mc_hash(AF_IPV4, &next_hop, ll_dest_buf);
    if (rc != 0) {
      io_buffer_free(iobuf);
      return rc;
    }
    ll_dest = ll_dest_buf;
  } else {
    ll_dest = nullptr;
  }

  ipv4_stats.out_transmits++;
  ipv4_stats.out_octets += len;
  if (ll_dest) return net_transmit(iobuf, netdev, &ipv4_protocol, ll_dest, netdev->ll_addr);
  // ARP resolves the next hop, which is the gateway for a distant destination, while the header
  // keeps the final address.
  return arp_tx(iobuf, netdev, &ipv4_protocol, &next_hop, &src, netdev->ll_addr);
}

// --- Reassembly ---

static bool ipv4_is_fragment(fragment* frag, io_buffer* iobuf, size_t) {
  const uint8_t* a = frag->iobuf->data;
  const uint8_t* b = iobuf->data;
  return memcmp(a + 12, b + 12, 4) == 0 && memcmp(a + 4, b + 4, 2) == 0;
}

static size_t ipv4_fragment_offset(io_buffer* iobuf, size_t) {
  // The field counts units of 8 bytes: 185 stands for byte 1480.
  return static_cast<size_t>(load_be16(iobuf->data + 6) & IPV4_OFFSET_MASK) * 8;
}

static bool ipv4_more_fragments(io_buffer* iobuf, size_t) {
  return load_be16(iobuf->data + 6) & IPV4_MF;
}

static constinit fragment_reassembler ipv4_reassembler = {
    LIST_HEAD_INIT(ipv4_reassembler.list), ipv4_is_fragment, ipv4_fragment_offset,
    ipv4_more_fragments, &ipv4_stats};

// --- Receive ---

int ipv4_receive(io_buffer* iobuf, net_device* netdev, const void*, const void*,
                 uint32_t flags) {
  size_t len = io_buffer_length(iobuf);
  ipv4_stats.in_receives++;
  ipv4_stats.in_octets += len;
  if (flags & LL_BROADCAST)
    ipv4_stats.in_bcast_pkts++;
  else if (flags & LL_MULTICAST)
    ipv4_stats.in_mcast_pkts++;

  const uint8_t* hdr = iobuf->data;
  // Declared ahead of the checks because a goto may not jump over an initialised variable in C++.
  size_t hdrlen, total;
  uint32_t src, dest;
  uint16_t pshdr;
  socket_address st_src, st_dest;

  if (len < IPV4_HLEN || (hdr[0] >> 4) != 4) goto hdr_error;
  hdrlen = static_cast<size_t>(hdr[0] & 0x0f) * 4;
  if (hdrlen < IPV4_HLEN || hdrlen > len) goto hdr_error;
  // Summing a header together with its stored checksum gives 0 if it is intact.
  if (tcpip_checksum(hdr, hdrlen) != 0) goto hdr_error;
  total = load_be16(hdr + 2);
  if (hdrlen > total) goto hdr_error;
  if (total > len) {
    ipv4_stats.in_truncated_pkts++;
    io_buffer_free(iobuf);
    return error(ZEINVAL, MC_NET, IPV4_MODULE);
  }
  // Removes link-layer padding: a 28-byte datagram in a 46-byte frame payload loses 18 bytes,
  // which would otherwise count as transport data.
  io_buffer_unput(iobuf, len - total);

  memcpy(&dest, hdr + 16, 4);
  // The address filter applies only once the device has an address. Before that, unicast is let
  // through, so that a reply which assigns the address can arrive.
  if (!(flags & (LL_MULTICAST | LL_BROADCAST)) && dest != INADDR_ALL_ONES &&
      ipv4_has_any_address(netdev) && !ipv4_has_address(netdev, dest)) {
    ipv4_stats.in_addr_errors++;
    io_buffer_free(iobuf);
    return error(ZEINVAL, MC_NET, IPV4_MODULE);
  }

  if (load_be16(hdr + 6) & (IPV4_MF | IPV4_OFFSET_MASK)) {
    // The reassembler takes the buffer. Null means there is no complete datagram to deliver, which
    // is not reported as an error. Otherwise the buffer and hdrlen may be new, so hdr is loaded
    // again.
    iobuf = fragment_reassemble(&ipv4_reassembler, iobuf, &hdrlen);
    if (!iobuf) return 0;
    hdr = iobuf->data;
  }

  memcpy(&src, hdr + 12, 4);
  memcpy(&dest, hdr + 16, 4);
  memset(&st_src, 0, sizeof(st_src));
  memset(&st_dest, 0, sizeof(st_dest));
  st_src.family = AF_IPV4;
  sa_set_ipv4(&st_src, src);
  st_dest.family = AF_IPV4;
  sa_set_ipv4(&st_dest, dest);
  {
    uint8_t proto = hdr[9];
    // The payload length comes from the buffer: a reassembled datagram
    // carries its first fragment's header.
    size_t payload = io_buffer_length(iobuf) - hdrlen;
    pshdr = ipv4_pshdr_csum(src, dest, proto, payload, 0);
    io_buffer_pull(iobuf, hdrlen);
    return tcpip_receive(iobuf, netdev, proto, &st_src, &st_dest, pshdr, &ipv4_stats);
  }

hdr_error:
  ipv4_stats.in_hdr_errors++;
  io_buffer_free(iobuf);
  return error(ZEINVAL, MC_NET, IPV4_MODULE);
}

// --- Tables ---

NET_PROTOCOL(ipv4_protocol, ZT_NETPROTO_IP, "IP", ipv4_receive, ipv4_ntoa, to_be16(0x0800), 4);
// The transport layer reaches IPv4 through this entry: ipv4_transmit sends, and ipv4_netdev tells
// which device a destination would use.
TCPIP_NET_PROTOCOL(ipv4_tcpip_protocol, ZT_TCPIP_NET_IPV4, "IPv4", AF_IPV4, IPV4_HLEN,
                   &ipv4_protocol, ipv4_transmit, ipv4_netdev);
ARP_NET_PROTOCOL(ipv4_arp_protocol, ZT_ARP_NET_IPV4, &ipv4_protocol, ipv4_arp_check);

static const char* ipv4_sock_ntoa(const socket_address* sa) {
  return ipv4_address_to_text(sa_ipv4(sa));
}

// Only the address is set, and only if the text is valid; the other fields remain the caller's.
static int ipv4_sock_aton(const char* text, socket_address* sa) {
  uint32_t a;
  if (!ipv4_address_from_text(text, &a)) return error(ZEINVAL, MC_NET, IPV4_MODULE);
  sa_set_ipv4(sa, a);
  return 0;
}

constinit socket_address_converter ipv4_sockaddr_converter = {AF_IPV4, ipv4_sock_ntoa,
                                                              ipv4_sock_aton};
SOCKADDR_CONVERTER(ipv4_sockaddr_converter, ZT_SOCKADDR_IPV4);

void ipv4_reset_for_test() {
  ipv4_del_miniroutes();
  fragment_flush(&ipv4_reassembler);
  ipv4_stats = {};
  ipv4_id_counter = 0;
}

}  // namespace zuvo
