// Neighbour discovery and the "ipv6" configurator against a fake NIC:
// solicitations answered, option walks, router solicitations with back-off,
// router advertisements turned into settings, routes and DHCPv6.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/errors.h"
#include "core/retry.h"
#include "core/settings/settings_table.h"
#include "net/dhcpv6.h"
#include "net/icmp.h"
#include "net/ifmgmt.h"
#include "net/ipv6.h"
#include "net/ndp.h"
#include "tests/host/fake_netdev.h"
#include "tests/host/host_console.h"
#include "tests/host/host_timer.h"
#include "tests/host/net_packets.h"
#include "tests/host/state_guard.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

const uint8_t our_mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const uint8_t router_mac[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x01};
const uint8_t all_nodes_mac[6] = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
const uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::string text_of(const uint8_t* a) { return ipv6_address_to_text(a); }

// Builds a 32-byte prefix information option: the length byte 4 counts units of 8 bytes. The valid
// lifetime goes in at offset 4, the preferred lifetime at offset 8 stays 0x3840 (14400 seconds)
// whatever `valid` is, and the 16 prefix bytes follow four reserved ones.
bytes prefix_option(const char* prefix, uint8_t len, uint8_t flags, uint32_t valid = 86400) {
  bytes o = {3, 4, len, flags, 0, 0, 0, 0, 0, 0, 0x38, 0x40, 0, 0, 0, 0};
  store_be32(&o[4], valid);
  ip6addr p = ip6(prefix);
  o.insert(o.end(), p.begin(), p.end());
  return o;
}

// Type 1 carries the sender's link-layer address, type 2 the target's. Two header bytes plus a
// 6-byte MAC make exactly one 8-byte unit, so no padding is needed.
bytes ll_option(uint8_t type, const uint8_t* mac) {
  bytes o = {type, 1};
  o.insert(o.end(), mac, mac + 6);
  return o;
}

