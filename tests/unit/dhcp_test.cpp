// DHCP option blocks, packets as settings, request building and the
// client's offer selection and NAK handling against a fake NIC.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/feature.h"
#include "core/job.h"
#include "core/retry.h"
#include "core/settings/settings_table.h"
#include "net/cachedhcp.h"
#include "net/dhcp.h"
#include "net/ipv4.h"
#include "net/neighbour.h"
#include "net/netdevice.h"
#include "shell/autoboot.h"
#include "tests/host/fake_netdev.h"
#include "tests/host/host_console.h"
#include "tests/host/host_timer.h"
#include "tests/host/net_packets.h"
#include "tests/host/state_guard.h"
#include "tests/host/test_sinks.h"
#include "tests/host/ticker.h"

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
  // No option's value may pass 255 bytes (its length byte).
  uint8_t big[256] = {};
  uint8_t area[300] = {};
  dhcp_options wide;
  dhcp_options_init(&wide, area, sizeof(area), dhcp_options_no_realloc);
  EXPECT_EQ(dhcp_options_store(&wide, 12, big, 256), error(ZENOSPC, MC_NET, DHCPOPTS_MODULE));
  EXPECT_EQ(dhcp_options_store(&wide, 12, big, 255), 0);
  EXPECT_EQ(area[0], 12);
  EXPECT_EQ(area[1], 255);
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

// A value longer than one option holds comes split over several instances:
// reads join them in order (an encapsulator's before its inner options are
// looked up), and a store replaces the whole value.
TEST(DhcpOptions, SplitOptionsAreJoined) {
  block b({43, 6, 9, 6, 0x80, 0, 3, 'a',  // the menu begins in the first 43
           119, 2, 'x', 'y',
           43, 6, 'b', 'c', 10, 2, 1, 'P',  // and ends in the second, before 43.10
           119, 1, 'z', 255});
  uint8_t out[8] = {};
  EXPECT_EQ(dhcp_options_fetch(&b.opts, dhcp_encap_tag(43, 9), out, sizeof(out)), 6);
  EXPECT_EQ(bytes(out, out + 6), (bytes{0x80, 0, 3, 'a', 'b', 'c'}));
  EXPECT_EQ(dhcp_options_fetch(&b.opts, dhcp_encap_tag(43, 10), out, sizeof(out)), 2);
  EXPECT_EQ(bytes(out, out + 2), (bytes{1, 'P'}));
  // A short buffer takes the start; the length is the whole value's.
  memset(out, 0, sizeof(out));
  EXPECT_EQ(dhcp_options_fetch(&b.opts, 119, out, 2), 3);
  EXPECT_EQ(bytes(out, out + 3), (bytes{'x', 'y', 0}));
  EXPECT_EQ(dhcp_options_store(&b.opts, 119, "q", 1), 0);
  EXPECT_EQ(dhcp_options_fetch(&b.opts, 119, out, sizeof(out)), 1);
  EXPECT_EQ(out[0], 'q');
  EXPECT_EQ(dhcp_options_check(&b.opts), 0);
}

// RFC 3396: the value of an option is the data of all its instances in
// the options field, concatenated in order (no overload is used here).
bytes rfc3396_value(const uint8_t* options, size_t len, uint8_t tag, int* instances = nullptr) {
  bytes value;
  int n = 0;
  for (size_t i = 0; i < len;) {
    if (options[i] == 0) {
      i++;
      continue;
    }
    if (options[i] == 255) break;
    if (i + 1 >= len || i + 2 + options[i + 1] > len) {
      ADD_FAILURE() << "option " << int(options[i]) << " runs past the area";
      break;
    }
    if (options[i] == tag) {
      value.insert(value.end(), options + i + 2, options + i + 2 + options[i + 1]);
      n++;
    }
    i += 2 + options[i + 1];
  }
  if (instances) *instances = n;
  return value;
}
bytes rfc3396_value(const bytes& options, uint8_t tag, int* instances = nullptr) {
  return rfc3396_value(options.data(), options.size(), tag, instances);
}

bytes pattern(size_t n, uint8_t seed) {
  bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 8));
  return b;
}

