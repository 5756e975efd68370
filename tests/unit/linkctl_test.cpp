// Link control traffic: spanning-tree BPDUs, LACP and marker PDUs answered,
// EAPOL frames dispatched and EAP watched, each blocking or unblocking the
// net device's link.
#include <gtest/gtest.h>

#include <cstring>

#include "core/errors.h"
#include "net/eapol.h"
#include "net/slow.h"
#include "net/stp.h"
#include "tests/host/fake_netdev.h"
#include "tests/host/host_timer.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Feeds hand-built link control frames to a fake network card and checks the recorded error, the
// link block and the reply. The builder functions make a complete Ethernet frame, deliver queues
// it and polls the stack, and each test then reads the device's statistics, its block timer and
// the card's list of sent frames. That state lasts for a whole test, so the order of deliveries
// matters: later checks build on the block and the counts left by earlier ones.
const uint8_t our_mac[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x11};
const uint8_t switch_mac[6] = {0x00, 0x1b, 0x21, 0xaa, 0xbb, 0xcc};
const uint8_t stp_group[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};
const uint8_t slow_group[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x02};
const uint8_t pae_group[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x03};

// Looks for the code among the recorded errors. A slot counts only when its count is nonzero, so a
// code in an unused slot is not a match.
bool has_error(const net_device_statistics& stats, int rc) {
  for (const auto& slot : stats.errors)
    if (slot.count && slot.rc == rc) return true;
  return false;
}

// Gives each test its own card with a registered and opened device whose link is up. The link has
// to be up from the start, because net_device_link_ok is expected to turn true as soon as a block
// is lifted.
struct LinkControl : ::testing::Test {
  fake_nic* nic = nullptr;
  net_device* netdev;
  void SetUp() override {
    fake_time_reset();
    nic = fake_nic_alloc(our_mac);
    nic->mode = completion_mode::in_transmit;
    netdev = nic->netdev;
    ASSERT_EQ(net_device_register(netdev), 0);
    ASSERT_EQ(net_device_open(netdev), 0);
    net_device_link_up(netdev);
  }
  void TearDown() override { fake_nic_free(nic); }
  // Delivers one frame and returns the status the device recorded (0 when
  // it counted as good).
  int deliver(const bytes& frame) {
    uint32_t bad = netdev->rx_stats.bad;
    nic->rx.push_back(frame);
    net_poll();
    // An unchanged bad counter means the frame was accepted. Otherwise the result is -1 whatever
    // the code was, and tests look the code up with has_error.
    if (netdev->rx_stats.bad == bad) return 0;
    for (const auto& slot : netdev->rx_stats.errors)
      if (slot.count) last_errors.push_back(slot.rc);
    return -1;
  }
  std::vector<int> last_errors;
  uint64_t block_ticks() const { return netdev->link_block.timeout; }
};

// An 802.3 frame carrying LLC 42 42 03 and a BPDU.
bytes bpdu(uint8_t version, uint8_t type, uint8_t flags, uint16_t forward_delay,
           size_t len = 38, uint16_t protocol = 0) {
  // len covers the 3 LLC bytes and the BPDU, so the default 38 holds a 35-byte BPDU. The length
  // checks below keep short frames from being written past their end.
  bytes b(len, 0);
  b[0] = 0x42;
  b[1] = 0x42;
  b[2] = 0x03;
  if (len > 4) {
    b[3] = static_cast<uint8_t>(protocol >> 8);
    b[4] = static_cast<uint8_t>(protocol);
  }
  if (len > 7) {
    b[5] = version;
    b[6] = type;
    b[7] = flags;
  }
  if (len > 35) {
    // Big-endian, in units of 1/256 second: 3840 is 15 seconds.
    b[34] = static_cast<uint8_t>(forward_delay >> 8);
    b[35] = static_cast<uint8_t>(forward_delay);
  }
  // The type field carries the payload length here, which is what marks an 802.3 frame.
  return eth_frame(stp_group, switch_mac, static_cast<uint16_t>(b.size()), b);
}

