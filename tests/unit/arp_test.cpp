// ARP and the neighbour cache: request back-off, queued packets, replies.
#include <gtest/gtest.h>

#include <cstring>

#include "core/errors.h"
#include "core/retry.h"
#include "core/settings/settings_table.h"
#include "net/arp.h"
#include "net/ipv4.h"
#include "net/udp.h"
#include "tests/host/fake_netdev.h"
#include "tests/host/host_timer.h"
#include "tests/host/net_packets.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// The addresses differ only in the last byte, which matches the last octet of the IPv4 addresses
// used below: 5 for this host, 9 for the peer.
const uint8_t our_mac[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x05};
const uint8_t peer_mac[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x09};

// Each test starts with one open device that has an address and an empty list of sent frames.
// Tests act through send_udp() and receive(), then look at nic->sent, the device statistics or the
// neighbour cache.
class Arp : public ::testing::Test {
 protected:
  fake_nic* nic = nullptr;
  uint32_t our_ip = ip4(10, 0, 0, 5);
  uint32_t peer_ip = ip4(10, 0, 0, 9);
  void SetUp() override {
    fake_time_reset();
    nic = fake_nic_alloc(our_mac);
    ASSERT_EQ(net_device_register(nic->netdev), 0);
    ASSERT_EQ(net_device_open(nic->netdev), 0);
    // Giving the open device an address makes it send a frame at once, so the list is cleared
    // after this step and the tests count from zero.
    ASSERT_EQ(setting_store(&nic->netdev->settings.block, &ip_setting, &our_ip, 4), 0);
    nic->sent.clear();  // the gratuitous request
  }
  void TearDown() override {
    ipv4_reset_for_test();
    fake_nic_free(nic);
  }
  // Returns 0 even when the packet is merely queued behind an unresolved neighbour. The tag is the
  // last byte of the frame, so a test can tell packets apart with back().
  int send_udp(uint32_t dest, uint8_t tag) {
    io_buffer* iobuf = io_buffer_alloc(128);
    // Headroom for the headers put in front later: 20 bytes of IPv4 and 14 of Ethernet fit in 64,
    // and the 9 bytes of data still fit in the 128.
    io_buffer_reserve(iobuf, 64);
    // A UDP header written by hand: source port 1, destination port 2, length 9 (8 of header and 1
    // of data), checksum 0.
    bytes payload = {0, 1, 0, 2, 0, 9, 0, 0, tag};
    memcpy(io_buffer_put(iobuf, payload.size()), payload.data(), payload.size());
    socket_address sa = sockaddr_ipv4(dest, 2);
    return ipv4_transmit(iobuf, &udp_protocol, nullptr, &sa, nullptr, nullptr);
  }
  void receive(const bytes& frame) {
    nic->rx.push_back(frame);
    net_poll();
  }
  // The type field follows the two 6-byte addresses, so it sits at offset 12 in network byte
  // order.
  static uint16_t proto_of(const bytes& frame) { return load_be16(&frame[12]); }
};

TEST_F(Arp, RequestsBackOffAndQueuedPacketsTimeOut) {
  ASSERT_EQ(send_udp(peer_ip, 1), 0);
  std::vector<uint64_t> request_ticks;
  // The limit only has to lie beyond the expected time-out at tick 3968; it keeps the loop finite
  // if no time-out comes.
  for (uint64_t t = 0; t <= 4100; t++) {
    size_t before = nic->sent.size();
    // The first request leaves from this timer check, not from send_udp(), which is why tick 0
    // appears in the expected list.
    retry_timers_check();
    if (nic->sent.size() > before) {
      const bytes& f = nic->sent.back();
      ASSERT_EQ(proto_of(f), 0x0806);
      EXPECT_EQ(memcmp(&f[0], eth_broadcast, 6), 0);
      // 14 bytes of Ethernet header, then 24 into the ARP packet: 8 of fixed fields, 6 + 4 for the
      // sender and 6 for the target hardware address.
      EXPECT_EQ(memcmp(&f[14 + 24], &peer_ip, 4), 0);  // target protocol address
      EXPECT_EQ(memcmp(&f[14 + 14], &our_ip, 4), 0);   // sender protocol address
      request_ticks.push_back(t);
    }
    if (nic->netdev->tx_stats.bad) {
      EXPECT_EQ(t, 3968u);
      break;
    }
    fake_time_advance_ticks(1);
  }
  // The gaps double: 128, 256, 512, 1024. After the fifth request the wait is 2048 ticks, and 1920
  // + 2048 gives the 3968 checked above.
  EXPECT_EQ(request_ticks, (std::vector<uint64_t>{0, 128, 384, 896, 1920}));
  // The queued packet is charged to its device with the time-out error, and the cache entry goes
  // too, so a later packet would start a new resolution.
  EXPECT_EQ(nic->netdev->tx_stats.errors[0].rc, error(ZETIMEDOUT, MC_NET, NEIGHBOUR_MODULE));
  EXPECT_EQ(neighbour_find(nic->netdev, &ipv4_protocol, &peer_ip), nullptr);
}

