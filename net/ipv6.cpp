// IPv6: routes by scope and prefix, transmit through the neighbour cache
// with NDP, receive with extension headers and reassembly, address text and
// the socket-address converter. The settings side is ipv6_settings.cpp.
#include "net/ipv6.h"

#include "core/errors.h"
#include "core/lib/ctype.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/open.h"
#include "net/ndp.h"

namespace zuvo {

// Keeps one list of routes per device and prefix, which supplies source addresses, next hops and
// the check for local addresses. Transmit picks a route, builds the header and completes the
// transport checksum, then sends multicast directly and unicast through neighbour discovery.
// Receive checks the fixed header, walks the extension headers, collecting fragments on the way,
// and passes the rest to the transport layer. Both paths consume the buffer. A route may hold just
// a prefix without an address of its own, and such routes are skipped when a source is needed.
constinit list_links ipv6_miniroutes = LIST_HEAD_INIT(ipv6_miniroutes);
constinit ip_statistics ipv6_stats = {};
// Set just before a packet goes to the transport layer, so a handler can read its hop limit during
// that call. The next packet overwrites it.
static constinit uint8_t ipv6_rx_hop_limit = 0;

uint8_t ipv6_received_hop_limit() { return ipv6_rx_hop_limit; }

static constexpr int IPV6_EINVAL = error(ZEINVAL, MC_NET, IPV6_MODULE);
// The last argument keeps failures with the same general code apart, so an error shows which check
// refused the packet.
static constexpr int IPV6_EINVAL_SHORT = error(ZEINVAL, MC_NET, IPV6_MODULE, 1);
static constexpr int IPV6_EINVAL_TRUNCATED = error(ZEINVAL, MC_NET, IPV6_MODULE, 2);
static constexpr int IPV6_EINVAL_EXTHDR = error(ZEINVAL, MC_NET, IPV6_MODULE, 3);
static constexpr int IPV6_ENOTSUP_VERSION = error(ZENOTSUP, MC_NET, IPV6_MODULE, 1);
static constexpr int IPV6_ENOTSUP_OPTION = error(ZENOTSUP, MC_NET, IPV6_MODULE, 2);

// ---- Addresses ---------------------------------------------------------------

bool ipv6_is_unspecified(const void* addr) {
  static constexpr uint8_t zero[16] = {};
  return memcmp(addr, zero, 16) == 0;
}

// Ranks addresses by reach on the multicast scope scale. Multicast carries its scope in the low
// four bits of the second byte, so ff02::1 gives 2. The unicast ranges fe80::/10, fec0::/10 and
// fc00::/7 give 2, 5 and 8, and the rest counts as global, 14.
uint32_t ipv6_scope(const void* addr) {
  const uint8_t* a = static_cast<const uint8_t*>(addr);
  if (a[0] == 0xff) return a[1] & 0x0f;
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return 2;
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return 5;
  if ((a[0] & 0xfe) == 0xfc) return 8;
  return 14;
}

// Returns a static buffer that the next call overwrites. Each group is written with a colon in
// front, at most five characters, so eight groups and the terminator need 41 bytes.
const char* ipv6_address_to_text(const void* addr) {
  static constinit char buf[41];
  const uint8_t* a = static_cast<const uint8_t*>(addr);
  uint16_t groups[8];
  for (int i = 0; i < 8; i++) groups[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  // Longest run of at least two zero groups; the first of equally long runs.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int run = 0;
    while (i + run < 8 && groups[i + run] == 0) run++;
    // best_len starts at 1, so a single zero group is written as 0 and not shortened. The strict
    // comparison keeps the first of two equal runs.
    if (run > best_len) {
      best = i;
      best_len = run;
    }
    i += run ? run : 1;
  }
  char* p = buf;
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      *p++ = ':';
      // Skips the run. For fe80::1 the run covers groups 1 to 6: one colon is written here and the
      // next group brings the second, giving ":fe80::1" before the first colon is dropped.
      i += best_len - 1;
      // A run that reaches the last group has no following group to add the second colon.
      if (i == 7) *p++ = ':';
      continue;
    }
    p += snprintf(p, static_cast<size_t>(buf + sizeof(buf) - p), ":%x", groups[i]);
  }
  *p = '\0';
  // Without a leading "::" the first colon is dropped.
  return (buf[0] == ':' && buf[1] == ':') ? buf : buf + 1;
}

