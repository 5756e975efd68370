// TCP against a scripted peer: segments the stack sends are parsed from the
// fake NIC, the peer's segments are built here and handed in by a poll.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/errors.h"
#include "core/init.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/process.h"
#include "core/crypto/rbg.h"
#include "core/retry.h"
#include "core/settings/settings_table.h"
#include "net/ipv4.h"
#include "net/neighbour.h"
#include "net/tcp.h"
#include "tests/host/fake_netdev.h"
#include "tests/host/host_timer.h"
#include "tests/host/net_packets.h"
#include "tests/host/state_guard.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

const uint8_t our_mac[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x05};
const uint8_t peer_mac[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x09};
constexpr uint32_t PEER_ISN = 1000;

// The application end of a connection.
struct app {
  reference_count refcnt;
  interface xfer;
  bytes data;
  int deliveries = 0;
  int closed_rc = 1;  // 1: not closed
  int window_changes = 0;
  size_t window = SIZE_MAX;
  app();
  ~app() { interface_shutdown(&xfer, 0); }
  int send(const bytes& b) { return data_transfer_deliver_raw(&xfer, b.data(), b.size()); }
};

int app_deliver(app* a, io_buffer* iobuf, data_transfer_metadata*) {
  a->data.insert(a->data.end(), iobuf->data, iobuf->tail);
  a->deliveries++;
  io_buffer_free(iobuf);
  return 0;
}
void app_close(app* a, int rc) {
  a->closed_rc = rc;
  interface_shutdown(&a->xfer, rc);
}
void app_window_changed(app* a) { a->window_changes++; }
size_t app_window(app* a) { return a->window; }

const interface_operation app_ops[] = {
    INTF_OP(deliver, app_deliver),
    INTF_OP(close, app_close),
    INTF_OP(window_changed, app_window_changed),
    INTF_OP(window, app_window),
};
const interface_descriptor app_desc = INTF_DESC(app, xfer, app_ops);

app::app() {
  reference_init(&refcnt, reference_free_static);
  interface_init(&xfer, &app_desc, &refcnt);
}

struct segment {
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  bytes options, data;
  uint32_t src = 0;
};

bytes ts_option(uint32_t tsval, uint32_t tsecr) {
  bytes b = {1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0};
  store_be32(&b[4], tsval);
  store_be32(&b[8], tsecr);
  return b;
}

// Peer segment with a correct checksum over the IPv4 pseudo-header.
bytes tcp_bytes(uint32_t src, uint32_t dest, const segment& s, int doff_words = -1) {
  size_t hlen = 20 + s.options.size();
  bytes t(20, 0);
  store_be16(&t[0], s.sport);
  store_be16(&t[2], s.dport);
  store_be32(&t[4], s.seq);
  store_be32(&t[8], s.ack);
  t[12] = static_cast<uint8_t>((doff_words < 0 ? hlen / 4 : doff_words) << 4);
  t[13] = s.flags;
  store_be16(&t[14], s.window);
  t.insert(t.end(), s.options.begin(), s.options.end());
  t.insert(t.end(), s.data.begin(), s.data.end());
  bytes ps(12, 0);
  memcpy(&ps[0], &src, 4);
  memcpy(&ps[4], &dest, 4);
  ps[9] = 6;
  store_be16(&ps[10], static_cast<uint16_t>(t.size()));
  uint16_t c = tcpip_checksum_continue(tcpip_checksum(ps.data(), ps.size()), t.data(), t.size());
  memcpy(&t[16], &c, 2);
  return t;
}

class Tcp : public ::testing::Test {
 public:
  zuvo_test::system_rbg_guard rbg_guard_;
  fake_nic* nic = nullptr;
  uint32_t us = ip4(10, 0, 0, 5), peer = ip4(10, 0, 0, 9);
  uint16_t peer_port = 80;
  uint16_t local_port = 0;
  uint32_t isn = 0;      // our initial sequence number
  uint32_t peer_seq = PEER_ISN + 1;

  void SetUp() override {
    fake_time_reset();
    ASSERT_EQ(drbg_instantiate(&rbg_state, nullptr, 0), 0);
    nic = fake_nic_alloc(our_mac);
    nic->mode = completion_mode::in_transmit;
    ASSERT_EQ(net_device_register(nic->netdev), 0);
    ASSERT_EQ(net_device_open(nic->netdev), 0);
    ASSERT_EQ(setting_store(&nic->netdev->settings.block, &ip_setting, &us, 4), 0);
    ASSERT_EQ(neighbour_define(nic->netdev, &ipv4_protocol, &peer, peer_mac), 0);
  }
  void TearDown() override {
    tcp_reset_for_test();
    ipv4_reset_for_test();
    fake_nic_free(nic);
  }

