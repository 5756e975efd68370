// IPv4: routes from settings, transmit paths, receive checks, reassembly.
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

// The tests drive the IPv4 code from its settings down to the bytes on fake network cards. Storing
// an address on a card's settings creates its route, outgoing frames collect in nic->sent, and
// frames queued in nic->rx enter the stack through net_poll(). Accepted datagrams end in the sink
// of a UDP socket, while refused ones show only in ipv4_stats. Routes, counters and the fake clock
// are shared by the whole stack, so each fixture resets them around a test, and the tests can
// expect absolute counts.
const uint8_t mac_a[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x05};
const uint8_t mac_b[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x06};
const uint8_t peer_mac[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x09};

class Ipv4 : public ::testing::Test {
 protected:
  std::vector<fake_nic*> nics;
  // The card is recorded before the checks, so TearDown() frees it even if they fail. They are
  // EXPECT and not ASSERT because a fatal assertion needs a function returning void.
  fake_nic* add(const uint8_t* mac) {
    fake_nic* nic = fake_nic_alloc(mac);
    nics.push_back(nic);
    EXPECT_EQ(net_device_register(nic->netdev), 0);
    EXPECT_EQ(net_device_open(nic->netdev), 0);
    return nic;
  }
  // A mask or gateway of 0 means "do not store", so a value from an earlier call stays in force.
  // The address goes last because storing it sends an ARP announcement, and clearing nic->sent
  // then leaves the test only its own frames.
  void configure(fake_nic* nic, uint32_t ip, uint32_t mask = 0, uint32_t gw = 0) {
    settings_block* block = &nic->netdev->settings.block;
    if (mask) ASSERT_EQ(setting_store(block, &netmask_setting, &mask, 4), 0);
    if (gw) ASSERT_EQ(setting_store(block, &gateway_setting, &gw, 4), 0);
    ASSERT_EQ(setting_store(block, &ip_setting, &ip, 4), 0);
    nic->sent.clear();
  }
  void SetUp() override { fake_time_reset(); }
  // Routes point at network devices, so they are dropped before the cards are freed.
  void TearDown() override {
    ipv4_reset_for_test();
    for (fake_nic* nic : nics) fake_nic_free(nic);
  }
  static io_buffer* payload_buffer(const bytes& payload) {
    io_buffer* iobuf = io_buffer_alloc(payload.size() + 128);
    // The 104 reserved bytes leave room in front of the payload for the IPv4 and Ethernet headers;
    // 24 bytes stay free behind it.
    io_buffer_reserve(iobuf, 104);
    memcpy(io_buffer_put(iobuf, payload.size()), payload.data(), payload.size());
    return iobuf;
  }
  // The payload follows the IPv4 header directly, with no UDP header added, so its size is the
  // IPv4 payload size.
  static int send(uint32_t dest, const bytes& payload, uint16_t scope_id = 0) {
    socket_address sa = sockaddr_ipv4(dest, 9);
    sa.scope_id = scope_id;
    return ipv4_transmit(payload_buffer(payload), &udp_protocol, nullptr, &sa, nullptr, nullptr);
  }
  static uint32_t route_mask_of(net_device* netdev) {
    list_for_each_entry(route, &ipv4_miniroutes, ipv4_miniroute, list)
      if (route->netdev == netdev) return route->netmask;
    return 0xdeadbeef;
  }
};

TEST_F(Ipv4, ClassNetmasksWhenNoneIsSet) {
  // The class follows from the leading bits of the first byte: 10 starts with 0 and gets 8 mask
  // bits, 172 with 10 and gets 16, 192 with 110 and gets 24. 224 starts with 1110 and has no class
  // mask.
  struct {
    uint32_t ip, mask;
  } cases[] = {
      {ip4(10, 0, 0, 5), ip4(255, 0, 0, 0)},
      {ip4(172, 16, 0, 5), ip4(255, 255, 0, 0)},
      {ip4(192, 168, 1, 5), ip4(255, 255, 255, 0)},
      {ip4(224, 0, 0, 5), 0},
  };
  fake_nic* nic = add(mac_a);
  for (auto& c : cases) {
    configure(nic, c.ip);
    EXPECT_EQ(route_mask_of(nic->netdev), c.mask) << ipv4_address_to_text(c.ip);
  }
  // This comes last because the stored mask would override the class masks of the rows above.
  configure(nic, ip4(10, 0, 0, 5), ip4(255, 255, 255, 128));
  EXPECT_EQ(route_mask_of(nic->netdev), ip4(255, 255, 255, 128));
}