// Collects up to eight groups, remembers where "::" stood, and moves the groups after it to the
// end. The output is written only after all checks, so addr is untouched on failure.
int ipv6_address_from_text(const char* text, void* addr) {
  uint16_t groups[8] = {};
  int count = 0;
  int gap = -1;  // where the "::" zero groups go
  const char* p = text;
  // A leading colon is valid only as part of "::".
  if (p[0] == ':') {
    if (p[1] != ':') return IPV6_EINVAL;
    gap = 0;
    p += 2;
  }
  while (*p) {
    uint32_t value = 0;
    int digits = 0;
    for (; hex_digit_value(*p) >= 0; p++, digits++) {
      value = value * 16 + static_cast<uint32_t>(hex_digit_value(*p));
      // Tested after each digit, so value cannot overflow however many digits follow; leading
      // zeros do no harm.
      if (value > 0xffff) return IPV6_EINVAL;
    }
    // This also guards the array: a ninth group is refused before it is stored.
    if (!digits || count == 8) return IPV6_EINVAL;
    groups[count++] = static_cast<uint16_t>(value);
    if (!*p) break;
    if (*p != ':') return IPV6_EINVAL;
    p++;
    if (*p == ':') {
      // A second "::" would leave the lengths of both gaps undetermined.
      if (gap >= 0) return IPV6_EINVAL;
      gap = count;
      p++;
    } else if (!*p) {
      return IPV6_EINVAL;  // a lone trailing colon
    }
  }
  if (gap < 0 && count != 8) return IPV6_EINVAL;
  if (gap >= 0) {
    // With eight groups present, "::" would stand for nothing.
    if (count == 8) return IPV6_EINVAL;
    int tail = count - gap;
    // For "fe80::1:2" count is 3 and gap is 1, so two groups move from index 1 to index 6 and
    // indexes 1 to 5 are cleared. Source and target can overlap, hence memmove.
    memmove(&groups[8 - tail], &groups[gap], static_cast<size_t>(tail) * sizeof(groups[0]));
    for (int i = gap; i < 8 - tail; i++) groups[i] = 0;
  }
  uint8_t* out = static_cast<uint8_t*>(addr);
  for (int i = 0; i < 8; i++) {
    out[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(groups[i]);
  }
  return 0;
}

static const char* ipv6_ntoa(const void* net_addr) { return ipv6_address_to_text(net_addr); }

// Writes 8 bytes to iid. Fails if the link layer has no EUI-64 form for its addresses.
int ipv6_interface_identifier(net_device* netdev, uint8_t* iid) {
  const link_layer_protocol* ll = netdev->ll_protocol;
  if (!ll->eui64) return error(ZENOTSUP, MC_NET, IPV6_MODULE, 3);
  int rc = ll->eui64(netdev->ll_addr, iid);
  if (rc != 0) return rc;
  // IPv6 uses the EUI-64 with the universal/local bit inverted: a first byte of 0x52 becomes 0x50.
  iid[0] ^= 0x02;
  return 0;
}

// Puts the interface identifier behind fe80::/64. On failure addr already holds the prefix, so
// callers must check the result.
int ipv6_link_local_address(net_device* netdev, uint8_t* addr) {
  memset(addr, 0, 16);
  addr[0] = 0xfe;
  addr[1] = 0x80;
  return ipv6_interface_identifier(netdev, addr + 8);
}

// Keeps the last three bytes of the target: fe80::5054:ff:fe12:3456 gives ff02::1:ff12:3456.
void ipv6_solicited_node(const uint8_t* target, uint8_t* multicast) {
  static constexpr uint8_t prefix[13] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff};
  memcpy(multicast, prefix, sizeof(prefix));
  memcpy(multicast + 13, target + 13, 3);
}

// ---- Routes ------------------------------------------------------------------

// Leading bits that both addresses share, counted only inside the mask.
static unsigned int ipv6_common_bits(const uint8_t* a, const uint8_t* b, const uint8_t* mask) {
  unsigned int bits = 0;
  for (int i = 0; i < 16; i++) {
    // Bits outside the mask are set as if they differed, so counting stops at the end of the
    // prefix at the latest.
    uint8_t diff = static_cast<uint8_t>((a[i] ^ b[i]) | ~mask[i]);
    if (diff == 0) {
      bits += 8;
      continue;
    }
    // Counts equal bits from the top down to the first difference: a diff of 0x10 adds 3.
    for (uint8_t bit = 0x80; bit && !(diff & bit); bit >>= 1) bits++;
    break;
  }
  return bits;
}