  static tcp_connection* only_connection() {
    return list_empty(&tcp_connections) ? nullptr
                                        : list_entry(tcp_connections.next, tcp_connection, list);
  }
  static size_t connection_count() {
    size_t n = 0;
    list_for_each_entry(c, &tcp_connections, tcp_connection, list) n++;
    return n;
  }

  // Everything the stack sent since the last call.
  std::vector<segment> sent() {
    std::vector<segment> out;
    for (const bytes& f : nic->sent) {
      if (f.size() < 34 || load_be16(&f[12]) != 0x0800 || f[23] != 6) continue;
      size_t ip = 14, ihl = (f[ip] & 15) * 4u, t = ip + ihl;
      size_t total = load_be16(&f[ip + 2]);
      segment s;
      memcpy(&s.src, &f[ip + 12], 4);
      s.sport = load_be16(&f[t]);
      s.dport = load_be16(&f[t + 2]);
      s.seq = load_be32(&f[t + 4]);
      s.ack = load_be32(&f[t + 8]);
      size_t hlen = (f[t + 12] >> 4) * 4u;
      s.flags = f[t + 13];
      s.window = load_be16(&f[t + 14]);
      s.options.assign(f.begin() + t + 20, f.begin() + t + hlen);
      s.data.assign(f.begin() + t + hlen, f.begin() + ip + total);
      // The checksum verifies over the pseudo-header.
      bytes seg(f.begin() + t, f.begin() + ip + total);
      bytes ps(12, 0);
      memcpy(&ps[0], &f[ip + 12], 4);
      memcpy(&ps[4], &f[ip + 16], 4);
      ps[9] = 6;
      store_be16(&ps[10], static_cast<uint16_t>(seg.size()));
      EXPECT_EQ(tcpip_checksum_continue(tcpip_checksum(ps.data(), 12), seg.data(), seg.size()), 0);
      out.push_back(s);
    }
    nic->sent.clear();
    return out;
  }

  void inject_raw(const bytes& tcp, uint32_t from) {
    ipv4_fields f{from, us};
    f.proto = 6;
    nic->rx.push_back(eth_frame(our_mac, peer_mac, 0x0800, ipv4_packet(f, tcp)));
    net_poll();
  }
  void inject(segment s, uint32_t from = 0) {
    if (!s.sport) s.sport = peer_port;
    if (!s.dport) s.dport = local_port;
    inject_raw(tcp_bytes(from ? from : peer, us, s), from ? from : peer);
  }
  // Peer segment carrying ACK for everything we sent so far.
  void inject_ack(uint32_t ack, bytes data = {}, uint8_t extra = 0, uint16_t window = 65535) {
    segment s;
    s.seq = peer_seq;
    s.ack = ack;
    s.flags = TCP_ACK | extra;
    s.window = window;
    s.data = data;
    inject(s);
    peer_seq += static_cast<uint32_t>(data.size()) + ((extra & TCP_FIN) ? 1 : 0);
  }
  static void steps(int n = 8) {
    for (int i = 0; i < n; i++) scheduler_step();
  }
  int last_rx_error() { return nic->netdev->rx_stats.errors[0].rc; }

  // Opens towards the peer and returns the SYN.
  segment open_syn(app& a) {
    socket_address sa = sockaddr_ipv4(peer, peer_port);
    EXPECT_EQ(data_transfer_open_socket(&a.xfer, SOCKET_STREAM, &sa, nullptr), 0);
    EXPECT_TRUE(sent().empty());  // the SYN leaves at the next timer check
    retry_timers_check();
    std::vector<segment> s = sent();
    EXPECT_EQ(s.size(), 1u);
    if (s.empty()) return {};
    local_port = s[0].sport;
    isn = s[0].seq;
    return s[0];
  }
  // Opens and completes the handshake; returns our third segment.
  segment establish(app& a, bytes synack_options, uint16_t window = 65535) {
    open_syn(a);
    segment s;
    s.seq = PEER_ISN;
    s.ack = isn + 1;
    s.flags = TCP_SYN | TCP_ACK;
    s.window = window;
    s.options = synack_options;
    inject(s);
    steps();
    std::vector<segment> out = sent();
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? segment{} : out[0];
  }
  static bytes full_options(uint8_t shift) {
    bytes o = ts_option(77, 0);
    o.insert(o.end(), {1, 1, 4, 2, 1, 3, 3, shift});
    return o;
  }
};

