// IPv6: address and socket-address text, the link-local block, routes from
// settings, transmit through NDP, receive checks and extension headers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/errors.h"
#include "core/lib/string.h"
#include "core/retry.h"
#include "core/settings/settings_table.h"
#include "net/ifmgmt.h"
#include "net/ipv6.h"
#include "net/udp.h"
#include "tests/host/fake_netdev.h"
#include "tests/host/host_console.h"
#include "tests/host/host_timer.h"
#include "tests/host/net_packets.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// The link-local address used throughout follows from these bytes: 0x52 with bit 0x02 flipped is
// 0x50, and ff:fe goes between the third and fourth bytes, which gives fe80::5054:ff:fe12:3456.
// Changing them means changing the link member and the expected texts too.
const uint8_t our_mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const uint8_t peer_mac[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x09};
const uint8_t other_mac[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x0a};

// The converter takes no output buffer, so its result is copied into a string at once; two
// addresses can then be compared within one expectation.
std::string text_of(const ip6addr& a) { return ipv6_address_to_text(a.data()); }

TEST(Ipv6Text, FormsAndRoundTrips) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of two equal runs
      {"0:0:0:0:0:0:0:1", "::1"},
      {"::", "::"},
      {"1::", "1::"},
      {"fe80::5054:ff:fe12:3456", "fe80::5054:ff:fe12:3456"},
      {"1:0:2:0:3:0:4:0", "1:0:2:0:3:0:4:0"},  // no two adjacent zero groups
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"FFFF:0:0:1::", "ffff:0:0:1::"},
  };
  // Each row is parsed and then formatted, so the right column is the canonical form and not an
  // echo of the input. A single zero group is written as 0: "1:2:3:4:5:6:7::" comes back ending in
  // ":7:0".
  for (auto& c : cases) {
    uint8_t a[16];
    ASSERT_EQ(ipv6_address_from_text(c.in, a), 0) << c.in;
    EXPECT_STREQ(ipv6_address_to_text(a), c.out) << c.in;
  }
  // In order: two "::", nine groups, seven groups without "::", a colon with nothing after or
  // before it, five digits in a group, "::" with eight groups already present, a letter that is no
  // hex digit, empty text, dotted IPv4 and a trailing space.
  const char* bad[] = {"1::2::3", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "1:", ":1", "12345::",
                       "1:2:3:4:5:6:7:8::", "g::", "", "1.2.3.4", "::1 "};
  for (const char* b : bad) {
    uint8_t a[16];
    EXPECT_EQ(ipv6_address_from_text(b, a), error(ZEINVAL, MC_NET, IPV6_MODULE)) << b;
  }
  // The "ipv6" setting type is the same code with the settings module's errors.
  char out[48];
  uint8_t raw[16];
  // Parsing returns the binary length, 16 bytes, while formatting returns the text length without
  // its terminator: "2001:db8::1" has 11 characters.
  EXPECT_EQ(setting_type_parse(&setting_type_ipv6, "2001:db8::1", raw, sizeof(raw)), 16);
  EXPECT_EQ(setting_type_format(&setting_type_ipv6, raw, 16, out, sizeof(out)), 11);
  EXPECT_STREQ(out, "2001:db8::1");
  EXPECT_EQ(setting_type_parse(&setting_type_ipv6, "1::2::3", raw, 16), error(ZEINVAL, MC_CORE, 12));

  // A multicast address carries its scope in the low four bits of its second byte, so ff05 gives
  // 5. Unicast addresses are placed on the same scale by prefix: 2 for link-local, 5 for fec0, 8
  // for fd00 and 14 for global.
  EXPECT_EQ(ipv6_scope(ip6("ff05::1").data()), 5u);
  EXPECT_EQ(ipv6_scope(ip6("fe80::1").data()), 2u);
  EXPECT_EQ(ipv6_scope(ip6("fec0::1").data()), 5u);
  EXPECT_EQ(ipv6_scope(ip6("fd00::1").data()), 8u);
  EXPECT_EQ(ipv6_scope(ip6("2001:db8::1").data()), 14u);
}

