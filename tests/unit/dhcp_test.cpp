// DHCP option blocks, packets as settings, request building and the
// client's offer selection and NAK handling against a fake NIC.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/errors.h"
#include "core/feature.h"
#include "core/job.h"
#include "core/retry.h"
#include "core/settings/settings_table.h"
#include "net/cachedhcp.h"
#include "net/dhcp.h"
#include "net/ipv4.h"
#include "net/netdevice.h"
#include "tests/host/fake_netdev.h"
#include "tests/host/host_timer.h"
#include "tests/host/net_packets.h"
#include "tests/host/state_guard.h"
#include "tests/host/test_sinks.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

struct block {
  uint8_t data[64];
  dhcp_options opts;
  explicit block(std::vector<uint8_t> init = {}, size_t max = 64) {
    memset(data, 0, sizeof(data));
    memcpy(data, init.data(), init.size());
    dhcp_options_init(&opts, data, max, dhcp_options_no_realloc);
  }
  std::vector<uint8_t> used() const { return {data, data + opts.used_len}; }
};

TEST(DhcpOptions, TagsInsertionOrderAndEncapsulation) {
  EXPECT_EQ(dhcp_encap_tag(175, 177), 0xafb1u);
  EXPECT_EQ(dhcp_encap_tag(43, 6), 0x2b06u);
  EXPECT_TRUE(dhcp_option_tag_applies(0xfefe));
  EXPECT_FALSE(dhcp_option_tag_applies(0xfeff));

  block b({53, 1, 1, 255});
  EXPECT_EQ(b.opts.used_len, 4u);
  // New top-level options go before the end option, in order of insertion.
  const uint8_t v[2] = {7, 8};
  EXPECT_EQ(dhcp_option_set(&b.opts, 12, v, 2), 3);
  EXPECT_EQ(dhcp_options_store(&b.opts, 13, v, 1), 0);
  EXPECT_EQ(b.used(), (std::vector<uint8_t>{53, 1, 1, 12, 2, 7, 8, 13, 1, 7, 255}));
  // 175.177 creates option 175 holding it and an end byte, before the end.
  EXPECT_EQ(dhcp_options_store(&b.opts, 0xafb1, v, 2), 0);
  EXPECT_EQ(b.used(), (std::vector<uint8_t>{53, 1, 1, 12, 2, 7, 8, 13, 1, 7, 175, 5, 177, 2, 7,
                                            8, 255, 255}));
  // A second sub-option goes first inside the encapsulator.
  EXPECT_EQ(dhcp_options_store(&b.opts, 0xaf01, v, 1), 0);
  uint8_t out[4] = {};
  EXPECT_EQ(dhcp_options_fetch(&b.opts, 0xafb1, out, sizeof(out)), 2);
  EXPECT_EQ(out[1], 8);
  EXPECT_EQ(dhcp_options_fetch(&b.opts, 0xaf01, nullptr, 0), 1);
  // Replacing keeps the place; deleting both sub-options deletes option 175.
  EXPECT_EQ(dhcp_options_store(&b.opts, 12, v, 1), 0);
  EXPECT_EQ(b.data[3], 12);
  EXPECT_EQ(dhcp_options_store(&b.opts, 0xaf01, nullptr, 0), 0);
  EXPECT_EQ(dhcp_options_store(&b.opts, 0xafb1, nullptr, 0), 0);
  EXPECT_EQ(b.used(), (std::vector<uint8_t>{53, 1, 1, 12, 1, 7, 13, 1, 7, 255}));
  EXPECT_EQ(dhcp_option_find(&b.opts, 175, nullptr), error(ZENOENT, MC_NET, DHCPOPTS_MODULE));
  // Pads and end markers are not options.
  EXPECT_EQ(dhcp_options_store(&b.opts, 0, v, 1), error(ZENOTTY, MC_NET, DHCPOPTS_MODULE));
  EXPECT_EQ(dhcp_options_store(&b.opts, 255, v, 1), error(ZENOTTY, MC_NET, DHCPOPTS_MODULE));
  EXPECT_LT(dhcp_options_fetch(&b.opts, 255, out, 1), 0);
}