TEST_F(Tcp, SynCarriesExactOptionsAndHandshakeCompletes) {
  app a;
  fake_time_advance_ticks(5000);
  segment syn = open_syn(a);
  EXPECT_EQ(syn.flags, TCP_SYN);
  EXPECT_EQ(syn.dport, peer_port);
  EXPECT_GT(syn.sport, 1024);
  EXPECT_TRUE(syn.data.empty());
  bytes expect = ts_option(5000, 0);
  expect.insert(expect.end(), {1, 1, 4, 2, 1, 3, 3, 9, 2, 4, 0x05, 0xb4});  // MSS 1500-20-20
  EXPECT_EQ(syn.options, expect);
  EXPECT_EQ(syn.window, 65532);

  job_progress_record progress;
  job_progress(&a.xfer, &progress);
  EXPECT_STREQ(progress.message, "connecting");
  EXPECT_EQ(data_transfer_window(&a.xfer), 0u);

  segment synack;
  synack.seq = PEER_ISN;
  synack.ack = isn + 1;
  synack.flags = TCP_SYN | TCP_ACK;
  synack.window = 4000;  // a SYN's window is never scaled
  synack.options = full_options(7);
  inject(synack);
  steps();
  std::vector<segment> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, TCP_ACK);
  EXPECT_EQ(out[0].seq, isn + 1);
  EXPECT_EQ(out[0].ack, PEER_ISN + 1);
  EXPECT_EQ(out[0].window, 262144 >> 9);
  EXPECT_EQ(bytes(out[0].options.begin() + 8, out[0].options.end()), (bytes{0, 0, 0, 77}));
  EXPECT_EQ(only_connection()->tcp_state, TCP_ESTABLISHED);
  job_progress(&a.xfer, &progress);
  EXPECT_STREQ(progress.message, "");
  EXPECT_EQ(data_transfer_window(&a.xfer), 1208u);
  EXPECT_EQ(a.window_changes, 1);

  // Two different connections start from unrelated sequence numbers.
  app b;
  uint32_t first = isn;
  open_syn(b);
  EXPECT_NE(isn, first + 1);
}

TEST_F(Tcp, WindowScaleOfThePeer) {
  struct {
    bool ws;
    uint8_t shift;
    uint8_t snd_scale, rcv_scale;
    uint16_t advertised;
  } cases[] = {
      {false, 0, 0, 0, 65532},
      {true, 7, 7, 9, 512},
      {true, 20, 14, 9, 512},  // beyond 14: clamped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shift);
    app a;
    bytes o = ts_option(1, 0);
    if (c.ws) o.insert(o.end(), {1, 3, 3, c.shift});
    segment third = establish(a, o);
    EXPECT_EQ(third.window, c.advertised);
    tcp_connection* conn = only_connection();
    EXPECT_EQ(conn->snd_win_scale, c.snd_scale);
    EXPECT_EQ(conn->rcv_win_scale, c.rcv_scale);
    inject_ack(isn + 1, {}, 0, 3);
    EXPECT_EQ(conn->snd_win, 3u << c.snd_scale);
    conn->tcp_state = TCP_CLOSED;
    interface_close(&a.xfer, 0);
    EXPECT_EQ(connection_count(), 0u);
  }
}