static void ipv6_route_free(ipv6_miniroute* route) {
  list_del(&route->list);
  netdev_put(route->netdev);
  heap_free(route);
}

// Adds a route, or updates the device's existing one for the same prefix. An updated route keeps
// its prefix length whatever the caller passes, and keeps its router if none is given.
int ipv6_route_add(net_device* netdev, const uint8_t* address, unsigned int prefix_len,
                   const uint8_t* router) {
  ipv6_miniroute* route = nullptr;
  list_for_each_entry(r, &ipv6_miniroutes, ipv6_miniroute, list) {
    // At least prefix_len common bits means that the new address lies inside this route's prefix.
    if (r->netdev == netdev && ipv6_common_bits(address, r->address, r->prefix_mask) >= r->prefix_len) {
      route = r;
      break;
    }
  }
  if (route) {
    // Unlinked only to be inserted again at the head, so the latest route is found first.
    list_del(&route->list);
  } else {
    route = static_cast<ipv6_miniroute*>(heap_zalloc(sizeof(ipv6_miniroute)));
    if (!route) return error(ZENOMEM, MC_NET, IPV6_MODULE);
    route->netdev = netdev_get(netdev);
    memcpy(route->address, address, 16);
    if (prefix_len > 128) prefix_len = 128;
    // Length 0 stands for the usual /64, and longer values were cut to 128 above.
    route->prefix_len = prefix_len ? prefix_len : 64;
    unsigned int remaining = route->prefix_len;
    for (int i = 0; i < 16 && remaining; i++) {
      unsigned int n = remaining < 8 ? remaining : 8;
      // Shifting moves n ones into the low byte: n = 8 gives 0xff and n = 4 gives 0xf0. Bytes
      // after the prefix stay zero from heap_zalloc.
      route->prefix_mask[i] = static_cast<uint8_t>(0xff00 >> n);
      remaining -= n;
    }
  }
  list_insert_after(&route->list, &ipv6_miniroutes);

  bool beyond_prefix = false;
  for (int i = 0; i < 16; i++)
    if (address[i] & ~route->prefix_mask[i]) beyond_prefix = true;
  // Host bits beyond the prefix make this a real address and not a bare prefix. A /128 has no host
  // bits, so it counts as an address by its length.
  if (beyond_prefix || route->prefix_len == 128) {
    memcpy(route->address, address, 16);
    route->flags |= IPV6_HAS_ADDRESS;
  }
  // Computed again because the address may just have been replaced.
  route->scope = ipv6_scope(route->address);
  if (router) {
    memcpy(route->router, router, 16);
    route->flags |= IPV6_HAS_ROUTER;
  }
  return 0;
}

void ipv6_route_del_all() {
  list_for_each_entry_safe(route, tmp, &ipv6_miniroutes, ipv6_miniroute, list)
    ipv6_route_free(route);
}

// A route whose prefix covers dest wins at once and leaves dest unchanged. Otherwise the
// best-scoring route is used, and for unicast dest is overwritten with its router. Returns null if
// no route fits.
ipv6_miniroute* ipv6_route(uint16_t scope_id, uint8_t* dest) {
  uint32_t dest_scope = ipv6_scope(dest);
  bool multicast = ipv6_is_multicast(dest);
  ipv6_miniroute* best = nullptr;
  unsigned int best_score = 0;
  list_for_each_entry(route, &ipv6_miniroutes, ipv6_miniroute, list) {
    if (!net_device_is_open(route->netdev)) continue;
    // The result also supplies the source address, which a bare prefix cannot do.
    if (!(route->flags & IPV6_HAS_ADDRESS)) continue;
    // Scope id 0 means that any device will do.
    if (scope_id && route->netdev->index != scope_id) continue;
    // A source must reach at least as far as the destination: a link-local address is no use for a
    // global one.
    if (route->scope < dest_scope) continue;
    unsigned int common = ipv6_common_bits(dest, route->address, route->prefix_mask);
    if (common >= route->prefix_len) return route;
    // Off the prefix, unicast needs a router; multicast goes straight to the link.
    if (!multicast && !(route->flags & IPV6_HAS_ROUTER)) continue;
    // The shared bits are at most 128, so the scope part decides first and the narrowest
    // sufficient scope wins. For ff02::1, an fe80:: address scores 7 + 14 * 256 = 3591 and a
    // 2001:: address 0 + 2 * 256 = 512.
    unsigned int score = common + (16 - route->scope) * 256;
    if (!best || score > best_score) {
      best = route;
      best_score = score;
    }
  }
  if (best && !multicast) memcpy(dest, best->router, 16);
  return best;
}