TEST(DhcpOptions, LengthsAndMalformedLists) {
  // Trailing pads do not count; an end option does.
  EXPECT_EQ(block({1, 1, 9, 255, 0, 0, 0}).opts.used_len, 4u);
  // A length byte pointing past the area ends every walk there.
  block bad({1, 1, 9, 2, 60, 5}, 6);
  EXPECT_EQ(bad.opts.used_len, 3u);
  EXPECT_EQ(dhcp_options_fetch(&bad.opts, 2, nullptr, 0), error(ZENOENT, MC_NET, DHCPOPTS_MODULE));
  EXPECT_NE(dhcp_options_check(&bad.opts), 0);
  block past_end({1, 1, 9, 255, 77}, 5);  // whatever follows the end option is not read
  EXPECT_EQ(dhcp_options_check(&past_end.opts), 0);
  // A lone tag byte at the end of the area has no length to read.
  block lone({1, 1, 9, 2}, 4);
  EXPECT_EQ(lone.opts.used_len, 3u);
  EXPECT_NE(dhcp_options_check(&lone.opts), 0);
  // An inner option running past its encapsulator is not found.
  block inner({175, 3, 1, 9, 0, 255});
  EXPECT_LT(dhcp_options_fetch(&inner.opts, 0xaf01, nullptr, 0), 0);

  // Growth in a full fixed area fails and leaves it unchanged.
  block full({12, 4, 'a', 'b', 'c', 'd', 255}, 7);
  std::vector<uint8_t> before = full.used();
  const uint8_t longer[5] = {'v', 'w', 'x', 'y', 'z'};
  EXPECT_EQ(dhcp_options_store(&full.opts, 12, longer, 5), error(ZENOSPC, MC_NET, DHCPOPTS_MODULE));
  EXPECT_EQ(full.used(), before);
  // No option's full length may pass 255.
  uint8_t big[254] = {};
  uint8_t area[300] = {};
  dhcp_options wide;
  dhcp_options_init(&wide, area, sizeof(area), dhcp_options_no_realloc);
  EXPECT_EQ(dhcp_options_store(&wide, 12, big, 254), error(ZENOSPC, MC_NET, DHCPOPTS_MODULE));
  EXPECT_EQ(dhcp_options_store(&wide, 12, big, 253), 0);
}

TEST(DhcpPacket, FixedFieldsAndOptions) {
  uint8_t buf[300] = {};
  dhcp_packet pkt;
  dhcp_packet_init(&pkt, buf, sizeof(buf));
  // An empty boot-file field lets option 67 answer; a filled field wins.
  EXPECT_EQ(dhcp_options_store(&pkt.options, 67, "opt", 3), 0);
  char out[16] = {};
  EXPECT_EQ(dhcp_packet_fetch(&pkt, 67, out, sizeof(out)), 3);
  memcpy(pkt.dhcphdr->file, "field.efi", 9);
  EXPECT_EQ(dhcp_packet_fetch(&pkt, 67, out, sizeof(out)), 9);
  EXPECT_EQ(std::string(out, 9), "field.efi");
  // Storing 175.2 fills your-address and deletes an encapsulated 175.2.
  const uint8_t addr[4] = {10, 0, 0, 5};
  EXPECT_EQ(dhcp_options_store(&pkt.options, 0xaf02, addr, 4), 0);
  EXPECT_EQ(dhcp_packet_store(&pkt, 0xaf02, addr, 4), 0);
  EXPECT_EQ(pkt.dhcphdr->yiaddr, ip4(10, 0, 0, 5));
  EXPECT_LT(dhcp_option_find(&pkt.options, 175, nullptr), 0);
  EXPECT_EQ(dhcp_packet_store(&pkt, 0xaf02, buf, 5), error(ZENOSPC, MC_NET, DHCPPKT_MODULE));
  // Settings of other scopes or out-of-range tags do not apply.
  setting scoped = {"x", nullptr, &setting_type_string, 12, &builtin_scope};
  EXPECT_FALSE(pkt.settings.op->applies(&pkt.settings, &scoped));
  setting ranged = {"x", nullptr, &setting_type_string, 0xff01, nullptr};
  EXPECT_FALSE(pkt.settings.op->applies(&pkt.settings, &ranged));
}

