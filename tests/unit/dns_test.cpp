// Name resolution and the DNS client: name encoding and decoding, and
// queries answered by a scripted server on the fake NIC.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/errors.h"
#include "core/open.h"
#include "core/process.h"
#include "core/crypto/rbg.h"
#include "core/retry.h"
#include "core/timer.h"
#include "core/settings/settings_table.h"
#include "net/cachedhcp.h"
#include "net/dhcppkt.h"
#include "net/dns.h"
#include "net/ipv4.h"
#include "net/ipv6.h"
#include "net/neighbour.h"
#include "net/resolv.h"
#include "net/tcp.h"
#include "tests/host/fake_netdev.h"
#include "tests/host/host_timer.h"
#include "tests/host/net_packets.h"
#include "tests/host/state_guard.h"
#include "tests/host/test_sinks.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Encodes in two passes: a call without a buffer returns the length, then a second call fills a
// vector of exactly that size. A name that cannot be encoded is reported as a failure and gives an
// empty vector.
bytes enc(const char* name) {
  int len = dns_encode(name, nullptr, 0);
  EXPECT_GT(len, 0) << name;
  bytes b(len > 0 ? len : 0);
  dns_encode(name, b.data(), b.size());
  return b;
}

// Decodes the name at `offset` of a whole message, since compression pointers count from the start
// of the message. The raw return value goes to `rc` when the caller asks for it; a negative one
// turns the text into "<error>".
std::string dec(const bytes& msg, size_t offset, int* rc = nullptr) {
  dns_name n = {msg.data(), offset, msg.size()};
  char buf[300];
  int r = dns_decode(&n, buf, sizeof(buf));
  if (rc) *rc = r;
  return r < 0 ? std::string("<error>") : std::string(buf);
}

const int dns_invalid = error(ZEINVAL, MC_NET, DNS_MODULE);

TEST(DnsNames, EncodeTable) {
  struct {
    const char* text;
    int rc;  // > 0: expected length
    const char* hex;
  } cases[] = {
      {"boot.example.com", 18, "04626f6f74076578616d706c6503636f6d00"},
      {"boot.", 6, "04626f6f7400"},
      {".", 1, "00"},
      {"a..b", dns_invalid, nullptr},
      {".a", dns_invalid, nullptr},
  };
  for (const auto& c : cases) {
    uint8_t buf[64];
    int rc = dns_encode(c.text, buf, sizeof(buf));
    EXPECT_EQ(rc, c.rc) << c.text;
    if (c.hex) {
      bytes expect;
      // Turns two hex digits at a time into one byte, so "04" becomes 4, the length of "boot".
      for (size_t i = 0; c.hex[i]; i += 2) expect.push_back(std::stoi(std::string(c.hex + i, 2), nullptr, 16));
      EXPECT_EQ(bytes(buf, buf + rc), expect) << c.text;
    }
  }
  // A label's length has six bits, so 63 letters are the limit. The longest label encodes to 1 +
  // 63 + 1 = 65 bytes and one letter more is refused, even when only the length is asked for.
  std::string label63(63, 'x'), label64(64, 'x');
  EXPECT_EQ(dns_encode(label63.c_str(), nullptr, 0), 65);
  EXPECT_EQ(dns_encode(label64.c_str(), nullptr, 0), dns_invalid);
  // A short buffer is written only within its length; the full length is returned.
  uint8_t small[4] = {0xee, 0xee, 0xee, 0xee};
  // Byte 3 lies just past the stated length of 3 and works as a guard: it must keep its 0xee.
  EXPECT_EQ(dns_encode("boot.example.com", small, 3), 18);
  EXPECT_EQ(small[3], 0xee);
}

TEST(DnsNames, DecodeFollowsPointersAndRefusesBadOnes) {
  // Offset 12: "example.com"; offset 25: "boot" + pointer to 12.
  bytes msg(12, 0);
  bytes ex = enc("example.com");
  msg.insert(msg.end(), ex.begin(), ex.end());
  // 0xc0 0x0c is a pointer to offset 12. The name starts at 12 + 13 = 25 and takes seven bytes, so
  // the message ends at 32, where the bad names are appended below.
  msg.insert(msg.end(), {4, 'b', 'o', 'o', 't', 0xc0, 12});
  EXPECT_EQ(dec(msg, 25), "boot.example.com");
  dns_name a = {msg.data(), 25, msg.size()};
  bytes upper = enc("BOOT.Example.COM");
  dns_name b = {upper.data(), 0, upper.size()};
  // Equality ignores case and compression: one side is lower case and ends in a pointer, the other
  // is mixed case and written out.
  EXPECT_EQ(dns_compare(&a, &b), 0);
  bytes other = enc("boot.example.org");
  dns_name c = {other.data(), 0, other.size()};
  EXPECT_EQ(dns_compare(&a, &c), error(ZENOENT, MC_NET, DNS_MODULE));
  // Skipping steps over the two pointer bytes and does not continue at their target, so the result
  // is the offset just after the name, 25 + 5 + 2 = 32.
  EXPECT_EQ(dns_skip(&a), 32);
  char small[5];
  // As with encoding, the full text length comes back even if the buffer is too short:
  // "boot.example.com" has 16 characters and the buffer holds 5 bytes.
  EXPECT_EQ(dns_decode(&a, small, sizeof(small)), 16);

  // The loop through a label has a pointer at offset 34 that does lead backwards, to 32, so
  // checking only that a pointer goes back from its own position would not catch it. 0xc3ff points
  // to offset 1023, far past the end.
  struct {
    const char* what;
    bytes tail;  // appended at offset 32
  } bad[] = {
      {"pointer forwards", {0xc0, 40}},
      {"pointer to itself", {0xc0, 32}},
      {"loop through a label", {1, 'a', 0xc0, 32}},
      {"pointer beyond the message", {0xc3, 0xff}},
      {"label beyond the message", {9, 'a', 'b'}},
      {"truncated pointer", {0xc0}},
      {"no terminating zero", {1, 'a'}},
      {"reserved label type", {0x40, 0}},
  };
  for (const auto& c : bad) {
    bytes m = msg;
    m.insert(m.end(), c.tail.begin(), c.tail.end());
    int rc = 0;
    dec(m, 32, &rc);
    // Decoding and skipping must both refuse the name. A parser that only skips over it would
    // otherwise go on reading from a bad offset.
    EXPECT_EQ(rc, dns_invalid) << c.what;
    dns_name n = {m.data(), 32, m.size()};
    EXPECT_EQ(dns_skip(&n), dns_invalid) << c.what;
  }
}

// Receives the resolver's answer.
struct requester {
  reference_count refcnt;
  interface resolv;
  socket_address sa = {};
  bool answered = false;
  int rc = 1;  // 1: not finished
  requester();
  // Closes the interface when the object leaves its scope, so that a resolution still running does
  // not keep a link to a destroyed stack object.
  ~requester() { interface_shutdown(&resolv, 0); }
};
// Copies the address into the requester, so that the test can read it after the resolver has gone.
void requester_done(requester* r, socket_address* sa) {
  r->sa = *sa;
  r->answered = true;
}
// Keeps the result and shuts down this end as well. `rc` moves away from 1 here, which the test
// loops use as their sign that the resolver has finished.
void requester_close(requester* r, int rc) {
  r->rc = rc;
  interface_shutdown(&r->resolv, rc);
}
const interface_operation requester_ops[] = {
    INTF_OP(resolution_done, requester_done),
    INTF_OP(close, requester_close),
};
const interface_descriptor requester_desc = INTF_DESC(requester, resolv, requester_ops);
requester::requester() {
  // The object lives on the stack, so its last reference must not free memory;
  // reference_free_static is the release function for that.
  reference_init(&refcnt, reference_free_static);
  interface_init(&resolv, &requester_desc, &refcnt);
}

