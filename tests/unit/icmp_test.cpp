// ICMP echo, ping sockets, the pinger and the "ping" command over a fake
// net device, with a scripted peer answering (or not) each request.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/errors.h"
#include "core/job.h"
#include "core/process.h"
#include "core/retry.h"
#include "core/settings/settings_table.h"
#include "net/icmp.h"
#include "net/ipv4.h"
#include "net/neighbour.h"
#include "net/ping.h"
#include "net/pinger.h"
#include "shell/command.h"
#include "tests/host/fake_netdev.h"
#include "tests/host/host_console.h"
#include "tests/host/host_timer.h"
#include "tests/host/net_packets.h"
#include "tests/host/state_guard.h"
#include "tests/host/ticker.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

const uint8_t our_mac[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x05};
const uint8_t peer_mac[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x09};

std::string text(int rc) { return error_message_text(rc); }

// Builds a whole ICMP echo message, valid unless good_checksum is false. The identifier and
// sequence go in big-endian at bytes 4 and 6, and the payload starts at byte 8, where sent_icmp
// reads them back.
bytes echo_message(uint8_t type, uint16_t id, uint16_t seq, const bytes& payload,
                   bool good_checksum = true) {
  bytes m = {type, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
             static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
  m.insert(m.end(), payload.begin(), payload.end());
  // The checksum field is still zero here, as the sum requires. The result is copied in as
  // returned, without a byte swap; flipping one bit of it is enough to make the receiver's sum
  // fail.
  uint16_t c = tcpip_checksum(m.data(), m.size());
  if (!good_checksum) c ^= 0x0100;
  memcpy(&m[2], &c, 2);
  return m;
}

// Byte i holds i modulo 256. This is also the payload the pinger is expected to send, so tests
// compare requests with pattern(64) for the default size and pattern(10) for "-s 10".
bytes pattern(size_t n) {
  bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i);
  return b;
}

// An ICMP message the stack sent, with its IPv4 addresses.
struct sent_icmp {
  uint32_t src = 0, dest = 0;
  bytes msg;
  // The time at which sent() collected the frame, not the time of transmission. During run() the
  // peer collects on each tick(), so the value has a grain of 32 ticks.
  uint64_t tick = 0;
  uint8_t type() const { return msg[0]; }
  // This accessor and the next two need a full 8-byte header in msg; sent() ensures it by skipping
  // shorter frames.
  uint16_t id() const { return load_be16(&msg[4]); }
  uint16_t seq() const { return load_be16(&msg[6]); }
  bytes payload() const { return bytes(msg.begin() + 8, msg.end()); }
};

// Moves the clock on every scheduler step (as the firmware's timer does
// while the job monitor waits) and runs the peer, the receive path and the
// retry timers.
std::function<void()> on_tick;
void tick() {
  // The order matters: the peer sees what was sent since the last step and queues its reply,
  // net_poll delivers that reply, and then the retry timers run. A reply therefore gets in ahead
  // of a timeout that falls due in the same step.
  fake_time_advance_ticks(32);
  if (on_tick) on_tick();
  net_poll();
  retry_step();
}

// Fixture with one open device whose address and neighbour entry are stored directly, so no lease
// or address resolution comes first. A test either queues frames and calls net_poll itself, with
// the clock standing still, or scripts a peer with peer_answers and lets run() drive tick() while
// a command executes.
class Icmp : public ::testing::Test {
 protected:
  zuvo_test::root_state_guard restore_;
  fake_nic* nic = nullptr;
  uint32_t us = ip4(10, 0, 0, 5), peer = ip4(10, 0, 0, 9);
  ticker ticker_{tick, false};
  // Grows across several run() calls in one test; clear it before indexing the requests of a later
  // run.
  std::vector<sent_icmp> requests;  // echo requests seen by the peer