TEST_F(Ipv4, NewAddressIsAnnouncedOnce) {
  fake_nic* nic = add(mac_a);
  uint32_t ip = ip4(10, 0, 0, 5);
  // The address is stored directly, since configure() would clear the announcement under test.
  // That is an ARP request with the card's own address as both sender and target.
  ASSERT_EQ(setting_store(&nic->netdev->settings.block, &ip_setting, &ip, 4), 0);
  ASSERT_EQ(nic->sent.size(), 1u);
  EXPECT_EQ(nic->sent[0], eth_frame(eth_broadcast, mac_a, 0x0806,
                                    arp_packet(ARPOP_REQUEST, mac_a, ip, nullptr, ip)));
  // Applying settings that have not changed must not announce the address again.
  settings_applicators_run();
  EXPECT_EQ(nic->sent.size(), 1u);
}

TEST_F(Ipv4, OffSubnetGoesToTheGatewayElseUnreachable) {
  fake_nic* nic = add(mac_a);
  configure(nic, ip4(10, 0, 0, 5));
  EXPECT_EQ(send(ip4(8, 8, 8, 8), {1}), error(ZENETUNREACH, MC_NET, IPV4_MODULE));
  EXPECT_EQ(ipv4_stats.out_no_routes, 1u);

  configure(nic, ip4(10, 0, 0, 5), 0, ip4(10, 0, 0, 1));
  // The send succeeds although the gateway's hardware address is unknown; the ARP request goes out
  // when the retry timer is run.
  ASSERT_EQ(send(ip4(8, 8, 8, 8), {1}), 0);
  retry_timers_check();
  ASSERT_EQ(nic->sent.size(), 1u);
  uint32_t gw = ip4(10, 0, 0, 1);
  // The target address is 24 bytes into the ARP packet, behind 14 bytes of Ethernet header.
  EXPECT_EQ(memcmp(&nic->sent[0][14 + 24], &gw, 4), 0);  // ARP for the gateway
}