struct query {
  // In network byte order, as copied from the packet. The happy eyeballs tests store 0 here for a
  // question sent to the IPv6 name server.
  uint32_t server;
  // The client's source port, in host order; a reply has to be sent to it.
  uint16_t port;
  bytes msg;
  std::string name;
  uint16_t qtype;
};

struct record {
  bytes name;  // encoded (may be a pointer)
  uint16_t type;
  bytes rdata;
};

const uint8_t our_mac[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x05};
const uint8_t server_mac[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x35};

class Dns : public ::testing::Test {
 protected:
  // As fixture members, both guards are built before SetUp() runs and destroyed after TearDown(),
  // so they enclose all that a test changes.
  zuvo_test::system_rbg_guard rbg_guard_;
  zuvo_test::root_state_guard restore_;
  fake_nic* nic = nullptr;
  uint32_t us = ip4(10, 0, 0, 5);
  uint32_t server1 = ip4(10, 0, 0, 53), server2 = ip4(10, 0, 0, 54);

  void SetUp() override {
    fake_time_reset();
    ASSERT_EQ(drbg_instantiate(&rbg_state, nullptr, 0), 0);
    nic = fake_nic_alloc(our_mac);
    nic->mode = completion_mode::in_transmit;
    ASSERT_EQ(net_device_register(nic->netdev), 0);
    ASSERT_EQ(net_device_open(nic->netdev), 0);
    ASSERT_EQ(setting_store(&nic->netdev->settings.block, &ip_setting, &us, 4), 0);
    // The servers' link addresses are entered by hand, so a question can leave at once without an
    // ARP exchange.
    for (uint32_t s : {server1, server2})
      ASSERT_EQ(neighbour_define(nic->netdev, &ipv4_protocol, &s, server_mac), 0);
    // Drops whatever was sent while the device was opened, so that a test counts only its own
    // frames.
    nic->sent.clear();
  }
  void TearDown() override {
    ipv4_reset_for_test();
    fake_nic_free(nic);
  }
  void servers(std::vector<uint32_t> list) {
    // The setting is a packed array of four-byte addresses in the order in which they are tried.
    ASSERT_EQ(setting_store(nullptr, &dns_setting, list.data(), list.size() * 4), 0);
  }
  // Takes the DNS questions out of the sent frames. With 14 bytes of Ethernet and 20 of IPv4
  // header, the protocol is at 23, the destination address at 30, the UDP ports at 34 and 36 and
  // the message at 42. The whole sent list is cleared at the end, so each call shows only what is
  // new and other frames are lost with it.
  std::vector<query> queries() {
    std::vector<query> out;
    for (const bytes& f : nic->sent) {
      if (f.size() < 42 || f[23] != 17 || load_be16(&f[36]) != 53) continue;
      query q;
      memcpy(&q.server, &f[30], 4);
      q.port = load_be16(&f[34]);
      q.msg.assign(f.begin() + 42, f.end());
      q.name = dec(q.msg, 12);
      dns_name n = {q.msg.data(), 12, q.msg.size()};
      // The question type follows the name directly, and dns_skip() returns that offset.
      q.qtype = load_be16(&q.msg[dns_skip(&n)]);
      out.push_back(q);
    }
    nic->sent.clear();
    return out;
  }
  // Exactly one new query.
  query one_query() {
    std::vector<query> q = queries();
    EXPECT_EQ(q.size(), 1u);
    // An empty query stands for no question, so the caller can go on after the failed expectation
    // or test msg.empty().
    return q.empty() ? query{} : q[0];
  }
  // Builds a reply from the question itself: the header and question are copied, so the ID
  // matches, then the flags at offset 2 and the answer count at 6 are overwritten. The default
  // 0x8180 marks a response with recursion desired and available and no error; the low four bits
  // hold the error code, so 0x8183 means no such name.
  static bytes reply_to(const query& q, std::vector<record> answers, uint16_t flags = 0x8180) {
    dns_name n = {q.msg.data(), 12, q.msg.size()};
    // Four bytes past the name cover the question's type and class.
    size_t qend = dns_skip(&n) + 4;
    bytes r(q.msg.begin(), q.msg.begin() + qend);
    store_be16(&r[2], flags);
    store_be16(&r[6], static_cast<uint16_t>(answers.size()));
    for (const record& a : answers) {
      r.insert(r.end(), a.name.begin(), a.name.end());
      // The fixed part of a record: type, class 1 for Internet, a lifetime of 60 seconds and the
      // length of the data, in 2 + 2 + 4 + 2 bytes.
      bytes fixed(10, 0);
      store_be16(&fixed[0], a.type);
      store_be16(&fixed[2], 1);
      store_be32(&fixed[4], 60);
      store_be16(&fixed[8], static_cast<uint16_t>(a.rdata.size()));
      r.insert(r.end(), fixed.begin(), fixed.end());
      r.insert(r.end(), a.rdata.begin(), a.rdata.end());
    }
    return r;
  }
  // Wraps the message in UDP, IPv4 and Ethernet and polls, so the resolver has handled it on
  // return. A `from` of 0 means the server that was asked. Another address or source port makes a
  // reply from a stranger.
  void answer(const query& q, const bytes& msg, uint32_t from = 0, uint16_t sport = 53) {
    ipv4_fields f{from ? from : q.server, us};
    nic->rx.push_back(eth_frame(our_mac, server_mac, 0x0800,
                                ipv4_packet(f, udp_datagram(f.src, us, sport, q.port, msg))));
    net_poll();
  }
  static bytes addr(uint32_t a) {
    bytes b(4);
    memcpy(b.data(), &a, 4);
    return b;
  }
  // A pointer to offset 12, just after the DNS header, where the question's name starts. Used as a
  // record's name, it makes the record belong to whatever was asked.
  static const bytes question_ptr() { return {0xc0, 12}; }
  // Starts a resolution and brings it to the point where its first question is in the sent list.
  // The template's port is handed on to the resolved address.
  void start(requester& r, const char* name, uint16_t port = 80) {
    socket_address tmpl = {};
    tmpl.port = to_be16(port);
    ASSERT_EQ(resolve_name_start(&r.resolv, name, &tmpl), 0);
    scheduler_step();       // the numeric resolver declines
    retry_timers_check();   // the first question leaves
  }
};