// Bare prefixes are excluded, as their address field holds the prefix and not an address of the
// device.
bool ipv6_has_address(net_device* netdev, const void* addr) {
  list_for_each_entry(route, &ipv6_miniroutes, ipv6_miniroute, list) {
    if (route->netdev == netdev && (route->flags & IPV6_HAS_ADDRESS) &&
        memcmp(route->address, addr, 16) == 0)
      return true;
  }
  return false;
}

static net_device* ipv6_netdev(const socket_address* st_dest) {
  uint8_t dest[16];
  memcpy(dest, st_dest->address, 16);
  ipv6_miniroute* route = ipv6_route(st_dest->scope_id, dest);
  return route ? route->netdev : nullptr;
}

void ipv6_route_print(net_device* netdev) {
  list_for_each_entry(route, &ipv6_miniroutes, ipv6_miniroute, list) {
    if (route->netdev != netdev) continue;
    printf("%s: %s/%d", netdev->name, ipv6_address_to_text(route->address),
           static_cast<int>(route->prefix_len));
    // Printed separately because both addresses come from the same static text buffer.
    if (route->flags & IPV6_HAS_ROUTER) printf(" gw %s", ipv6_address_to_text(route->router));
    if (!(route->flags & IPV6_HAS_ADDRESS)) printf(" (no address)");
    if (!net_device_is_open(netdev)) printf(" (inaccessible)");
    printf("\n");
  }
}

// ---- Transmit ------------------------------------------------------------------

static uint16_t ipv6_pshdr_csum(const uint8_t* src, const uint8_t* dest, size_t len,
                                uint8_t next_header, uint16_t partial) {
  uint8_t pshdr[40];
  memcpy(pshdr, src, 16);
  memcpy(pshdr + 16, dest, 16);
  // Unlike in IPv4, the length takes 32 bits here and the protocol number is the last byte.
  store_be32(pshdr + 32, static_cast<uint32_t>(len));
  pshdr[36] = pshdr[37] = pshdr[38] = 0;
  pshdr[39] = next_header;
  return tcpip_checksum_continue(partial, pshdr, sizeof(pshdr));
}