// Through a device that drops frames past its receive ring, the window is
// a ringful of the peer's full segments: MSS 1460 (1500 less the IPv4 and
// TCP headers), less the 12 bytes of the timestamps option (RFC 7323: 10
// bytes, padded to 12) when the peer takes timestamps. The SYN offers
// timestamps, so its window (never scaled) is a ringful of 1448-byte
// segments; a peer that declines them gets the larger window from the
// SYN-ACK on. The window's right edge never moves left, and the scale
// offered is the smallest that expresses the largest window the ring may
// need, so that scaling takes no segment away and adds no sliver beyond the
// ring.
TEST_F(Tcp, WindowWithinTheReceiveRingOfTheDevice) {
  constexpr uint32_t mss = 1500 - 20 - 20, ts_len = 12;
  struct {
    uint32_t frames;
    bool ws, ts;      // what the peer's SYN-ACK carries
    uint8_t shift;    // offered in our SYN
  } cases[] = {
      {4, false, true, 0},   {4, true, true, 0},    {4, true, false, 0},
      {4, false, false, 0},  {32, true, true, 0},
      {45, true, true, 1},   // 45 x 1448 fits 16 bits, 45 x 1460 does not
      {45, true, false, 1},
      {60, true, true, 1},   // beyond 64 KiB: a scale of 1
      {60, false, false, 1},  // offered, but the peer scales nothing
      {200, true, true, 9},  // beyond the largest window: no bound
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frames << " frames, ws " << c.ws << ", ts " << c.ts);
    uint8_t scale = c.ws ? c.shift : 0;
    uint64_t field_max = 65532;  // the largest 16-bit multiple of 4
    auto expected = [&](uint32_t seg, uint8_t sh) {
      uint64_t w = std::min<uint64_t>(uint64_t(c.frames) * seg, 262144);
      return std::min<uint64_t>(w, sh ? 65535ull << sh : field_max);
    };
    nic->netdev->rx_frames_held = c.frames;
    app a;
    peer_seq = PEER_ISN + 1;
    segment syn = open_syn(a);
    EXPECT_EQ(syn.window, expected(mss - ts_len, 0));
    ASSERT_EQ(syn.options.size(), 24u);
    EXPECT_EQ(syn.options[19], c.shift);
    bytes o = c.ts ? ts_option(1, 0) : bytes{};
    if (c.ws) o.insert(o.end(), {1, 3, 3, 7});
    segment synack;
    synack.seq = PEER_ISN;
    synack.ack = isn + 1;
    synack.flags = TCP_SYN | TCP_ACK;
    synack.window = 4000;
    synack.options = o;
    inject(synack);
    steps();
    uint64_t window = expected(c.ts ? mss - ts_len : mss, scale);
    std::vector<segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_ACK);
    uint64_t ack_window = uint64_t(out[0].window) << scale;
    EXPECT_EQ(ack_window, window);
    // The SYN's window reaches PEER_ISN + window; the acknowledgement's
    // from PEER_ISN + 1.
    EXPECT_GE(ack_window + 1, syn.window) << "the right edge moved left";
    inject_ack(isn + 1, bytes(c.ts ? mss - ts_len : mss, 'd'));
    steps();
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(uint64_t(out[0].window) << scale, window);
    only_connection()->tcp_state = TCP_CLOSED;
    interface_close(&a.xfer, 0);
    EXPECT_EQ(connection_count(), 0u);
  }
}

TEST_F(Tcp, OneSegmentInFlightAtMost1208BytesAndRetransmission) {
  app a;
  establish(a, full_options(7));
  bytes payload(3000);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i * 13);
  inject_ack(isn + 1, {}, 0, 512);  // 512 << 7: a 64 KiB window
  a.window_changes = 0;
  ASSERT_EQ(a.send(payload), 0);
  EXPECT_EQ(data_transfer_window(&a.xfer), 0u);

  std::vector<segment> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, TCP_ACK | TCP_PSH);
  EXPECT_EQ(out[0].seq, isn + 1);
  EXPECT_EQ(out[0].data, bytes(payload.begin(), payload.begin() + 1208));
  steps();
  EXPECT_TRUE(sent().empty());  // waits for the acknowledgement

  // Unacknowledged: the same segment again once the timer expires.
  fake_time_advance_ticks(300);
  retry_timers_check();
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seq, isn + 1);
  EXPECT_EQ(out[0].data.size(), 1208u);

  size_t pos = 1208;
  while (pos < payload.size()) {
    inject_ack(isn + 1 + static_cast<uint32_t>(pos), {}, 0, 512);
    steps();
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    size_t n = std::min<size_t>(1208, payload.size() - pos);
    EXPECT_EQ(out[0].seq, isn + 1 + pos);
    EXPECT_EQ(out[0].data, bytes(payload.begin() + pos, payload.begin() + pos + n));
    pos += n;
  }
  EXPECT_EQ(a.window_changes, 0);
  inject_ack(isn + 1 + 3000, {}, 0, 512);
  EXPECT_EQ(data_transfer_window(&a.xfer), 1208u);
  EXPECT_EQ(a.window_changes, 1);  // told that the window opened again
  steps();
  EXPECT_TRUE(sent().empty());  // nothing owed for a pure acknowledgement

  // A small peer window limits the segment.
  ASSERT_EQ(a.send(bytes(100, 1)), 0);
  ASSERT_EQ(sent().size(), 1u);
  inject_ack(isn + 3101, {}, 0, 0);
  ASSERT_EQ(a.send(bytes(10, 2)), 0);
  EXPECT_TRUE(sent().empty());  // zero window: nothing goes
  EXPECT_EQ(pending_total, 1);  // the queued buffer
}