TEST_F(Dns, NumericNamesResolveInTheNextStepWithoutTraffic) {
  requester r;
  socket_address tmpl = {};
  tmpl.port = to_be16(80);
  tmpl.flags = SOCKET_PRIVILEGED_PORT;
  ASSERT_EQ(resolve_name_start(&r.resolv, "10.0.0.1", &tmpl), 0);
  // The answer must not come from inside the start call; the caller gets it only from a later
  // scheduler step.
  EXPECT_FALSE(r.answered);
  scheduler_step();
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.sa.family, AF_IPV4);
  EXPECT_EQ(sa_ipv4(&r.sa), ip4(10, 0, 0, 1));
  EXPECT_EQ(r.sa.port, to_be16(80));
  // Besides the port, the template's flags must survive the resolution.
  EXPECT_EQ(r.sa.flags, SOCKET_PRIVILEGED_PORT);
  EXPECT_TRUE(nic->sent.empty());

  // Without a name server a host name fails once the literal parse has.
  requester none;
  ASSERT_EQ(resolve_name_start(&none.resolv, "boot", &tmpl), 0);
  scheduler_step();
  // The last number of the error tells the causes apart: 2 is no name server at all, 1 is a name
  // for which no record was found.
  EXPECT_EQ(none.rc, error(ZENXIO, MC_NET, DNS_MODULE, 2));
}

TEST_F(Dns, AskedAsAThenCnameThenGivesUp) {
  servers({server1});
  requester r;
  start(r, "boot.example.com");
  query q = one_query();
  EXPECT_EQ(q.server, server1);
  EXPECT_EQ(q.name, "boot.example.com");
  EXPECT_EQ(q.qtype, DNS_TYPE_A);
  // Only the recursion desired bit is set in a question.
  EXPECT_EQ(load_be16(&q.msg[2]), 0x0100);
  EXPECT_NE(load_be16(&q.msg[0]), 0);
  answer(q, reply_to(q, {}, 0x8183));  // no such name: no records
  query q2 = one_query();
  EXPECT_EQ(q2.name, "boot.example.com");
  EXPECT_EQ(q2.qtype, DNS_TYPE_CNAME);
  // A new question needs a new ID, or a late reply to the first could pass for an answer to the
  // second.
  EXPECT_NE(load_be16(&q2.msg[0]), load_be16(&q.msg[0]));
  answer(q2, reply_to(q2, {}));
  EXPECT_TRUE(queries().empty());
  EXPECT_FALSE(r.answered);
  EXPECT_EQ(r.rc, error(ZENXIO, MC_NET, DNS_MODULE, 1));
}

TEST_F(Dns, SearchListSuffixesThenTheBareName) {
  servers({server1});
  // The second suffix is compressed: "lab" followed by a pointer to offset 0, so it reads
  // "lab.example.com". The questions expected below show that the pointer is followed inside the
  // setting's own bytes.
  bytes sl = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 3, 'l', 'a', 'b', 0xc0, 0};
  ASSERT_EQ(setting_store(nullptr, &dnssl_setting, sl.data(), sl.size()), 0);
  char text[64];
  // The same list with "lab" ended by a zero instead of a pointer, to check how two separate names
  // are printed.
  const bytes spaced = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 3, 'l', 'a', 'b', 0};
  setting_type_format(&setting_type_dnssl, spaced.data(), spaced.size(), text, sizeof(text));
  EXPECT_STREQ(text, "example.com lab");
  requester r;
  start(r, "boot");
  std::vector<std::string> asked;
  // Six questions are expected; the bound of ten only stops a resolver that never finishes.
  for (int i = 0; i < 10 && r.rc == 1; i++) {
    query q = one_query();
    asked.push_back(q.name + (q.qtype == DNS_TYPE_A ? "/A" : "/CNAME"));
    answer(q, reply_to(q, {}));
  }
  // For each suffix, A and then CNAME are asked before the next suffix gets its turn, and the bare
  // name comes last.
  EXPECT_EQ(asked, (std::vector<std::string>{"boot.example.com/A", "boot.example.com/CNAME",
                                             "boot.lab.example.com/A", "boot.lab.example.com/CNAME",
                                             "boot/A", "boot/CNAME"}));
  EXPECT_EQ(r.rc, error(ZENXIO, MC_NET, DNS_MODULE, 1));

  // A dotted name ignores the list; "domain" stands in when there is no list.
  requester dotted;
  start(dotted, "boot.net");
  EXPECT_EQ(one_query().name, "boot.net");
  // An empty list has to be stored first, because the domain is used only when there is no list.
  ASSERT_EQ(setting_store(nullptr, &dnssl_setting, nullptr, 0), 0);
  ASSERT_EQ(setting_store(nullptr, &domain_setting, "corp.test", 9), 0);
  requester bare;
  start(bare, "pxe");
  EXPECT_EQ(one_query().name, "pxe.corp.test");
}

TEST_F(Dns, CnameChainsAreFollowed) {
  servers({server1});
  // One reply: the alias and the target's address.
  {
    requester r;
    start(r, "www.example.com", 8080);
    query q = one_query();
    bytes target = enc("host.example.net");
    size_t target_at = q.msg.size() + 12;  // after the CNAME's name (2) and fixed part (10)
    bytes target_ptr = {0xc0, static_cast<uint8_t>(target_at)};
    answer(q, reply_to(q, {{question_ptr(), DNS_TYPE_CNAME, target},
                           {target_ptr, DNS_TYPE_A, addr(ip4(10, 0, 0, 80))}}));
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(sa_ipv4(&r.sa), ip4(10, 0, 0, 80));
    EXPECT_EQ(r.sa.port, to_be16(8080));
    // The address was already in the same reply, so no second question may leave.
    EXPECT_TRUE(queries().empty());
  }
  // An alias without the target's address: the target is asked about next.
  {
    requester r;
    start(r, "www.example.com");
    query q = one_query();
    answer(q, reply_to(q, {{question_ptr(), DNS_TYPE_CNAME, enc("cdn.example.org")}}));
    query q2 = one_query();
    EXPECT_EQ(q2.name, "cdn.example.org");
    EXPECT_EQ(q2.qtype, DNS_TYPE_A);
    // Here the pointer names the new question, cdn.example.org, so the address is accepted for the
    // alias's target.
    answer(q2, reply_to(q2, {{question_ptr(), DNS_TYPE_A, addr(ip4(10, 0, 0, 81))}}));
    EXPECT_EQ(sa_ipv4(&r.sa), ip4(10, 0, 0, 81));
  }
  // Aliases that lead back to themselves end the query.
  {
    requester r;
    start(r, "loop.example.com");
    // Each reply sends the resolver back to the same name and draws another question. It has to
    // stop by itself with the loop error; 40 is only the test's own limit.
    for (int i = 0; i < 40 && r.rc == 1; i++) {
      query q = one_query();
      answer(q, reply_to(q, {{question_ptr(), DNS_TYPE_CNAME, enc("loop.example.com")}}));
    }
    EXPECT_EQ(r.rc, error(ZELOOP, MC_NET, DNS_MODULE));
  }
}