// Fixture with one fake NIC, registered and opened but not yet configured, so a test decides when
// "ipv6" configuration starts. Frames go in through receive_icmp() and come out in nic->sent, and
// time moves when a test advances the fake clock. The state guard is the first member, so it is
// destroyed last, after TearDown() has run.
class Ndp : public ::testing::Test {
 protected:
  zuvo_test::root_state_guard restore_;
  fake_nic* nic = nullptr;
  // Link-local address made from our_mac: 0x52 with the universal/local bit flipped is 0x50, and
  // ff:fe goes in the middle, so 52:54:00:12:34:56 gives 5054:00ff:fe12:3456.
  ip6addr link = ip6("fe80::5054:ff:fe12:3456");
  ip6addr router = ip6("fe80::1");
  const net_device_configurator* ipv6 = net_device_configurator_find("ipv6");
  void SetUp() override {
    fake_time_reset();
    nic = fake_nic_alloc(our_mac);
    nic->mode = completion_mode::in_transmit;
    ASSERT_EQ(net_device_register(nic->netdev), 0);
    ASSERT_EQ(net_device_open(nic->netdev), 0);
    ASSERT_NE(ipv6, nullptr);
  }
  void TearDown() override {
    setting_store(nullptr, &uuid_setting, nullptr, 0);
    fake_nic_free(nic);
    retry_reset_for_test();
    ipv6_reset_for_test();
  }
  // A failed ASSERT here returns from this helper alone; the calling test carries on with the
  // failure recorded.
  void with_uuid() { ASSERT_EQ(setting_store(nullptr, &uuid_setting, uuid, 16), 0); }
  int config_rc() { return net_device_configuration_of(nic->netdev, ipv6)->rc; }
  // Wraps the body in ICMPv6, IPv6 and Ethernet, queues the frame and polls once, so a caller can
  // check the effects right after the call. The defaults, hop limit 255 and code 0, are what a
  // valid neighbour discovery message must have; tests of refusals override them one at a time.
  void receive_icmp(const ip6addr& from, const ip6addr& to, uint8_t type, const bytes& body,
                    const uint8_t* to_mac = all_nodes_mac, uint8_t hop_limit = 255,
                    uint8_t code = 0) {
    nic->rx.push_back(eth_frame(to_mac, router_mac, 0x86dd,
                                ipv6_packet({from, to, 58, hop_limit},
                                            icmpv6_message(from, to, type, code, body))));
    net_poll();
  }
  // Gives the message without its first four bytes (type, code, checksum), which receive_icmp()
  // has added. The fixed part here is 12 bytes with the router lifetime at offset 2, so options
  // start at offset 16 of the complete message.
  bytes advertisement(uint8_t flags, uint16_t lifetime, std::initializer_list<bytes> options) {
    bytes b = {64, flags, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    store_be16(&b[2], lifetime);
    for (const bytes& o : options) b.insert(b.end(), o.begin(), o.end());
    return b;
  }
  void advertise(uint8_t flags, uint16_t lifetime, std::initializer_list<bytes> options) {
    receive_icmp(router, ip6("ff02::1"), 134, advertisement(flags, lifetime, options));
  }
  std::string fetch_text(settings_block* block, const setting* s) {
    char text[128] = {};
    int rc = setting_fetch_formatted(block, s, nullptr, nullptr, text, sizeof(text));
    return rc < 0 ? "error" : text;
  }
  // The one frame an ICMPv6 packet to an off-link address leaves as, or
  // nothing when it is not sent.
  bytes send_off_link() {
    // Earlier frames are dropped so that the count below covers this packet alone. This also ends
    // the life of any reference a test still holds into nic->sent.
    nic->sent.clear();
    socket_address sa = sockaddr_ipv6(ip6("2001:db8:99::1"), 9);
    io_buffer* iobuf = io_buffer_alloc(128 + 8);
    // The 128 reserved bytes are headroom, into which the lower layers put their headers in front
    // of the 8-byte payload.
    io_buffer_reserve(iobuf, 128);
    memset(io_buffer_put(iobuf, 8), 0, 8);
    int rc = ipv6_transmit(iobuf, &icmpv6_protocol, nullptr, &sa, nullptr, nullptr);
    // EXPECT is used because the ASSERT macros cannot return from a function that has a result. A
    // failure gives back an empty frame, which callers must test for before they index it.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(nic->sent.size(), 1u);
    return rc == 0 && nic->sent.size() == 1 ? nic->sent[0] : bytes{};
  }
  settings_block* ndp_block() { return settings_find_child(&nic->netdev->settings.block, "ndp"); }
  // Router solicitations sent so far (ICMPv6 type 133 to ff02::2).
  size_t solicitations() {
    // Offsets assume a 14-byte Ethernet header and a 40-byte IPv6 header without extensions: the
    // next-header byte is at 14 + 6 and the ICMPv6 type at 54. The total is cumulative until
    // nic->sent is cleared, so callers compare it before and after a step.
    size_t n = 0;
    for (const bytes& f : nic->sent)
      if (f.size() > 54 && f[14 + 6] == 58 && f[54] == 133) n++;
    return n;
  }
};

TEST_F(Ndp, SolicitationForOurAddressIsAnsweredOthersAreIgnored) {
  ip6addr peer = ip6("fe80::9");
  // Four reserved bytes come first, so the target address starts at offset 4 of the body; the
  // second half of the test overwrites it there.
  bytes body = {0, 0, 0, 0};
  body.insert(body.end(), link.begin(), link.end());
  bytes sllao = ll_option(1, router_mac);
  body.insert(body.end(), sllao.begin(), sllao.end());
  // The solicited-node group is ff02::1:ff00:0 plus the low 24 bits of the address, here 12:3456.
  // Its Ethernet address is 33:33 followed by the group's last four bytes, ff:12:34:56.
  ip6addr group = ip6("ff02::1:ff12:3456");
  const uint8_t group_mac[6] = {0x33, 0x33, 0xff, 0x12, 0x34, 0x56};
  receive_icmp(peer, group, 135, body, group_mac);
  ASSERT_EQ(nic->sent.size(), 1u);
  const bytes& na = nic->sent[0];
  EXPECT_EQ(memcmp(na.data(), router_mac, 6), 0);
  EXPECT_EQ(text_of(&na[14 + 8]), text_of(link.data()));
  EXPECT_EQ(text_of(&na[14 + 24]), "fe80::9");
  const uint8_t* icmp = &na[54];
  EXPECT_EQ(icmp[0], 136);
  // 0x60 is solicited (0x40) plus override (0x20). The target address follows at offset 8, and the
  // option with our MAC at 8 + 16 = 24.
  EXPECT_EQ(icmp[4], 0x60);
  EXPECT_EQ(text_of(icmp + 8), text_of(link.data()));
  EXPECT_EQ(bytes(icmp + 24, icmp + 32), (bytes{2, 1, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56}));
  bytes message(icmp, na.data() + na.size());
  // The checksum is computed again in a copy, at offset 2. The copy stays equal to the message
  // only if the frame already carried the right value.
  bytes check = message;
  ipv6_upper_checksum(link, peer, 58, check, 2);
  EXPECT_EQ(check, message);
  // The sender is now a known neighbour.
  neighbour* n = neighbour_find(nic->netdev, &ipv6_protocol, peer.data());
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(memcmp(n->ll_dest, router_mac, 6), 0);

  // A solicitation for somebody else's address is not answered.
  ip6addr other = ip6("fe80::77");
  memcpy(&body[4], other.data(), 16);
  receive_icmp(peer, ip6("ff02::1:ff00:77"), 135, body);
  EXPECT_EQ(nic->sent.size(), 1u);
}

TEST_F(Ndp, OptionWalkRefusesMalformedOptions) {
  socket_address src = sockaddr_ipv6(router, 0);
  const int einval = error(ZEINVAL, MC_NET, NDP_MODULE, 2);
  // Option lengths count 8-byte units. {9, 2, ...} claims 16 bytes where 8 remain, a zero length
  // would never advance the walk, a single byte cannot hold both type and length, and a prefix
  // option of length 1 is 8 bytes where 32 are needed.
  struct {
    const char* name;
    bytes options;
    int rc;
  } cases[] = {
      {"none", {}, 0},
      {"unknown option skipped", {9, 1, 0, 0, 0, 0, 0, 0}, 0},
      {"length zero", {9, 0, 0, 0, 0, 0, 0, 0}, einval},
      {"longer than the rest", {9, 2, 0, 0, 0, 0, 0, 0}, einval},
      {"one byte left", {9, 1, 0, 0, 0, 0, 0, 0, 1}, einval},
      {"short prefix", {3, 1, 64, 0xc0, 0, 0, 0, 0}, einval},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    bytes msg = advertisement(0, 0, {c.options});
    // The walk is called directly on a complete message, so the four ICMPv6 header bytes are put
    // back in front and the options begin at 4 + 12 = 16.
    msg.insert(msg.begin(), {134, 0, 0, 0});
    EXPECT_EQ(ndp_options(nic->netdev, &src, msg.data(), 16, msg.size()), c.rc);
  }
  // Through the stack a malformed advertisement or solicitation is counted
  // and dropped.
  uint32_t bad = nic->netdev->rx_stats.bad;
  advertise(0, 1800, {{9, 0, 0, 0, 0, 0, 0, 0}});
  receive_icmp(router, link, 135, bytes{0, 0, 0}, our_mac);
  EXPECT_EQ(nic->netdev->rx_stats.bad, bad + 2);
  EXPECT_EQ(ndp_block(), nullptr);

  // Only the link itself may speak neighbour discovery: a hop limit below
  // 255 (forwarded from elsewhere), a non-zero code, or an advertisement
  // from a router's global address are refused.
  ASSERT_EQ(net_device_configure(nic->netdev, ipv6), 0);
  retry_timers_check();
  bytes ra = advertisement(0, 1800, {prefix_option("2001:db8:1::", 64, 0xc0)});
  // The same advertisement is sent three times with one thing wrong each time. With the
  // solicitation of hop limit 1 below that makes four refusals, which added to the earlier two
  // gives bad + 6. Sent once more unaltered it is accepted, so its contents were not the reason.
  receive_icmp(router, ip6("ff02::1"), 134, ra, all_nodes_mac, 64);
  receive_icmp(router, ip6("ff02::1"), 134, ra, all_nodes_mac, 255, 1);
  receive_icmp(ip6("2001:db8::1"), ip6("ff02::1"), 134, ra);
  bytes ns = {0, 0, 0, 0};
  ns.insert(ns.end(), link.begin(), link.end());
  bytes sllao = ll_option(1, router_mac);
  ns.insert(ns.end(), sllao.begin(), sllao.end());
  size_t sent = nic->sent.size();
  receive_icmp(ip6("fe80::9"), link, 135, ns, our_mac, 1);
  EXPECT_EQ(nic->sent.size(), sent);
  EXPECT_EQ(nic->netdev->rx_stats.bad, bad + 6);
  EXPECT_EQ(ndp_block(), nullptr);
  receive_icmp(router, ip6("ff02::1"), 134, ra);
  EXPECT_NE(ndp_block(), nullptr);
}

TEST_F(Ndp, SolicitationsBackOffUntilTheConfigurationTimesOut) {
  ASSERT_EQ(net_device_configure(nic->netdev, ipv6), 0);
  EXPECT_EQ(config_rc(), NETDEV_CONFIG_INCOMPLETE);
  std::vector<uint64_t> at;
  // Time moves one tick per pass, so a solicitation is recorded at the exact tick it leaves. The
  // limit of 5000 ends the loop if the configuration never times out.
  for (uint64_t t = 0; t < 5000 && config_rc() == NETDEV_CONFIG_INCOMPLETE; t++) {
    size_t before = solicitations();
    retry_timers_check();
    if (solicitations() > before) at.push_back(fake_ticks());
    fake_time_advance_ticks(1);
  }
  // The gaps double: 128, 256, 512, 1024. The last wait is 2048 ticks, so failure comes at 1920 +
  // 2048 = 3968; the tolerance covers the tick added after the check that saw it.
  EXPECT_EQ(at, (std::vector<uint64_t>{0, 128, 384, 896, 1920}));
  EXPECT_EQ(config_rc(), error(ZETIMEDOUT, MC_NET, NDP_MODULE));
  EXPECT_NEAR(static_cast<double>(fake_ticks()), 3968, 2);
  // The solicitation goes to the all-routers group with our link address.
  const bytes& rs = nic->sent[0];
  const uint8_t routers_mac[6] = {0x33, 0x33, 0x00, 0x00, 0x00, 0x02};
  EXPECT_EQ(memcmp(rs.data(), routers_mac, 6), 0);
  EXPECT_EQ(text_of(&rs[14 + 24]), "ff02::2");
  EXPECT_EQ(text_of(&rs[14 + 8]), text_of(link.data()));
  EXPECT_EQ(bytes(rs.begin() + 54 + 4, rs.end()), (bytes{0, 0, 0, 0, 1, 1, 0x52, 0x54, 0, 0x12,
                                                          0x34, 0x56}));
}

TEST_F(Ndp, AdvertisementBecomesSettingsAndRoutes) {
  ASSERT_EQ(net_device_configure(nic->netdev, ipv6), 0);
  retry_timers_check();
  // A recursive DNS server option: 3 units make 24 bytes, an 8-byte head with lifetime 0x0e10
  // (3600 seconds) and one 16-byte address.
  bytes rdnss = {25, 3, 0, 0, 0, 0, 0x0e, 0x10};
  ip6addr dns = ip6("2001:db8:1::53");
  rdnss.insert(rdnss.end(), dns.begin(), dns.end());
  advertise(0, 1800, {ll_option(1, router_mac),
                      prefix_option("2001:db8:1::", 64, NDP_PREFIX_ON_LINK | NDP_PREFIX_AUTONOMOUS),
                      prefix_option("2001:db8:2::", 64, NDP_PREFIX_AUTONOMOUS),
                      prefix_option("2001:db8:3::", 56, NDP_PREFIX_ON_LINK | NDP_PREFIX_AUTONOMOUS),
                      prefix_option("2001:db8:4::", 64, NDP_PREFIX_ON_LINK, 0), rdnss});
  EXPECT_EQ(config_rc(), 0);
  settings_block* ndp = ndp_block();
  ASSERT_NE(ndp, nullptr);
  EXPECT_EQ(ndp->order, -2);
  // Child blocks are numbered by prefix option: the link-layer option sent first takes no number.
  settings_block* one = settings_find_child(ndp, "1");
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(fetch_text(one, &ip6_setting), "2001:db8:1:0:5054:ff:fe12:3456");
  EXPECT_EQ(fetch_text(one, &len6_setting), "64");
  EXPECT_EQ(fetch_text(one, &gateway6_setting), "fe80::1");
  // Without the on-link flag the length is 255; the autonomous flag needs
  // a 64-bit prefix; a prefix no longer valid gives no address.
  uint8_t len6 = 0;
  EXPECT_EQ(setting_fetch(settings_find_child(ndp, "2"), &len6_setting, nullptr, nullptr, &len6, 1),
            1);
  EXPECT_EQ(len6, 255);
  settings_block* three = settings_find_child(ndp, "3");
  // The block's own fetch is called directly, with a copy it may modify, so that its exact error
  // code can be checked.
  setting request = ip6_setting;
  uint8_t addr[16];
  EXPECT_EQ(three->op->fetch(three, &request, addr, sizeof(addr)), error(ZEINVAL, MC_NET, NDP_MODULE));
  EXPECT_LT(setting_fetch(settings_find_child(ndp, "4"), &ip6_setting, nullptr, nullptr, nullptr, 0),
            0);
  // Options are readable by tag from the "ndp" block.
  EXPECT_EQ(fetch_text(ndp, &ndp_dns6_setting), "2001:db8:1::53");
  EXPECT_EQ(fetch_text(nullptr, &ndp_dns6_setting), "2001:db8:1::53");
  // The tag arguments are option type, offset, length and which occurrence, counted from 0. One
  // RDNSS option was sent, so asking for occurrence 1 finds nothing.
  const setting second_rdnss = {"rdnss2", nullptr, nullptr, ndp_setting_tag(25, 8, 16, 1),
                                &ndp_settings_scope};
  EXPECT_LT(setting_fetch(ndp, &second_rdnss, nullptr, nullptr, nullptr, 0), 0);
  const setting lifetime = {"rdnss-life", nullptr, nullptr, ndp_setting_tag(25, 4, 4),
                            &ndp_settings_scope};
  setting fetched;
  uint8_t life[4];
  EXPECT_EQ(setting_fetch(ndp, &lifetime, nullptr, &fetched, life, 4), 4);
  // The setting was declared without a type; the fetched copy reports hex as the default.
  EXPECT_EQ(fetched.type, &setting_type_hex);
  // Bytes 20 to 27 are asked of a 24-byte option, so the range runs past its end.
  setting too_far = {"x", nullptr, nullptr, ndp_setting_tag(25, 20, 8), &ndp_settings_scope};
  EXPECT_EQ(ndp->op->fetch(ndp, &too_far, nullptr, 0), error(ZEINVAL, MC_NET, NDP_MODULE));

  zuvo_test::console_clear();
  // Prefix 2, whose length was 255, is listed as /128. Prefixes 3 and 4 gave no address and so
  // have no line.
  route_print_all();
  EXPECT_EQ(zuvo_test::console_output(),
            "net0: 2001:db8:1:0:5054:ff:fe12:3456/64 gw fe80::1\n"
            "net0: 2001:db8:2:0:5054:ff:fe12:3456/128 gw fe80::1\n"
            "net0: fe80::5054:ff:fe12:3456/64\n");

  // The router is a known neighbour: an off-link packet goes straight to it.
  bytes frame = send_off_link();
  ASSERT_FALSE(frame.empty());
  EXPECT_EQ(memcmp(frame.data(), router_mac, 6), 0);
  EXPECT_EQ(text_of(&frame[14 + 8]), "2001:db8:1:0:5054:ff:fe12:3456");

  // A second advertisement after the first was taken changes nothing.
  advertise(0, 0, {prefix_option("2001:db8:5::", 64, NDP_PREFIX_ON_LINK | NDP_PREFIX_AUTONOMOUS)});
  EXPECT_EQ(ndp_block(), ndp);
  EXPECT_EQ(settings_find_child(ndp, "5"), nullptr);
}

// A managed network may advertise its router without any prefix: the
// address then comes from DHCPv6 (here stored by hand) and off-link
// traffic still needs the advertised router.
TEST_F(Ndp, AdvertisementWithoutPrefixesStillGivesTheDefaultRouter) {
  // The managed flag starts DHCPv6, which needs a UUID; without one the configuration would fail.
  with_uuid();
  ASSERT_EQ(net_device_configure(nic->netdev, ipv6), 0);
  retry_timers_check();
  advertise(NDP_RA_MANAGED, 1800, {ll_option(1, router_mac)});
  ip6addr leased = ip6("2001:db8:7::15");
  // No prefix length is stored with the address, and the route below still comes out as /64.
  ASSERT_EQ(setting_store(&nic->netdev->settings.block, &ip6_setting, leased.data(), 16), 0);
  zuvo_test::console_clear();
  route_print_all();
  EXPECT_EQ(zuvo_test::console_output(),
            "net0: 2001:db8:7::15/64 gw fe80::1\n"
            "net0: fe80::5054:ff:fe12:3456/64\n");
  bytes frame = send_off_link();
  ASSERT_FALSE(frame.empty());
  EXPECT_EQ(memcmp(frame.data(), router_mac, 6), 0);
  EXPECT_EQ(text_of(&frame[14 + 8]), "2001:db8:7::15");

  // A router that is not a default router (lifetime 0) gives no route.
  net_device_close(nic->netdev);
  // The address stored by hand belongs to the device's own settings and outlives the close, so
  // what differs in the second listing is the missing gateway.
  ASSERT_EQ(net_device_open(nic->netdev), 0);
  ASSERT_EQ(net_device_configure(nic->netdev, ipv6), 0);
  retry_timers_check();
  advertise(NDP_RA_MANAGED, 0, {ll_option(1, router_mac)});
  zuvo_test::console_clear();
  route_print_all();
  EXPECT_EQ(zuvo_test::console_output(),
            "net0: 2001:db8:7::15/64\n"
            "net0: fe80::5054:ff:fe12:3456/64\n");
}

TEST_F(Ndp, ManagedAndOtherFlagsStartDhcpv6) {
  with_uuid();
  // With both flags set the managed one wins: a Solicit asks for an address, while an
  // Information-Request fetches other settings alone.
  struct {
    uint8_t flags;
    uint8_t message_type;
  } cases[] = {{NDP_RA_OTHER, DHCPV6_INFORMATION_REQUEST},
               {NDP_RA_MANAGED | NDP_RA_OTHER, DHCPV6_SOLICIT}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.flags);
    ASSERT_EQ(net_device_configure(nic->netdev, ipv6), 0);
    retry_timers_check();
    // Drops the router solicitation, leaving just what follows the advertisement to be searched.
    nic->sent.clear();
    advertise(c.flags, 1800, {prefix_option("2001:db8:1::", 64, NDP_PREFIX_ON_LINK)});
    // The configuration waits for DHCPv6, whose first message goes out now.
    EXPECT_EQ(config_rc(), NETDEV_CONFIG_INCOMPLETE);
    // The fake clock stands still here, so whatever leaves in these passes was due at once.
    for (int i = 0; i < 4; i++) retry_timers_check();
    bool sent = false;
    for (const bytes& f : nic->sent) {
      if (f.size() < 62 || f[14 + 6] != 17) continue;
      EXPECT_EQ(text_of(&f[14 + 24]), "ff02::1:2");
      // UDP starts at 14 + 40 = 54 with source port 546 (client) and destination port 547
      // (server). Its header is 8 bytes, so the DHCPv6 message type is at 62.
      EXPECT_EQ(load_be16(&f[54]), 546);
      EXPECT_EQ(load_be16(&f[56]), 547);
      EXPECT_EQ(f[62], c.message_type);
      sent = true;
    }
    // Without this flag a run that sent no DHCPv6 message would pass, because the checks in the
    // loop would never execute.
    EXPECT_TRUE(sent);
    // Closing the device ends both.
    net_device_close(nic->netdev);
    EXPECT_NE(config_rc(), NETDEV_CONFIG_INCOMPLETE);
    ASSERT_EQ(net_device_open(nic->netdev), 0);
  }
  // Without a UUID DHCPv6 cannot start and the configuration fails.
  ASSERT_EQ(setting_store(nullptr, &uuid_setting, nullptr, 0), 0);
  ASSERT_EQ(net_device_configure(nic->netdev, ipv6), 0);
  retry_timers_check();
  advertise(NDP_RA_OTHER, 1800, {});
  EXPECT_LT(config_rc(), 0);
  EXPECT_NE(config_rc(), NETDEV_CONFIG_INCOMPLETE);
}

}  // namespace
