// Ethernet link layer: Ethernet II headers, 802.3 length frames recognised
// by their LLC bytes, addresses and the Ethernet net-device allocator.
#include "net/ethernet.h"

#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/random.h"

namespace zuvo {

// Builds and parses Ethernet headers and maps addresses for the link-layer protocol table entry,
// through which the network code reaches these functions. The device allocator ties a new net
// device to that entry and to the shared broadcast address. Protocol numbers stay in network byte
// order throughout, so they are copied as raw bytes.
constinit const uint8_t eth_broadcast[ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

int ethernet_push_header(net_device*, io_buffer* iobuf, const void* ll_dest,
                         const void* ll_source, uint16_t net_proto) {
  uint8_t* hdr = static_cast<uint8_t*>(io_buffer_push(iobuf, ETH_HLEN));
  memcpy(hdr, ll_dest, ETH_ALEN);
  memcpy(hdr + ETH_ALEN, ll_source, ETH_ALEN);
  memcpy(hdr + 2 * ETH_ALEN, &net_proto, 2);
  return 0;
}

int ethernet_pull_header(net_device*, io_buffer* iobuf, const void** ll_dest,
                         const void** ll_source, uint16_t* net_proto, uint32_t* flags) {
  // The header plus at least the two bytes an 802.3 frame's protocol is
  // read from.
  if (io_buffer_length(iobuf) <= ETH_HLEN + 1) return error(ZEINVAL, MC_NET, ETHERNET_MODULE);
  const uint8_t* hdr = static_cast<const uint8_t*>(iobuf->data);
  // Pulling only moves the start of the data, so the address pointers handed out still point into
  // this buffer and last no longer than it does.
  io_buffer_pull(iobuf, ETH_HLEN);
  *ll_dest = hdr;
  *ll_source = hdr + ETH_ALEN;
  const uint8_t* proto = hdr + 2 * ETH_ALEN;
  // The high byte decides: 0x05dc (1500) is a length, 0x0800 a type. The two LLC bytes are read
  // but not pulled, so they remain at the start of the payload.
  if (proto[0] <= 0x05) proto = hdr + ETH_HLEN;  // 802.3 length: DSAP and SSAP
  memcpy(net_proto, proto, 2);
  bool broadcast = memcmp(hdr, eth_broadcast, ETH_ALEN) == 0;
  *flags = (hdr[0] & 0x01 ? LL_MULTICAST : 0) | (broadcast ? LL_BROADCAST : 0);
  return 0;
}

void ethernet_init_address(const void* hw_addr, void* ll_addr) {
  memcpy(ll_addr, hw_addr, ETH_ALEN);
}

const char* ethernet_address_to_text(const void* ll_addr) {
  // Shared by all calls: the next one overwrites the text. 18 bytes hold 12 digits, 5 colons and
  // the terminator.
  static constinit char buf[18];
  const uint8_t* a = static_cast<const uint8_t*>(ll_addr);
  snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  return buf;
}

int ethernet_multicast_address(unsigned int af, const void* net_addr, void* ll_addr) {
  const uint8_t* in = static_cast<const uint8_t*>(net_addr);
  uint8_t* out = static_cast<uint8_t*>(ll_addr);
  switch (af) {
    case 1:
      out[0] = 0x01;
      out[1] = 0x00;
      out[2] = 0x5e;
      out[3] = in[1] & 0x7f;
      out[4] = in[2];
      out[5] = in[3];
      return 0;
    case 2:
      out[0] = 0x33;
      out[1] = 0x33;
      // The last 4 bytes of the IPv6 group: ff02::1 gives 33:33:00:00:00:01.
      memcpy(out + 2, in + 12, 4);
      return 0;
    default:
      return error(ZENOTSUP, MC_NET, ETHERNET_MODULE);
  }
}

int ethernet_mac_address(const void* ll_addr, void* eth_addr) {
  memcpy(eth_addr, ll_addr, ETH_ALEN);
  return 0;
}

// Puts ff:fe in the middle: 52:54:00:12:34:56 becomes 52:54:00:ff:fe:12:34:56. The universal/local
// bit is left as it was.
int ethernet_eui64(const void* ll_addr, void* eui64) {
  const uint8_t* in = static_cast<const uint8_t*>(ll_addr);
  uint8_t* out = static_cast<uint8_t*>(eui64);
  memcpy(out, in, 3);
  out[3] = 0xff;
  out[4] = 0xfe;
  memcpy(out + 5, in + 3, 3);
  return 0;
}

void ethernet_random_address(void* hw_addr) {
  uint8_t* out = static_cast<uint8_t*>(hw_addr);
  for (size_t i = 0; i < ETH_ALEN; i++) out[i] = static_cast<uint8_t>(random());
  // Clears the group bit and sets the locally administered bit, so a first byte of 0xff becomes
  // 0xfe.
  out[0] = static_cast<uint8_t>((out[0] & ~0x01) | 0x02);
}

LINK_LAYER_PROTOCOL(ethernet_protocol, ZT_LL_ETHERNET, "Ethernet", ethernet_push_header,
                    ethernet_pull_header, ethernet_init_address, ethernet_address_to_text,
                    ethernet_multicast_address, ethernet_mac_address, ethernet_eui64,
                    to_be16(1), ETH_ALEN, ETH_ALEN, ETH_HLEN, 0);

net_device* ethernet_device_alloc(size_t priv_len) {
  net_device* netdev = net_device_alloc(priv_len);
  if (!netdev) return nullptr;
  netdev->ll_protocol = &ethernet_protocol;
  netdev->ll_broadcast = eth_broadcast;
  netdev->max_pkt_len = ETH_FRAME_LEN;
  netdev->mtu = ETH_MTU;
  return netdev;
}

}  // namespace zuvo