// A DHCPACK naming its TFTP server only by name in option 66 (next-server
// 0): the synthesised DHCPACK's server address is the address the name was
// resolved to when it was used, and nothing before it was.
TEST_F(Dns, SynthesisedAckGivesTheAddressOption66ResolvedTo) {
  // 240 bytes are the fixed BOOTP part of 236 and the four-byte magic cookie, with the options
  // after it.
  bytes ack(240, 0);
  // A reply, on Ethernet, with six-byte hardware addresses.
  ack[0] = 2, ack[1] = 1, ack[2] = 6;
  memcpy(&ack[28], our_mac, 6);
  ack[236] = 99, ack[237] = 130, ack[238] = 83, ack[239] = 99;
  const std::string name = "tftp.zuvo.test";
  // Option 53 with value 5 makes it a DHCPACK, and option 66 carries the server's name. The
  // next-server field stays zero.
  ack.insert(ack.end(), {53, 1, 5, 66, static_cast<uint8_t>(name.size())});
  ack.insert(ack.end(), name.begin(), name.end());
  ack.push_back(255);
  dhcp_packet* pkt = dhcp_packet_alloc_copy(ack.data(), ack.size());
  ASSERT_NE(pkt, nullptr);
  ASSERT_EQ(settings_register(&pkt->settings, &nic->netdev->settings.block, "dhcp"), 0);
  // Gives up the test's own reference. The registered settings must keep the packet alive, since
  // it is used again to unregister them.
  dhcppkt_put(pkt);
  // Builds a fresh DHCPACK on each call and reads the server address at offset 20, so the same
  // check can run before and after the name is resolved.
  auto server_address = [&] {
    uint8_t buf[1472];
    EXPECT_EQ(fake_dhcp_ack_create(nic->netdev, buf, sizeof(buf)), 0);
    uint32_t siaddr;
    memcpy(&siaddr, buf + 20, 4);
    return siaddr;
  };
  EXPECT_EQ(server_address(), 0u);

  servers({server1});
  requester r;
  start(r, name.c_str(), 69);
  query q = one_query();
  answer(q, reply_to(q, {{question_ptr(), DNS_TYPE_A, addr(ip4(192, 0, 2, 9))}}));
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(server_address(), ip4(192, 0, 2, 9));
  settings_unregister(&pkt->settings);
}

// Seven unusable replies arrive first, and each must be ignored without ending the query or
// causing another question. The correct reply comes last and must still be accepted, which shows
// that the query stayed open.
TEST_F(Dns, OnlyTheRightReplyCounts) {
  servers({server1});
  requester r;
  start(r, "boot.example.com");
  query q = one_query();
  bytes good = reply_to(q, {{question_ptr(), DNS_TYPE_A, addr(ip4(10, 0, 0, 99))}});
  bytes wrong_id = good;
  wrong_id[1] ^= 1;
  // These flags lack the response bit, so the message is a question and not an answer.
  bytes not_reply = reply_to(q, {{question_ptr(), DNS_TYPE_A, addr(ip4(10, 0, 0, 66))}}, 0x0100);
  query other = q;
  // Byte 12 is the length of the first label, so byte 13 is its first letter. The ID stays right
  // and only the name differs.
  other.msg[13] = 'x';  // "xoot.example.com"
  bytes other_question = reply_to(other, {{question_ptr(), DNS_TYPE_A, addr(ip4(10, 0, 0, 66))}});
  // Eleven bytes are one short of a DNS header.
  bytes short_reply(good.begin(), good.begin() + 11);
  // Two of the four address bytes are cut off while the record still states a length of four.
  bytes truncated_answer(good.begin(), good.end() - 2);
  answer(q, wrong_id);
  answer(q, not_reply);
  answer(q, other_question);
  answer(q, short_reply);
  answer(q, truncated_answer);
  answer(q, good, ip4(10, 0, 0, 54));  // a server we did not ask
  answer(q, good, 0, 5353);            // the right host, not its DNS port
  EXPECT_FALSE(r.answered);
  EXPECT_EQ(r.rc, 1);
  EXPECT_TRUE(queries().empty());
  answer(q, good);
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(sa_ipv4(&r.sa), ip4(10, 0, 0, 99));
}

TEST_F(Dns, RetriesMoveToTheNextServerThenTimeOut) {
  servers({server1, server2});
  requester r;
  start(r, "boot.example.com");
  EXPECT_EQ(one_query().server, server1);
  std::vector<uint32_t> order;
  for (int i = 0; i < 20 && r.rc == 1; i++) {
    // A step this large lets the current wait run out, so a single timer check is enough to act on
    // it.
    fake_time_advance_ticks(10240);
    retry_timers_check();
    for (const query& q : queries()) order.push_back(q.server);
  }
  ASSERT_GE(order.size(), 3u);
  // The first question to server1 was taken out before the loop, so the recorded order starts with
  // server2 and then comes back round.
  EXPECT_EQ(order[0], server2);
  EXPECT_EQ(order[1], server1);
  EXPECT_EQ(r.rc, error(ZETIMEDOUT, MC_NET, DNS_MODULE));
}

// A TFTP transfer polls its socket at each timer step while the name
// resolves; the resolver's own timer must still get its turns, or a silent
// name server leaves the transfer waiting for ever. It ends with the
// resolver's error.
TEST_F(Dns, ATransferWaitingOnASilentNameServerEndsWithTheResolversTimeout) {
  servers({server1});
  buffer_sink user;
  ASSERT_EQ(data_transfer_open_uri_string(&user.xfer, "tftp://boot.example.com/f"), 0);
  // Each turn one firmware timer tick passes and the scheduler steps a few times.
  for (int turn = 0; turn < 4000 && !user.closes; turn++) {
    // 4000 turns of 32 ticks allow 128000 ticks in all. The small step matters: the resolver's
    // timer has to be served among the transfer's frequent polls and not by one large jump in
    // time.
    fake_time_advance_ticks(32);
    for (int i = 0; i < 4; i++) {
      scheduler_step();
      retry_timers_check();
    }
  }
  EXPECT_EQ(user.closes, 1);
  EXPECT_EQ(user.status, error(ZETIMEDOUT, MC_NET, DNS_MODULE));
  // The sent list was not drained in the loop, so it proves that questions really left before the
  // timeout.
  EXPECT_FALSE(queries().empty());
}