const uint8_t our_mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const uint8_t server_mac[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x01};
const uint8_t bcast_mac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// The job end of a DHCP session.
class DhcpClient : public ::testing::Test {
 protected:
  zuvo_test::root_state_guard restore_;
  fake_nic* nic = nullptr;
  job_sink sink;
  void SetUp() override {
    fake_time_reset();
    nic = fake_nic_alloc(our_mac);
    ASSERT_EQ(net_device_register(nic->netdev), 0);
    ASSERT_EQ(net_device_open(nic->netdev), 0);
  }
  void TearDown() override {
    if (sink.status == 1) interface_close(&sink.job, -1);
    retry_reset_for_test();
    ipv4_reset_for_test();
    cached_dhcp_reset_for_test();
    fake_nic_free(nic);
  }
  // Runs the retry timers at the current time; returns the DHCP payloads sent.
  std::vector<bytes> step() {
    size_t before = nic->sent.size();
    for (int i = 0; i < 4; i++) retry_timers_check();
    std::vector<bytes> out;
    for (size_t i = before; i < nic->sent.size(); i++)
      out.push_back(bytes(nic->sent[i].begin() + 14 + 20 + 8, nic->sent[i].end()));
    return out;
  }
  uint32_t xid() const { return dhcp_last_xid; }
  bytes reply(uint8_t type, uint32_t yiaddr, uint32_t server, std::vector<uint8_t> extra = {},
              uint32_t reply_xid = 0) {
    bytes p(240, 0);
    p[0] = 2;
    p[1] = 1;
    p[2] = 6;
    uint32_t x = reply_xid ? reply_xid : xid();
    memcpy(&p[4], &x, 4);
    memcpy(&p[16], &yiaddr, 4);
    memcpy(&p[28], our_mac, 6);
    p[236] = 99, p[237] = 130, p[238] = 83, p[239] = 99;
    p.insert(p.end(), {53, 1, type, 54, 4});
    const uint8_t* s = reinterpret_cast<const uint8_t*>(&server);
    p.insert(p.end(), s, s + 4);
    p.insert(p.end(), extra.begin(), extra.end());
    p.push_back(255);
    return p;
  }
  void deliver(const bytes& payload, uint32_t from, uint16_t sport = 67) {
    bytes udp = udp_datagram(from, 0xffffffffu, sport, 68, payload);
    nic->rx.push_back(eth_frame(bcast_mac, server_mac, 0x0800,
                                ipv4_packet({from, 0xffffffffu}, udp)));
    net_poll();
  }
  static int option_offset(const bytes& pkt, uint8_t tag) {
    for (size_t i = 240; i + 1 < pkt.size();) {
      if (pkt[i] == 0) { i++; continue; }
      if (pkt[i] == 255) break;
      if (pkt[i] == tag) return static_cast<int>(i);
      i += pkt[i + 1] + 2u;
    }
    return -1;
  }
  static uint32_t option_u32(const bytes& pkt, uint8_t tag) {
    int at = option_offset(pkt, tag);
    uint32_t v = 0;
    if (at >= 0) memcpy(&v, &pkt[at + 2], 4);
    return v;
  }
};