TEST_F(LinkControl, SpanningTreeBlocksUntilForwarding) {
  // A port that is not forwarding is reported as an error although the BPDU was understood and
  // acted on, hence the -1.
  ASSERT_EQ(deliver(bpdu(2, 2, 0x00, 3840)), -1);
  EXPECT_TRUE(net_device_link_blocked(netdev));
  // 30 seconds at 1024 ticks a second, twice the forward delay of 15 seconds.
  EXPECT_EQ(block_ticks(), 30720u);
  EXPECT_TRUE(has_error(netdev->rx_stats, error(ZENETUNREACH, MC_NET, STP_MODULE)));
  EXPECT_FALSE(net_device_link_ok(netdev));
  EXPECT_EQ(deliver(bpdu(2, 2, STP_FL_FORWARDING, 3840)), 0);
  EXPECT_FALSE(net_device_link_blocked(netdev));
  EXPECT_TRUE(net_device_link_ok(netdev));
}

TEST_F(LinkControl, BpdusNotReadLeaveTheLinkAlone) {
  struct {
    const char* what;
    bytes frame;
    int rc;
  } cases[] = {
      {"configuration BPDU", bpdu(0, 0, 0, 3840), error(ZENOTSUP, MC_NET, STP_MODULE, 3)},
      {"TCN version", bpdu(1, 2, 0, 3840), error(ZENOTSUP, MC_NET, STP_MODULE, 3)},
      {"protocol id", bpdu(2, 2, 0, 3840, 38, 1), error(ZENOTSUP, MC_NET, STP_MODULE, 2)},
      {"BPDU type", bpdu(2, 0x80, 0, 3840), error(ZENOTSUP, MC_NET, STP_MODULE, 4)},
      {"short", bpdu(2, 2, 0, 3840, 37), error(ZEINVAL, MC_NET, STP_MODULE)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Recorded errors pile up over the loop and some cases share a code, so the -1 ties the
    // refusal to this frame.
    ASSERT_EQ(deliver(c.frame), -1);
    EXPECT_TRUE(has_error(netdev->rx_stats, c.rc));
    EXPECT_FALSE(net_device_link_blocked(netdev));
  }
}

// Builds a LACPDU as a chain of type, length and value blocks: actor at offset 2, partner at 22,
// collector at 42. The actor address is a parameter so that a test can also send back our own.
bytes lacpdu(const uint8_t* actor_system, uint8_t actor_state, size_t len = 110) {
  bytes p(len, 0);
  p[0] = 1;
  p[1] = 1;
  p[2] = 1;
  p[3] = 20;
  p[4] = 0x80;  // system priority 0x8000
  memcpy(&p[6], actor_system, 6);
  p[12] = 0x00;
  p[13] = 0x21;  // key
  p[14] = 0x00;
  p[15] = 0x80;  // port priority
  p[16] = 0x00;
  p[17] = 0x07;  // port
  p[18] = actor_state;
  p[19] = 0xee;  // reserved bytes, not copied
  p[22] = 2;
  p[23] = 20;
  memset(&p[24], 0x5a, 18);  // whatever the switch thinks of us
  p[42] = 3;
  p[43] = 16;
  // A nonzero collector delay; the expected answer has zeros here, so it shows whether the field
  // was echoed.
  p[44] = 0x12;
  p[45] = 0x34;
  return eth_frame(slow_group, switch_mac, ETH_P_SLOW, p);
}

TEST_F(LinkControl, LacpduIsAnsweredAndBlocksUntilDistributing) {
  // Aggregation, sync and collecting, but not distributing; long timeout.
  ASSERT_EQ(deliver(lacpdu(switch_mac, 0x1d)), 0);
  EXPECT_TRUE(net_device_link_blocked(netdev));
  EXPECT_EQ(block_ticks(), LACP_BLOCK_SLOW_TICKS);
  ASSERT_EQ(nic->sent.size(), 1u);
  bytes expect(slow_group, slow_group + 6);
  expect.insert(expect.end(), our_mac, our_mac + 6);
  // The answer swaps the roles: the sender's actor block returns as partner, with its state 0x1d
  // kept and its reserved bytes zeroed. Our own state 0x3c sets aggregation, sync, collecting and
  // distributing, but neither activity nor short timeout.
  bytes pdu = {1, 1,                                                   // LACP version 1
               1, 20, 0xff, 0xff, 0x52, 0x54, 0x00, 0x00, 0x00, 0x11,  // actor: us
               0x00, 0x01, 0x00, 0xff, 0x00, 0x01, 0x3c, 0, 0, 0,
               2, 20, 0x80, 0x00, 0x00, 0x1b, 0x21, 0xaa, 0xbb, 0xcc,  // partner: them
               0x00, 0x21, 0x00, 0x80, 0x00, 0x07, 0x1d, 0, 0, 0,
               3, 16};
  pdu.resize(110, 0);
  expect.push_back(0x88);
  expect.push_back(0x09);
  expect.insert(expect.end(), pdu.begin(), pdu.end());
  EXPECT_EQ(nic->sent[0], expect);

  // Short timeout: the short block, and our answer asks for it too.
  ASSERT_EQ(deliver(lacpdu(switch_mac, 0x0f)), 0);
  EXPECT_EQ(block_ticks(), LACP_BLOCK_FAST_TICKS);
  ASSERT_EQ(nic->sent.size(), 2u);
  // The actor state is 18 bytes into the payload, after the 14-byte Ethernet header. 0x3e is the
  // earlier 0x3c plus the short timeout bit 0x02.
  EXPECT_EQ(nic->sent[1][14 + 18], 0x3e);

  // Fully up: unblocked, still answered.
  ASSERT_EQ(deliver(lacpdu(switch_mac, 0x3d)), 0);
  EXPECT_FALSE(net_device_link_blocked(netdev));
  EXPECT_EQ(nic->sent.size(), 3u);
}

TEST_F(LinkControl, SlowProtocolRefusals) {
  bytes marker(110, 0);
  marker[0] = 2;
  marker[1] = 1;
  marker[2] = 1;
  marker[3] = 16;
  marker[4] = 0xab;
  ASSERT_EQ(deliver(eth_frame(slow_group, switch_mac, ETH_P_SLOW, marker)), 0);
  ASSERT_EQ(nic->sent.size(), 1u);
  EXPECT_EQ(nic->sent[0][14 + 2], 2);  // marker response
  EXPECT_EQ(nic->sent[0][14 + 4], 0xab);
  EXPECT_EQ(nic->sent[0].size(), 14u + 110u);

  // A marker response must stay unanswered, or two devices could keep replying to each other.
  bytes other_marker = marker;
  other_marker[2] = 2;
  bytes other_subtype = marker;
  other_subtype[0] = 10;
  struct {
    const char* what;
    bytes frame;
    int rc;
  } cases[] = {
      {"our own LACPDU", lacpdu(our_mac, 0x1d), error(ZELOOP, MC_NET, SLOW_MODULE)},
      {"short LACPDU", lacpdu(switch_mac, 0x1d, 109), error(ZEINVAL, MC_NET, SLOW_MODULE)},
      {"marker response", eth_frame(slow_group, switch_mac, ETH_P_SLOW, other_marker),
       error(ZEINVAL, MC_NET, SLOW_MODULE)},
      {"subtype", eth_frame(slow_group, switch_mac, ETH_P_SLOW, other_subtype),
       error(ZEINVAL, MC_NET, SLOW_MODULE)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes earlier answers, starting with the marker response above, so that the emptiness
    // check speaks for this frame alone.
    nic->sent.clear();
    ASSERT_EQ(deliver(c.frame), -1);
    EXPECT_TRUE(has_error(netdev->rx_stats, c.rc));
    EXPECT_TRUE(nic->sent.empty());
    EXPECT_FALSE(net_device_link_blocked(netdev));
  }
}

bytes eapol(uint8_t type, const bytes& body, int body_len = -1, size_t pad = 0) {
  // A negative body_len writes the true body size; other values let the length field disagree with
  // the body. Padding is added later and is not counted.
  uint16_t n = static_cast<uint16_t>(body_len < 0 ? body.size() : body_len);
  bytes p = {2, type, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  p.insert(p.end(), body.begin(), body.end());
  p.resize(p.size() + pad, 0);
  return eth_frame(pae_group, switch_mac, ETH_P_EAPOL, p);
}

TEST_F(LinkControl, EapWatchesTheAuthenticator) {
  // Identity request (with Ethernet padding after the body): blocked 45 s.
  ASSERT_EQ(deliver(eapol(0, {1, 7, 0, 5, 1}, -1, 20)), 0);
  EXPECT_TRUE(net_device_link_blocked(netdev));
  EXPECT_EQ(block_ticks(), EAP_BLOCK_TICKS);
  EXPECT_TRUE(nic->sent.empty());  // never answered
  // Success unblocks.
  ASSERT_EQ(deliver(eapol(0, {3, 7, 0, 4})), 0);
  EXPECT_FALSE(net_device_link_blocked(netdev));

  // The length cases disagree on purpose: one EAP header claims 9 bytes in a 5-byte body, and one
  // EAPOL header claims 200. The link is unblocked beforehand, so a refused frame that started a
  // block would be noticed.
  struct {
    const char* what;
    bytes frame;
    int rc;
  } cases[] = {
      {"failure", eapol(0, {4, 8, 0, 4}), error(ZEPERM, MC_NET, EAP_MODULE)},
      {"request without type", eapol(0, {1, 8, 0, 4}), error(ZEINVAL, MC_NET, EAP_MODULE)},
      {"MD5 challenge", eapol(0, {1, 8, 0, 6, 4, 0}), error(ZENOTSUP, MC_NET, EAP_MODULE)},
      {"response code", eapol(0, {2, 8, 0, 5, 1}), error(ZENOTSUP, MC_NET, EAP_MODULE)},
      {"short EAP", eapol(0, {3, 8, 0}), error(ZEINVAL, MC_NET, EAP_MODULE)},
      {"EAP length past body", eapol(0, {1, 8, 0, 9, 1}), error(ZEINVAL, MC_NET, EAP_MODULE)},
      {"EAPOL start", eapol(1, {}), error(ZENOTSUP, MC_NET, EAPOL_MODULE)},
      {"body past frame", eapol(0, {1, 8, 0, 5, 1}, 200), error(ZEINVAL, MC_NET, EAPOL_MODULE)},
      {"short EAPOL", eth_frame(pae_group, switch_mac, ETH_P_EAPOL, {2, 0, 0}),
       error(ZEINVAL, MC_NET, EAPOL_MODULE)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(deliver(c.frame), -1);
    EXPECT_TRUE(has_error(netdev->rx_stats, c.rc));
    EXPECT_FALSE(net_device_link_blocked(netdev));
  }
}

bytes seen_key;
// Records the received bytes followed by the 6-byte source address. The handler owns the buffer,
// so it copies the data first and then frees it; returning 0 makes the frame count as good.
int fake_key_rx(io_buffer* iobuf, net_device*, const void* source) {
  const uint8_t* p = static_cast<const uint8_t*>(iobuf->data);
  seen_key.assign(p, p + io_buffer_length(iobuf));
  seen_key.insert(seen_key.end(), static_cast<const uint8_t*>(source),
                  static_cast<const uint8_t*>(source) + 6);
  io_buffer_free(iobuf);
  return 0;
}

TEST_F(LinkControl, KeyFramesReachTheKeyHandler) {
  static const eapol_handler key_row = {EAPOL_TYPE_KEY, fake_key_rx};
  static const eapol_handler* rows[] = {&key_row};
  auto saved = eapol_handlers_table;
  // The table is a pair of begin and end pointers, here spanning one row. It is global, so the
  // previous value is kept and put back at the end.
  eapol_handlers_table = {rows, rows + 1};
  // The frame has 3 body bytes and 10 of padding; the handler must see only the 4-byte header and
  // the body, 7 bytes in all.
  ASSERT_EQ(deliver(eapol(3, {0xfe, 1, 2}, -1, 10)), 0);
  bytes expect = {2, 3, 0, 3, 0xfe, 1, 2};  // trimmed to the body
  expect.insert(expect.end(), switch_mac, switch_mac + 6);
  EXPECT_EQ(seen_key, expect);
  eapol_handlers_table = saved;
}

}  // namespace