// A server that fails or refuses says nothing about the name: the question
// goes to the next server. A server that says the name does not exist is
// believed (the next question goes to the same server).
TEST_F(Dns, FailedOrRefusedQuestionsGoToTheNextServer) {
  // The low four bits of the flags are the error code: 2 and 5 say something about the server, 3
  // about the name.
  struct {
    const char* what;
    uint16_t flags;
    bool next_server;
  } cases[] = {
      {"SERVFAIL", 0x8182, true},
      {"REFUSED", 0x8185, true},
      {"NXDOMAIN", 0x8183, false},
  };
  servers({server1, server2});
  for (const auto& c : cases) {
    requester r;
    start(r, "boot.example.com");
    query q = one_query();
    ASSERT_EQ(q.server, server1) << c.what;
    answer(q, reply_to(q, {}, c.flags));
    query q2 = one_query();
    ASSERT_FALSE(q2.msg.empty()) << c.what;
    if (c.next_server) {
      EXPECT_EQ(q2.server, server2) << c.what;
      EXPECT_EQ(q2.qtype, DNS_TYPE_A) << c.what;
      // The same question goes on unchanged, ID included; only its destination differs.
      EXPECT_EQ(q2.msg, q.msg) << c.what;
      answer(q2, reply_to(q2, {{question_ptr(), DNS_TYPE_A, addr(ip4(10, 0, 0, 9))}}));
      ASSERT_TRUE(r.answered) << c.what;
      EXPECT_EQ(sa_ipv4(&r.sa), ip4(10, 0, 0, 9));
      EXPECT_EQ(r.rc, 0);
    } else {
      EXPECT_EQ(q2.server, server1) << c.what;
      EXPECT_EQ(q2.qtype, DNS_TYPE_CNAME) << c.what;
      // Still unfinished here. The requester's destructor gives the resolution up before the next
      // case starts.
      EXPECT_EQ(r.rc, 1) << c.what;
    }
  }

  // A question every server has failed is over: the next one follows, and
  // each new question may again go round the servers.
  requester r;
  // Server1 fails and server2 refuses the A question, which uses up the servers for it. The CNAME
  // question starts at server2, where the last one ended, and after a refusal still gets its turn
  // at server1. Only when that fails too is the name given up.
  start(r, "boot.example.com");
  query q = one_query();
  answer(q, reply_to(q, {}, 0x8182));
  query q2 = one_query();
  answer(q2, reply_to(q2, {}, 0x8185));
  query q3 = one_query();
  ASSERT_EQ(q3.qtype, DNS_TYPE_CNAME);
  EXPECT_EQ(q3.server, server2);
  answer(q3, reply_to(q3, {}, 0x8185));
  query q4 = one_query();
  EXPECT_EQ(q4.server, server1);
  EXPECT_EQ(q4.qtype, DNS_TYPE_CNAME);
  answer(q4, reply_to(q4, {}, 0x8182));
  EXPECT_TRUE(queries().empty());
  EXPECT_FALSE(r.answered);
  EXPECT_EQ(r.rc, error(ZENXIO, MC_NET, DNS_MODULE, 1));
}

TEST_F(Dns, LateReplyFromAnEarlierServerStillCounts) {
  servers({server1, server2});
  requester r;
  start(r, "boot.example.com");
  query q = one_query();
  // Long enough for the first wait to run out, but not for the query to be given up.
  fake_time_advance_ticks(300);
  retry_timers_check();
  EXPECT_EQ(one_query().server, server2);
  // `q` is the first question, so this reply comes from server1 after server2 has been asked.
  answer(q, reply_to(q, {{question_ptr(), DNS_TYPE_A, addr(ip4(10, 0, 0, 7))}}));
  EXPECT_TRUE(r.answered);
}

TEST_F(Dns, TcpUriOpensTheResolvedAddress) {
  servers({server1});
  uint32_t web = ip4(10, 0, 0, 80);
  ASSERT_EQ(neighbour_define(nic->netdev, &ipv4_protocol, &web, server_mac), 0);
  struct sink_app {
    reference_count refcnt;
    interface xfer;
  } a;
  static const interface_descriptor a_desc = INTF_DESC_PURE(sink_app, xfer);
  reference_init(&a.refcnt, reference_free_static);
  interface_init(&a.xfer, &a_desc, &a.refcnt);
  // Without a host part there is nothing to resolve, so the open fails at once.
  EXPECT_EQ(data_transfer_open_uri_string(&a.xfer, "tcp:nohost"), error(ZEINVAL, MC_NET, TCP_MODULE));
  ASSERT_EQ(data_transfer_open_uri_string(&a.xfer, "tcp://web.example.com:8080/"), 0);
  EXPECT_EQ(data_transfer_window(&a.xfer), 0u);  // nothing may be sent while resolving
  scheduler_step();
  retry_timers_check();
  query q = one_query();
  answer(q, reply_to(q, {{question_ptr(), DNS_TYPE_A, addr(web)}}));
  ASSERT_FALSE(list_empty(&tcp_connections));
  tcp_connection* conn = list_entry(tcp_connections.next, tcp_connection, list);
  EXPECT_EQ(sa_ipv4(&conn->peer), web);
  EXPECT_EQ(conn->peer.port, to_be16(8080));
  // Once the address is known, the caller is linked straight to the TCP connection, with no object
  // left in between.
  EXPECT_EQ(a.xfer.dest, &conn->xfer);
  retry_timers_check();  // the SYN
  ASSERT_EQ(nic->sent.size(), 1u);
  // Offset 36 is the destination port of the TCP header, after 14 + 20 bytes and the source port.
  EXPECT_EQ(load_be16(&nic->sent[0][36]), 8080);
  interface_shutdown(&a.xfer, 0);
}

// Dual stack with a broken IPv6 path: a stream to the name's IPv6 address
// that fails before it connects is tried at the IPv4 address; without one,
// the caller hears the connection's failure. A stream that connects over
// IPv6 is joined to its caller directly.
class DnsDualStack : public Dns {
 protected:
  ip6addr us6 = ip6("2001:db8::5"), web6 = ip6("2001:db8::80");
  uint32_t web4 = ip4(10, 0, 0, 80);
  buffer_sink user;

  // The base set-up has to run first, because it creates the device that these settings and
  // neighbours belong to.
  void SetUp() override {
    Dns::SetUp();
    ASSERT_EQ(setting_store(&nic->netdev->settings.block, &ip6_setting, us6.data(), 16), 0);
    ASSERT_EQ(neighbour_define(nic->netdev, &ipv6_protocol, web6.data(), server_mac), 0);
    ASSERT_EQ(neighbour_define(nic->netdev, &ipv4_protocol, &web4, server_mac), 0);
    // An IPv6 name server (unreachable here: its questions go unanswered)
    // makes IPv6 addresses the first asked for.
    ip6addr dns6 = ip6("2001:db9::53");
    ASSERT_EQ(setting_store(nullptr, &dns6_setting, dns6.data(), 16), 0);
    servers({server1});
  }
  void TearDown() override {
    // The order matters: first the caller lets go of its stream, then the TCP and IPv6 state is
    // cleared, and the base frees the device last, when nothing uses it any more.
    user.reset();
    tcp_reset_for_test();
    ipv6_reset_for_test();
    Dns::TearDown();
  }
  // The next question that reaches the IPv4 server.
  query next_query() {
    // The IPv6 name server has to time out before the IPv4 one is asked, so time moves on by 1024
    // ticks after each empty turn.
    for (int i = 0; i < 20; i++) {
      scheduler_step();
      retry_timers_check();
      std::vector<query> q = queries();
      if (!q.empty()) return q[0];
      fake_time_advance_ticks(1024);
    }
    ADD_FAILURE() << "no question";
    return {};
  }
  // The SYN sent over IPv6, if any: {local port, sequence number}.
  bool syn6(uint16_t* port, uint32_t* seq) {
    retry_timers_check();
    for (const bytes& f : nic->sent) {
      // An IPv6 header is 40 bytes, so TCP starts at 14 + 40 = 54 and 74 is the shortest frame
      // with a full TCP header. The next-header byte is at 14 + 6 = 20.
      if (f.size() < 74 || load_be16(&f[12]) != 0x86dd || f[20] != 6) continue;
      if (!(f[54 + 13] & TCP_SYN)) continue;
      *port = load_be16(&f[54]);
      *seq = load_be32(&f[54 + 4]);
      nic->sent.clear();
      return true;
    }
    return false;
  }
  // Sends a bare TCP segment from the web server over IPv6. The sequence number is fixed at 5000,
  // which suits a first reply.
  void tcp6_answer(uint16_t port, uint32_t ack, uint8_t flags) {
    bytes t(20, 0);
    store_be16(&t[0], 8080);
    store_be16(&t[2], port);
    store_be32(&t[4], 5000);
    store_be32(&t[8], ack);
    t[12] = 5 << 4;
    t[13] = flags;
    store_be16(&t[14], 65535);
    // The checksum, at offset 16, covers the whole segment, so it comes after the other fields are
    // set.
    ipv6_upper_checksum(web6, us6, 6, t, 16);
    nic->rx.push_back(eth_frame(our_mac, server_mac, 0x86dd, ipv6_packet({web6, us6, 6}, t)));
    net_poll();
  }
  // The first connection in the list whose peer has this address family, or null. The tests also
  // use null as proof that an attempt is gone.
  static tcp_connection* connection_to(int family) {
    list_for_each_entry(conn, &tcp_connections, tcp_connection, list)
      if (conn->peer.family == family) return conn;
    return nullptr;
  }
  // Opens the stream, answers its IPv6 address and gets its SYN.
  void open_to_ipv6(uint16_t* port, uint32_t* seq) {
    ASSERT_EQ(data_transfer_open_uri_string(&user.xfer, "tcp://web.example.com:8080/"), 0);
    query q = next_query();
    ASSERT_EQ(q.qtype, DNS_TYPE_AAAA);
    bytes rdata(web6.begin(), web6.end());
    answer(q, reply_to(q, {{question_ptr(), DNS_TYPE_AAAA, rdata}}));
    ASSERT_TRUE(syn6(port, seq));
    // While the connection is pending the caller may not send, so its window must be closed.
    EXPECT_EQ(data_transfer_window(&user.xfer), 0u);
  }
};