TEST_F(DhcpClient, RequestCarriesTheExactOptions) {
  uint8_t buf[DHCP_MIN_LEN];
  dhcp_packet pkt;
  ASSERT_EQ(dhcp_create_request(&pkt, nic->netdev, DHCPREQUEST, 0x11223344, ip4(10, 0, 0, 5), buf,
                                sizeof(buf)), 0);
  bytes expected = {53, 1, 3, 57, 2, 0x05, 0xc0, 93, 2, 0, 7, 94, 3, 1, 3, 10, 60, 32};
  for (char c : std::string("PXEClient:Arch:00007:UNDI:003010")) expected.push_back(c);
  expected.insert(expected.end(), {77, 4, 'Z', 'u', 'v', 'o', 55, 23, 1, 3, 6, 7, 12, 15, 17,
                                   26, 43, 60, 66, 67, 119, 128, 129, 130, 131, 132, 133, 134,
                                   135, 175, 203});
  uint8_t busid[5] = {};
  setting_fetch(&nic->netdev->settings.block, &busid_setting, nullptr, nullptr, busid, 5);
  // Every feature built here; SRP is not.
  expected.insert(expected.end(), {175, 36, 177, 5});
  expected.insert(expected.end(), busid, busid + 5);
  expected.insert(expected.end(), {235, 3, 1, 0, 0, 23, 1, 1, 36, 1, 1, 19, 1, 1, 17, 1, 1, 39,
                                   1, 1, 21, 1, 1, 38, 1, 1, 18, 1, 1});
  expected.insert(expected.end(), {61, 7, 1});
  expected.insert(expected.end(), our_mac, our_mac + 6);
  uint8_t uuid[16];
  if (setting_fetch_uuid(nullptr, &uuid_setting, uuid) >= 0) {
    expected.insert(expected.end(), {97, 17, 0});
    const uint8_t swapped[16] = {uuid[3], uuid[2], uuid[1], uuid[0], uuid[5], uuid[4],
                                 uuid[7], uuid[6], uuid[8], uuid[9], uuid[10], uuid[11],
                                 uuid[12], uuid[13], uuid[14], uuid[15]};
    expected.insert(expected.end(), swapped, swapped + 16);
  }
  expected.push_back(255);
  EXPECT_EQ(bytes(buf + 240, buf + dhcp_packet_len(&pkt)), expected);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[1], 1);
  EXPECT_EQ(buf[2], 6);
  EXPECT_EQ(pkt.dhcphdr->xid, 0x11223344u);
  EXPECT_EQ(pkt.dhcphdr->ciaddr, ip4(10, 0, 0, 5));
  EXPECT_EQ(memcmp(buf + 236, "\x63\x82\x53\x63", 4), 0);
  EXPECT_EQ(memcmp(buf + 28, our_mac, 6), 0);

  // A user class of the user's replaces the built-in one in place.
  ASSERT_EQ(setting_store(nullptr, &user_class_setting, "lab", 3), 0);
  ASSERT_EQ(dhcp_create_request(&pkt, nic->netdev, DHCPDISCOVER, 1, 0, buf, sizeof(buf)), 0);
  EXPECT_EQ(memcmp(buf + 240 + 50, "\x4d\x03lab\x37", 6), 0);
  setting_store(nullptr, &user_class_setting, nullptr, 0);
  EXPECT_EQ(dhcp_create_request(&pkt, nic->netdev, DHCPDISCOVER, 1, 0, buf, 300),
            error(ZENOSPC, MC_NET, DHCP_MODULE));
}

TEST_F(DhcpClient, FeatureListNamesOnlyTheFeaturesPresentInItsOwnOrder) {
  static const feature aoe = {"AoE", 18}, dns = {"DNS", 23}, banner_only = {"X", 0};
  const feature* rows[] = {&aoe, &banner_only, &dns};
  table_span<const feature> saved = features_table;
  features_table = {rows, rows + 3};
  uint8_t buf[DHCP_MIN_LEN];
  dhcp_packet pkt;
  int rc = dhcp_create_request(&pkt, nic->netdev, DHCPDISCOVER, 1, 0, buf, sizeof(buf));
  features_table = saved;
  ASSERT_EQ(rc, 0);
  bytes packet(buf, buf + dhcp_packet_len(&pkt));
  int at = option_offset(packet, 175);
  ASSERT_GE(at, 0);
  EXPECT_EQ(bytes(packet.begin() + at + 1 + 1 + 7, packet.begin() + at + 2 + packet[at + 1]),
            (bytes{235, 3, 1, 0, 0, 23, 1, 1, 18, 1, 1}));
}