  void SetUp() override {
    fake_time_reset();
    console_clear();
    console_input_clear();
    nic = fake_nic_alloc(our_mac);
    nic->mode = completion_mode::in_transmit;
    ASSERT_EQ(net_device_register(nic->netdev), 0);
    ASSERT_EQ(net_device_open(nic->netdev), 0);
    net_device_link_up(nic->netdev);
    ASSERT_EQ(setting_store(&nic->netdev->settings.block, &ip_setting, &us, 4), 0);
    // With the peer's hardware address known, packets to it leave at once instead of waiting for
    // an ARP answer that the scripted peer does not give.
    ASSERT_EQ(neighbour_define(nic->netdev, &ipv4_protocol, &peer, peer_mac), 0);
    // Drops anything that bringing the device up may have sent, so a test starts with an empty
    // list.
    nic->sent.clear();
  }
  void TearDown() override {
    // on_tick is a global whose lambda captures the fixture and, in PingReplyFaults, locals of a
    // test body that has already returned. It must go before anything can step again.
    on_tick = nullptr;
    ticker_.stop();
    ipv4_reset_for_test();
    fake_nic_free(nic);
  }
  // ICMP messages sent since the last call.
  std::vector<sent_icmp> sent() {
    std::vector<sent_icmp> out;
    for (const bytes& f : nic->sent) {
      // Offsets assume a 14-byte Ethernet header and a 20-byte IPv4 header without options:
      // EtherType at 12, protocol at 14 + 9 = 23, addresses at 26 and 30, ICMP at 34. The minimum
      // of 42 leaves room for the 8-byte echo header.
      if (f.size() < 42 || load_be16(&f[12]) != 0x0800 || f[23] != 1) continue;
      sent_icmp s;
      memcpy(&s.src, &f[26], 4);
      memcpy(&s.dest, &f[30], 4);
      s.msg.assign(f.begin() + 34, f.end());
      s.tick = fake_ticks();
      // Summing a message together with its stored checksum gives 0 when it is right, so each test
      // that collects messages also checks their checksums.
      EXPECT_EQ(tcpip_checksum(s.msg.data(), s.msg.size()), 0);
      out.push_back(s);
    }
    // Frames of other kinds are discarded too. During a scripted run the peer drains this list, so
    // look in requests afterwards rather than calling sent().
    nic->sent.clear();
    return out;
  }
  // Queues one frame for the next net_poll. A `to` of 0 means our own address. `frag` is the raw
  // IPv4 fragment field, with the offset in units of 8 bytes plus IPV4_MF, and the fragments of
  // one message must share `id`.
  void receive_ip(uint32_t from, const bytes& icmp, uint32_t to = 0, uint16_t frag = 0,
                  uint16_t id = 1) {
    ipv4_fields f{from, to ? to : us, 1, id, frag};
    nic->rx.push_back(eth_frame(our_mac, peer_mac, 0x0800, ipv4_packet(f, icmp)));
  }
  // A peer that answers each request through `reply` (which may change the
  // reply or return false to stay silent).
  void peer_answers(std::function<bool(sent_icmp& req, bytes& reply)> reply) {
    on_tick = [this, reply] {
      for (sent_icmp& req : sent()) {
        if (req.type() != 8) continue;
        // Recorded before the script decides, so unanswered requests count as well.
        requests.push_back(req);
        bytes payload = req.payload();
        if (!reply(req, payload)) continue;
        // The answer comes from `peer` whatever address the request went to. The checksum is
        // computed after the script has changed the payload, so a corrupted reply is still valid
        // ICMP.
        receive_ip(peer, echo_message(0, req.id(), req.seq(), payload));
      }
    };
  }
  // Runs one shell command to its end with the clock moving, and returns just the console output
  // of that command.
  std::string run(const char* line, int* rc) {
    ticker_.start();
    console_clear();
    *rc = command_line_run(line);
    ticker_.stop();
    return console_output();
  }
};

TEST_F(Icmp, EchoRequestIsAnsweredWithTheSameIdentifierSequenceAndPayload) {
  bytes payload = {'z', 'u', 'v', 'o', 0, 1, 2};
  receive_ip(peer, echo_message(8, 0x1234, 0xbeef, payload));
  net_poll();
  std::vector<sent_icmp> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type(), 0);
  EXPECT_EQ(out[0].msg[1], 0);
  EXPECT_EQ(out[0].id(), 0x1234);
  EXPECT_EQ(out[0].seq(), 0xbeef);
  EXPECT_EQ(out[0].payload(), payload);
  EXPECT_EQ(out[0].src, us);
  EXPECT_EQ(out[0].dest, peer);
}