// Takes ownership of iobuf on every path. The caller's device serves only if no route is found.
int ipv6_transmit(io_buffer* iobuf, const tcpip_protocol* tcpip_protocol,
                  const socket_address* st_src, const socket_address* st_dest, net_device* netdev,
                  uint16_t* trans_csum) {
  ipv6_stats.out_requests++;
  if (io_buffer_ensure_headroom(iobuf, IPV6_HLEN) != 0) {
    io_buffer_free(iobuf);
    return error(ZENOBUFS, MC_NET, IPV6_MODULE);
  }
  size_t payload_len = io_buffer_length(iobuf);
  // Checked before the header is pushed, because the length field has 16 bits and counts the
  // payload alone.
  if (payload_len > 0xffff) {
    io_buffer_free(iobuf);
    return error(ZEMSGSIZE, MC_NET, IPV6_MODULE);
  }
  uint8_t* hdr = static_cast<uint8_t*>(io_buffer_push(iobuf, IPV6_HLEN));
  memset(hdr, 0, IPV6_HLEN);
  hdr[0] = 0x60;
  store_be16(hdr + 4, static_cast<uint16_t>(payload_len));
  hdr[6] = tcpip_protocol->tcpip_proto;
  hdr[7] = IPV6_HOP_LIMIT;
  // The header keeps the final destination, while next_hop may turn into a router below.
  memcpy(hdr + 24, st_dest->address, 16);

  uint8_t next_hop[16];
  memcpy(next_hop, st_dest->address, 16);
  const uint8_t* src = nullptr;
  if (ipv6_miniroute* route = ipv6_route(st_dest->scope_id, next_hop)) {
    netdev = route->netdev;
    src = route->address;
  }
  if (!netdev) {
    ipv6_stats.out_no_routes++;
    io_buffer_free(iobuf);
    return error(ZENETUNREACH, MC_NET, IPV6_MODULE);
  }
  // A given source takes precedence over the route's address. An unspecified one counts as not
  // given; with no route either, the header keeps the zero source from the memset.
  if (st_src && !ipv6_is_unspecified(st_src->address)) src = st_src->address;
  if (src) memcpy(hdr + 8, src, 16);

  size_t len = io_buffer_length(iobuf);
  // Nothing fragments on transmit: a packet beyond the MTU is refused.
  if (len > netdev->mtu) {
    io_buffer_free(iobuf);
    return error(ZEMSGSIZE, MC_NET, IPV6_MODULE);
  }

  if (trans_csum) {
    uint16_t partial;
    memcpy(&partial, trans_csum, 2);
    // Runs after the source is final, since both addresses are read from the finished header.
    uint16_t csum = ipv6_pshdr_csum(hdr + 8, hdr + 24, payload_len, hdr[6], partial);
    if (!csum) csum = tcpip_protocol->zero_csum;
    memcpy(trans_csum, &csum, 2);
  }

  // ipv6_route does not replace a multicast destination, so next_hop is still the group. Its link
  // address is computed and no neighbour lookup is needed.
  if (ipv6_is_multicast(next_hop)) {
    ipv6_stats.out_mcast_pkts++;
    uint8_t ll_dest[20];
    int rc = netdev->ll_protocol->mc_hash(AF_IPV6, next_hop, ll_dest);
    if (rc != 0) {
      io_buffer_free(iobuf);
      return rc;
    }
    ipv6_stats.out_transmits++;
    ipv6_stats.out_octets += len;
    return net_transmit(iobuf, netdev, &ipv6_protocol, ll_dest, netdev->ll_addr);
  }
  ipv6_stats.out_transmits++;
  ipv6_stats.out_octets += len;
  uint8_t source[16];
  // A copy on the stack, so the source does not depend on the buffer that is handed over in the
  // same call.
  memcpy(source, hdr + 8, 16);
  return neighbour_transmit(iobuf, netdev, &ipv6_protocol, next_hop, &ndp_discovery, source,
                            netdev->ll_addr);
}

// ---- Reassembly ------------------------------------------------------------------

// The reassembler's header length runs to the end of the fragment header,
// so later fragments lose theirs and the offsets line up with the bytes
// collected; the fragment header itself is the 8 bytes before it.
static const uint8_t* ipv6_fragment_header(io_buffer* iobuf, size_t hdrlen) {
  return iobuf->data + hdrlen - 8;
}

// Each buffer uses its own header length, because the extension headers before the fragment header
// can differ in size.
static bool ipv6_is_fragment(fragment* frag, io_buffer* iobuf, size_t hdrlen) {
  const uint8_t* a = frag->iobuf->data;
  const uint8_t* b = iobuf->data;
  return memcmp(a + 8, b + 8, 16) == 0 &&
         memcmp(ipv6_fragment_header(frag->iobuf, frag->hdrlen) + 4,
                ipv6_fragment_header(iobuf, hdrlen) + 4, 4) == 0;
}

static size_t ipv6_fragment_offset(io_buffer* iobuf, size_t hdrlen) {
  // The offset in units of 8 bytes sits above three low bits, so clearing those gives bytes
  // directly: 0x05a9 means offset 1448 with more fragments to come.
  return load_be16(ipv6_fragment_header(iobuf, hdrlen) + 2) & ~0x7u;
}

static bool ipv6_more_fragments(io_buffer* iobuf, size_t hdrlen) {
  return load_be16(ipv6_fragment_header(iobuf, hdrlen) + 2) & 0x1;
}

static constinit fragment_reassembler ipv6_reassembler = {
    LIST_HEAD_INIT(ipv6_reassembler.list), ipv6_is_fragment, ipv6_fragment_offset,
    ipv6_more_fragments, &ipv6_stats};

// ---- Receive -------------------------------------------------------------------

// Options of a hop-by-hop or destination-options header of `len` bytes.
static int ipv6_check_options(const uint8_t* ext, size_t len) {
  // Starts behind the next-header and length bytes.
  for (size_t at = 2; at < len;) {
    uint8_t type = ext[at];
    // The top two bits tell a receiver what to do with an option it does not know; only 00 allows
    // skipping it. No option is interpreted here, so other values refuse the packet.
    if (type & 0xc0) return IPV6_ENOTSUP_OPTION;
    // Type 0 is a single padding byte without a length field.
    if (type == 0) {
      at++;
      continue;
    }
    if (at + 2 > len) return IPV6_EINVAL_EXTHDR;
    // The length byte excludes the type and length bytes themselves.
    size_t opt_len = 2u + ext[at + 1];
    if (at + opt_len > len) return IPV6_EINVAL_EXTHDR;
    at += opt_len;
  }
  return 0;
}