// Fixture with one registered, open device. The routes, counters and timers it touches are global,
// so a test relies on the previous one having put them back.
class Ipv6 : public ::testing::Test {
 protected:
  // Holds each device made by add(), so that TearDown can free them; nic is the first one, printed
  // as net0.
  std::vector<fake_nic*> nics;
  fake_nic* nic = nullptr;
  ip6addr link = ip6("fe80::5054:ff:fe12:3456");
  ip6addr peer = ip6("fe80::9");
  void SetUp() override {
    fake_time_reset();
    nic = add(our_mac);
  }
  // Waiting retry timers are dropped before the devices are freed, and the IPv6 state is reset
  // last. Tests compare counters with absolute values, such as out_no_routes equal to 1, so
  // nothing may carry over.
  void TearDown() override {
    retry_reset_for_test();
    for (fake_nic* n : nics) fake_nic_free(n);
    ipv6_reset_for_test();
  }
  // A device has to be registered before it can be opened. With open false it stays registered but
  // closed, which is how the route test gets its "(inaccessible)" line.
  fake_nic* add(const uint8_t* mac, bool open = true) {
    fake_nic* n = fake_nic_alloc(mac);
    nics.push_back(n);
    EXPECT_EQ(net_device_register(n->netdev), 0);
    if (open) EXPECT_EQ(net_device_open(n->netdev), 0);
    n->mode = completion_mode::in_transmit;
    return n;
  }
  // Leaves headroom in front of the data so that lower layers can prepend headers in place; an
  // IPv6 and an Ethernet header together need 54 of the 128 bytes. The copy is skipped for empty
  // data, whose pointer may be null. Callers hand the buffer on and do not free it.
  static io_buffer* buffer_of(const bytes& data, size_t headroom = 128) {
    io_buffer* iobuf = io_buffer_alloc(headroom + data.size());
    io_buffer_reserve(iobuf, headroom);
    if (!data.empty()) memcpy(io_buffer_put(iobuf, data.size()), data.data(), data.size());
    return iobuf;
  }
  // Builds a UDP datagram by hand and gives it straight to ipv6_transmit. The ports in the header
  // stay zero; port 9 appears only in the socket address.
  int send_udp(const ip6addr& dest, const bytes& payload, uint16_t scope_id = 0) {
    socket_address sa = sockaddr_ipv6(dest, 9, scope_id);
    uint8_t hdr[8] = {};
    bytes datagram(hdr, hdr + 8);
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    // The length counts the 8-byte header too, so a payload of "hi" stores 10. It has to be in
    // place before the checksum is taken over it.
    store_be16(&datagram[4], static_cast<uint16_t>(datagram.size()));
    // Summed while the checksum field is still zero and without the pseudo-header, because the
    // source address is not known until a route is chosen. ipv6_transmit completes the value.
    uint16_t partial = tcpip_checksum(datagram.data(), datagram.size());
    memcpy(&datagram[6], &partial, 2);
    io_buffer* iobuf = buffer_of(datagram);
    // The last argument points at the checksum inside the buffer's own data, so the transmit path
    // can update it in place.
    return ipv6_transmit(iobuf, &udp_protocol, nullptr, &sa, nullptr,
                         reinterpret_cast<uint16_t*>(iobuf->data + 6));
  }
  // Goes the whole way through the receive path: the packet is framed as Ethernet type 0x86dd from
  // the peer, queued on the device and picked up by one poll.
  void deliver(const bytes& ip_packet, const uint8_t* to_mac = our_mac) {
    nic->rx.push_back(eth_frame(to_mac, peer_mac, 0x86dd, ip_packet));
    net_poll();
  }
  // Stores typed text, as a user would enter it, into the device's own block unless another block
  // is named.
  void store(const setting* s, const char* text, settings_block* block = nullptr) {
    ASSERT_EQ(setting_store_parsed(block ? block : &nic->netdev->settings.block, s, text), 0);
  }
  // Clears the captured console first, so that the returned text is the route listing alone.
  std::string routes() {
    zuvo_test::console_clear();
    route_print_all();
    return zuvo_test::console_output();
  }
};