TEST_F(DnsDualStack, RefusedIpv6ConnectionFallsBackToTheIpv4Address) {
  uint16_t port;
  uint32_t seq;
  open_to_ipv6(&port, &seq);
  // Acknowledging seq + 1 covers the SYN, without which a reset would not be accepted in this
  // state.
  tcp6_answer(port, seq + 1, TCP_RST | TCP_ACK);
  // The caller must not hear of the refusal while another address can still be tried.
  EXPECT_EQ(user.closes, 0);
  query q = next_query();
  ASSERT_EQ(q.qtype, DNS_TYPE_A);
  EXPECT_EQ(q.name, "web.example.com");
  answer(q, reply_to(q, {{question_ptr(), DNS_TYPE_A, addr(web4)}}));
  tcp_connection* conn = connection_to(AF_IPV4);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(sa_ipv4(&conn->peer), web4);
  EXPECT_EQ(conn->peer.port, to_be16(8080));
  EXPECT_EQ(user.xfer.dest, &conn->xfer);
  EXPECT_EQ(user.closes, 0);
}

TEST_F(DnsDualStack, WithoutAnIpv4AddressTheConnectionsFailureIsReported) {
  uint16_t port;
  uint32_t seq;
  open_to_ipv6(&port, &seq);
  tcp6_answer(port, seq + 1, TCP_RST | TCP_ACK);
  // Empty replies use up the questions for an IPv4 address. Four turns are an upper limit.
  for (int i = 0; i < 4 && !user.closes; i++) {
    query q = next_query();
    ASSERT_FALSE(q.msg.empty());
    answer(q, reply_to(q, {}));
  }
  EXPECT_EQ(user.closes, 1);
  // The error is the IPv6 connection's own, not the resolver's complaint about the missing
  // address, which came later.
  EXPECT_EQ(user.status, error(ZECONNRESET, MC_NET, TCP_MODULE));
  EXPECT_EQ(connection_to(AF_IPV4), nullptr);
}

TEST_F(DnsDualStack, ConnectedIpv6StreamIsJoinedToItsCaller) {
  uint16_t port;
  uint32_t seq;
  open_to_ipv6(&port, &seq);
  tcp6_answer(port, seq + 1, TCP_SYN | TCP_ACK);
  tcp_connection* conn = connection_to(AF_IPV6);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(user.xfer.dest, &conn->xfer);
  EXPECT_EQ(conn->xfer.dest, &user.xfer);
  // The caller is told that its window has opened; otherwise it would not know that it may now
  // send.
  EXPECT_GT(user.window_changes, 0);
  EXPECT_GT(data_transfer_window(&user.xfer), 0u);
  EXPECT_EQ(user.closes, 0);
  EXPECT_TRUE(queries().empty());  // no IPv4 address was sought
}

TEST_F(DnsDualStack, NoRouteToTheIpv6AddressTriesTheIpv4AddressAtOnce) {
  ASSERT_EQ(data_transfer_open_uri_string(&user.xfer, "tcp://web.example.com:8080/"), 0);
  query q = next_query();
  ASSERT_EQ(q.qtype, DNS_TYPE_AAAA);
  ip6addr far = ip6("2001:db8:ffff::80");  // no route leads there
  answer(q, reply_to(q, {{question_ptr(), DNS_TYPE_AAAA, bytes(far.begin(), far.end())}}));
  // No SYN has to be answered here: the connection fails when it is opened, and the next question
  // is already for the other family.
  query q2 = next_query();
  ASSERT_EQ(q2.qtype, DNS_TYPE_A);
  answer(q2, reply_to(q2, {{question_ptr(), DNS_TYPE_A, addr(web4)}}));
  tcp_connection* conn = connection_to(AF_IPV4);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(user.xfer.dest, &conn->xfer);
}


// Happy eyeballs: a name server on the link that sees the questions at once,
// and every frame sorted as it leaves, in virtual time.
class DnsHappyEyeballs : public DnsDualStack {
 protected:
  ip6addr dns6 = ip6("2001:db8::53");
  // One TCP segment as it left, with ports and numbers in host order, so that tests can tell the
  // two attempts apart.
  struct segment {
    bool v6;
    uint16_t sport;
    uint32_t seq;
    uint8_t flags;
    bytes data;
  };
  std::vector<query> asked;  // server 0: the IPv6 one
  std::vector<segment> segs;
  uint64_t now = 0;          // ticks since the stream was opened