int ipv6_receive(io_buffer* iobuf, net_device* netdev, const void*, const void*, uint32_t flags) {
  int rc;
  size_t len = io_buffer_length(iobuf);
  ipv6_stats.in_receives++;
  ipv6_stats.in_octets += len;
  if (flags & LL_BROADCAST)
    ipv6_stats.in_bcast_pkts++;
  else if (flags & LL_MULTICAST)
    ipv6_stats.in_mcast_pkts++;

  uint8_t next_header;
  size_t offset;
  socket_address st_src, st_dest;
  const uint8_t* hdr = iobuf->data;
  if (len < IPV6_HLEN) {
    rc = IPV6_EINVAL_SHORT;
    goto hdr_error;
  }
  if ((hdr[0] >> 4) != 6) {
    rc = IPV6_ENOTSUP_VERSION;
    goto hdr_error;
  }
  {
    size_t payload_len = load_be16(hdr + 4);
    if (IPV6_HLEN + payload_len > len) {
      ipv6_stats.in_truncated_pkts++;
      rc = IPV6_EINVAL_TRUNCATED;
      goto drop;
    }
    // Cuts off link-layer padding, so that len below covers just the header and its payload.
    io_buffer_unput(iobuf, len - (IPV6_HLEN + payload_len));
    len = IPV6_HLEN + payload_len;
  }
  // Unicast must match an address of this device; group and broadcast frames are left to the upper
  // layers.
  if (!(flags & (LL_MULTICAST | LL_BROADCAST)) && !ipv6_has_address(netdev, hdr + 24)) {
    ipv6_stats.in_addr_errors++;
    rc = error(ZEPIPE, MC_NET, IPV6_MODULE);
    goto drop;
  }

  next_header = hdr[6];
  offset = IPV6_HLEN;
  // Each pass handles one extension header and moves offset past it, until next_header is
  // something else, which is then the transport protocol.
  for (;;) {
    // Checked on every pass, the payload's included, so the first 8 bytes at ext can be read.
    if (offset + 8 > len) {
      rc = IPV6_EINVAL_EXTHDR;
      goto hdr_error;
    }
    const uint8_t* ext = iobuf->data + offset;
    size_t ext_len;
    if (next_header == IPV6_HOPOPTS || next_header == IPV6_DSTOPTS ||
        next_header == IPV6_ROUTING) {
      // The length byte counts 8-byte units beyond the first: 0 means 8 bytes and 1 means 16.
      ext_len = (ext[1] + 1u) * 8;
      if (offset + ext_len > len) {
        rc = IPV6_EINVAL_EXTHDR;
        goto hdr_error;
      }
      // A routing header holds no option list, so only the other two types are checked for
      // options.
      if (next_header != IPV6_ROUTING && (rc = ipv6_check_options(ext, ext_len)) != 0)
        goto hdr_error;
    } else if (next_header == IPV6_FRAGMENT) {
      ext_len = 8;
      // A fragment header with offset 0 and no more fragments (an atomic
      // fragment) is the whole datagram: it is walked past, not collected.
      if ((load_be16(ext + 2) & 0xfff9) != 0) {
        size_t hdrlen = offset + ext_len;
        // hdrlen goes in as the end of the fragment header and comes back for the returned buffer.
        // Null means there is no complete datagram to deliver.
        iobuf = fragment_reassemble(&ipv6_reassembler, iobuf, &hdrlen);
        if (!iobuf) return 0;
        len = io_buffer_length(iobuf);
        // The datagram continues with the first fragment's headers.
        next_header = iobuf->data[hdrlen - 8];
        offset = hdrlen;
        // Skips the common step below, since ext points into the buffer that was handed over. The
        // bounds check runs again on the new one.
        continue;
      }
    } else {
      break;
    }
    next_header = ext[0];
    offset += ext_len;
  }

  // Reassembly may have returned another buffer, so the earlier pointer is not used any more.
  hdr = iobuf->data;
  memset(&st_src, 0, sizeof(st_src));
  memset(&st_dest, 0, sizeof(st_dest));
  st_src.family = st_dest.family = AF_IPV6;
  // Link-local addresses are unique only per link, so the receiving device is recorded for
  // replies.
  st_src.scope_id = st_dest.scope_id = static_cast<uint16_t>(netdev->index);
  memcpy(st_src.address, hdr + 8, 16);
  memcpy(st_dest.address, hdr + 24, 16);
  {
    // len - offset leaves out the extension headers: the checksum covers the transport part only.
    uint16_t pshdr = ipv6_pshdr_csum(hdr + 8, hdr + 24, len - offset, next_header, 0);
    ipv6_rx_hop_limit = hdr[7];
    io_buffer_pull(iobuf, offset);
    return tcpip_receive(iobuf, netdev, next_header, &st_src, &st_dest, pshdr, &ipv6_stats);
  }

hdr_error:
  // Counts malformed headers, then falls through to drop; truncated and misaddressed packets go
  // there directly, having their own counters.
  ipv6_stats.in_hdr_errors++;
drop:
  io_buffer_free(iobuf);
  return rc;
}