TEST_F(Ipv4, SubnetBroadcastAndMulticastDestinations) {
  fake_nic* a = add(mac_a);
  fake_nic* b = add(mac_b);
  configure(a, ip4(10, 0, 0, 5));
  configure(b, ip4(192, 168, 1, 5));
  ASSERT_EQ(send(ip4(10, 255, 255, 255), {1}), 0);
  ASSERT_EQ(a->sent.size(), 1u);
  EXPECT_EQ(memcmp(&a->sent[0][0], eth_broadcast, 6), 0);
  EXPECT_EQ(ipv4_stats.out_bcast_pkts, 1u);

  ASSERT_EQ(send(ip4(239, 1, 2, 3), {1}, 2), 0);
  ASSERT_EQ(b->sent.size(), 1u);
  const uint8_t group_mac[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
  EXPECT_EQ(memcmp(&b->sent[0][0], group_mac, 6), 0);
  EXPECT_EQ(ipv4_stats.out_mcast_pkts, 1u);
}

TEST_F(Ipv4, ZeroUdpChecksumIsSentAsAllOnes) {
  fake_nic* nic = add(mac_a);
  configure(nic, ip4(10, 0, 0, 5));
  // A payload whose last word cancels the rest of the sum.
  bytes payload = {0x12, 0x34, 0, 0};
  // The checksum is the complement of the sum, so putting it into the zero word makes the new sum
  // 0xffff and its complement 0. With a sum of 0x1234, for example, the word becomes 0xedcb. Ports
  // and addresses must equal those of the socket below, as they are part of the sum. In UDP a
  // checksum field of 0 means "none", hence the all ones.
  bytes probe = udp_datagram(ip4(10, 0, 0, 5), ip4(10, 255, 255, 255), 7, 9, payload);
  memcpy(&payload[2], &probe[6], 2);
  xfer_sink sink;
  socket_address local = sockaddr_ipv4(0, 7);
  socket_address peer = sockaddr_ipv4(ip4(10, 255, 255, 255), 9);
  ASSERT_EQ(udp_open_socket(&sink.xfer, &peer, &local), 0);
  ASSERT_EQ(sink.send(payload), 0);
  ASSERT_EQ(nic->sent.size(), 1u);
  EXPECT_EQ(load_be16(&nic->sent[0][14 + 20 + 6]), 0xffff);
  interface_close(&sink.xfer, 0);
}

TEST_F(Ipv4, DatagramBeyondTheMtuIsRefused) {
  fake_nic* nic = add(mac_a);
  configure(nic, ip4(10, 0, 0, 5));
  // With the 20-byte header, 1481 bytes make 1501, one over the MTU of 1500, and 1480 just fit:
  // 1514 bytes with the Ethernet header. The broadcast destination needs no ARP, so the frame is
  // sent at once.
  EXPECT_EQ(send(ip4(10, 255, 255, 255), bytes(1481)), error(ZEMSGSIZE, MC_NET, IPV4_MODULE));
  EXPECT_TRUE(nic->sent.empty());
  ASSERT_EQ(send(ip4(10, 255, 255, 255), bytes(1480)), 0);
  EXPECT_EQ(nic->sent.size(), 1u);
  EXPECT_EQ(nic->sent[0].size(), 1514u);
}

class Ipv4Receive : public Ipv4 {
 protected:
  fake_nic* nic = nullptr;
  xfer_sink sink;
  uint32_t us = ip4(10, 0, 0, 5), peer = ip4(10, 0, 0, 9);
  void SetUp() override {
    Ipv4::SetUp();
    nic = add(mac_a);
    configure(nic, us);
    // The socket has no peer, so it takes datagrams to port 4000 from any sender.
    socket_address local = sockaddr_ipv4(0, 4000);
    ASSERT_EQ(udp_open_socket(&sink.xfer, nullptr, &local), 0);
  }
  void TearDown() override {
    interface_close(&sink.xfer, 0);
    Ipv4::TearDown();
  }
  void receive(const bytes& packet) {
    nic->rx.push_back(eth_frame(mac_a, peer_mac, 0x0800, packet));
    net_poll();
  }
  bytes datagram(const bytes& payload) { return udp_datagram(peer, us, 1234, 4000, payload); }
};

TEST_F(Ipv4Receive, HeaderChecks) {
  bytes good = datagram({1, 2, 3});
  // Each row names the counter that must rise by one. The lengths sit at the limits: 19 bytes is
  // one short of a header, an adjustment of -12 makes the total 8, and +1 claims 32 bytes where 31
  // arrived.
  struct {
    const char* what;
    bytes packet;
    uint64_t ip_statistics::*counter;
  } cases[] = {
      {"short", bytes(19, 0x45), &ip_statistics::in_hdr_errors},
      {"version 6", [&] { bytes p = ipv4_packet({peer, us}, good); p[0] = 0x65; return p; }(),
       &ip_statistics::in_hdr_errors},
      {"ihl 4", ipv4_packet({.src = peer, .dest = us, .ihl = 4}, good),
       &ip_statistics::in_hdr_errors},
      {"ihl beyond the packet", [&] {
         bytes p = ipv4_packet({peer, us}, {});
         // The low nibble 15 claims a header of 60 bytes in a packet of 20.
         p[0] = 0x4f;
         return p;
       }(), &ip_statistics::in_hdr_errors},
      {"bad checksum", ipv4_packet({.src = peer, .dest = us, .bad_checksum = true}, good),
       &ip_statistics::in_hdr_errors},
      {"total below header", ipv4_packet({.src = peer, .dest = us, .total_adjust = -12}, {}),
       &ip_statistics::in_hdr_errors},
      {"total beyond the packet", ipv4_packet({.src = peer, .dest = us, .total_adjust = 1}, good),
       &ip_statistics::in_truncated_pkts},
      {"someone else's address", ipv4_packet({peer, ip4(10, 0, 0, 6)}, good),
       &ip_statistics::in_addr_errors},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ip_statistics before = ipv4_stats;
    receive(c.packet);
    EXPECT_EQ(ipv4_stats.*c.counter, before.*c.counter + 1);
  }
  EXPECT_TRUE(sink.got.empty());

  // Link padding after the datagram is trimmed away.
  bytes padded = ipv4_packet({peer, us}, good);
  // The total length field still says 31 while 41 bytes arrive, so only the 3 payload bytes may
  // reach the socket.
  padded.resize(padded.size() + 10, 0xee);
  receive(padded);
  ASSERT_EQ(sink.got.size(), 1u);
  EXPECT_EQ(sink.got[0], (bytes{1, 2, 3}));
}

TEST_F(Ipv4Receive, FragmentsReassembleInOrderOnly) {
  bytes payload(40);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i);
  bytes whole = datagram(payload);  // 48 bytes: fragments of 16
  auto frag = [&](size_t off, size_t len, bool more) {
    bytes part(whole.begin() + off, whole.begin() + off + len);
    ipv4_fields f{peer, us};
    f.id = 77;
    // Offsets count units of 8 bytes, so the fragment at byte 16 carries 2, with the
    // more-fragments bit set on all but the last.
    f.frag = static_cast<uint16_t>((more ? IPV4_MF : 0) | off / 8);
    return ipv4_packet(f, part);
  };
  receive(frag(16, 16, true));  // nothing pending yet: dropped
  EXPECT_EQ(ipv4_stats.reasm_fails, 1u);
  receive(frag(0, 16, true));
  receive(frag(32, 16, false));  // out of order: dropped, datagram waits
  receive(frag(0, 24, true));    // overlaps what is collected: dropped
  receive(frag(8, 16, true));    // overlaps too
  EXPECT_EQ(ipv4_stats.reasm_fails, 4u);
  EXPECT_TRUE(sink.got.empty());
  // The three dropped fragments must have left the first 16 bytes intact, since only the remaining
  // two are sent again to complete the 48.
  receive(frag(16, 16, true));
  receive(frag(32, 16, false));
  ASSERT_EQ(sink.got.size(), 1u);
  EXPECT_EQ(sink.got[0], payload);
  EXPECT_EQ(ipv4_stats.reasm_oks, 1u);
}