// A value longer than one option holds is stored as several instances that
// join to it; so is an encapsulator that outgrows one option. What does
// not fit leaves the area as it was.
TEST(DhcpOptions, LongValuesAreStoredSplit) {
  uint8_t area[1000] = {53, 1, 5, 255};
  dhcp_options opts;
  dhcp_options_init(&opts, area, sizeof(area), dhcp_options_no_realloc);
  auto used = [&] { return bytes(area, area + opts.used_len); };
  struct {
    uint32_t tag;
    size_t len;
  } values[] = {{119, 450}, {119, 255}, {67, 256}, {119, 600}, {119, 12}, {67, 0}};
  for (const auto& v : values) {
    SCOPED_TRACE(testing::Message() << v.tag << " of " << v.len);
    bytes value = pattern(v.len, static_cast<uint8_t>(v.len));
    ASSERT_EQ(dhcp_options_store_split(&opts, v.tag, value.data(), value.size()), 0);
    int instances = 0;
    EXPECT_EQ(rfc3396_value(used(), static_cast<uint8_t>(v.tag), &instances), value);
    EXPECT_EQ(instances, static_cast<int>((v.len + 254) / 255));
    EXPECT_EQ(rfc3396_value(used(), 53), bytes{5});
    EXPECT_EQ(area[opts.used_len - 1], 255);  // still before the end option
    bytes fetched(v.len + 1);
    EXPECT_EQ(dhcp_options_fetch(&opts, v.tag, fetched.data(), fetched.size()),
              v.len ? static_cast<int>(v.len) : error(ZENOENT, MC_NET, DHCPOPTS_MODULE));
  }

  // A PXE menu and prompt (43.9, 43.10) together larger than one option 43.
  bytes menu = pattern(200, 1), prompt = pattern(80, 2);
  const uint8_t control = 8;
  ASSERT_EQ(dhcp_options_store_split(&opts, dhcp_encap_tag(43, 6), &control, 1), 0);
  ASSERT_EQ(dhcp_options_store_split(&opts, dhcp_encap_tag(43, 9), menu.data(), menu.size()), 0);
  ASSERT_EQ(dhcp_options_store_split(&opts, dhcp_encap_tag(43, 10), prompt.data(), prompt.size()),
            0);
  int instances = 0;
  bytes list = rfc3396_value(used(), 43, &instances);
  EXPECT_EQ(instances, 2);
  EXPECT_EQ(rfc3396_value(list, 6), bytes{8});
  EXPECT_EQ(rfc3396_value(list, 9), menu);
  EXPECT_EQ(rfc3396_value(list, 10), prompt);
  // Changed and removed again in the split list.
  ASSERT_EQ(dhcp_options_store_split(&opts, dhcp_encap_tag(43, 9), "m", 1), 0);
  list = rfc3396_value(used(), 43);
  EXPECT_EQ(rfc3396_value(list, 9), bytes{'m'});
  EXPECT_EQ(rfc3396_value(list, 10), prompt);
  for (uint32_t inner : {6, 9, 10})
    ASSERT_EQ(dhcp_options_store_split(&opts, dhcp_encap_tag(43, inner), nullptr, 0), 0);
  EXPECT_EQ(dhcp_option_find(&opts, 43, nullptr), error(ZENOENT, MC_NET, DHCPOPTS_MODULE));

  // Too long for the area: refused, nothing changed (the old value kept).
  bytes before = used();
  bytes huge = pattern(990, 3);
  EXPECT_EQ(dhcp_options_store_split(&opts, 119, huge.data(), huge.size()),
            error(ZENOSPC, MC_NET, DHCPOPTS_MODULE));
  EXPECT_EQ(dhcp_options_store_split(&opts, dhcp_encap_tag(43, 1), huge.data(), huge.size()),
            error(ZENOSPC, MC_NET, DHCPOPTS_MODULE));
  EXPECT_EQ(used(), before);
  EXPECT_EQ(dhcp_options_check(&opts), 0);
  // Room for a new encapsulator but not for what it would hold: none is
  // left behind.
  uint8_t small[16] = {53, 1, 5, 12, 5, 'a', 'b', 'c', 'd', 'e', 255};
  dhcp_options tight;
  dhcp_options_init(&tight, small, sizeof(small), dhcp_options_no_realloc);
  const bytes was(small, small + sizeof(small));
  EXPECT_EQ(dhcp_options_store_split(&tight, dhcp_encap_tag(43, 1), "wxyz", 4),
            error(ZENOSPC, MC_NET, DHCPOPTS_MODULE));
  EXPECT_EQ(bytes(small, small + sizeof(small)), was);
  EXPECT_EQ(tight.used_len, 11u);
}