TEST_F(Icmp, FragmentedRequestIsAnsweredWhole) {
  // The message is 8 + 40 = 48 bytes. The first fragment carries 24 of them with more to follow,
  // and the second starts at offset 3 * 8 = 24. The checksum covers all 48, so it can be verified
  // only after reassembly.
  bytes msg = echo_message(8, 7, 1, pattern(40));
  receive_ip(peer, bytes(msg.begin(), msg.begin() + 24), 0, IPV4_MF, 99);
  receive_ip(peer, bytes(msg.begin() + 24, msg.end()), 0, 3, 99);
  net_poll();
  std::vector<sent_icmp> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type(), 0);
  EXPECT_EQ(out[0].payload(), pattern(40));
  EXPECT_EQ(nic->underruns, 0);
}

TEST_F(Icmp, MalformedAndForeignMessagesAreCountedOrDropped) {
  // The module in each expected code shows how far the message got: ICMPv4 for length and
  // checksum, echo for its own header and the source address, ping for the identifier. The short
  // messages carry hand-computed checksums: 0x0800 + 0xf7ff = 0xffff, whose complement is 0, so
  // they pass ICMPv4 and fail at the echo length check.
  struct Case {
    const char* what;
    bytes msg;
    uint32_t from;
    int rc;  // recorded on the device; 0: dropped without an error
  } cases[] = {
      {"three bytes", {8, 0, 0xf7}, peer, error(ZEINVAL, MC_NET, ICMPV4_MODULE)},
      {"bad checksum", echo_message(8, 1, 1, {1, 2}, false), peer,
       error(ZEINVAL, MC_NET, ICMPV4_MODULE)},
      {"echo request shorter than its header", {8, 0, 0xf7, 0xff, 0, 0}, peer,
       error(ZEINVAL, MC_NET, ECHO_MODULE)},
      {"echo reply shorter than its header", {0, 0, 0xff, 0xff}, peer,
       error(ZEINVAL, MC_NET, ECHO_MODULE)},
      {"reply nobody waits for", echo_message(0, 0x4242, 1, {}), peer,
       error(ZENOTCONN, MC_NET, PING_MODULE)},
      {"request from a broadcast source", echo_message(8, 1, 1, {}), 0xffffffffu,
       error(ZEINVAL, MC_NET, ECHO_MODULE, 1)},
      {"request from a multicast source", echo_message(8, 1, 1, {}), ip4(224, 0, 0, 1),
       error(ZEINVAL, MC_NET, ECHO_MODULE, 1)},
      {"destination unreachable", {3, 1, 0xfc, 0xfe}, peer, 0},
  };
  for (const Case& c : cases) {
    // The hand-made short messages have a right checksum.
    if (c.msg.size() >= 4 && c.msg.size() < 8)
      ASSERT_EQ(tcpip_checksum(c.msg.data(), c.msg.size()), 0) << c.what;
    // The counters run on through all cases, so each case is judged by the increase. Several cases
    // share an error code and its slot may already be filled by an earlier one; the growth of
    // `bad` ties the error to this message.
    uint32_t bad = nic->netdev->rx_stats.bad;
    receive_ip(c.from, c.msg);
    net_poll();
    EXPECT_TRUE(sent().empty()) << c.what;
    EXPECT_EQ(nic->netdev->rx_stats.bad, bad + (c.rc ? 1 : 0)) << c.what;
    bool found = !c.rc;
    for (const auto& slot : nic->netdev->rx_stats.errors)
      if (slot.count && slot.rc == c.rc) found = true;
    EXPECT_TRUE(found) << c.what;
  }
}