TEST_F(Ipv4Receive, PartialDatagramIsAbandonedAfterItsTimeout) {
  bytes whole = datagram(bytes(24));
  ipv4_fields f{peer, us};
  f.frag = IPV4_MF;
  receive(ipv4_packet(f, bytes(whole.begin(), whole.begin() + 16)));
  // Moving the clock does not run the timer by itself; retry_timers_check() does, and the expiry
  // counts as the first failure.
  fake_time_advance_ticks(FRAGMENT_TIMEOUT);
  retry_timers_check();
  EXPECT_EQ(ipv4_stats.reasm_fails, 1u);
  // Offset 2 without the more-fragments bit is the matching last half, bytes 16 to 31. It would
  // complete the datagram if the first half were still held, but now it counts as the second
  // failure.
  f.frag = 2;
  receive(ipv4_packet(f, bytes(whole.begin() + 16, whole.end())));
  EXPECT_TRUE(sink.got.empty());
  EXPECT_EQ(ipv4_stats.reasm_fails, 2u);
}

TEST(Ipv4Text, AddressesParseWithPrefixedBases) {
  uint32_t a = 0;
  EXPECT_TRUE(ipv4_address_from_text("0x0a.0.0.1", &a));
  EXPECT_EQ(a, ip4(10, 0, 0, 1));
  // A leading 0 means octal, so 010 is 8 and not 10, just as 0x means hexadecimal.
  EXPECT_TRUE(ipv4_address_from_text("010.0.0.1", &a));
  EXPECT_EQ(a, ip4(8, 0, 0, 1));
  for (const char* bad : {"1.2.3", "1.2.3.256", "1.2.3.4.", "1..2.3", "", "a.b.c.d", "1.2.3.4x"})
    EXPECT_FALSE(ipv4_address_from_text(bad, &a)) << bad;
  EXPECT_STREQ(ipv4_address_to_text(ip4(192, 168, 0, 1)), "192.168.0.1");
}

}  // namespace