  void SetUp() override {
    DnsDualStack::SetUp();
    // Replaces the base's unreachable IPv6 name server by one on the link, so its questions show
    // up among the sent frames without a wait.
    ASSERT_EQ(setting_store(nullptr, &dns6_setting, dns6.data(), 16), 0);
    ASSERT_EQ(neighbour_define(nic->netdev, &ipv6_protocol, dns6.data(), server_mac), 0);
  }
  // Sorts the sent frames into questions and TCP segments and empties the list; other frames are
  // dropped. Both lists keep growing until a test clears them.
  void collect() {
    for (const bytes& f : nic->sent) {
      bool v6 = load_be16(&f[12]) == 0x86dd;
      if (!v6 && load_be16(&f[12]) != 0x0800) continue;
      uint8_t proto = v6 ? f[20] : f[23];
      size_t l4 = v6 ? 54 : 34;
      // The end comes from the IP header and not from the frame size, which leaves out any
      // Ethernet padding. The IPv6 length counts only what follows its header, while the IPv4
      // length includes the header, hence the different bases 54 and 14.
      size_t end = v6 ? 54 + load_be16(&f[18]) : 14 + load_be16(&f[16]);
      if (proto == 17 && load_be16(&f[l4 + 2]) == 53) {
        query q;
        if (!v6) memcpy(&q.server, &f[30], 4);
        else q.server = 0;
        q.port = load_be16(&f[l4]);
        q.msg.assign(f.begin() + l4 + 8, f.begin() + end);
        q.name = dec(q.msg, 12);
        dns_name n = {q.msg.data(), 12, q.msg.size()};
        q.qtype = load_be16(&q.msg[dns_skip(&n)]);
        asked.push_back(q);
      } else if (proto == 6) {
        // The upper four bits of byte 12 give the TCP header's length in 32-bit words, so options
        // are not taken for data.
        size_t data = l4 + (f[l4 + 12] >> 4) * 4;
        segs.push_back({v6, load_be16(&f[l4]), load_be32(&f[l4 + 4]), f[l4 + 13],
                        bytes(f.begin() + data, f.begin() + end)});
      }
    }
    nic->sent.clear();
  }
  void step(uint64_t ticks = 4) {
    fake_time_advance_ticks(ticks);
    now += ticks;
    scheduler_step();
    // Several checks at one point in time let a timer that was started by the previous check act
    // within the same step.
    for (int i = 0; i < 8; i++) retry_timers_check();
    collect();
  }
  // Steps until `done` holds or `limit` ticks have passed; the ticks taken.
  template <typename F>
  uint64_t run_until(F done, uint64_t limit, uint64_t tick = 4) {
    uint64_t start = now;
    // Frames sent before the call count too, so they are sorted before the condition is first
    // tested.
    collect();
    while (!done() && now - start < limit) step(tick);
    return now - start;
  }
  // The result points into `asked` and is good only until that list is cleared or grows, so
  // callers use it before the next step.
  const query* question(uint16_t qtype) {
    for (const query& q : asked)
      if (q.qtype == qtype) return &q;
    return nullptr;
  }
  const segment* syn(bool v6) {
    for (const segment& s : segs)
      if (s.v6 == v6 && (s.flags & TCP_SYN)) return &s;
    return nullptr;
  }
  size_t count(bool v6) {
    size_t n = 0;
    for (const segment& s : segs) n += s.v6 == v6;
    return n;
  }
  void reply(const query& q, const bytes& msg) {
    // Server 0 marks a question that went over IPv6; its reply needs the IPv6 headers, while the
    // others go through answer().
    if (q.server) {
      answer(q, msg);
      return;
    }
    bytes udp = udp6_datagram(dns6, us6, 53, q.port, msg);
    nic->rx.push_back(eth_frame(our_mac, server_mac, 0x86dd, ipv6_packet({dns6, us6, 17}, udp)));
    net_poll();
  }
  void tcp_reply(bool v6, uint16_t port, uint32_t seq, uint32_t ack, uint8_t flags,
                 const bytes& data = {}) {
    bytes t(20, 0);
    store_be16(&t[0], 8080);
    store_be16(&t[2], port);
    store_be32(&t[4], seq);
    store_be32(&t[8], ack);
    t[12] = 5 << 4;
    t[13] = flags;
    store_be16(&t[14], 65535);
    t.insert(t.end(), data.begin(), data.end());
    if (v6) {
      ipv6_upper_checksum(web6, us6, 6, t, 16);
      nic->rx.push_back(eth_frame(our_mac, server_mac, 0x86dd, ipv6_packet({web6, us6, 6}, t)));
    } else {
      // The IPv4 pseudo-header: source, destination, a zero byte, protocol 6 and the segment's
      // length. It is summed first and the segment after it, and the result goes to offset 16.
      bytes ps(12, 0);
      memcpy(&ps[0], &web4, 4);
      memcpy(&ps[4], &us, 4);
      ps[9] = 6;
      store_be16(&ps[10], static_cast<uint16_t>(t.size()));
      uint16_t c =
          tcpip_checksum_continue(tcpip_checksum(ps.data(), ps.size()), t.data(), t.size());
      memcpy(&t[16], &c, 2);
      ipv4_fields f{web4, us, 6};
      nic->rx.push_back(eth_frame(our_mac, server_mac, 0x0800, ipv4_packet(f, t)));
    }
    net_poll();
  }
  // Opens the stream and answers its IPv6 address; the IPv6 SYN has left.
  void open() {
    ASSERT_EQ(data_transfer_open_uri_string(&user.xfer, "tcp://web.example.com:8080/"), 0);
    run_until([&] { return question(DNS_TYPE_AAAA) != nullptr; }, 1024);
    const query* q = question(DNS_TYPE_AAAA);
    ASSERT_NE(q, nullptr);
    bytes rdata(web6.begin(), web6.end());
    reply(*q, reply_to(*q, {{question_ptr(), DNS_TYPE_AAAA, rdata}}));
    // The question was answered and is removed. The clock restarts as well, so that later times
    // count from the moment the IPv6 address became known.
    asked.clear();
    now = 0;
    run_until([&] { return syn(true) != nullptr; }, 64);
    ASSERT_NE(syn(true), nullptr);
  }
  // Waits for the question for the IPv4 address and answers it: the ticks
  // it took to be asked.
  uint64_t answer_ipv4(uint64_t limit) {
    // The result is the time from this call until the question was seen, in whole steps of four
    // ticks.
    uint64_t t = run_until([&] { return question(DNS_TYPE_A) != nullptr; }, limit);
    const query* q = question(DNS_TYPE_A);
    EXPECT_NE(q, nullptr);
    if (q) {
      EXPECT_EQ(q->name, "web.example.com");
      reply(*q, reply_to(*q, {{question_ptr(), DNS_TYPE_A, addr(web4)}}));
    }
    return t;
  }
  // Opens the stream into an IPv6 black hole and lets the IPv4 attempt start.
  void race() {
    // Leaves both SYNs unanswered, so that each test decides which attempt wins or whether both
    // fail.
    open();
    answer_ipv4(2 * TICKS_PER_SEC);
    run_until([&] { return syn(false) != nullptr; }, 64);
    ASSERT_NE(syn(false), nullptr);
    EXPECT_LT(now, 2 * TICKS_PER_SEC);  // the connection attempt delay's bound
    ASSERT_NE(connection_to(AF_IPV6), nullptr);
    EXPECT_EQ(user.closes, 0);
  }
};