// A stand-in for the IPv6 network layer, which folds its pseudo-header into
// the transport checksum the way the real one will.
struct ipv6_capture {
  // Holds the last message handed to fake_ipv6_tx. Clear msg before checking that nothing was
  // sent, since it keeps its content between calls.
  bytes msg;
  bool folded = false;
  socket_address dest = {};
} v6;
uint8_t v6_pshdr[40];
// Lays out the shared pseudo-header for a message of len bytes and returns its checksum: two
// 16-byte addresses, the length at 32 and next header 58 at 39. The same layout serves both
// directions, because swapping source and destination does not change a ones' complement sum.
uint16_t v6_pshdr_sum(size_t len) {
  memset(v6_pshdr, 0, sizeof(v6_pshdr));
  v6_pshdr[0] = 0xfe;
  v6_pshdr[1] = 0x80;
  v6_pshdr[15] = 5;
  v6_pshdr[16] = 0xfe;
  v6_pshdr[17] = 0x80;
  v6_pshdr[31] = 9;
  store_be32(&v6_pshdr[32], static_cast<uint32_t>(len));
  v6_pshdr[39] = 58;
  return tcpip_checksum(v6_pshdr, sizeof(v6_pshdr));
}
int fake_ipv6_tx(io_buffer* iobuf, const tcpip_protocol*, const socket_address*,
                 const socket_address* st_dest, net_device*, uint16_t* trans_csum) {
  size_t len = io_buffer_length(iobuf);
  if (trans_csum) {
    uint16_t partial;
    memcpy(&partial, trans_csum, 2);
    v6_pshdr_sum(len);  // lays out the pseudo-header for this length
    // The sender has summed just the ICMP message; continuing that sum over the pseudo-header
    // completes the checksum.
    uint16_t csum = tcpip_checksum_continue(partial, v6_pshdr, sizeof(v6_pshdr));
    memcpy(trans_csum, &csum, 2);
    v6.folded = true;
  }
  // Copy after the fold: trans_csum points into this message, and an earlier copy would hold the
  // partial checksum.
  v6.msg.assign(iobuf->data, iobuf->tail);
  v6.dest = *st_dest;
  io_buffer_free(iobuf);
  return 0;
}
net_device* fake_ipv6_netdev(const socket_address*) { return nullptr; }
const tcpip_net_protocol fake_ipv6 = {"IPv6", AF_IPV6, 40, nullptr, fake_ipv6_tx,
                                      fake_ipv6_netdev};
const tcpip_net_protocol* const fake_net_rows[] = {&ipv4_tcpip_protocol, &fake_ipv6};

io_buffer* buffer_of(const bytes& b, size_t headroom = 128) {
  io_buffer* iobuf = io_buffer_alloc(headroom + b.size());
  io_buffer_reserve(iobuf, headroom);
  memcpy(io_buffer_put(iobuf, b.size()), b.data(), b.size());
  return iobuf;
}

// `rest` begins at byte 4, right after the checksum, so for an echo it starts with the identifier
// and sequence. The sum starts from the pseudo-header for the full length, including the 4 bytes
// added here.
bytes v6_message(uint8_t type, uint8_t code, const bytes& rest, bool good = true) {
  bytes m = {type, code, 0, 0};
  m.insert(m.end(), rest.begin(), rest.end());
  uint16_t c = tcpip_checksum_continue(v6_pshdr_sum(m.size()), m.data(), m.size());
  if (!good) c ^= 0x0100;
  memcpy(&m[2], &c, 2);
  return m;
}