TEST_F(Tcp, ResetsSentAndReceived) {
  // An acknowledgement of data never sent, before the connection is
  // established, draws RST+ACK.
  {
    app a;
    open_syn(a);
    segment bogus;
    bogus.seq = 5555;
    bogus.ack = isn + 100;
    bogus.flags = TCP_ACK;
    inject(bogus);
    std::vector<segment> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_RST | TCP_ACK);
    EXPECT_EQ(out[0].seq, isn + 100);
    EXPECT_EQ(out[0].ack, 5555u);
    EXPECT_EQ(out[0].sport, local_port);
    EXPECT_EQ(last_rx_error(), error(ZEINVAL, MC_NET, TCP_MODULE));
    // The same with RST set is dropped without an answer.
    bogus.flags = TCP_ACK | TCP_RST;
    inject(bogus);
    EXPECT_TRUE(sent().empty());
    // A reset without ACK before our SYN is acknowledged is ignored.
    bogus.flags = TCP_RST;
    inject(bogus);
    EXPECT_EQ(a.closed_rc, 1);
    // One acknowledging our SYN is accepted.
    bogus.flags = TCP_RST | TCP_ACK;
    bogus.ack = isn + 1;
    inject(bogus);
    EXPECT_EQ(a.closed_rc, error(ZECONNRESET, MC_NET, TCP_MODULE));
    EXPECT_EQ(connection_count(), 0u);
    EXPECT_EQ(pending_total, 0);
  }
  // Once established, only a reset inside the receive window counts.
  {
    app a;
    establish(a, full_options(0));
    segment rst;
    rst.flags = TCP_RST;
    rst.seq = peer_seq + 262144 + 10;
    inject(rst);
    EXPECT_EQ(a.closed_rc, 1);
    rst.seq = peer_seq - 1;
    inject(rst);
    EXPECT_EQ(a.closed_rc, 1);
    rst.seq = peer_seq + 100;
    inject(rst);
    EXPECT_EQ(a.closed_rc, error(ZECONNRESET, MC_NET, TCP_MODULE));
    EXPECT_EQ(connection_count(), 0u);
  }
  EXPECT_TRUE(sent().empty());
}

TEST_F(Tcp, SegmentsMatchBothPortsAndBothAddresses) {
  app a;
  establish(a, full_options(0));
  const uint32_t stranger = ip4(10, 0, 0, 7);
  ASSERT_EQ(neighbour_define(nic->netdev, &ipv4_protocol, &stranger, peer_mac), 0);
  segment s;
  s.seq = peer_seq;
  s.ack = isn + 1;
  s.flags = TCP_ACK | TCP_PSH;
  s.window = 1000;
  s.data = {1, 2, 3};
  inject(s, stranger);  // right ports, wrong peer
  EXPECT_EQ(last_rx_error(), error(ZENOTCONN, MC_NET, TCP_MODULE));
  s.sport = peer_port + 1;  // right peer, wrong port
  inject(s);
  s.sport = peer_port;
  s.dport = local_port + 1;
  inject(s);
  EXPECT_TRUE(a.data.empty());
  EXPECT_TRUE(sent().empty());  // no reset for segments of no connection
  EXPECT_EQ(nic->netdev->rx_stats.errors[0].count, 3u);
  s.dport = local_port;
  inject(s);
  EXPECT_EQ(a.data, (bytes{1, 2, 3}));
}

