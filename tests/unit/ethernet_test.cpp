// Ethernet link layer: header push and pull, 802.3 frames, addresses.
#include <gtest/gtest.h>

#include <cstring>

#include "core/errors.h"
#include "net/ethernet.h"
#include "tests/host/fake_netdev.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Runs the Ethernet link layer on buffers in memory and on a device that is only allocated. Header
// parsing is driven by a table whose rows hold a raw frame and the expected result, and a rejected
// frame must leave its buffer as it was. The other tests build a header in front of a payload,
// derive addresses, and check the defaults of a new device.
struct pull_case {
  const char* what;
  bytes frame;
  int rc;
  uint16_t proto;  // host order
  uint32_t flags;
};

const uint8_t unicast[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const uint8_t group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
const uint8_t peer[6] = {0x02, 0, 0, 0, 0, 9};

TEST(Ethernet, PullTable) {
  bytes llc = {0x42, 0x42, 0x03, 0, 0};
  // The rows sit on the limits: 15 bytes fail and 16 pass, so two bytes must follow the 14-byte
  // header. A type field of 0x05ff is still an 802.3 length, and the protocol then comes from the
  // first two LLC bytes; 0x0600 is itself a protocol. Broadcast gives 3 because it also counts as
  // multicast, 1.
  const pull_case cases[] = {
      {"empty", {}, error(ZEINVAL, MC_NET, ETHERNET_MODULE), 0, 0},
      {"header only", bytes(14, 0), error(ZEINVAL, MC_NET, ETHERNET_MODULE), 0, 0},
      {"15 bytes", eth_frame(unicast, peer, 0x0800, {1}), error(ZEINVAL, MC_NET, ETHERNET_MODULE),
       0, 0},
      {"16 bytes", eth_frame(unicast, peer, 0x0800, {1, 2}), 0, 0x0800, 0},
      {"broadcast", eth_frame(eth_broadcast, peer, 0x0806, bytes(28)), 0, 0x0806, 3},
      {"multicast", eth_frame(group, peer, 0x0800, bytes(20)), 0, 0x0800, 1},
      {"802.3 LLC", eth_frame(group, peer, 0x0026, llc), 0, 0x4242, 1},
      {"802.3 length 0x05ff", eth_frame(unicast, peer, 0x05ff, {0xaa, 0xaa}), 0, 0xaaaa, 0},
      {"Ethernet II 0x0600", eth_frame(unicast, peer, 0x0600, {0xaa, 0xaa}), 0, 0x0600, 0},
  };
  for (const pull_case& c : cases) {
    SCOPED_TRACE(c.what);
    io_buffer* iobuf = io_buffer_alloc(c.frame.size());
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!c.frame.empty())
      memcpy(io_buffer_put(iobuf, c.frame.size()), c.frame.data(), c.frame.size());
    const void* dest = nullptr;
    const void* src = nullptr;
    uint16_t proto = 0;
    uint32_t flags = 0;
    EXPECT_EQ(ethernet_pull_header(nullptr, iobuf, &dest, &src, &proto, &flags), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(from_be16(proto), c.proto);
      EXPECT_EQ(flags, c.flags);
      EXPECT_EQ(memcmp(dest, c.frame.data(), 6), 0);
      EXPECT_EQ(memcmp(src, peer, 6), 0);
      // 802.3 frames keep their LLC bytes in the payload.
      EXPECT_EQ(io_buffer_length(iobuf), c.frame.size() - 14);
    } else {
      EXPECT_EQ(io_buffer_length(iobuf), c.frame.size());  // untouched
    }
    io_buffer_free(iobuf);
  }
}

TEST(Ethernet, PushWritesTheHeaderInFront) {
  io_buffer* iobuf = io_buffer_alloc(64);
  // The header grows downwards from the data, so room is reserved before the payload goes in; 14
  // of these 32 bytes get used.
  io_buffer_reserve(iobuf, 32);
  memcpy(io_buffer_put(iobuf, 2), "\xab\xcd", 2);
  ASSERT_EQ(ethernet_push_header(nullptr, iobuf, peer, unicast, to_be16(0x86dd)), 0);
  bytes got(iobuf->data, iobuf->tail);
  EXPECT_EQ(got, eth_frame(peer, unicast, 0x86dd, {0xab, 0xcd}));
  io_buffer_free(iobuf);
}

TEST(Ethernet, Addresses) {
  uint8_t out[8];
  const uint8_t v4[4] = {239, 255, 255, 250};
  ASSERT_EQ(ethernet_multicast_address(1, v4, out), 0);
  // Only the low 23 bits of the IPv4 group are kept, so the second 255 becomes 0x7f. IPv6 below
  // keeps its last four bytes behind 33:33.
  EXPECT_EQ(bytes(out, out + 6), (bytes{0x01, 0x00, 0x5e, 0x7f, 0xff, 0xfa}));
  const uint8_t v6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0x00, 0x12, 0x34};
  ASSERT_EQ(ethernet_multicast_address(2, v6, out), 0);
  EXPECT_EQ(bytes(out, out + 6), (bytes{0x33, 0x33, 0xff, 0x00, 0x12, 0x34}));
  EXPECT_EQ(ethernet_multicast_address(3, v4, out), error(ZENOTSUP, MC_NET, ETHERNET_MODULE));
  ASSERT_EQ(ethernet_eui64(unicast, out), 0);
  // ff:fe goes in the middle and the first byte stays 0x52, with no bit flipped.
  EXPECT_EQ(bytes(out, out + 8), (bytes{0x52, 0x54, 0x00, 0xff, 0xfe, 0x12, 0x34, 0x56}));
  EXPECT_STREQ(ethernet_address_to_text(unicast), "52:54:00:12:34:56");
  for (int i = 0; i < 32; i++) {
    ethernet_random_address(out);
    // The group bit must be clear and the locally administered bit set. One draw could match by
    // chance, hence the loop.
    EXPECT_EQ(out[0] & 3, 2);
  }
}

TEST(Ethernet, DeviceAllocation) {
  net_device* netdev = ethernet_device_alloc(16);
  ASSERT_NE(netdev, nullptr);
  EXPECT_EQ(netdev->ll_protocol, &ethernet_protocol);
  EXPECT_EQ(netdev->max_pkt_len, 1514u);
  EXPECT_EQ(netdev->mtu, 1500u);
  EXPECT_EQ(memcmp(netdev->ll_broadcast, eth_broadcast, 6), 0);
  netdev_put(netdev);
}

}  // namespace