TEST_F(Icmp, Icmpv6EchoAndErrorMessages) {
  auto saved = tcpip_net_protocols_table;
  // Replies to an AF_IPV6 address now go to fake_ipv6_tx. The saved table is put back at the end
  // of the test.
  tcpip_net_protocols_table = {fake_net_rows, fake_net_rows + 2};
  socket_address src = {}, dest = {};
  src.family = dest.family = AF_IPV6;
  // Called just to fill in the addresses; the sum is not used. The messages below travel from the
  // second address to the first.
  v6_pshdr_sum(0);
  memcpy(src.address, &v6_pshdr[16], 16);
  memcpy(dest.address, &v6_pshdr[0], 16);
  auto rx = [&](const bytes& m) {
    // Hands the message straight to ICMPv6, past the device and any IPv6 layer, so errors show up
    // as return values and not in the receive statistics.
    return icmpv6_receive(buffer_of(m), nic->netdev, &src, &dest, v6_pshdr_sum(m.size()));
  };

  // An echo request comes back as an echo reply whose checksum covers the
  // pseudo-header; the answer is checked as the peer would.
  bytes req = v6_message(128, 0, {0x12, 0x34, 0, 7, 'a', 'b', 'c'});
  EXPECT_EQ(rx(req), 0);
  ASSERT_EQ(v6.msg.size(), req.size());
  EXPECT_TRUE(v6.folded);
  EXPECT_EQ(v6.msg[0], 129);
  EXPECT_EQ(bytes(v6.msg.begin() + 4, v6.msg.end()), bytes(req.begin() + 4, req.end()));
  EXPECT_EQ(memcmp(v6.dest.address, src.address, 16), 0);
  // Our stand-in folded the sum of the pseudo-header, as real IPv6 does.
  EXPECT_EQ(tcpip_checksum_continue(v6_pshdr_sum(v6.msg.size()), v6.msg.data(), v6.msg.size()), 0);

  // For unreachable, time exceeded and parameter problem the ICMPv6 code becomes the last argument
  // of the error: code 3 of "destination unreachable" gives error(..., 3).
  struct Case {
    const char* what;
    bytes msg;
    int rc;
  } cases[] = {
      {"three bytes", {128, 0, 0}, error(ZEINVAL, MC_NET, ICMPV6_MODULE)},
      {"bad checksum", v6_message(128, 0, {0, 1, 0, 1}, false),
       error(ZEINVAL, MC_NET, ICMPV6_MODULE)},
      {"short echo request", v6_message(128, 0, {0, 1}), error(ZEINVAL, MC_NET, ECHO_MODULE)},
      {"destination unreachable", v6_message(1, 3, {0, 0, 0, 0}),
       error(ZEHOSTUNREACH, MC_NET, ICMPV6_MODULE, 3)},
      {"packet too big", v6_message(2, 0, {0, 0, 5, 0}), error(ZERANGE, MC_NET, ICMPV6_MODULE)},
      {"time exceeded", v6_message(3, 1, {0, 0, 0, 0}),
       error(ZETIMEDOUT, MC_NET, ICMPV6_MODULE, 1)},
      {"parameter problem", v6_message(4, 2, {0, 0, 0, 0}),
       error(ZEPROTO, MC_NET, ICMPV6_MODULE, 2)},
      {"unknown type", v6_message(200, 0, {}), error(ZENOTSUP, MC_NET, ICMPV6_MODULE)},
      {"reply nobody waits for", v6_message(129, 0, {0x55, 0x55, 0, 1}),
       error(ZENOTCONN, MC_NET, PING_MODULE)},
  };
  for (const Case& c : cases) {
    v6.msg.clear();
    EXPECT_EQ(rx(c.msg), c.rc) << c.what;
    EXPECT_TRUE(v6.msg.empty()) << c.what;
  }
  tcpip_net_protocols_table = saved;
}

TEST_F(Icmp, PingSocketsSendUnderTheirOwnIdentifierAndHearOnlyIt) {
  xfer_sink a, b;
  socket_address to = sockaddr_ipv4(peer, 0);
  // The port of the local address is the ICMP identifier. Socket b passes no local address and
  // leaves the choice of identifier to ping_open.
  socket_address want = sockaddr_ipv4(0, 0x4444);
  ASSERT_EQ(ping_open(&a.xfer, &to, &want), 0);
  ASSERT_EQ(ping_open(&b.xfer, &to, nullptr), 0);
  xfer_sink c;
  EXPECT_EQ(ping_open(&c.xfer, &to, &want), error(ZEADDRINUSE, MC_NET, PING_MODULE));

  io_buffer* iobuf = data_transfer_alloc_io_buffer(&a.xfer, 3);
  memcpy(io_buffer_put(iobuf, 3), "abc", 3);
  data_transfer_metadata meta = {};
  meta.offset = 0x10002;  // only the low 16 bits are a sequence number
  ASSERT_EQ(data_transfer_deliver(&a.xfer, iobuf, &meta), 0);
  std::vector<sent_icmp> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type(), 8);
  EXPECT_EQ(out[0].id(), 0x4444);
  EXPECT_EQ(out[0].seq(), 2);
  EXPECT_EQ(out[0].payload(), (bytes{'a', 'b', 'c'}));
  EXPECT_EQ(out[0].dest, peer);

  // The reply reaches the socket of its identifier, whoever sends it.
  uint32_t other = ip4(10, 0, 0, 77);
  // Sequence 9 was not sent by this socket, yet the reply is delivered: the socket matches the
  // identifier alone, and judging the sequence is left to the pinger.
  receive_ip(other, echo_message(0, 0x4444, 9, {'x'}));
  net_poll();
  ASSERT_EQ(a.got.size(), 1u);
  EXPECT_EQ(a.got[0], bytes{'x'});
  EXPECT_EQ(sa_ipv4(&a.from[0]), other);
  EXPECT_TRUE(b.got.empty());
  interface_close(&a.xfer, 0);
  interface_close(&b.xfer, 0);
  EXPECT_TRUE(list_empty(&ping_sockets));
}