// Option overload (52) lends the boot-file (1) and server-name (2) fields to
// options, read after the options field: their bytes are never a file or
// server name then, and a value may run on from the options field.
TEST(DhcpPacket, OverloadedFieldsHoldOptions) {
  uint8_t buf[300] = {};
  dhcp_packet pkt;
  dhcp_packet_init(&pkt, buf, sizeof(buf));
  const uint8_t options[] = {52, 1, 3, 67, 4, 'b', 'o', 'o', 't', 255};
  const uint8_t file[] = {67, 4, '.', 'e', 'f', 'i', 12, 3, 'p', 'c', '1', 255};
  const uint8_t sname[] = {66, 8, '1', '0', '.', '0', '.', '0', '.', '7', 255};
  memcpy(buf + 240, options, sizeof(options));
  memcpy(pkt.dhcphdr->file, file, sizeof(file));
  memcpy(pkt.dhcphdr->sname, sname, sizeof(sname));
  dhcp_options_update_length(&pkt.options);
  char out[16] = {};
  EXPECT_EQ(dhcp_packet_fetch(&pkt, 67, out, sizeof(out)), 8);
  EXPECT_EQ(std::string(out, 8), "boot.efi");
  EXPECT_EQ(dhcp_packet_fetch(&pkt, 66, out, sizeof(out)), 8);
  EXPECT_EQ(std::string(out, 8), "10.0.0.7");
  EXPECT_EQ(dhcp_packet_fetch(&pkt, 12, out, sizeof(out)), 3);
  // A stored value replaces what the lent fields held of it.
  EXPECT_EQ(dhcp_packet_store(&pkt, 67, "x.efi", 5), 0);
  EXPECT_EQ(dhcp_packet_fetch(&pkt, 67, out, sizeof(out)), 5);
  EXPECT_EQ(std::string(out, 5), "x.efi");
  EXPECT_EQ(dhcp_packet_fetch(&pkt, 12, out, sizeof(out)), 3);

  // Only the file field lent: the server-name field is a name again.
  buf[242] = 1;
  memset(pkt.dhcphdr->sname, 0, sizeof(pkt.dhcphdr->sname));
  memcpy(pkt.dhcphdr->sname, "srv", 3);
  EXPECT_EQ(dhcp_packet_fetch(&pkt, 66, out, sizeof(out)), 3);
  EXPECT_EQ(std::string(out, 3), "srv");
  // Without any overload the option bytes in the file field are not options.
  buf[242] = 0;
  EXPECT_LT(dhcp_packet_fetch(&pkt, 12, out, sizeof(out)), 0);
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
  // Every feature built here.
  expected.insert(expected.end(), {175, 39, 177, 5});
  expected.insert(expected.end(), busid, busid + 5);
  expected.insert(expected.end(), {235, 3, 1, 0, 0, 23, 1, 1, 36, 1, 1, 19, 1, 1, 17, 1, 1, 39,
                                   1, 1, 21, 1, 1, 27, 1, 1, 38, 1, 1, 18, 1, 1});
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

// Two servers of equal priority: an offer naming something to boot (a file
// name, a root path) is taken over a plain one, whichever came first; a
// server address alone is no reason (routers give their own), and a higher
// priority still wins.
struct offer_case {
  const char* what;
  std::vector<uint8_t> boot_options;  // of the offer from server a
  uint32_t boot_siaddr;
  bool boot_first;
  std::vector<uint8_t> plain_options;  // of the offer from server b
  bool boot_taken;
};

void PrintTo(const offer_case& c, std::ostream* os) { *os << c.what; }

class DhcpOfferChoice : public DhcpClient, public ::testing::WithParamInterface<offer_case> {};

TEST_P(DhcpOfferChoice, BootInformationDecidesBetweenEqualOffers) {
  const offer_case& c = GetParam();
  ASSERT_EQ(dhcp_start(&sink.job, nic->netdev), 0);
  step();
  uint32_t a = ip4(10, 0, 0, 1), b = ip4(10, 0, 0, 2);
  bytes boot = reply(DHCPOFFER, ip4(10, 0, 0, 50), a, c.boot_options);
  memcpy(&boot[20], &c.boot_siaddr, 4);
  bytes plain = reply(DHCPOFFER, ip4(10, 0, 0, 60), b, c.plain_options);
  if (c.boot_first) {
    deliver(boot, a);
    deliver(plain, b);
  } else {
    deliver(plain, b);
    deliver(boot, a);
  }
  fake_time_advance_ticks(2049);
  step();
  step();
  bytes req(nic->sent.back().begin() + 42, nic->sent.back().end());
  ASSERT_EQ(req[240 + 2], DHCPREQUEST);
  EXPECT_EQ(option_u32(req, 54), c.boot_taken ? a : b) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DhcpOfferChoice,
    ::testing::Values(
        offer_case{"file name", {67, 5, 'x', '.', 'e', 'f', 'i'}, 0, true, {}, true},
        offer_case{"root path", {17, 4, 'a', 'o', 'e', ':'}, 0, true, {}, true},
        offer_case{"next-server alone", {}, ip4(10, 0, 0, 7), true, {}, false},
        offer_case{"option 66 alone", {66, 4, 't', 'f', 't', 'p'}, 0, true, {}, false},
        offer_case{"file name, later", {67, 5, 'x', '.', 'e', 'f', 'i'}, 0, false, {}, true},
        offer_case{"higher priority", {67, 5, 'x', '.', 'e', 'f', 'i'}, 0, true,
                   {175, 3, 1, 1, 1}, false}));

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
  ASSERT_EQ(dhcp_start(&again.job, nic->netdev), 0);
  EXPECT_EQ(settings_find_child(nullptr, "proxydhcp"), nullptr);
  EXPECT_LT(setting_fetch(nullptr, &filename_setting, nullptr, nullptr, nullptr, 0), 0);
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

// Option bytes of a value split into instances of at most 255 bytes, as
// servers send a long value (RFC 3396).
bytes split_option(uint8_t tag, const bytes& value) {
  bytes out;
  for (size_t at = 0; at < value.size(); at += 255) {
    size_t n = std::min<size_t>(255, value.size() - at);
    out.push_back(tag);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), value.begin() + at, value.begin() + at + n);
  }
  return out;
}