TEST_F(DhcpClient, PrioritiesAndProxyOffers) {
  ASSERT_EQ(dhcp_start(&sink.job, nic->netdev), 0);
  std::vector<bytes> sent = step();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][240 + 2], DHCPDISCOVER);
  // Seconds: four per timer expiry so far (the first one sent this).
  EXPECT_EQ(sent[0][8] << 8 | sent[0][9], 4);

  uint32_t a = ip4(10, 0, 0, 1), b = ip4(10, 0, 0, 2), c = ip4(10, 0, 0, 3);
  // A negative priority is never used; of equal priorities the later wins.
  deliver(reply(DHCPOFFER, ip4(10, 0, 0, 50), a, {175, 3, 1, 1, 0xff}), a);
  deliver(reply(DHCPOFFER, ip4(10, 0, 0, 51), b), b);
  deliver(reply(DHCPOFFER, ip4(10, 0, 0, 52), c), c);
  // A reply for another transaction, or from the wrong port, changes nothing.
  deliver(reply(DHCPOFFER, ip4(10, 0, 0, 99), a, {}, 0x5a5a5a5a), a);
  deliver(reply(DHCPOFFER, ip4(10, 0, 0, 98), a), a, 4011);
  EXPECT_TRUE(step().empty());
  // After two seconds of discovery the held offer is requested.
  fake_time_advance_ticks(2049);
  sent = step();
  ASSERT_FALSE(sent.empty());
  sent = step().empty() ? sent : sent;
  bytes req = nic->sent.back();
  req.erase(req.begin(), req.begin() + 42);
  EXPECT_EQ(req[240 + 2], DHCPREQUEST);
  EXPECT_EQ(option_u32(req, 54), c);
  EXPECT_EQ(option_u32(req, 50), ip4(10, 0, 0, 52));

  deliver(reply(DHCPACK, ip4(10, 0, 0, 52), c, {1, 4, 255, 255, 255, 0}), c);
  EXPECT_EQ(sink.status, 0);
  settings_block* dhcp = settings_find_child(&nic->netdev->settings.block, "dhcp");
  ASSERT_NE(dhcp, nullptr);
  uint32_t ip = 0;
  EXPECT_GE(setting_fetch_ipv4(dhcp, &ip_setting, &ip), 0);
  EXPECT_EQ(ip, ip4(10, 0, 0, 52));
  settings_unregister(dhcp);
}

TEST_F(DhcpClient, ProxyOfferWithBootFileIsRegisteredWithoutAsking) {
  ASSERT_EQ(dhcp_start(&sink.job, nic->netdev), 0);
  step();
  uint32_t server = ip4(10, 0, 0, 1), proxy = ip4(10, 0, 0, 7);
  std::vector<uint8_t> pxe = {60, 9, 'P', 'X', 'E', 'C', 'l', 'i', 'e', 'n', 't',
                              67, 8, 'b', 'o', 'o', 't', '.', 'e', 'f', 'i'};
  bytes proxy_offer = reply(DHCPOFFER, 0, proxy, pxe);
  memcpy(&proxy_offer[20], &proxy, 4);  // server address
  deliver(proxy_offer, proxy);
  // An offer with a ProxyDHCP answer held goes to "request" at once.
  deliver(reply(DHCPOFFER, ip4(10, 0, 0, 60), server), server);
  bytes req(nic->sent.back().begin() + 42, nic->sent.back().end());
  step();
  req.assign(nic->sent.back().begin() + 42, nic->sent.back().end());
  EXPECT_EQ(req[240 + 2], DHCPREQUEST);
  // Two expiries (8), an offer (2) and a ProxyDHCP offer (1) held.
  EXPECT_EQ(req[8] << 8 | req[9], 11);
  deliver(reply(DHCPACK, ip4(10, 0, 0, 60), server), server);
  EXPECT_EQ(sink.status, 0);
  settings_block* pxeblock = settings_find_child(nullptr, "proxydhcp");
  ASSERT_NE(pxeblock, nullptr);
  char file[16] = {};
  EXPECT_EQ(setting_fetch_string(pxeblock, &filename_setting, file, sizeof(file)), 8);
  settings_unregister(settings_find_child(&nic->netdev->settings.block, "dhcp"));
  // The next configuration starts without it: its boot file is no longer
  // anyone's.
  job_sink again;
  interface_init(&again.job, &job_sink_desc, nullptr);
  ASSERT_EQ(dhcp_start(&again.job, nic->netdev), 0);
  EXPECT_EQ(settings_find_child(nullptr, "proxydhcp"), nullptr);
  EXPECT_LT(setting_fetch(nullptr, &filename_setting, nullptr, nullptr, nullptr, 0), 0);
  interface_close(&again.job, -1);
}