TEST_F(Icmp, PingCountedRunWithEveryAnswer) {
  peer_answers([](sent_icmp&, bytes&) { return true; });
  int rc;
  std::string out = run("ping -c 3 10.0.0.9", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out,
            "64 bytes from 10.0.0.9: seq=1\n"
            "64 bytes from 10.0.0.9: seq=2\n"
            "64 bytes from 10.0.0.9: seq=3\n");
  ASSERT_EQ(requests.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(requests[i].seq(), i + 1);
    EXPECT_EQ(requests[i].id(), requests[0].id());
    EXPECT_EQ(requests[i].payload(), pattern(64));
    EXPECT_EQ(requests[i].dest, peer);
  }
  // One request per timeout period.
  EXPECT_EQ(requests[1].tick - requests[0].tick, 1024u);
  // The differences are exact because the period is a multiple of the clock step: 1024 / 32 = 32
  // steps.
  EXPECT_EQ(requests[2].tick - requests[1].tick, 1024u);
  EXPECT_TRUE(list_empty(&ping_sockets));
}

TEST_F(Icmp, PingCountedRunWithoutAnswersTimesOut) {
  peer_answers([](sent_icmp&, bytes&) { return false; });
  int rc;
  std::string out = run("ping -c 3 -s 10 -t 100 10.0.0.9", &rc);
  const int timed_out = error(ZETIMEDOUT, MC_CORE, PINGER_MODULE);
  EXPECT_EQ(rc, timed_out);
  // A timeout has no reply to describe, hence 0 bytes and no sender. With a count, timeouts do not
  // cut the run short: all three requests go out, and the run then ends with the timeout error.
  EXPECT_EQ(out, "0 bytes from <none>: seq=1: " + text(timed_out) +
                     "\n0 bytes from <none>: seq=2: " + text(timed_out) +
                     "\n0 bytes from <none>: seq=3: " + text(timed_out) + "\nFinished: " +
                     text(timed_out) + "\n");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].payload(), pattern(10));
}

TEST_F(Icmp, PingReplyFaults) {
  // The last argument tells the three faults apart. The replies carry a right checksum, so ICMP
  // lets them through and the pinger has to find the fault.
  const int wrong_length = error(ZEPROTO, MC_CORE, PINGER_MODULE, 1);
  const int wrong_byte = error(ZEPROTO, MC_CORE, PINGER_MODULE, 2);
  const int stale = error(ZEPROTO, MC_CORE, PINGER_MODULE, 3);
  int rc;

  // With a count, a corrupted reply ends the run.
  peer_answers([](sent_icmp&, bytes& p) { p[5] ^= 1; return true; });
  std::string out = run("ping -c 5 10.0.0.9", &rc);
  EXPECT_EQ(rc, wrong_byte);
  EXPECT_EQ(out, "64 bytes from 10.0.0.9: seq=1: " + text(wrong_byte) + "\nFinished: " +
                     text(wrong_byte) + "\n");

  peer_answers([](sent_icmp&, bytes& p) { p.pop_back(); return true; });
  out = run("ping -c 5 10.0.0.9", &rc);
  EXPECT_EQ(rc, wrong_length);
  // The printed length is that of the reply, 64 - 1 = 63, not the size requested.
  EXPECT_EQ(out, "63 bytes from 10.0.0.9: seq=1: " + text(wrong_length) + "\nFinished: " +
                     text(wrong_length) + "\n");

  // Without a count pinging goes on past timeouts, corrupted and late
  // replies until Ctrl-C: the answer to request 1 is held back and sent
  // after request 2, so request 1 first times out.
  requests.clear();
  bytes held;
  peer_answers([&](sent_icmp& req, bytes& p) {
    if (req.seq() == 1) {
      held = echo_message(0, req.id(), 1, p);
      return false;
    }
    if (req.seq() == 2) {
      // Queued ahead of the answer to request 2, which peer_answers queues once this script
      // returns. By now the pinger expects sequence 2, so the held reply is reported as stale, and
      // its line comes before that of the corrupted one.
      receive_ip(peer, held);
      p[0] ^= 0xff;
    }
    return true;
  });
  // Request 3 leaves about 2048 ticks into the run and request 4 would be due at 3072, so Ctrl-C
  // at 2648 falls between the third reply and the next line of output.
  console_queue_key(3, 2 * 1024 + 600);  // after the third reply
  out = run("ping 10.0.0.9", &rc);
  const int canceled = error(ZECANCELED, MC_CORE, 7);
  EXPECT_EQ(rc, canceled);
  EXPECT_EQ(out, "0 bytes from <none>: seq=1: " + text(error(ZETIMEDOUT, MC_CORE, PINGER_MODULE)) +
                     "\n64 bytes from 10.0.0.9: seq=1: " + text(stale) +
                     "\n64 bytes from 10.0.0.9: seq=2: " + text(wrong_byte) +
                     "\n64 bytes from 10.0.0.9: seq=3\nFinished: " + text(canceled) + "\n");
  EXPECT_NE(out.find("Operation canceled (" ZUVO_DOCS_BASE), std::string::npos);
  // The default interval is 1024 ticks.
  ASSERT_GE(requests.size(), 3u);
  // Neither the late nor the corrupted reply moves the schedule: request 3 still leaves a full
  // period after request 2.
  EXPECT_EQ(requests[2].tick - requests[1].tick, 1024u);
  EXPECT_TRUE(list_empty(&ping_sockets));
}