TEST_F(Tcp, MalformedSegmentsAreDropped) {
  app a;
  establish(a, full_options(0));
  segment good;
  good.sport = peer_port;
  good.dport = local_port;
  good.seq = peer_seq;
  good.ack = isn + 1;
  good.flags = TCP_ACK | TCP_PSH;
  good.window = 1000;
  good.data = {9, 9};
  bytes bad_sum = tcp_bytes(peer, us, good);
  bad_sum.back() ^= 1;
  auto with_options = [&](bytes o) {
    segment s = good;
    s.options = o;
    return tcp_bytes(peer, us, s);
  };
  const bytes cases[] = {
      bytes(19, 0),                     // shorter than a header
      tcp_bytes(peer, us, good, 4),     // data offset below 20 bytes
      tcp_bytes(peer, us, good, 15),    // data offset beyond the segment
      bad_sum,
      with_options({3, 2, 0, 0}),       // window scale shorter than 3
      with_options({8, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),  // timestamps shorter than 10
      with_options({1, 1, 1, 2}),       // a kind with no length byte left
      with_options({2, 8, 0, 0}),       // longer than what remains
      with_options({5, 1, 0, 0}),       // shorter than 2
  };
  for (const bytes& c : cases) inject_raw(c, peer);
  EXPECT_EQ(last_rx_error(), error(ZEINVAL, MC_NET, TCP_MODULE));
  EXPECT_EQ(nic->netdev->rx_stats.errors[0].count, array_size(cases));
  EXPECT_TRUE(a.data.empty());
  inject_raw(with_options({2, 4, 5, 0xb4, 1, 0, 0xff, 0xff}), peer);  // end of list stops parsing
  EXPECT_EQ(a.data, (bytes{9, 9}));
}

TEST_F(Tcp, OutOfOrderSegmentsAreSackedAndDeliveredInOrder) {
  app a;
  establish(a, full_options(0));
  bytes s1(100, 1), s2(100, 2), s3(100, 3);
  uint32_t base = peer_seq;
  auto data_seg = [&](uint32_t off, const bytes& d) {
    segment s;
    s.seq = base + off;
    s.ack = isn + 1;
    s.flags = TCP_ACK | TCP_PSH;
    s.window = 1000;
    s.data = d;
    inject(s);
  };
  auto sack_of = [](const segment& s) {
    // After the 12-byte timestamp block: NOP NOP 5 len blocks.
    if (s.options.size() < 16 || s.options[14] != 5) return bytes{};
    return bytes(s.options.begin() + 16, s.options.end());
  };
  data_seg(200, s3);
  std::vector<segment> out = sent();  // acknowledged at once
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, base);
  bytes b(8);
  store_be32(&b[0], base + 200);
  store_be32(&b[4], base + 300);
  EXPECT_EQ(sack_of(out[0]), b);

  data_seg(100, s2);
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  store_be32(&b[0], base + 100);  // merged with the block above
  EXPECT_EQ(sack_of(out[0]), b);
  EXPECT_TRUE(a.data.empty());

  // Memory pressure drops the highest queued segment first.
  EXPECT_EQ(tcp_discard(), 1u);
  data_seg(200, s3);
  sent();

  data_seg(0, s1);
  bytes all = s1;
  all.insert(all.end(), s2.begin(), s2.end());
  all.insert(all.end(), s3.begin(), s3.end());
  EXPECT_EQ(a.data, all);
  EXPECT_EQ(a.deliveries, 3);
  steps();
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, base + 300);
  EXPECT_EQ(out[0].options.size(), 12u);  // timestamps only: nothing left to SACK
  EXPECT_EQ(tcp_discard(), 0u);
}

TEST_F(Tcp, AcknowledgementsEchoTheTimestampOfTheSegmentAnswered) {
  app a;
  establish(a, full_options(0));
  uint32_t base = peer_seq;
  auto data_seg = [&](uint32_t off, uint32_t tsval, size_t len) {
    segment s;
    s.seq = base + off;
    s.ack = isn + 1;
    s.flags = TCP_ACK | TCP_PSH;
    s.window = 1000;
    s.options = ts_option(tsval, 0);
    s.data = bytes(len, 7);
    inject(s);
    steps();
    std::vector<segment> out = sent();
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? segment{} : out.back();
  };
  auto echo_of = [](const segment& s) {
    return s.options.size() >= 12 && s.options[2] == 8 ? load_be32(&s.options[8]) : 0u;
  };
  segment ack = data_seg(0, 100, 50);
  EXPECT_EQ(ack.ack, base + 50);
  EXPECT_EQ(echo_of(ack), 100u);
  // Our acknowledgement was lost and the peer sends the data again: the
  // answer echoes the retransmission's timestamp, not the first one's.
  ack = data_seg(0, 250, 50);
  EXPECT_EQ(ack.ack, base + 50);
  EXPECT_EQ(echo_of(ack), 250u);
  // Beyond a gap the echo stays; the segment filling the gap sets it.
  ack = data_seg(100, 300, 50);
  EXPECT_EQ(ack.ack, base + 50);
  EXPECT_EQ(echo_of(ack), 250u);
  ack = data_seg(50, 400, 50);
  EXPECT_EQ(ack.ack, base + 150);
  EXPECT_EQ(echo_of(ack), 400u);
  // An older timestamp never moves the echo back.
  ack = data_seg(0, 200, 50);
  EXPECT_EQ(echo_of(ack), 400u);
}