TEST_F(DnsHappyEyeballs, Ipv4IsConnectedBesideAnIpv6BlackHoleAndTheIpv6AttemptEnds) {
  open();
  // Asked after the connection attempt delay: at least the recommended
  // 100 ms, at most 2 s.
  uint64_t asked_at = answer_ipv4(2 * TICKS_PER_SEC);
  EXPECT_GE(asked_at, TICKS_PER_SEC / 10);
  EXPECT_LT(asked_at, 2 * TICKS_PER_SEC);
  run_until([&] { return syn(false) != nullptr; }, 64);
  const segment* s4 = syn(false);
  ASSERT_NE(s4, nullptr);
  EXPECT_LT(now, 2 * TICKS_PER_SEC);
  EXPECT_EQ(user.closes, 0);
  // Port and sequence number are copied out, because clearing the list destroys the segment that
  // s4 points to.
  uint16_t port = s4->sport;
  uint32_t iss = s4->seq;
  segs.clear();
  tcp_reply(false, port, 5000, iss + 1, TCP_SYN | TCP_ACK);

  tcp_connection* conn = connection_to(AF_IPV4);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(user.xfer.dest, &conn->xfer);
  EXPECT_EQ(conn->xfer.dest, &user.xfer);
  EXPECT_GT(data_transfer_window(&user.xfer), 0u);
  // The losing attempt must be gone as soon as the other one connects, without an error to the
  // caller.
  EXPECT_EQ(connection_to(AF_IPV6), nullptr);
  EXPECT_EQ(user.closes, 0);
  // Data flows both ways.
  ASSERT_EQ(data_transfer_deliver_raw(&user.xfer, "GET", 3), 0);
  // The list was cleared before the SYN was answered, so the first IPv4 segment is the handshake's
  // acknowledgement and the wait is for the one after it.
  run_until([&] { return count(false) > 1; }, 64);
  bool sent = false;
  for (const segment& s : segs) sent |= !s.v6 && s.data == bytes{'G', 'E', 'T'};
  EXPECT_TRUE(sent);
  // The SYN takes one sequence number and "GET" three, so the acknowledgement is iss + 4. The
  // peer's own data starts at 5001, after its SYN.
  tcp_reply(false, port, 5001, iss + 4, TCP_ACK | TCP_PSH, {'o', 'k'});
  EXPECT_EQ(user.text(), "ok");
  // The IPv6 SYN is not sent again.
  segs.clear();
  // A condition that is never true simply lets the given time pass, here long enough for a
  // forgotten SYN to be repeated.
  run_until([] { return false; }, 60 * TICKS_PER_SEC, 64);
  EXPECT_EQ(count(true), 0u);
  interface_shutdown(&user.xfer, 0);
}

TEST_F(DnsHappyEyeballs, Ipv6ConnectedWithinTheDelayIsUsedAlone) {
  open();
  const segment* s6 = syn(true);
  // 50 ms is half of the 100 ms that the delay must last at least, so the IPv4 attempt cannot have
  // started.
  run_until([] { return false; }, TICKS_PER_SEC / 20);
  tcp_reply(true, s6->sport, 5000, s6->seq + 1, TCP_SYN | TCP_ACK);
  tcp_connection* conn = connection_to(AF_IPV6);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(user.xfer.dest, &conn->xfer);
  // Four seconds go well past the two-second bound, so a delay timer that was left running would
  // show itself by a question for the IPv4 address.
  run_until([] { return false; }, 4 * TICKS_PER_SEC, 16);
  EXPECT_EQ(question(DNS_TYPE_A), nullptr);  // no IPv4 address was sought
  EXPECT_EQ(count(false), 0u);
  EXPECT_EQ(user.closes, 0);
}

TEST_F(DnsHappyEyeballs, Ipv6ConnectedFirstDuringTheRaceClosesTheIpv4Attempt) {
  race();
  const segment* s6 = syn(true);
  uint16_t port = s6->sport;
  uint32_t iss = s6->seq;
  // Both SYNs are out, and the IPv6 one is answered first although it started earlier and has
  // already been passed over once.
  tcp_reply(true, port, 5000, iss + 1, TCP_SYN | TCP_ACK);
  tcp_connection* conn = connection_to(AF_IPV6);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(user.xfer.dest, &conn->xfer);
  EXPECT_EQ(conn->xfer.dest, &user.xfer);
  EXPECT_GT(data_transfer_window(&user.xfer), 0u);
  EXPECT_EQ(connection_to(AF_IPV4), nullptr);
  segs.clear();
  run_until([] { return false; }, 30 * TICKS_PER_SEC, 64);
  EXPECT_EQ(count(false), 0u);  // the IPv4 SYN is not sent again
  EXPECT_EQ(user.xfer.dest, &conn->xfer);
  EXPECT_EQ(user.closes, 0);
}

TEST_F(DnsHappyEyeballs, RefusedIpv6AsksForTheIpv4AddressAtOnce) {
  open();
  const segment* s6 = syn(true);
  tcp_reply(true, s6->sport, 0, s6->seq + 1, TCP_RST | TCP_ACK);
  // Well before any connection attempt delay could have passed.
  uint64_t asked_at = answer_ipv4(2 * TICKS_PER_SEC);
  // Under 10 ms, against the 100 ms that the delay takes at least: the refusal itself must start
  // the next attempt.
  EXPECT_LT(asked_at, TICKS_PER_SEC / 100);
  tcp_connection* conn = connection_to(AF_IPV4);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(user.xfer.dest, &conn->xfer);
  EXPECT_EQ(user.closes, 0);
}

TEST_F(DnsHappyEyeballs, BothBlackHoledTheCallerHearsATimeoutAndNothingIsLeft) {
  race();
  uint64_t ipv4_started = now, last_ipv6_syn = 0;
  while (!user.closes && now < 1000 * TICKS_PER_SEC) {
    step(32);
    // The list is cleared after every step, so a count above zero means that an IPv6 SYN left in
    // this very step.
    if (count(true)) last_ipv6_syn = now;
    segs.clear();
  }
  // Two attempts failed, but the caller may be closed only once, after the second of them.
  EXPECT_EQ(user.closes, 1);
  EXPECT_EQ(user.status, error(ZETIMEDOUT, MC_NET, TCP_MODULE));
  // The IPv4 attempt ran beside the IPv6 one, not after it.
  EXPECT_LT(ipv4_started, last_ipv6_syn);
  EXPECT_TRUE(list_empty(&tcp_connections));
  asked.clear();
  // Thirty quiet seconds show that no timer of either attempt or of the resolver is still at work.
  run_until([] { return false; }, 30 * TICKS_PER_SEC, 64);
  EXPECT_TRUE(segs.empty());
  EXPECT_TRUE(asked.empty());
}

// The caller lets go while the IPv4 address is sought, and while both
// connections are pending: everything it started ends.
TEST_F(DnsHappyEyeballs, CallerClosingDuringTheRaceEndsBothAttempts) {
  for (bool connecting : {false, true}) {
    SCOPED_TRACE(connecting ? "both connecting" : "IPv4 address sought");
    if (connecting) {
      race();
    } else {
      open();
      // Stops once the question has left and does not answer it, so the resolver is still waiting
      // when the caller closes.
      run_until([&] { return question(DNS_TYPE_A) != nullptr; }, 2 * TICKS_PER_SEC);
      ASSERT_NE(question(DNS_TYPE_A), nullptr);
    }
    // The close must reach whatever is pending behind the caller at once: the connection list is
    // checked with no time passing in between.
    interface_shutdown(&user.xfer, 0);
    EXPECT_TRUE(list_empty(&tcp_connections));
    asked.clear();
    segs.clear();
    run_until([] { return false; }, 30 * TICKS_PER_SEC, 64);
    EXPECT_TRUE(segs.empty());
    EXPECT_TRUE(asked.empty());  // the question for the IPv4 address is not asked again
    // Makes the caller usable again for the second turn, which opens a new stream with it.
    user.reset();
  }
}

}  // namespace