TEST_F(Arp, ReplyFlushesQueuedPacketsInOrder) {
  ASSERT_EQ(send_udp(peer_ip, 1), 0);
  ASSERT_EQ(send_udp(peer_ip, 2), 0);
  retry_timers_check();
  // Two packets for one unresolved neighbour share a single request.
  ASSERT_EQ(nic->sent.size(), 1u);  // the request
  receive(eth_frame(our_mac, peer_mac, 0x0806,
                    arp_packet(ARPOP_REPLY, peer_mac, peer_ip, our_mac, our_ip)));
  ASSERT_EQ(nic->sent.size(), 3u);
  // Index 0 holds the request, so the packet with tag i must be at index i; a flush in the wrong
  // order fails on the last byte.
  for (int i = 1; i <= 2; i++) {
    const bytes& f = nic->sent[i];
    EXPECT_EQ(memcmp(&f[0], peer_mac, 6), 0);
    EXPECT_EQ(proto_of(f), 0x0800);
    EXPECT_EQ(f.back(), i);
  }
  // Resolved: the next packet goes straight out.
  ASSERT_EQ(send_udp(peer_ip, 3), 0);
  // No timer check or poll comes between the send and this count, so the packet cannot have been
  // queued.
  EXPECT_EQ(nic->sent.size(), 4u);
}

TEST_F(Arp, UnaskedReplyLearnsNothing) {
  receive(eth_frame(our_mac, peer_mac, 0x0806,
                    arp_packet(ARPOP_REPLY, peer_mac, peer_ip, our_mac, our_ip)));
  // The same reply resolves an entry in the test above because one was already waiting there;
  // without one, none is created.
  EXPECT_EQ(neighbour_find(nic->netdev, &ipv4_protocol, &peer_ip), nullptr);
  EXPECT_TRUE(nic->sent.empty());
}

TEST_F(Arp, RequestForOurAddressIsAnswered) {
  bytes request = arp_packet(ARPOP_REQUEST, peer_mac, peer_ip, nullptr, our_ip);
  // An ARP packet for Ethernet and IPv4 has 28 bytes, and 18 more reach the 46-byte minimum
  // payload. The answer is compared whole, so it must not carry the padding back.
  request.resize(request.size() + 18);  // link padding
  receive(eth_frame(eth_broadcast, peer_mac, 0x0806, request));
  ASSERT_EQ(nic->sent.size(), 1u);
  bytes expect = eth_frame(peer_mac, our_mac, 0x0806,
                           arp_packet(ARPOP_REPLY, our_mac, our_ip, peer_mac, peer_ip));
  EXPECT_EQ(nic->sent[0], expect);

  // Another host's address: no answer.
  receive(eth_frame(eth_broadcast, peer_mac, 0x0806,
                    arp_packet(ARPOP_REQUEST, peer_mac, peer_ip, nullptr, ip4(10, 0, 0, 77))));
  EXPECT_EQ(nic->sent.size(), 1u);
}

TEST_F(Arp, MalformedPacketsAreCountedAndDropped) {
  bytes wide = arp_packet(ARPOP_REQUEST, peer_mac, peer_ip, nullptr, our_ip, 8);
  bytes truncated = arp_packet(ARPOP_REQUEST, peer_mac, peer_ip, nullptr, our_ip);
  truncated.resize(truncated.size() - 1);
  bytes other_proto = arp_packet(ARPOP_REQUEST, peer_mac, peer_ip, nullptr, our_ip);
  // Bytes 2 and 3 are the protocol type; 0x86dd is IPv6 in place of IPv4's 0x0800. The packet is
  // otherwise well formed and so fails with a different error.
  other_proto[2] = 0x86;
  other_proto[3] = 0xdd;
  receive(eth_frame(eth_broadcast, peer_mac, 0x0806, wide));
  receive(eth_frame(eth_broadcast, peer_mac, 0x0806, truncated));
  // Four bytes end before the address lengths and the operation, so the fixed header itself is
  // incomplete.
  receive(eth_frame(eth_broadcast, peer_mac, 0x0806, bytes{0, 1, 8, 0}));
  receive(eth_frame(eth_broadcast, peer_mac, 0x0806, other_proto));
  EXPECT_TRUE(nic->sent.empty());
  const net_device_statistics& rx = nic->netdev->rx_stats;
  EXPECT_EQ(rx.bad, 4u);
  EXPECT_EQ(rx.errors[0].rc, error(ZEINVAL, MC_NET, ARP_MODULE));
  // Equal errors share one slot: the first three packets make a count of 3 in slot 0, the last
  // opens slot 1, and together they are the 4 in rx.bad.
  EXPECT_EQ(rx.errors[0].count, 3u);
  EXPECT_EQ(rx.errors[1].rc, error(ZEPROTONOSUPPORT, MC_NET, ARP_MODULE));
}

TEST_F(Arp, ClosingADeviceEmptiesTheCache) {
  ASSERT_EQ(send_udp(peer_ip, 1), 0);
  fake_nic* other = fake_nic_alloc(peer_mac);
  ASSERT_EQ(net_device_register(other->netdev), 0);
  // Closing a device that was never opened must leave the entry and its queued packet alone.
  net_device_close(other->netdev);  // not open: nothing
  EXPECT_NE(neighbour_find(nic->netdev, &ipv4_protocol, &peer_ip), nullptr);
  ASSERT_EQ(net_device_open(other->netdev), 0);
  // The entry belongs to nic, yet closing another device removes it: the whole cache is emptied.
  // The lost packet is still charged to nic, the device it was to leave by.
  net_device_close(other->netdev);
  EXPECT_EQ(neighbour_find(nic->netdev, &ipv4_protocol, &peer_ip), nullptr);
  EXPECT_EQ(nic->netdev->tx_stats.errors[0].rc, error(ZENODEV, MC_NET, NEIGHBOUR_MODULE));
  // TearDown() frees just the fixture's own device.
  fake_nic_free(other);
}

}  // namespace