// A domain-search list (RFC 3397) of 14 names, in DNS encoding (RFC 1035).
bytes domain_search_list() {
  bytes out;
  for (int i = 1; i <= 14; i++) {
    for (std::string label : {std::string("pool") + char('0' + i / 10) + char('0' + i % 10),
                              std::string("netboot"), std::string("lab"),
                              std::string("example"), std::string("org")}) {
      out.push_back(static_cast<uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
  }
  return out;
}

// A DHCPACK as ISC dhcpd sends it with a long domain-search list, a PXE
// menu and prompt that overflow option 43 and a boot file name of 300
// bytes, each split over instances; beside it a value too large for any
// packet. The synthesised DHCPACK is made, each long value split again,
// and only the value that cannot fit is left out.
TEST_F(DhcpClient, SynthesisedAckCarriesLongOptionsSplit) {
  bytes search = domain_search_list();
  ASSERT_EQ(search.size(), 448u);
  bytes menu = pattern(200, 1), prompt = pattern(60, 2);
  bytes vendor = {6, 1, 8, 9, 200};
  vendor.insert(vendor.end(), menu.begin(), menu.end());
  vendor.insert(vendor.end(), {10, 60});
  vendor.insert(vendor.end(), prompt.begin(), prompt.end());
  std::string file = "http://192.0.2.1/boot.efi?";
  file.resize(300, 'q');
  bytes extra = split_option(43, vendor);
  bytes name = {'1', '9', '2', '.', '0', '.', '2', '.', '7'};
  bytes tftp = split_option(66, name);
  bytes boot = split_option(67, bytes(file.begin(), file.end()));
  bytes dnssl = split_option(119, search);
  for (const bytes* b : {&tftp, &boot, &dnssl}) extra.insert(extra.end(), b->begin(), b->end());
  bytes ack = reply(DHCPACK, ip4(10, 0, 0, 9), ip4(10, 0, 0, 1), extra);
  ASSERT_EQ(cached_dhcp_record(&cached_dhcpack, ack.data(), ack.size()), 0);
  ASSERT_EQ(cached_dhcp_apply(&cached_dhcpack, nic->netdev), 0);
  settings_block* dhcp = settings_find_child(&nic->netdev->settings.block, "dhcp");
  ASSERT_NE(dhcp, nullptr);
  const setting big = {"big", nullptr, &setting_type_hex, 100, nullptr};
  bytes huge = pattern(1300, 3);
  ASSERT_EQ(setting_store(nullptr, &big, huge.data(), huge.size()), 0);

  uint8_t buf[1472];
  ASSERT_EQ(fake_dhcp_ack_create(nic->netdev, buf, sizeof(buf)), 0);
  const uint8_t* options = buf + 240;
  size_t options_len = sizeof(buf) - 240;
  int instances = 0;
  EXPECT_EQ(rfc3396_value(options, options_len, 53), bytes{DHCPACK});
  EXPECT_EQ(rfc3396_value(options, options_len, 119, &instances), search);
  EXPECT_EQ(instances, 2);
  bytes list = rfc3396_value(options, options_len, 43, &instances);
  EXPECT_EQ(instances, 2);
  EXPECT_EQ(rfc3396_value(list, 6), bytes{8});
  EXPECT_EQ(rfc3396_value(list, 9), menu);
  EXPECT_EQ(rfc3396_value(list, 10), prompt);
  // The boot file name in option 67, the BOOTP field empty.
  EXPECT_EQ(rfc3396_value(options, options_len, 67, &instances), bytes(file.begin(), file.end()));
  EXPECT_EQ(instances, 2);
  EXPECT_EQ(bytes(buf + 108, buf + 236), bytes(128, 0));
  EXPECT_EQ(rfc3396_value(options, options_len, 100, &instances), bytes{});
  EXPECT_EQ(instances, 0);
  uint32_t yiaddr;
  memcpy(&yiaddr, buf + 16, 4);
  EXPECT_EQ(yiaddr, ip4(10, 0, 0, 9));
  // Read back as this system reads packets, the values are whole again.
  dhcp_packet pkt;
  dhcp_packet_init(&pkt, buf, sizeof(buf));
  bytes back(search.size() + 1);
  EXPECT_EQ(dhcp_packet_fetch(&pkt, 119, back.data(), back.size()),
            static_cast<int>(search.size()));
  back.resize(search.size());
  EXPECT_EQ(back, search);
  EXPECT_EQ(dhcp_packet_fetch(&pkt, dhcp_encap_tag(43, 10), nullptr, 0), 60);

  setting_store(nullptr, &big, nullptr, 0);
  settings_unregister(dhcp);
}

// Loaders take their next server from the DHCPACK's server address: when
// next-server is 0 and option 66 names the server by address, that address
// is the server address. Option 66 stays an option, a server name in the
// BOOTP field stays in the field, and a set next-server is kept.
TEST_F(DhcpClient, SynthesisedAckGivesTheOption66ServerAsServerAddress) {
  struct {
    const char* what;
    std::string option66;
    std::string sname;
    uint32_t siaddr;
    uint32_t expected;
  } cases[] = {
      {"option 66 address", "192.0.2.7", "", 0, ip4(192, 0, 2, 7)},
      {"next-server set", "192.0.2.7", "", ip4(10, 0, 0, 1), ip4(10, 0, 0, 1)},
      {"a name never resolved", "tftp.unresolved.example", "", 0, 0},
      {"server-name field", "", "192.0.2.8", 0, ip4(192, 0, 2, 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bytes extra;
    if (!c.option66.empty())
      extra = split_option(66, bytes(c.option66.begin(), c.option66.end()));
    bytes ack = reply(DHCPACK, ip4(10, 0, 0, 9), ip4(10, 0, 0, 1), extra);
    memcpy(&ack[20], &c.siaddr, 4);
    memcpy(&ack[44], c.sname.data(), c.sname.size());
    ASSERT_EQ(cached_dhcp_record(&cached_dhcpack, ack.data(), ack.size()), 0);
    ASSERT_EQ(cached_dhcp_apply(&cached_dhcpack, nic->netdev), 0);
    settings_block* dhcp = settings_find_child(&nic->netdev->settings.block, "dhcp");
    ASSERT_NE(dhcp, nullptr);

    uint8_t buf[1472];
    ASSERT_EQ(fake_dhcp_ack_create(nic->netdev, buf, sizeof(buf)), 0);
    uint32_t siaddr;
    memcpy(&siaddr, buf + 20, 4);
    EXPECT_EQ(siaddr, c.expected);
    EXPECT_EQ(rfc3396_value(buf + 240, sizeof(buf) - 240, 66),
              bytes(c.option66.begin(), c.option66.end()));
    std::string sname(reinterpret_cast<const char*>(buf + 44), 64);
    EXPECT_EQ(sname, c.sname + std::string(64 - c.sname.size(), '\0'));
    settings_unregister(dhcp);
  }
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

// ---- PXE boot-server discovery and the ProxyDHCP request --------------------

// What went out since `before`: destination address and UDP port of each
// IPv4 datagram with its DHCP payload.
struct sent_datagram {
  uint32_t dest;
  uint16_t port;
  bytes payload;
};

// Our address, the discovery multicast address, the broadcast address and
// the boot servers.
const uint32_t US = ip4(10, 0, 0, 5), MC = ip4(239, 1, 2, 3), BC = 0xffffffffu;
const uint32_t S9 = ip4(10, 0, 0, 9), S10 = ip4(10, 0, 0, 10), S11 = ip4(10, 0, 0, 11),
               S77 = ip4(10, 0, 0, 77);

class PxeDiscovery : public DhcpClient {
 protected:
  const uint32_t us = US;
  void SetUp() override {
    DhcpClient::SetUp();
    settings_block* dev = &nic->netdev->settings.block;
    uint32_t mask = ip4(255, 255, 255, 0);
    ASSERT_EQ(setting_store(dev, &ip_setting, &us, 4), 0);
    ASSERT_EQ(setting_store(dev, &netmask_setting, &mask, 4), 0);
    // The servers answer ARP at once.
    for (uint32_t server : {S9, S10, S11, S77})
      ASSERT_EQ(neighbour_define(nic->netdev, &ipv4_protocol, &server, server_mac), 0);
    // Boot servers of type 5: 10.0.0.9 and 10.0.0.10; of type 7: 10.0.0.11.
    bytes list = {0, 5, 2};
    for (uint32_t a : {S9, S10}) list.insert(list.end(), reinterpret_cast<const uint8_t*>(&a),
                                             reinterpret_cast<const uint8_t*>(&a) + 4);
    list.insert(list.end(), {0, 7, 1});
    list.insert(list.end(), reinterpret_cast<const uint8_t*>(&S11),
                reinterpret_cast<const uint8_t*>(&S11) + 4);
    ASSERT_EQ(setting_store(dev, &pxe_boot_servers_setting, list.data(), list.size()), 0);
  }
  void TearDown() override {
    if (settings_block* b = settings_find_child(nullptr, "pxebs")) settings_unregister(b);
    if (settings_block* b = settings_find_child(nullptr, "proxydhcp")) settings_unregister(b);
    neighbour_flush(nic->netdev);
    DhcpClient::TearDown();
  }
  void control(uint8_t value, uint32_t multicast) {
    settings_block* dev = &nic->netdev->settings.block;
    ASSERT_EQ(setting_store(dev, &pxe_discovery_control_setting, &value, 1), 0);
    ASSERT_EQ(setting_store(dev, &pxe_discovery_mcast_setting, &multicast, 4), 0);
  }
  std::vector<sent_datagram> sent_since(size_t before) {
    std::vector<sent_datagram> out;
    for (size_t i = before; i < nic->sent.size(); i++) {
      const bytes& f = nic->sent[i];
      if (f.size() < 42 || f[12] != 0x08 || f[13] != 0x00) continue;
      sent_datagram d;
      memcpy(&d.dest, &f[30], 4);
      d.port = static_cast<uint16_t>(f[36] << 8 | f[37]);
      d.payload.assign(f.begin() + 42, f.end());
      out.push_back(d);
    }
    return out;
  }
  // Runs the session until it ends, noting each new destination in turn.
  std::vector<std::pair<uint32_t, uint16_t>> attempts(size_t before) {
    std::vector<std::pair<uint32_t, uint16_t>> seen;
    for (int i = 0; i < 200 && sink.status == 1; i++) {
      for (int k = 0; k < 4; k++) retry_timers_check();
      for (const sent_datagram& d : sent_since(before))
        if (seen.empty() || seen.back() != std::make_pair(d.dest, d.port))
          seen.emplace_back(d.dest, d.port);
      before = nic->sent.size();
      fake_time_advance_ticks(300);
    }
    return seen;
  }
  // A boot server's DHCPACK for boot-server type `type`, from `from`:`sport`.
  void ack(uint32_t from, uint16_t type, uint16_t sport, uint32_t xid_of_request) {
    bytes p = reply(DHCPACK, us, from,
                    {43, 6, 71, 4, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                     0, 0},
                    xid_of_request);
    bytes udp = udp_datagram(from, us, sport, 68, p);
    nic->rx.push_back(eth_frame(our_mac, server_mac, 0x0800, ipv4_packet({from, us}, udp)));
    net_poll();
  }
};

// The discovery control decides where requests go: the multicast address
// (unless bit 1), the broadcast address on port 67 (unless bit 0), then
// each listed server of the type on port 4011, each for about three
// seconds; past the last one, ETIMEDOUT. No address at all: EINVAL at once.
struct attempts_case {
  uint8_t control;
  uint16_t type;
  std::vector<std::pair<uint32_t, uint16_t>> expected;
};

class PxeDiscoveryAttempts : public PxeDiscovery,
                             public ::testing::WithParamInterface<attempts_case> {
};

TEST_P(PxeDiscoveryAttempts, ControlBitsChooseTheAttemptsInTurn) {
  const attempts_case& c = GetParam();
  control(c.control, MC);
  size_t before = nic->sent.size();
  int rc = pxe_boot_server_discovery_start(&sink.job, nic->netdev, c.type);
  if (c.expected.empty()) {
    EXPECT_EQ(rc, error(ZEINVAL, MC_NET, DHCP_MODULE));
    for (int k = 0; k < 4; k++) retry_timers_check();
    EXPECT_EQ(nic->sent.size(), before);
    sink.status = 0;
    return;
  }
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(attempts(before), c.expected);
  EXPECT_EQ(sink.status, error(ZETIMEDOUT, MC_NET, DHCP_MODULE));
  // Each request asks for the type, layer 0.
  bytes req = sent_since(before).back().payload;
  EXPECT_EQ(req[240 + 2], DHCPREQUEST);
  int at = option_offset(req, 43);
  ASSERT_GE(at, 0);
  EXPECT_EQ(bytes(req.begin() + at + 2, req.begin() + at + 8),
            (bytes{71, 4, 0, static_cast<uint8_t>(c.type), 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PxeDiscoveryAttempts,
    ::testing::Values(attempts_case{0, 5, {{MC, 4011}, {BC, 67}, {S9, 4011}, {S10, 4011}}},
                      attempts_case{1, 5, {{MC, 4011}, {S9, 4011}, {S10, 4011}}},
                      attempts_case{2, 5, {{BC, 67}, {S9, 4011}, {S10, 4011}}},
                      attempts_case{3, 7, {{S11, 4011}}},
                      attempts_case{3, 6, {}}));

// Bit 2 makes the listed servers the only ones accepted; an answer must
// also come from port 67 or 4011 and name the type asked for.
struct answer_case {
  uint8_t control;
  uint32_t from;
  uint16_t type;
  uint16_t port;
  bool taken;
};

class PxeDiscoveryAnswers : public PxeDiscovery,
                            public ::testing::WithParamInterface<answer_case> {
};

TEST_P(PxeDiscoveryAnswers, AcceptListPortAndTypeDecideTheAnswer) {
  const answer_case& c = GetParam();
  control(c.control, 0);
  size_t before = nic->sent.size();
  ASSERT_EQ(pxe_boot_server_discovery_start(&sink.job, nic->netdev, 5), 0);
  for (int k = 0; k < 4; k++) retry_timers_check();
  std::vector<sent_datagram> out = sent_since(before);
  ASSERT_FALSE(out.empty());
  uint32_t request_xid;
  memcpy(&request_xid, &out[0].payload[4], 4);
  ack(c.from, c.type, c.port, request_xid);
  EXPECT_EQ(sink.status, c.taken ? 0 : 1);
  EXPECT_EQ(settings_find_child(nullptr, "pxebs") != nullptr, c.taken);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PxeDiscoveryAnswers,
    ::testing::Values(answer_case{5, S77, 5, 4011, false},  // not on the list
                      answer_case{5, S10, 6, 4011, false},  // another type
                      answer_case{5, S10, 5, 68, false},    // another port
                      answer_case{5, S10, 5, 4011, true},
                      answer_case{1, S77, 5, 4011, true},   // without bit 2, anyone
                      answer_case{1, S77, 5, 67, true}));

// A ProxyDHCP offer without boot options is asked again, on port 4011 of
// the proxy, after the request; its answer from that port is registered.
TEST_F(PxeDiscovery, BareProxyOfferIsAskedOnPort4011) {
  ASSERT_EQ(dhcp_start(&sink.job, nic->netdev), 0);
  step();
  uint32_t server = ip4(10, 0, 0, 1), proxy = ip4(10, 0, 0, 9);
  std::vector<uint8_t> pxe = {60, 9, 'P', 'X', 'E', 'C', 'l', 'i', 'e', 'n', 't'};
  deliver(reply(DHCPOFFER, 0, proxy, pxe), proxy);
  deliver(reply(DHCPOFFER, us, server), server);
  step();
  deliver(reply(DHCPACK, us, server, {1, 4, 255, 255, 255, 0}), server);
  EXPECT_EQ(sink.status, 1);  // not done: the proxy is asked
  size_t before = nic->sent.size();
  for (int k = 0; k < 4; k++) retry_timers_check();
  std::vector<sent_datagram> out = sent_since(before);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].dest, proxy);
  EXPECT_EQ(out[0].port, 4011);
  EXPECT_EQ(out[0].payload[240 + 2], DHCPREQUEST);
  EXPECT_EQ(option_u32(out[0].payload, 54), proxy);

  std::vector<uint8_t> boot = pxe;
  boot.insert(boot.end(), {67, 8, 'b', 'o', 'o', 't', '.', 'e', 'f', 'i'});
  bytes answer = reply(DHCPACK, 0, proxy, boot);
  memcpy(&answer[20], &proxy, 4);
  // From the DHCP port it is not the proxy's answer; from 4011 it is.
  nic->rx.push_back(eth_frame(our_mac, server_mac, 0x0800,
                              ipv4_packet({proxy, us}, udp_datagram(proxy, us, 67, 68, answer))));
  net_poll();
  EXPECT_EQ(sink.status, 1);
  nic->rx.push_back(eth_frame(our_mac, server_mac, 0x0800,
                              ipv4_packet({proxy, us}, udp_datagram(proxy, us, 4011, 68, answer))));
  net_poll();
  EXPECT_EQ(sink.status, 0);
  settings_block* block = settings_find_child(nullptr, "proxydhcp");
  ASSERT_NE(block, nullptr);
  char file[16] = {};
  EXPECT_EQ(setting_fetch_string(block, &filename_setting, file, sizeof(file)), 8);
  settings_unregister(settings_find_child(&nic->netdev->settings.block, "dhcp"));
}

// The PXE menu cannot be shown: its first item's boot server is discovered
// and the file its answer names is booted. A local-boot item (type 0) or
// no server answering leaves the boot to the offer's own file (ENOTSUP).
TEST_F(PxeDiscovery, MenuBootTakesTheFirstItemsBootServer) {
  const int not_handled = error(ZENOTSUP, MC_OTHER, AUTOBOOT_MODULE);
  control(3, 0);  // the listed servers only
  settings_block* dev = &nic->netdev->settings.block;
  size_t before = nic->sent.size();
  bool answer = false, answered = false;
  // Each scheduler round moves time on and runs the timers and the NIC;
  // 10.0.0.11 answers its first request with a file once `answer` is set.
  ticker clock([&] {
    fake_time_advance_ticks(32);
    retry_timers_check();
    net_poll();
    for (const sent_datagram& d : sent_since(before)) {
      if (!answer || answered || d.dest != S11 || d.port != 4011 || d.payload.size() < 8)
        continue;
      uint32_t request_xid;
      memcpy(&request_xid, &d.payload[4], 4);
      bytes p = reply(DHCPACK, us, S11,
                      {43, 6, 71, 4, 0, 7, 0, 0, 67, 8, 'b', 'o', 'o', 't', '.', 'e', 'f', 'i'},
                      request_xid);
      memcpy(&p[20], &S11, 4);
      nic->rx.push_back(eth_frame(our_mac, server_mac, 0x0800,
                                  ipv4_packet({S11, us}, udp_datagram(S11, us, 4011, 68, p))));
      answered = true;
    }
  });

  const uint8_t local[] = {0, 0, 1, 'L', 0, 7, 1, 'A'};
  ASSERT_EQ(setting_store(dev, &pxe_boot_menu_setting, local, sizeof(local)), 0);
  EXPECT_EQ(pxe_menu_boot(nic->netdev), not_handled);
  EXPECT_TRUE(sent_since(before).empty());

  // Type 5: its servers 10.0.0.9 and 10.0.0.10 stay silent.
  const uint8_t silent[] = {0, 5, 1, 'B', 0, 7, 1, 'A'};
  ASSERT_EQ(setting_store(dev, &pxe_boot_menu_setting, silent, sizeof(silent)), 0);
  console_clear();
  EXPECT_EQ(pxe_menu_boot(nic->netdev), not_handled);
  EXPECT_NE(console_output().find("Could not discover boot server"), std::string::npos);

  // Type 7: 10.0.0.11 answers.
  const uint8_t menu[] = {0, 7, 1, 'A', 0, 5, 1, 'B'};
  ASSERT_EQ(setting_store(dev, &pxe_boot_menu_setting, menu, sizeof(menu)), 0);
  before = nic->sent.size();
  answer = true;
  console_clear();
  int rc = pxe_menu_boot(nic->netdev);
  EXPECT_TRUE(answered);
  EXPECT_NE(rc, not_handled);  // that file's download was tried (and fails here)
  EXPECT_NE(console_output().find("Next server: 10.0.0.11\nFilename: boot.efi\n"),
            std::string::npos)
      << console_output();
}

}  // namespace