TEST_F(Tcp, ActiveCloseWaitsForQueuedDataThenTimeWait) {
  app a;
  establish(a, full_options(0));
  ASSERT_EQ(a.send(bytes(50, 7)), 0);
  ASSERT_EQ(sent().size(), 1u);
  interface_close(&a.xfer, 0);
  steps();
  EXPECT_TRUE(sent().empty());  // the FIN follows the data's acknowledgement
  inject_ack(isn + 51);
  steps();
  std::vector<segment> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, TCP_FIN | TCP_ACK);
  EXPECT_EQ(out[0].seq, isn + 51);
  EXPECT_TRUE(out[0].data.empty());
  EXPECT_EQ(pending_total, 1);  // the FIN

  inject_ack(isn + 52);           // FIN acknowledged
  inject_ack(isn + 52, {}, TCP_FIN);  // the peer's FIN
  steps();
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, TCP_ACK);
  EXPECT_EQ(out[0].ack, peer_seq);
  EXPECT_EQ(pending_total, 0);

  // TIME_WAIT keeps the record for 245760 ticks.
  fake_time_advance_ticks(245759);
  for (int i = 0; i < 4; i++) retry_timers_check();
  EXPECT_EQ(connection_count(), 1u);
  fake_time_advance_ticks(1);
  for (int i = 0; i < 4; i++) retry_timers_check();
  EXPECT_EQ(connection_count(), 0u);
}

TEST_F(Tcp, PassiveCloseAndKeepalive) {
  app a;
  establish(a, full_options(0));
  // Idle for 15360 ticks: a keepalive probe goes out, an acknowledgement
  // with the sequence number before ours that the peer must answer.
  fake_time_advance_ticks(15360);
  retry_timers_check();
  std::vector<segment> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, TCP_ACK);
  EXPECT_EQ(out[0].seq, isn);
  EXPECT_TRUE(out[0].data.empty());

  inject_ack(isn + 1, {'b', 'y', 'e'}, TCP_FIN);
  EXPECT_EQ(a.data, (bytes{'b', 'y', 'e'}));
  EXPECT_EQ(a.closed_rc, 0);  // the peer's FIN closes the application side
  steps();
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, TCP_FIN | TCP_ACK);
  EXPECT_EQ(out[0].ack, peer_seq);
  inject_ack(isn + 2);
  EXPECT_TRUE(retry_timer_running(&only_connection()->wait));
  EXPECT_FALSE(retry_timer_running(&only_connection()->keepalive));
}

TEST_F(Tcp, CloseBeforeAnySynReceivedFreesAtOnce) {
  app a;
  open_syn(a);
  EXPECT_EQ(pending_total, 1);
  interface_close(&a.xfer, 0);
  EXPECT_EQ(connection_count(), 0u);
  EXPECT_EQ(pending_total, 0);
  fake_time_advance_ticks(20000);
  for (int i = 0; i < 4; i++) retry_timers_check();
  steps();
  EXPECT_TRUE(sent().empty());
}

// Runs the timers a second at a time until the application is closed or
// `seconds` have passed; returns the seconds it took and counts the
// segments sent (answering them with `answer` when given).
template <typename F>
int run_seconds(Tcp& t, app& a, int seconds, int* segments, F answer) {
  for (int s = 1; s <= seconds; s++) {
    fake_time_advance_ticks(1024);
    for (int i = 0; i < 4; i++) retry_timers_check();
    for (const segment& seg : t.sent()) {
      (*segments)++;
      answer(seg);
    }
    if (a.closed_rc != 1) return s;
  }
  return seconds;
}

// Unanswered, a SYN is resent for three minutes and data for 100 s (past
// the retry timer's back-off, at its ceiling) before the connection fails.
TEST_F(Tcp, RetransmissionGivesUpAfterMinutes) {
  auto none = [](const segment&) {};
  {
    app a;
    open_syn(a);
    int syns = 1;
    int took = run_seconds(*this, a, 400, &syns, none);
    EXPECT_EQ(a.closed_rc, error(ZETIMEDOUT, MC_NET, TCP_MODULE));
    EXPECT_GE(took, 180);
    EXPECT_LE(took, 192);
    EXPECT_GE(syns, 22);  // six in the back-off, then one every 10 s
    EXPECT_EQ(connection_count(), 0u);
  }
  {
    app a;
    establish(a, full_options(0));
    ASSERT_EQ(a.send(bytes(100, 5)), 0);
    int segments = 0;
    int took = run_seconds(*this, a, 400, &segments, none);
    EXPECT_EQ(a.closed_rc, error(ZETIMEDOUT, MC_NET, TCP_MODULE));
    EXPECT_GE(took, 100);
    EXPECT_LE(took, 112);
    EXPECT_EQ(connection_count(), 0u);
  }
}

