// DHCPv6 client against a fake NIC: the exact message bytes, stateless and
// stateful exchanges, replies that are ignored, status codes and the
// "dhcpv6" settings block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/errors.h"
#include "core/lib/crc32.h"
#include "core/retry.h"
#include "core/settings/settings_table.h"
#include "net/dhcpv6.h"
#include "net/ipv6.h"
#include "net/netdevice.h"
#include "tests/host/fake_netdev.h"
#include "tests/host/host_timer.h"
#include "tests/host/net_packets.h"
#include "tests/host/state_guard.h"
#include "tests/host/test_sinks.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// The addresses are tied together: the fixture's link-local address is this MAC with bit 0x02 of
// the first byte flipped (52 becomes 50) and ff:fe put in the middle, and the server's DUID ends
// in server_mac.
const uint8_t our_mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const uint8_t server_mac[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x01};
const uint8_t uuid[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                          0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

// Encodes one option: two bytes of code, two of length, then the data, both numbers big-endian.
// The length excludes the four header bytes, so nested options have to be encoded before their
// container.
bytes option(uint16_t code, const bytes& data) {
  bytes o(4);
  store_be16(&o[0], code);
  store_be16(&o[2], static_cast<uint16_t>(data.size()));
  o.insert(o.end(), data.begin(), data.end());
  return o;
}
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Each test starts a client on the fake NIC, calls step() to let it send, and feeds answers
// through deliver(). A sink status of 1 means the job hasn't finished; 0 is success and other
// values are the error it closed with.
class Dhcpv6 : public ::testing::Test {
 protected:
  // Declared first, so it is destroyed last, after TearDown and the other members.
  zuvo_test::root_state_guard restore_;
  fake_nic* nic = nullptr;
  job_sink sink;
  ip6addr link = ip6("fe80::5054:ff:fe12:3456");
  ip6addr server = ip6("fe80::1");
  // DUID type 4 followed by the 16 UUID bytes, 18 in all. It matches what the client sends only
  // because SetUp stores the same UUID.
  bytes duid = cat({{0, 4}, bytes(uuid, uuid + 16)});
  bytes server_duid = {0, 3, 0, 1, 0x52, 0x54, 0x00, 0x00, 0x00, 0x01};
  void SetUp() override {
    fake_time_reset();
    nic = fake_nic_alloc(our_mac);
    nic->mode = completion_mode::in_transmit;
    ASSERT_EQ(net_device_register(nic->netdev), 0);
    ASSERT_EQ(net_device_open(nic->netdev), 0);
    ASSERT_EQ(setting_store(nullptr, &uuid_setting, uuid, 16), 0);
  }
  void TearDown() override {
    // A job still running is closed while its network device exists; the NIC is freed only after
    // the timers are reset. Only the fixture's own sink is covered, so a test with a local sink
    // must finish or close that job itself.
    if (sink.status == 1) interface_close(&sink.job, -1);
    setting_store(nullptr, &uuid_setting, nullptr, 0);
    retry_reset_for_test();
    fake_nic_free(nic);
    ipv6_reset_for_test();
  }
  // CRC-32 of the MAC, seeded with all ones and inverted at the end. The client must derive the
  // same identifier, since whole messages are compared.
  uint32_t iaid() const { return ~crc32_reflected(0xffffffffu, our_mac, 6); }
  // Runs the timers now; returns the DHCPv6 messages sent.
  std::vector<bytes> step() {
    // Only frames sent during this call count; anything transmitted earlier, for instance inside
    // deliver(), is not returned.
    size_t before = nic->sent.size();
    for (int i = 0; i < 4; i++) retry_timers_check();
    std::vector<bytes> out;
    for (size_t i = before; i < nic->sent.size(); i++) {
      const bytes& f = nic->sent[i];
      // 62 is 14 bytes of Ethernet, 40 of IPv6 and 8 of UDP. Byte 20 is the next header (17 is
      // UDP) and byte 56 the destination port, so other traffic such as neighbour discovery is
      // dropped.
      if (f.size() >= 62 && f[14 + 6] == 17 && load_be16(&f[56]) == 547)
        out.push_back(bytes(f.begin() + 62, f.end()));
    }
    return out;
  }
  // An xid of 0 selects the client's latest transaction, read at the time of the call, so build a
  // reply after the message it answers. The ID must fit in 24 bits, as the type shares its word:
  // type 7 with ID 0x123456 gives 07 12 34 56.
  bytes reply(uint8_t type, const bytes& options, uint32_t xid = 0) {
    bytes m = {type, 0, 0, 0};
    store_be32(&m[0], static_cast<uint32_t>(type) << 24 | (xid ? xid : dhcpv6_last_xid));
    m.insert(m.end(), options.begin(), options.end());
    return m;
  }
  // Wraps the message as UDP from port 547 to 546 and polls at once, so a test can check the
  // outcome as soon as this returns.
  void deliver(const bytes& message) {
    bytes udp = udp6_datagram(server, link, 547, 546, message);
    nic->rx.push_back(eth_frame(our_mac, server_mac, 0x86dd, ipv6_packet({server, link, 17}, udp)));
    net_poll();
  }
  // The 12 fixed bytes are the IAID, T1 and T2, with sub-options after them. An id of 0 means the
  // client's own IAID.
  bytes ia_na(const bytes& inner, uint32_t id = 0) {
    bytes d(12, 0);
    store_be32(&d[0], id ? id : iaid());
    store_be32(&d[4], 3600);
    store_be32(&d[8], 5400);
    d.insert(d.end(), inner.begin(), inner.end());
    return option(3, d);
  }
  bytes iaaddr(const char* address, const bytes& inner = {}) {
    ip6addr a = ip6(address);
    bytes d(a.begin(), a.end());
    // Preferred lifetime 0x1c20 (7200 s) and valid lifetime 0x2a30 (10800 s); with the address
    // they make the 24 fixed bytes.
    d.insert(d.end(), {0, 0, 0x1c, 0x20, 0, 0, 0x2a, 0x30});
    d.insert(d.end(), inner.begin(), inner.end());
    return option(5, d);
  }
  std::string fetch_text(settings_block* block, const setting* s) {
    char text[128] = {};
    int rc = setting_fetch_formatted(block, s, nullptr, nullptr, text, sizeof(text));
    return rc < 0 ? "error" : text;
  }
  settings_block* dhcpv6_block() {
    return settings_find_child(&nic->netdev->settings.block, "dhcpv6");
  }
  // The fixed tail every message carries after the identifiers.
  static bytes fixed_options(uint16_t elapsed = 0) {
    // Four bytes of enterprise number, then the length of the string below, which is exactly 32
    // characters.
    bytes vc = {0, 0, 0x01, 0x57, 0, 32};
    for (char c : std::string("PXEClient:Arch:00007:UNDI:003010")) vc.push_back(c);
    bytes e(2);
    store_be16(e.data(), elapsed);
    // Order matters because tests compare complete messages. Elapsed time stays last: another test
    // reads it from the final six bytes.
    return cat({option(6, {0, 23, 0, 24, 0, 59, 0, 60}), option(16, vc), option(61, {0, 7}),
                option(62, {1, 3, 10}), option(15, {0, 4, 'Z', 'u', 'v', 'o'}), option(8, e)});
  }
};

TEST_F(Dhcpv6, StatelessInformationRequestAndReply) {
  ASSERT_EQ(dhcpv6_start(&sink.job, nic->netdev, false), 0);
  std::vector<bytes> sent = step();
  ASSERT_EQ(sent.size(), 1u);
  bytes head = {11, 0, 0, 0};
  store_be32(head.data(), 11u << 24 | dhcpv6_last_xid);
  EXPECT_EQ(sent[0], cat({head, option(1, duid), fixed_options()}));
  // Sent from port 546 to ff02::1:2 port 547 from the link-local address.
  const bytes& frame = nic->sent.back();
  EXPECT_EQ(load_be16(&frame[54]), 546);
  EXPECT_EQ(ipv6_address_to_text(&frame[14 + 24]), std::string("ff02::1:2"));
  EXPECT_EQ(ipv6_address_to_text(&frame[14 + 8]), std::string("fe80::5054:ff:fe12:3456"));

  ip6addr dns = ip6("2001:db8::53");
  bytes dns_option = option(23, bytes(dns.begin(), dns.end()));
  // One flipped bit is enough to make the identifier someone else's. Each of the six messages
  // below has a single defect, and the counter must rise once for each.
  bytes other_duid = duid;
  other_duid.back() ^= 1;
  uint32_t ignored = dhcpv6_ignored_replies;
  deliver(reply(7, cat({option(1, other_duid), dns_option})));              // not ours
  deliver(reply(7, dns_option));                                             // no client id
  deliver(reply(7, cat({option(1, duid), dns_option}), dhcpv6_last_xid ^ 1));  // other transaction
  deliver(reply(2, cat({option(1, duid), dns_option})));                     // not a reply
  // The header announces 40 bytes but only two follow.
  deliver(reply(7, cat({option(1, duid), bytes{0, 23, 0, 40, 1, 2}})));       // option past the end
  deliver(bytes{7, 0, 0});                                                   // too short
  EXPECT_EQ(dhcpv6_ignored_replies, ignored + 6);
  EXPECT_EQ(sink.status, 1);
  EXPECT_EQ(dhcpv6_block(), nullptr);

  deliver(reply(7, cat({option(2, server_duid), option(1, duid), dns_option,
                        option(59, {'h', 't', 't', 'p', ':', '/', '/', 'b'})})));
  EXPECT_EQ(sink.status, 0);
  settings_block* block = dhcpv6_block();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->order, -1);
  EXPECT_EQ(fetch_text(block, &dns6_setting), "2001:db8::53");
  // A fetch with no block given finds the value too, so the lease is visible beyond its own block.
  EXPECT_EQ(fetch_text(nullptr, &dns6_setting), "2001:db8::53");
  EXPECT_EQ(fetch_text(block, &dhcpv6_filename_setting), "http://b");
  // A stateless exchange leases no address, so there is none to fetch; the next check shows the
  // block refuses stores.
  EXPECT_LT(setting_fetch(block, &ip6_setting, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_LT(setting_store(block, &dns6_setting, dns.data(), 16), 0);
}

TEST_F(Dhcpv6, StatefulSolicitAdvertiseRequestReply) {
  ASSERT_EQ(dhcpv6_start(&sink.job, nic->netdev, true), 0);
  std::vector<bytes> sent = step();
  ASSERT_EQ(sent.size(), 1u);
  bytes head = {1, 0, 0, 0};
  store_be32(head.data(), 1u << 24 | dhcpv6_last_xid);
  // While soliciting, the client sends its IAID with T1 and T2 zero and no address inside.
  bytes empty_ia(12, 0);
  store_be32(empty_ia.data(), iaid());
  EXPECT_EQ(sent[0], cat({head, option(1, duid), option(3, empty_ia), fixed_options()}));

  // A reply while soliciting, an advertisement for another IAID and one
  // without an address are ignored.
  bytes ids = cat({option(1, duid), option(2, server_duid)});
  deliver(reply(7, cat({ids, ia_na(iaaddr("2001:db8::abc"))})));
  deliver(reply(2, cat({ids, ia_na(iaaddr("2001:db8::abc"), 77)})));
  deliver(reply(2, cat({ids, ia_na({})})));
  // Here the address itself carries status code 2, a failure, so it can't be taken although it is
  // present.
  deliver(reply(2, cat({ids, ia_na(iaaddr("2001:db8::abc", option(13, {0, 2})))})));
  EXPECT_TRUE(step().empty());

  // The advertisement: the request goes out at once with the server's
  // identifier and the address.
  deliver(reply(2, cat({ids, ia_na(iaaddr("2001:db8::abc"))})));
  // No fake time has passed since the advertisement, so the request comes from a timer that is
  // already due.
  sent = step();
  ASSERT_EQ(sent.size(), 1u);
  store_be32(head.data(), 3u << 24 | dhcpv6_last_xid);
  bytes ia(12, 0);
  store_be32(ia.data(), iaid());
  ip6addr a = ip6("2001:db8::abc");
  bytes addr(a.begin(), a.end());
  // Pads the 16 address bytes with eight zeros: the request names the address but doesn't echo the
  // server's lifetimes, and T1 and T2 are zero as well.
  addr.resize(24, 0);
  EXPECT_EQ(sent[0], cat({head, option(1, duid), option(2, server_duid),
                          option(3, cat({ia, option(5, addr)})), fixed_options()}));

  // Another server's reply is ignored; ours completes the lease.
  bytes stranger = server_duid;
  stranger.back() ^= 1;
  deliver(reply(7, cat({option(1, duid), option(2, stranger), ia_na(iaaddr("2001:db8::abc"))})));
  EXPECT_EQ(sink.status, 1);
  deliver(reply(7, cat({ids, ia_na(iaaddr("2001:db8::abc"))})));
  EXPECT_EQ(sink.status, 0);
  EXPECT_EQ(fetch_text(dhcpv6_block(), &ip6_setting), "2001:db8::abc");
  // The address must be configured on the device, not just published as a setting.
  EXPECT_TRUE(ipv6_has_address(nic->netdev, a.data()));
}

TEST_F(Dhcpv6, StatusCodesAreRememberedUntilTheTimerGivesUp) {
  ASSERT_EQ(dhcpv6_start(&sink.job, nic->netdev, true), 0);
  step();
  bytes ids = cat({option(1, duid), option(2, server_duid)});
  // The status sits at the top level of the message, outside any IA. The next one has a single
  // byte where the code needs two, and must not displace the code already remembered.
  deliver(reply(2, cat({ids, option(13, {0, 2, 'n', 'o'})})));
  deliver(reply(2, cat({ids, option(13, {0})})));  // too short to read
  // The limit of 200 passes, 51200 ticks, makes a client that never gives up fail the check below
  // instead of hanging the test.
  for (int i = 0; i < 200 && sink.status == 1; i++) {
    fake_time_advance_ticks(256);
    step();
  }
  EXPECT_EQ(sink.status, DHCPV6_NO_ADDRESSES);
  EXPECT_NE(std::string(error_message_text(sink.status)).find("No addresses available"), std::string::npos);

  // Without any answer it is a plain time-out.
  job_sink quiet;
  ASSERT_EQ(dhcpv6_start(&quiet.job, nic->netdev, false), 0);
  for (int i = 0; i < 200 && quiet.status == 1; i++) {
    fake_time_advance_ticks(256);
    step();
  }
  EXPECT_EQ(quiet.status, error(ZETIMEDOUT, MC_NET, DHCPV6_MODULE));
}

TEST_F(Dhcpv6, ElapsedTimeAndStartErrors) {
  ASSERT_EQ(dhcpv6_start(&sink.job, nic->netdev, false), 0);
  // Time passes before the first message goes out. 3072 ticks are three seconds at 1024 a second,
  // and the option counts hundredths, hence 300 or 0x012c.
  fake_time_advance_ticks(3072);
  std::vector<bytes> sent = step();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(bytes(sent[0].end() - 6, sent[0].end()), (bytes{0, 8, 0, 2, 0x01, 0x2c}));  // 300
  interface_close(&sink.job, 0);

  // A user class of the user's replaces "Zuvo".
  job_sink other;
  ASSERT_EQ(setting_store(nullptr, &user_class_setting, "lab", 3), 0);
  ASSERT_EQ(dhcpv6_start(&other.job, nic->netdev, false), 0);
  sent = step();
  ASSERT_EQ(sent.size(), 1u);
  bytes uc = option(15, {0, 3, 'l', 'a', 'b'});
  // The search covers the option's header as well as its data, so the length must be right too.
  EXPECT_NE(std::search(sent[0].begin(), sent[0].end(), uc.begin(), uc.end()), sent[0].end());
  setting_store(nullptr, &user_class_setting, nullptr, 0);
  // This sink is local, so its job is closed before it goes out of scope.
  interface_close(&other.job, 0);

  // No UUID, no client identifier: the start fails with the fetch's error.
  setting_store(nullptr, &uuid_setting, nullptr, 0);
  job_sink none;
  EXPECT_LT(dhcpv6_start(&none.job, nic->netdev, false), 0);
  // The failure is reported by the return value alone; the job is not closed, so its status stays
  // 1.
  EXPECT_EQ(none.status, 1);
}

}  // namespace