TEST_F(Ipv6, LinkBlockGivesTheLinkLocalAddressAndItsRoute) {
  settings_block* link_block = settings_find_child(&nic->netdev->settings.block, "link");
  ASSERT_NE(link_block, nullptr);
  char text[64];
  ASSERT_GT(setting_fetch_formatted(link_block, &ip6_setting, nullptr, nullptr, text,
                                    sizeof(text)), 0);
  EXPECT_STREQ(text, "fe80::5054:ff:fe12:3456");
  uint8_t len6 = 0;
  // Fetch returns the number of bytes, here 1 for a one-byte setting; the prefix length itself
  // arrives in len6.
  EXPECT_EQ(setting_fetch(link_block, &len6_setting, nullptr, nullptr, &len6, 1), 1);
  EXPECT_EQ(len6, 64);
  // A link-local address has no router, so asking this block for a gateway has to fail and not
  // return zeros.
  EXPECT_LT(setting_fetch(link_block, &gateway6_setting, nullptr, nullptr, nullptr, 0), 0);
  // The block is read-only and answers only IPv6 settings.
  EXPECT_LT(setting_store(link_block, &ip6_setting, link.data(), 16), 0);
  EXPECT_LT(setting_fetch(link_block, &ip_setting, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_TRUE(ipv6_has_address(nic->netdev, link.data()));
  EXPECT_EQ(routes(), "net0: fe80::5054:ff:fe12:3456/64\n");
  // The glue routes by family: 1500 bytes less the 40-byte header.
  socket_address sa = sockaddr_ipv6(ip6("fe80::9"), 80);
  EXPECT_EQ(tcpip_path_mtu(&sa), 1460u);
  EXPECT_EQ(tcpip_route_net_device(&sa), nic->netdev);
}

TEST_F(Ipv6, RoutesFromTypedSettingsPrefixesAndGateways) {
  // A pure prefix: no bit beyond the prefix length.
  settings_block* lab = settings_find_or_create_child(&nic->netdev->settings.block, "lab");
  ASSERT_NE(lab, nullptr);
  store(&ip6_setting, "2001:db8::", lab);
  // Storing the prefix length makes 2001:db8:: a /60. No address bit lies beyond bit 60, so the
  // route is an on-link prefix without an address of ours.
  store(&len6_setting, "60", lab);
  ipv6_miniroute* prefix = nullptr;
  // The length alone identifies the route, since the only other one at this point is the
  // link-local /64.
  list_for_each_entry(r, &ipv6_miniroutes, ipv6_miniroute, list)
    if (r->prefix_len == 60) prefix = r;
  ASSERT_NE(prefix, nullptr);
  // Sixty bits are three full groups (48 bits) and twelve bits of the fourth, which is fff0.
  EXPECT_EQ(text_of(ip6addr(prefix->prefix_mask, prefix->prefix_mask + 16)),
            "ffff:ffff:ffff:fff0::");
  EXPECT_EQ(prefix->flags, 0u);

  // No prefix length is stored in this block, yet the listing below shows /64, so that is the
  // default.
  store(&ip6_setting, "2001:db8:1::5");
  store(&gateway6_setting, "fe80::1");
  fake_nic* closed = add(other_mac, false);
  // The order of the lines is part of the check. The net1 address comes from other_mac in the same
  // way as the first: 52:54:00:00:00:0a gives 5054:ff:fe00:a.
  EXPECT_EQ(routes(),
            "net0: 2001:db8:1::5/64 gw fe80::1\n"
            "net0: 2001:db8::/60 (no address)\n"
            "net0: fe80::5054:ff:fe12:3456/64\n"
            "net1: fe80::5054:ff:fe00:a/64 (inaccessible)\n");
  (void)closed;

  // Within a prefix the destination stays; elsewhere the router is next hop.
  ip6addr dest = ip6("2001:db8:1::77");
  // The destination is passed by pointer and overwritten with the next hop, so dest is read after
  // each call and set afresh before the next. Scope id 0 does not tie the lookup to one device.
  ipv6_miniroute* r = ipv6_route(0, dest.data());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(text_of(dest), "2001:db8:1::77");
  dest = ip6("2001:db8:99::1");
  r = ipv6_route(0, dest.data());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(text_of(dest), "fe80::1");
  EXPECT_EQ(text_of(ip6addr(r->address, r->address + 16)), "2001:db8:1::5");
  // A scope id of another device finds nothing; without the gateway nothing
  // routes off-link and the send fails as unreachable.
  dest = ip6("2001:db8:99::1");
  EXPECT_EQ(ipv6_route(static_cast<uint16_t>(closed->netdev->index), dest.data()), nullptr);
  // A null value of length 0 deletes the setting, and the routes are rebuilt without the gateway.
  ASSERT_EQ(setting_store(&nic->netdev->settings.block, &gateway6_setting, nullptr, 0), 0);
  EXPECT_EQ(send_udp(ip6("2001:db8:99::1"), {1}), error(ZENETUNREACH, MC_NET, IPV6_MODULE));
  EXPECT_EQ(ipv6_stats.out_no_routes, 1u);
  // Prefix lengths above 128 are taken as 128.
  store(&len6_setting, "200");
  // At 128 bits no bit of 2001:db8:1::5 lies beyond the prefix, as with the lab block above, yet
  // this one must still count as an address of ours.
  bool host_route = false;
  list_for_each_entry(rr, &ipv6_miniroutes, ipv6_miniroute, list)
    if (rr->prefix_len == 128) host_route = (rr->flags & IPV6_HAS_ADDRESS) != 0;
  EXPECT_TRUE(host_route);
}

TEST_F(Ipv6, SocketAddressTextAndScopes) {
  socket_address sa = {};
  // With no device open, a link-local address keeps scope id 0.
  net_device_close(nic->netdev);
  ASSERT_EQ(socket_address_from_text("fe80::1", &sa), 0);
  EXPECT_EQ(sa.family, AF_IPV6);
  EXPECT_EQ(sa.scope_id, 0);
  // Scope id 0 names no device, so a link-local address prints with the placeholder suffix.
  EXPECT_STREQ(socket_address_to_text(&sa), "fe80::1%UNKNOWN");
  ASSERT_EQ(net_device_open(nic->netdev), 0);
  // With a device open, a link-local address without a suffix takes that device's index as its
  // scope id.
  ASSERT_EQ(socket_address_from_text("fe80::1", &sa), 0);
  EXPECT_EQ(sa.scope_id, nic->netdev->index);
  ASSERT_EQ(socket_address_from_text("fe80::1%net0", &sa), 0);
  EXPECT_EQ(sa.scope_id, nic->netdev->index);
  EXPECT_STREQ(socket_address_to_text(&sa), "fe80::1%net0");
  // Brackets are accepted and dropped. A global address needs no scope, so the id stays 0 and no
  // suffix is printed.
  ASSERT_EQ(socket_address_from_text("[2001:db8::1]", &sa), 0);
  EXPECT_EQ(sa.scope_id, 0);
  EXPECT_STREQ(socket_address_to_text(&sa), "2001:db8::1");
  // Three refusals: a suffix naming no existing device, an opening bracket without its partner,
  // and a host name, which this parser does not resolve.
  EXPECT_LT(socket_address_from_text("fe80::1%net7", &sa), 0);
  EXPECT_LT(socket_address_from_text("[fe80::1", &sa), 0);
  EXPECT_LT(socket_address_from_text("host.example", &sa), 0);
}

TEST_F(Ipv6, UnicastWaitsForNeighbourDiscoveryMulticastGoesAtOnce) {
  // Both sends succeed although the peer's hardware address is unknown; the datagrams wait on the
  // neighbour entry. Running the timers then emits a single solicitation for the two of them.
  ASSERT_EQ(send_udp(peer, {'h', 'i'}), 0);
  ASSERT_EQ(send_udp(peer, {'!'}), 0);
  retry_timers_check();
  // A neighbour solicitation to the solicited-node group of the target.
  ASSERT_EQ(nic->sent.size(), 1u);
  // This reference points into nic->sent, so it is used only before deliver() below causes more
  // frames to be added.
  const bytes& ns = nic->sent[0];
  // An IPv6 multicast address maps to 33:33 followed by its last four bytes; ff02::1:ff00:9 ends
  // in ff 00 00 09.
  const uint8_t group_mac[6] = {0x33, 0x33, 0xff, 0x00, 0x00, 0x09};
  EXPECT_EQ(memcmp(ns.data(), group_mac, 6), 0);
  EXPECT_EQ(load_be16(&ns[12]), 0x86dd);
  // Offset 14 skips the Ethernet header. Within the IPv6 header the source is at 8 to 23 and the
  // destination at 24 to 39.
  EXPECT_EQ(text_of(ip6addr(&ns[14 + 24], &ns[14 + 40])), "ff02::1:ff00:9");
  EXPECT_EQ(text_of(ip6addr(&ns[14 + 8], &ns[14 + 24])), text_of(link));
  // Next header 58 is ICMPv6. The hop limit must be 255, since neighbour discovery messages with
  // any lower value are discarded by receivers.
  EXPECT_EQ(ns[14 + 6], 58);
  EXPECT_EQ(ns[14 + 7], 255);
  const uint8_t* icmp = &ns[14 + 40];
  EXPECT_EQ(icmp[0], 135);
  EXPECT_EQ(text_of(ip6addr(icmp + 8, icmp + 24)), "fe80::9");
  // The source link-layer address option: type 1, length 1 in units of eight bytes, then our
  // hardware address.
  EXPECT_EQ(bytes(icmp + 24, icmp + 32), (bytes{1, 1, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56}));
  // Sums a pseudo-header (both addresses, length 32, next header 58) and continues over the
  // message. With the stored checksum included, a correct message gives 0.
  EXPECT_EQ(tcpip_checksum_continue(
                [&] {
                  bytes ps(40, 0);
                  memcpy(&ps[0], &ns[14 + 8], 32);
                  store_be32(&ps[32], 32);
                  ps[39] = 58;
                  return tcpip_checksum(ps.data(), ps.size());
                }(),
                icmp, 32),
            0);

  // The advertisement completes the entry; both packets go, in order.
  bytes na_body = {0x60, 0, 0, 0};
  // The body is a flags word with the solicited and override bits, the target address and a type 2
  // option with the peer's hardware address.
  na_body.insert(na_body.end(), peer.begin(), peer.end());
  na_body.insert(na_body.end(), {2, 1});
  na_body.insert(na_body.end(), peer_mac, peer_mac + 6);
  deliver(ipv6_packet({peer, link, 58}, icmpv6_message(peer, link, 136, 0, na_body)));
  // One solicitation and the two datagrams that were waiting.
  ASSERT_EQ(nic->sent.size(), 3u);
  for (int i = 1; i <= 2; i++) {
    const bytes& f = nic->sent[i];
    EXPECT_EQ(memcmp(f.data(), peer_mac, 6), 0);
    EXPECT_EQ(f[14], 0x60);
    EXPECT_EQ(f[14 + 6], 17);
    // The payload length leaves out the 14-byte Ethernet and the 40-byte IPv6 header.
    EXPECT_EQ(load_be16(&f[14 + 4]), f.size() - 14 - 40);
    bytes udp(f.begin() + 54, f.end());
    bytes check = udp;
    // Recomputes the checksum in a copy with the full pseudo-header. An unchanged copy proves that
    // the partial sum from send_udp was completed correctly.
    ipv6_upper_checksum(link, peer, 17, check, 6);
    EXPECT_EQ(check, udp);  // the checksum sent is the one the pseudo-header gives
  }
  // The two-byte payload "hi" was sent first, so it must be in the first frame after the
  // solicitation.
  EXPECT_EQ(nic->sent[1].size(), 54u + 8 + 2);

  // Multicast maps straight onto the link layer.
  ASSERT_EQ(send_udp(ip6("ff02::1:2"), {1}, static_cast<uint16_t>(nic->netdev->index)), 0);
  const uint8_t mc_mac[6] = {0x33, 0x33, 0x00, 0x01, 0x00, 0x02};
  EXPECT_EQ(memcmp(nic->sent.back().data(), mc_mac, 6), 0);
  // The solicitation itself was multicast, so the count is 2 with this datagram.
  EXPECT_EQ(ipv6_stats.out_mcast_pkts, 2u);
}

TEST_F(Ipv6, ReceiveChecksAndExtensionHeaders) {
  xfer_sink sink;
  socket_address local = sockaddr_ipv6(ip6("::"), 4000);
  ASSERT_EQ(udp_open_socket(&sink.xfer, nullptr, &local), 0);
  bytes udp = udp6_datagram(peer, link, 7, 4000, {'o', 'k'});
  // Builds an extension header. Its length byte counts eight-byte units after the first, so six
  // option bytes give a length of 0; the options have to fill the header to a multiple of eight.
  auto ext = [](uint8_t next, std::initializer_list<uint8_t> options) {
    bytes h = {next, 0};
    h.insert(h.end(), options);
    h[1] = static_cast<uint8_t>(h.size() / 8 - 1);
    return h;
  };
  auto with = [&](std::initializer_list<bytes> headers) {
    bytes p;
    for (const bytes& h : headers) p.insert(p.end(), h.begin(), h.end());
    p.insert(p.end(), udp.begin(), udp.end());
    return p;
  };
  const int einval_exthdr = error(ZEINVAL, MC_NET, IPV6_MODULE, 3);
  // Each row gives the result expected and whether "ok" reaches the socket. Option type 0x80 has
  // its top bits set and so may not be skipped when unknown; an option length of 9 runs past the 4
  // bytes left; a header length of 5 claims 48 bytes where 8 exist. A fragment header with offset
  // 0 and no more to come is a whole datagram.
  struct {
    const char* name;
    bytes packet;
    int rc;
    bool delivered;
  } cases[] = {
      {"plain", ipv6_packet({peer, link, 17}, udp), 0, true},
      {"short", bytes(39, 0x60), error(ZEINVAL, MC_NET, IPV6_MODULE, 1), false},
      {"version", ipv6_packet({peer, link, 17, 255, 4}, udp),
       error(ZENOTSUP, MC_NET, IPV6_MODULE, 1), false},
      {"truncated", ipv6_packet({peer, link, 17, 255, 6, 10}, udp),
       error(ZEINVAL, MC_NET, IPV6_MODULE, 2), false},
      {"not ours", ipv6_packet({peer, ip6("fe80::77"), 17}, udp), error(ZEPIPE, MC_NET, IPV6_MODULE),
       false},
      {"padn", ipv6_packet({peer, link, 0}, with({ext(17, {1, 4, 0, 0, 0, 0})})), 0, true},
      {"pad1s", ipv6_packet({peer, link, 60}, with({ext(17, {0, 0, 0, 0, 0, 0})})), 0, true},
      {"must not skip", ipv6_packet({peer, link, 0}, with({ext(17, {0x80, 4, 0, 0, 0, 0})})),
       error(ZENOTSUP, MC_NET, IPV6_MODULE, 2), false},
      {"option past header", ipv6_packet({peer, link, 0}, with({ext(17, {1, 9, 0, 0, 0, 0})})),
       einval_exthdr, false},
      {"chain", ipv6_packet({peer, link, 0}, with({ext(43, {1, 4, 0, 0, 0, 0}),
                                                   ext(60, {0, 0, 0, 0, 0, 0}),
                                                   ext(17, {1, 4, 0, 0, 0, 0})})),
       0, true},
      {"header past end", ipv6_packet({peer, link, 60}, bytes{17, 5, 1, 4, 0, 0, 0, 0}),
       einval_exthdr, false},
      {"nothing after header", ipv6_packet({peer, link, 17}, bytes{1, 2, 3}), einval_exthdr, false},
      {"atomic fragment", ipv6_packet({peer, link, 44}, with({bytes{17, 0, 0, 0, 0, 0, 0, 1}})), 0,
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink is shared by all rows, so each one checks growth and not a total.
    size_t before = sink.got.size();
    ipv6_stats = {};
    io_buffer* iobuf = buffer_of(c.packet);
    EXPECT_EQ(ipv6_receive(iobuf, nic->netdev, our_mac, peer_mac, 0), c.rc);
    EXPECT_EQ(sink.got.size(), before + (c.delivered ? 1 : 0));
    if (c.delivered) EXPECT_EQ(sink.got.back(), (bytes{'o', 'k'}));
  }
  // The loop clears the counters on each pass, so the truncated packet is sent once more to look
  // at its counter.
  ipv6_stats = {};
  io_buffer* truncated = buffer_of(ipv6_packet({peer, link, 17, 255, 6, 10}, udp));
  ipv6_receive(truncated, nic->netdev, our_mac, peer_mac, 0);
  EXPECT_EQ(ipv6_stats.in_truncated_pkts, 1u);
  // Link padding beyond the payload length is trimmed before UDP sees it.
  bytes padded = ipv6_packet({peer, link, 17}, udp);
  padded.insert(padded.end(), 6, 0xee);
  EXPECT_EQ(ipv6_receive(buffer_of(padded), nic->netdev, our_mac, peer_mac, 0), 0);
  // A frame to a link multicast address needs no address of ours.
  EXPECT_EQ(ipv6_receive(buffer_of(ipv6_packet({peer, ip6("ff02::1"), 17},
                                               udp6_datagram(peer, ip6("ff02::1"), 7, 4000, {1}))),
                         nic->netdev, nullptr, peer_mac, LL_MULTICAST),
            0);
  // The counters were cleared above and the padded packet was unicast, so only the last one
  // counts.
  EXPECT_EQ(ipv6_stats.in_mcast_pkts, 1u);
  interface_close(&sink.xfer, 0);
}

TEST_F(Ipv6, FragmentsReassembleInOrder) {
  xfer_sink sink;
  socket_address local = sockaddr_ipv6(ip6("::"), 4000);
  ASSERT_EQ(udp_open_socket(&sink.xfer, nullptr, &local), 0);
  bytes payload(40);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i);
  bytes udp = udp6_datagram(peer, link, 7, 4000, payload);  // 48 bytes
  // Cuts a piece out of the datagram. Offsets must be multiples of 8, because the low three bits
  // of that field are flags: offset 16 with more to come is stored as 17.
  auto fragment = [&](size_t offset, size_t len, bool more, uint32_t id) {
    bytes f = {17, 0, 0, 0, 0, 0, 0, 0};
    store_be16(&f[2], static_cast<uint16_t>(offset | (more ? 1 : 0)));
    store_be32(&f[4], id);
    f.insert(f.end(), udp.begin() + static_cast<long>(offset),
             udp.begin() + static_cast<long>(offset + len));
    return ipv6_packet({peer, link, 44}, f);
  };
  EXPECT_EQ(ipv6_receive(buffer_of(fragment(0, 16, true, 7)), nic->netdev, our_mac, peer_mac, 0), 0);
  // One of another datagram and one out of order are dropped and counted.
  EXPECT_EQ(ipv6_receive(buffer_of(fragment(16, 16, true, 8)), nic->netdev, our_mac, peer_mac, 0), 0);
  // Bytes 16 to 31 are still missing, so this piece at offset 32 cannot be appended. Dropping it
  // is no error for the caller: the result is 0 and only reasm_fails shows it.
  EXPECT_EQ(ipv6_receive(buffer_of(fragment(32, 16, false, 7)), nic->netdev, our_mac, peer_mac, 0), 0);
  EXPECT_TRUE(sink.got.empty());
  EXPECT_EQ(ipv6_stats.reasm_fails, 2u);
  // Sending the missing middle and then the end completes the datagram, so the two drops left the
  // started reassembly intact.
  EXPECT_EQ(ipv6_receive(buffer_of(fragment(16, 16, true, 7)), nic->netdev, our_mac, peer_mac, 0), 0);
  EXPECT_EQ(ipv6_receive(buffer_of(fragment(32, 16, false, 7)), nic->netdev, our_mac, peer_mac, 0), 0);
  ASSERT_EQ(sink.got.size(), 1u);
  EXPECT_EQ(sink.got[0], payload);
  EXPECT_EQ(ipv6_stats.reasm_oks, 1u);
  interface_close(&sink.xfer, 0);
}

}  // namespace