// ---- Tables --------------------------------------------------------------------

NET_PROTOCOL(ipv6_protocol, ZT_NETPROTO_IPV6, "IPv6", ipv6_receive, ipv6_ntoa, to_be16(0x86dd),
             16);
TCPIP_NET_PROTOCOL(ipv6_tcpip_protocol, ZT_TCPIP_NET_IPV6, "IPv6", AF_IPV6, IPV6_HLEN,
                   &ipv6_protocol, ipv6_transmit, ipv6_netdev);

// Socket addresses: a link-local or multicast address carries its device.
static const char* ipv6_sock_ntoa(const socket_address* sa) {
  // Holds 39 characters of address, the "%" and 12 more for the device; snprintf cuts anything
  // longer. The next call overwrites it.
  static constinit char buf[53];
  const char* separator = "";
  const char* device = "";
  if (ipv6_is_link_local(sa->address) || ipv6_is_multicast(sa->address)) {
    net_device* netdev = net_device_find_by_index(sa->scope_id);
    separator = "%";
    device = netdev ? netdev->name : "UNKNOWN";
  }
  snprintf(buf, sizeof(buf), "%s%s%s", ipv6_address_to_text(sa->address), separator, device);
  return buf;
}

// Accepts an address with optional brackets and device: "[fe80::1%net0]" gives fe80::1 on net0.
// The text is split in a copy, and sa is changed only on success.
static int ipv6_sock_aton(const char* text, socket_address* sa) {
  char* copy = strdup(text);
  if (!copy) return error(ZENOMEM, MC_NET, IPV6_MODULE);
  char* address = copy;
  size_t len = strlen(address);
  if (len >= 2 && address[0] == '[' && address[len - 1] == ']') {
    address[len - 1] = '\0';
    address++;
  }
  int rc = 0;
  uint16_t scope_id = 0;
  uint8_t addr[16];
  char* percent = strchr(address, '%');
  if (percent) {
    *percent = '\0';
    net_device* netdev = net_device_find(percent + 1);
    // With the error set, the address is not parsed any more.
    if (!netdev) rc = error(ZENODEV, MC_NET, IPV6_MODULE);
    else scope_id = static_cast<uint16_t>(netdev->index);
  }
  if (rc == 0) rc = ipv6_address_from_text(address, addr);
  if (rc == 0) {
    // Such an address is ambiguous without a device, so the one opened last is assumed. If none is
    // open, the scope id stays 0.
    if (!percent && (ipv6_is_link_local(addr) || ipv6_is_multicast(addr))) {
      if (net_device* last = net_device_last_opened()) scope_id = static_cast<uint16_t>(last->index);
    }
    memcpy(sa->address, addr, 16);
    sa->scope_id = scope_id;
  }
  // Frees copy and not address, which may have moved past the bracket.
  heap_free(copy);
  return rc;
}

constinit socket_address_converter ipv6_sockaddr_converter = {AF_IPV6, ipv6_sock_ntoa,
                                                              ipv6_sock_aton};
SOCKADDR_CONVERTER(ipv6_sockaddr_converter, ZT_SOCKADDR_IPV6);

void ipv6_reset_for_test() {
  ipv6_route_del_all();
  fragment_flush(&ipv6_reassembler);
  ipv6_stats = {};
}

}  // namespace zuvo