TEST_F(DhcpClient, NakFromTheRequestedServerRestartsDiscoveryAfresh) {
  ASSERT_EQ(dhcp_start(&sink.job, nic->netdev), 0);
  step();
  uint32_t a = ip4(10, 0, 0, 1), rogue = ip4(10, 0, 0, 66);
  deliver(reply(DHCPOFFER, ip4(10, 0, 0, 50), a, {175, 3, 1, 1, 5}), a);
  fake_time_advance_ticks(2049);
  step();
  step();
  bytes req(nic->sent.back().begin() + 42, nic->sent.back().end());
  ASSERT_EQ(req[240 + 2], DHCPREQUEST);

  // A NAK naming another server is ignored: the request goes on.
  deliver(reply(DHCPNAK, 0, rogue), rogue);
  fake_time_advance_ticks(300);
  step();
  req.assign(nic->sent.back().begin() + 42, nic->sent.back().end());
  EXPECT_EQ(req[240 + 2], DHCPREQUEST);

  // The requested server's NAK: discovery again one second later, with
  // the refused offer (priority 5) forgotten, so a plain offer is taken.
  size_t before = nic->sent.size();
  deliver(reply(DHCPNAK, 0, a), a);
  step();
  EXPECT_EQ(nic->sent.size(), before);
  fake_time_advance_ticks(1024);
  step();
  ASSERT_GT(nic->sent.size(), before);
  bytes disc(nic->sent.back().begin() + 42, nic->sent.back().end());
  EXPECT_EQ(disc[240 + 2], DHCPDISCOVER);
  uint32_t b = ip4(10, 0, 0, 2);
  deliver(reply(DHCPOFFER, ip4(10, 0, 0, 70), b), b);
  fake_time_advance_ticks(2049);
  step();
  step();
  req.assign(nic->sent.back().begin() + 42, nic->sent.back().end());
  EXPECT_EQ(req[240 + 2], DHCPREQUEST);
  EXPECT_EQ(option_u32(req, 54), b);
  EXPECT_EQ(option_u32(req, 50), ip4(10, 0, 0, 70));
}

TEST_F(DhcpClient, MalformedRepliesAreCountedAndDropped) {
  ASSERT_EQ(dhcp_start(&sink.job, nic->netdev), 0);
  step();
  uint32_t a = ip4(10, 0, 0, 1);
  uint32_t before = dhcp_malformed_replies;
  bytes shortpkt = reply(DHCPOFFER, ip4(10, 0, 0, 50), a);
  shortpkt.resize(200);
  deliver(shortpkt, a);
  bytes overrun = reply(DHCPOFFER, ip4(10, 0, 0, 50), a);
  overrun.pop_back();
  overrun.insert(overrun.end(), {67, 200, 'x'});
  deliver(overrun, a);
  EXPECT_EQ(dhcp_malformed_replies, before + 2);
  // Nothing was selected: after two seconds discovery simply goes on.
  fake_time_advance_ticks(2049);
  step();
  bytes last(nic->sent.back().begin() + 42, nic->sent.back().end());
  EXPECT_EQ(last[240 + 2], DHCPDISCOVER);
}