TEST_F(Icmp, PingQuietStartFailureAndUsage) {
  peer_answers([](sent_icmp&, bytes&) { return true; });
  int rc;
  EXPECT_EQ(run("ping -q -c 2 10.0.0.9", &rc), "");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(requests.size(), 2u);

  // A zero timeout is refused before the job starts, so the command prints "Could not start ping".
  // A failure after the start, such as the unresolved host below, is reported as "Finished:"
  // instead.
  const int zero_timeout = error(ZEINVAL, MC_CORE, PINGER_MODULE);
  EXPECT_EQ(run("ping -t 0 10.0.0.9", &rc), "Could not start ping: " + text(zero_timeout) + "\n");
  EXPECT_EQ(rc, zero_timeout);

  std::string out = run("ping", &rc);
  // rfind with position 0 tests for a prefix, so text after the usage line may change freely.
  EXPECT_EQ(out.rfind("Usage:\n\n  ping [-s|--size <size>] [-t|--timeout <timeout>] "
                      "[-c|--count <count>] [-q|--quiet] <host>\n", 0), 0u) << out;

  // A host that does not resolve ends the job with the resolver's error.
  out = run("ping -c 1 no.such.host", &rc);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(out, "Finished: " + text(rc) + "\n");
}

}  // namespace

namespace {

TEST(IcmpTables, EchoRowsAndIcmpv6ReceiversInDesignedOrder) {
  std::vector<const icmp_echo_protocol*> rows(icmp_echo_protocols_table.begin(),
                                              icmp_echo_protocols_table.end());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->family, AF_IPV4);
  EXPECT_EQ(rows[0]->request, 8);
  EXPECT_EQ(rows[0]->reply, 0);
  EXPECT_STREQ(rows[0]->tcpip_protocol->name, "ICMPv4");
  EXPECT_FALSE(rows[0]->pseudo_header);
  EXPECT_EQ(rows[1]->family, AF_IPV6);
  EXPECT_EQ(rows[1]->request, 128);
  EXPECT_EQ(rows[1]->reply, 129);
  EXPECT_STREQ(rows[1]->tcpip_protocol->name, "ICMPv6");
  EXPECT_TRUE(rows[1]->pseudo_header);

  // Neighbour discovery rows join when IPv6 is built; the order holds.
  const std::vector<uint32_t> designed = {135, 136, 134, 129, 128};
  size_t next = 0;
  // Checks that the table is a subsequence of `designed`. With just 129 and 128 present, next
  // skips to index 3, then matches index 4 and ends at 5. An unlisted type, a duplicate or a
  // swapped pair runs next to the end and fails the assertion.
  for (const icmpv6_handler* h : icmpv6_handlers_table) {
    while (next < designed.size() && designed[next] != h->type) next++;
    ASSERT_LT(next, designed.size()) << h->type << " is out of order";
    next++;
  }
  // The loop would also accept an empty table, so the two echo handlers are required here.
  EXPECT_EQ(icmpv6_handlers_table.size() >= 2, true);
}

}  // namespace