// A server whose backlog is full answers a SYN after a minute: it connects.
TEST_F(Tcp, SynAnsweredAfterAMinuteConnects) {
  app a;
  open_syn(a);
  int syns = 1;
  run_seconds(*this, a, 60, &syns, [](const segment&) {});
  ASSERT_EQ(a.closed_rc, 1);
  EXPECT_GT(syns, 6);
  segment synack;
  synack.seq = PEER_ISN;
  synack.ack = isn + 1;
  synack.flags = TCP_SYN | TCP_ACK;
  synack.window = 65535;
  synack.options = full_options(0);
  inject(synack);
  steps();
  EXPECT_EQ(only_connection()->tcp_state, TCP_ESTABLISHED);
  EXPECT_EQ(data_transfer_window(&a.xfer), 1208u);
}

// A server that goes silent mid-body (powered off, partitioned) fails the
// download after two minutes of unanswered keepalive probes; one that only
// keeps quiet but answers them keeps the connection.
TEST_F(Tcp, PeerThatVanishesMidBodyEndsTheConnection) {
  {
    app a;
    establish(a, full_options(0));
    ASSERT_EQ(a.send(bytes{'G', 'E', 'T'}), 0);
    ASSERT_EQ(sent().size(), 1u);
    inject_ack(isn + 4, bytes(1000, 'x'));
    steps();
    sent();
    int probes = 0;
    int took = run_seconds(*this, a, 600, &probes, [&](const segment& s) {
      EXPECT_EQ(s.seq, isn + 3);
      EXPECT_TRUE(s.data.empty());
    });
    EXPECT_EQ(a.closed_rc, error(ZETIMEDOUT, MC_NET, TCP_MODULE));
    EXPECT_GE(took, 60);  // a slow path gets a minute and more
    EXPECT_LE(took, 180);
    EXPECT_GE(probes, 3);
    EXPECT_EQ(a.data.size(), 1000u);
    EXPECT_EQ(connection_count(), 0u);
  }
  {
    app a;
    peer_seq = PEER_ISN + 1;
    establish(a, full_options(0));
    int probes = 0;
    run_seconds(*this, a, 600, &probes, [&](const segment& s) { inject_ack(s.seq + 1); });
    EXPECT_EQ(a.closed_rc, 1);
    EXPECT_GE(probes, 30);
  }
}

// Moves the fake clock one tick per scheduler step and runs the timers, as
// the permanent processes do in the firmware.
void clock_step() {
  fake_time_advance_ticks(1);
  retry_timers_check();
}
constinit process_descriptor clock_desc = PROC_DESC_STATIC_PERMANENT(clock_step);
constinit process clock_process = {{&clock_process.list, &clock_process.list}, &clock_desc, nullptr};

TEST_F(Tcp, ShutdownClosesGracefullyOrGivesUpAfter1024Ticks) {
  const startup_record* tcp = nullptr;
  for (auto* rec : startup_fns_table)
    if (!strcmp(rec->name, "tcp")) tcp = rec;
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(tcp->startup, nullptr);

  app quiet, polite;
  establish(quiet, full_options(0));
  uint32_t quiet_isn = isn;
  uint16_t quiet_port = local_port;
  peer_seq = PEER_ISN + 1;
  establish(polite, full_options(0));
  uint16_t polite_port = local_port;

  // The polite peer answers our FIN with its own; the quiet one never answers.
  int fins = 0;
  fake_idle_hook(nullptr);
  process_add(&clock_process);
  static Tcp* self;
  self = this;
  static uint16_t polite_static;
  polite_static = polite_port;
  static int* fins_static;
  fins_static = &fins;
  struct answer {
    static void step() {
      for (const segment& s : self->sent()) {
        if (!(s.flags & TCP_FIN)) continue;
        (*fins_static)++;
        if (s.sport != polite_static) continue;
        self->local_port = polite_static;
        self->inject_ack(s.seq + 1, {}, TCP_FIN);
      }
    }
  };
  static constinit process_descriptor answer_desc = PROC_DESC_STATIC_PERMANENT(answer::step);
  static constinit process answer_process = {{&answer_process.list, &answer_process.list},
                                             &answer_desc, nullptr};
  process_add(&answer_process);

  uint64_t start = fake_ticks();
  tcp->shutdown(SHUTDOWN_EXIT);
  uint64_t took = fake_ticks() - start;
  EXPECT_GE(took, 1024u);
  EXPECT_LT(took, 1100u);
  EXPECT_GE(fins, 2);
  EXPECT_EQ(quiet.closed_rc, error(ZECANCELED, MC_NET, TCP_MODULE));
  EXPECT_EQ(polite.closed_rc, error(ZECANCELED, MC_NET, TCP_MODULE));
  EXPECT_EQ(connection_count(), 0u);
  (void)quiet_isn;
  (void)quiet_port;
  process_remove(&answer_process);
  process_remove(&clock_process);
}

}  // namespace