TEST_F(DhcpClient, SynthesisedAckLeavesOutCredentials) {
  ASSERT_EQ(setting_store(nullptr, &username_setting, "admin", 5), 0);
  ASSERT_EQ(setting_store(nullptr, &password_setting, "secret", 6), 0);
  ASSERT_EQ(setting_store(nullptr, &hostname_setting, "global", 6), 0);
  ASSERT_EQ(setting_store(&nic->netdev->settings.block, &hostname_setting, "mine", 4), 0);
  const uint8_t san[] = {'d', 'i', 's', 'k'};
  ASSERT_EQ(setting_store(nullptr, &san_filename_setting, san, 4), 0);
  uint8_t buf[1024];
  ASSERT_EQ(fake_dhcp_ack_create(nic->netdev, buf, sizeof(buf)), 0);
  dhcp_packet pkt;
  dhcp_packet_init(&pkt, buf, sizeof(buf));
  char text[16] = {};
  EXPECT_EQ(dhcp_packet_fetch(&pkt, 12, text, sizeof(text)), 4);
  EXPECT_EQ(std::string(text, 4), "mine");
  EXPECT_EQ(dhcp_packet_fetch(&pkt, dhcp_encap_tag(175, 188), nullptr, 0), 4);
  EXPECT_LT(dhcp_packet_fetch(&pkt, dhcp_encap_tag(175, 190), nullptr, 0), 0);
  EXPECT_LT(dhcp_packet_fetch(&pkt, dhcp_encap_tag(175, 191), nullptr, 0), 0);
  // Without ProxyDHCP and boot-server blocks the boot-server ACK is the ACK.
  uint8_t bs[1024];
  ASSERT_EQ(fake_pxe_boot_server_ack_create(nic->netdev, bs, sizeof(bs)), 0);
  EXPECT_EQ(memcmp(buf, bs, sizeof(buf)), 0);
  for (const setting* s : {&username_setting, &password_setting, &hostname_setting,
                           &san_filename_setting})
    setting_store(nullptr, s, nullptr, 0);
}

TEST_F(DhcpClient, CachedPacketsAreKeptOnceAndClaimedByTheirDevice) {
  bytes ack = reply(DHCPACK, ip4(10, 0, 0, 9), ip4(10, 0, 0, 1));
  ack.resize(400, 0);  // trailing pad is dropped on recording
  ASSERT_EQ(cached_dhcp_record(&cached_dhcpack, ack.data(), ack.size()), 0);
  EXPECT_EQ(cached_dhcpack.dhcppkt->options.max_len, cached_dhcpack.dhcppkt->options.used_len);
  EXPECT_EQ(cached_dhcp_record(&cached_pxebs, ack.data(), ack.size()),
            error(ZEEXIST, MC_CORE, CACHEDHCP_MODULE));
  EXPECT_EQ(cached_dhcp_record(&cached_pxebs, ack.data(), 100),
            error(ZEINVAL, MC_CORE, CACHEDHCP_MODULE));
  const uint8_t other_mac[6] = {2, 0, 0, 0, 0, 1};
  fake_nic* other = fake_nic_alloc(other_mac);
  ASSERT_EQ(net_device_register(other->netdev), 0);
  EXPECT_EQ(settings_find_child(&other->netdev->settings.block, "dhcp"), nullptr);
  ASSERT_NE(cached_dhcpack.dhcppkt, nullptr);
  EXPECT_EQ(cached_dhcp_apply(&cached_dhcpack, nic->netdev), 0);
  EXPECT_EQ(cached_dhcpack.dhcppkt, nullptr);
  settings_block* dhcp = settings_find_child(&nic->netdev->settings.block, "dhcp");
  ASSERT_NE(dhcp, nullptr);
  settings_unregister(dhcp);
  fake_nic_free(other);
}

}  // namespace
