// ARP: requests for the neighbour cache, answers for our own addresses.
#include "net/arp.h"

#include "core/errors.h"
#include "core/lib/string.h"

namespace zuvo {

// Sends ARP requests and handles incoming ARP packets. Receiving checks the packet against the
// device's link layer and a table of network protocols, then passes the sender's addresses to the
// neighbour cache. A request for one of our own addresses is turned into a reply in the same
// buffer and sent back.
ZT_DEFINE(arp_net_protocols);

constexpr size_t ARP_HDR_LEN = 8;

// Compares the type as it stands in the packet, in network byte order, so callers must not convert
// it.
static const arp_net_protocol* arp_find_protocol(uint16_t net_proto) {
  for_each_table_entry(row, arp_net_protocols)
    if (row->net_protocol->net_proto == net_proto) return row;
  return nullptr;
}

int arp_transmit_request(net_device* netdev, const net_protocol* net_protocol,
                         const void* net_dest, const void* net_source) {
  const link_layer_protocol* ll = netdev->ll_protocol;
  io_buffer* iobuf = io_buffer_alloc(144);
  if (!iobuf) return error(ZENOMEM, MC_NET, ARP_MODULE);
  // This leaves 144 - 64 = 80 bytes, just enough for 8 + 2 * (20 + 16), the largest address pair
  // arp_receive also makes room for. The 64 are for headers added in front.
  io_buffer_reserve(iobuf, 64);
  size_t hlen = ll->ll_addr_len;
  size_t plen = net_protocol->net_addr_len;
  uint8_t* p = static_cast<uint8_t*>(io_buffer_put(iobuf, ARP_HDR_LEN + 2 * (hlen + plen)));
  memcpy(p, &ll->ll_proto, 2);
  memcpy(p + 2, &net_protocol->net_proto, 2);
  p[4] = static_cast<uint8_t>(hlen);
  p[5] = static_cast<uint8_t>(plen);
  store_be16(p + 6, ARPOP_REQUEST);
  p += ARP_HDR_LEN;
  memcpy(p, netdev->ll_addr, hlen);
  memcpy(p + hlen, net_source, plen);
  // The target's hardware address is what the request asks for, so it is sent as zero.
  memset(p + hlen + plen, 0, hlen);
  memcpy(p + 2 * hlen + plen, net_dest, plen);
  return net_transmit(iobuf, netdev, &arp_protocol, netdev->ll_broadcast, netdev->ll_addr);
}

// Takes over iobuf: it is either freed at done or passed on to net_transmit as the reply.
int arp_receive(io_buffer* iobuf, net_device* netdev, const void*, const void*, uint32_t) {
  int rc = 0;
  size_t len = io_buffer_length(iobuf);
  uint8_t* p = static_cast<uint8_t*>(iobuf->data);
  const link_layer_protocol* ll = netdev->ll_protocol;
  const arp_net_protocol* row;
  size_t hlen, plen;
  uint8_t *sha, *spa, *tha, *tpa;

  if (len < ARP_HDR_LEN) goto invalid;
  hlen = p[4];
  plen = p[5];
  // With 6-byte and 4-byte addresses this asks for 8 + 2 * 10 = 28 bytes; longer packets are
  // accepted because of link padding.
  if (len < ARP_HDR_LEN + 2 * (hlen + plen)) goto invalid;
  uint16_t proto;
  memcpy(&proto, p + 2, 2);
  row = arp_find_protocol(proto);
  if (!row) {
    rc = error(ZEPROTONOSUPPORT, MC_NET, ARP_MODULE);
    goto done;
  }
  if (memcmp(p, &ll->ll_proto, 2) != 0 || hlen != ll->ll_addr_len ||
      plen != row->net_protocol->net_addr_len)
    goto invalid;

  sha = p + ARP_HDR_LEN;
  spa = sha + hlen;
  tha = spa + plen;
  tpa = tha + hlen;
  // Done before the operation is looked at, so requests and replies both supply a mapping.
  neighbour_update(netdev, row->net_protocol, spa, sha);
  if (load_be16(p + 6) != ARPOP_REQUEST) goto done;
  if (row->check(netdev, tpa) != 0) goto done;

  {
    // Turn the request into the reply in place.
    uint8_t tmp[2 * (20 + 16)];
    size_t pair = hlen + plen;
    store_be16(p + 6, ARPOP_REPLY);
    memcpy(tmp, sha, pair);
    memmove(sha, tha, pair);
    memcpy(tha, tmp, pair);
    // After the swap this field holds the target address from the request, often zero, so our own
    // goes in.
    memcpy(sha, netdev->ll_addr, hlen);
    // Drop any link padding after the packet.
    io_buffer_unput(iobuf, len - (ARP_HDR_LEN + 2 * pair));
    return net_transmit(iobuf, netdev, &arp_protocol, tha, netdev->ll_addr);
  }

invalid:
  rc = error(ZEINVAL, MC_NET, ARP_MODULE);
done:
  io_buffer_free(iobuf);
  return rc;
}

static const char* arp_address_to_text(const void*) { return "<ARP>"; }

constinit const neighbour_discovery arp_discovery = {"ARP", arp_transmit_request};

NET_PROTOCOL(arp_protocol, ZT_NETPROTO_ARP, "ARP", arp_receive, arp_address_to_text,
             to_be16(0x0806), 0);

}  // namespace zuvo
