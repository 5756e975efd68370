// Solarflare SFC9xxx driver against a function whose management controller
// answers the command interface: probe, open, close and removal as MC
// command sequences, MC error numbers and their codes, mismatched and short
// responses, a command that never completes, open failures undone, the
// event-queue workaround, primary and secondary functions and a function
// without an active port; frames through the rings, receive events refused
// for their byte counts or continuation, the receive budget, transmit
// completions and a full transmit ring, and the link check's pace. Ends
// with the proof against real servers.
#include "drivers/ethernet/sfc.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/list.h"
#include "tests/host/fake_pci.h"
#include "tests/host/fake_sfc.h"
#include "tests/host/netdev_errors.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

int sfc_error(uint32_t base) { return error(base, MC_DRIVER, SFC_MODULE); }
int dp_error(uint32_t base) { return error(base, MC_DRIVER, SFC_DP_MODULE); }

// A frame from a peer to the port's address.
bytes to_port(const fake_sfc& d, size_t len, uint8_t tag) {
  bytes f = frame(len, tag);
  std::memcpy(f.data(), d.mac, 6);
  for (int i = 6; i < 12; i++) f[i] = static_cast<uint8_t>(0x50 + i);
  return f;
}

using cmds = std::vector<uint16_t>;

class Sfc : public pci_nic_test<fake_sfc> {
 protected:
  sfc_nic* n() { return priv<sfc_nic>(); }
  fake_sfc& up() {
    auto& d = make();
    EXPECT_EQ(probe(), 0);
    if (netdev) open();
    return d;
  }
};

TEST_F(Sfc, IdsAndProbe) {
  struct {
    uint16_t id;
    const char* name;
  } ids[] = {{0x0903, "SFC9120"}, {0x0923, "SFC9140"}, {0x0a03, "SFC9220"}, {0x0b03, "SFC9250"}};
  for (auto& [id, name] : ids) {
    SCOPED_TRACE(name);
    for (bool io_bar0 : {false, true}) {
      auto& d = make(id, 0u, 1u, io_bar0);
      ASSERT_EQ(probe(), 0);
      EXPECT_STREQ(pcidev.dev.driver_name, name);
      EXPECT_EQ(d.commands, (cmds{0x20, 0x117, 0x59, 0xb8, 0x55, 0x24, 0x1c}));
      EXPECT_TRUE(d.attached);
      EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(d.mac, d.mac + 6));
      EXPECT_EQ(n()->bar_start, d.bar);
      EXPECT_EQ(n()->rx_prefix_len, 14u);
      EXPECT_TRUE(netdev->state & NETDEV_IRQ_UNSUPPORTED);
      remove();
      EXPECT_FALSE(d.attached);
      EXPECT_EQ(load_le32(d.last_req[0x1c].data()), 0u) << "detach";
    }
  }
}

TEST_F(Sfc, OpenCloseRemove) {
  auto& d = make();
  d.early_wait = true;
  uint64_t start = fake_time_microseconds();
  ASSERT_EQ(probe(), 0);
  EXPECT_GE(fake_time_microseconds() - start, 100'000u) << "the early workaround's wait";
  d.commands.clear();
  open();
  EXPECT_EQ(d.commands, (cmds{0x8b, 0x80, 0x81, 0x55, 0x8a, 0x8a, 0x82, 0x2c, 0x29}));
  EXPECT_EQ(d.live(), 6u);  // interfaces, three queues, two filters
  EXPECT_EQ(d.rx_posted(), 63u);
  EXPECT_EQ(bytes(d.mac_setup, d.mac_setup + 6), bytes(d.mac, d.mac + 6));
  EXPECT_EQ(d.flow_control, 3u);
  EXPECT_TRUE(net_device_link_ok(netdev));
  d.commands.clear();
  net_device_close(netdev);
  EXPECT_EQ(d.commands, (cmds{0x85, 0x84, 0x8a, 0x8a, 0x83, 0x8c, 0x20}));
  EXPECT_EQ(d.live(), 0u);
  d.phy_caps = 0;
  remove();
  make().phy_caps = 0;
  ASSERT_EQ(probe(), 0);
  open();
  EXPECT_EQ(dev->flow_control, 2u) << "without autonegotiation";
  open();  // again after a close in between: everything comes back
  net_device_close(netdev);
  open();
  EXPECT_EQ(dev->live(), 6u);
}

TEST_F(Sfc, McErrorNumbers) {
  struct {
    uint32_t mc;
    int rc;
  } cases[] = {
      {1, sfc_error(ZEPERM)},    {2, sfc_error(ZENOENT)},   {4, sfc_error(ZEINTR)},
      {13, sfc_error(ZEACCES)},  {16, sfc_error(ZEBUSY)},   {22, sfc_error(ZEINVAL)},
      {35, sfc_error(ZEDEADLK)}, {38, sfc_error(ZENOSYS)},  {62, sfc_error(ZETIME)},
      {5, -0x1dc44598},          {0x1ff, -0x1dc4ff98},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.mc);
    make().fail[0xb8] = c.mc;
    EXPECT_EQ(probe(), c.rc);
    EXPECT_EQ(netdev, nullptr);
  }
  // Responses that are not what was asked for.
  auto& d = make();
  d.bad_seq = true;
  EXPECT_EQ(probe(), sfc_error(ZEIO)) << "sequence mismatch with the error bit clear";
  make().fail[0x20] = 22;
  dev->resp_len[0x20] = 0;
  EXPECT_EQ(probe(), sfc_error(ZEIO)) << "an error without its number";
  make().resp_len[0x55] = 8;
  EXPECT_EQ(probe(), sfc_error(ZEMSGSIZE));
  make().resp_len[0x24] = 68;
  EXPECT_EQ(probe(), sfc_error(ZEMSGSIZE));
  make().resp_len[0x1c] = 0;
  EXPECT_EQ(probe(), sfc_error(ZEMSGSIZE));
}

TEST_F(Sfc, CommandThatNeverCompletes) {
  auto& d = make();
  d.silent.insert(0xb8);
  uint64_t start = fake_time_microseconds();
  EXPECT_EQ(probe(), sfc_error(ZETIMEDOUT));
  uint64_t waited = fake_time_microseconds() - start;
  EXPECT_GE(waited, 4'900'000u);
  EXPECT_LE(waited, 5'400'000u) << "bounded by the 5-second deadline and the last wait";
  // At open: the next command goes out with the next sequence number (the
  // model checks) and the open after it succeeds.
  d.silent.clear();
  ASSERT_EQ(probe(), 0);
  d.silent.insert(0x8b);
  EXPECT_EQ(net_device_open(netdev), sfc_error(ZETIMEDOUT));
  d.silent.clear();
  d.commands.clear();
  open();
  EXPECT_EQ(d.commands.front(), 0x8b);
}

TEST_F(Sfc, OpenFailuresUndoneInReverse) {
  struct {
    uint16_t cmd;
    int rc;
  } cases[] = {{0x8b, sfc_error(ZEBUSY)}, {0x80, sfc_error(ZEINVAL)}, {0x81, sfc_error(ZENOENT)},
               {0x55, sfc_error(ZEINVAL)}, {0x8a, sfc_error(ZEINVAL)}, {0x82, sfc_error(ZEINVAL)},
               {0x2c, sfc_error(ZEINVAL)}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto& d = make();
    ASSERT_EQ(probe(), 0);
    d.fail[c.cmd] = c.rc == sfc_error(ZEBUSY) ? 16 : c.rc == sfc_error(ZENOENT) ? 2 : 22;
    EXPECT_EQ(net_device_open(netdev), c.rc);
    EXPECT_EQ(d.live(), 0u);
    EXPECT_EQ(n()->ev_ring, nullptr);
    EXPECT_EQ(n()->rx_ring, nullptr);
    EXPECT_EQ(n()->tx_ring, nullptr);
    for (io_buffer* b : n()->rx_buf) EXPECT_EQ(b, nullptr);
  }
  // A filter answer too short to carry its handle.
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  d.resp_len[0x8a] = 8;
  EXPECT_EQ(net_device_open(netdev), sfc_error(ZEIO)) << "a short filter response";
  EXPECT_FALSE(d.vis);
  EXPECT_EQ(d.evq | d.rxq | d.txq, 0u);
  // MAC set-up refused as not permitted still opens.
  make().fail[0x2c] = 1;
  ASSERT_EQ(probe(), 0);
  open();
  EXPECT_EQ(dev->live(), 6u);
}

TEST_F(Sfc, EventQueueWorkaround) {
  struct {
    uint32_t implemented, enabled;
    bool enable_fails, expect;
  } cases[] = {{0, 0, false, false}, {4, 4, false, true}, {4, 0, false, true},
               {4, 0, true, false},  {0, 4, false, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.implemented * 10 + c.enabled + c.enable_fails * 100);
    auto& d = make();
    d.wa_implemented = c.implemented;
    d.wa_enabled = c.enabled;
    if (c.enable_fails) d.fail[0x4a] = 22;
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(n()->workaround_2, c.expect);
    bool asked = std::count(d.commands.begin(), d.commands.end(), 0x4a) != 0;
    EXPECT_EQ(asked, c.implemented == 4 && c.enabled == 0);
    open();
    // Events consumed with interrupts on give the read pointer back, in
    // halves under the workaround (the model checks the form).
    sfc_irq(netdev, 1);
    for (int i = 0; i < 3; i++) ASSERT_TRUE(d.deliver(to_port(d, 60, uint8_t(i))));
    net_device_poll(netdev);
    EXPECT_EQ(d.ev_rptr, 3u);
    EXPECT_EQ(received().size(), 3u);
    sfc_irq(netdev, 0);
  }
}

TEST_F(Sfc, CarriesFrames) {
  auto& d = up();
  bytes small = frame(20, 0x11);
  ASSERT_EQ(send(small), 0);
  EXPECT_EQ(d.sent.back(), small) << "short frames go out as they are";
  ASSERT_TRUE(d.deliver(to_port(d, 64, 0x22)));
  ASSERT_TRUE(d.deliver(frame(60, 0x33)));  // broadcast, through the subscription
  bytes other = to_port(d, 60, 0x44);
  other[5] ^= 1;
  ASSERT_TRUE(d.deliver(other));
  EXPECT_EQ(d.filtered, 1);
  net_device_poll(netdev);
  EXPECT_EQ(received(), (std::vector<bytes>{to_port(d, 64, 0x22), frame(60, 0x33)}));
  EXPECT_EQ(netdev->tx_stats.good, 1u);
  EXPECT_EQ(d.rx_posted(), 63u) << "refilled";
  // One transmit event covering several descriptors completes them in order.
  d.tx_hold = true;
  for (int i = 0; i < 5; i++) ASSERT_EQ(send(frame(60, uint8_t(i))), 0);
  d.send_held();
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 6u);
  EXPECT_EQ(n()->tx_cons, n()->tx_prod);
}

TEST_F(Sfc, ReceiveEventsRefused) {
  auto& d = up();
  int bad = dp_error(ZEBADMSG);
  // A frame over two buffers: the continued event and the one after it.
  ASSERT_TRUE(d.deliver(to_port(d, 1700, 0x01)));
  net_device_poll(netdev);
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(errors_of(netdev->rx_stats, bad), 2u);
  // A byte count of just the prefix is an empty frame.
  ASSERT_TRUE(d.deliver(to_port(d, 60, 0x02), {14}));
  net_device_poll(netdev);
  auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].empty());
  // Byte counts the buffer cannot hold, or shorter than the prefix.
  for (int count : {0, 13, 1601, 0x3fff}) {
    SCOPED_TRACE(count);
    ASSERT_TRUE(d.deliver(to_port(d, 60, 0x03), {count}));
    net_device_poll(netdev);
    EXPECT_TRUE(received().empty());
  }
  EXPECT_EQ(errors_of(netdev->rx_stats, bad), 6u);
  // More bad events than there are buffers: every slot comes back.
  expect_bad_frames_recycled(
      100, [&] { return d.deliver(to_port(d, 60, 0x04), {1601}); }, to_port(d, 60, 0x05),
      [&](const bytes& f) { return d.deliver(f); });
  // A receive event with no buffer posted takes nothing.
  sfc_dp_stop(netdev);
  uint32_t cons = n()->rx_cons = n()->rx_prod;
  ASSERT_TRUE(d.event(60, 0));
  sfc_process_events(netdev);
  EXPECT_EQ(n()->rx_cons, cons) << "nothing taken";
  EXPECT_EQ(n()->rx_prod - cons, 63u) << "the ring refilled";
}

TEST_F(Sfc, ReceiveBudget) {
  auto& d = up();
  for (int i = 0; i < 12; i++) ASSERT_TRUE(d.deliver(to_port(d, 60, uint8_t(i))));
  ASSERT_TRUE(d.event(0, 5u << 28));  // another code: consumed, not counted
  net_device_poll(netdev);
  EXPECT_EQ(received().size(), 10u);
  net_device_poll(netdev);
  EXPECT_EQ(received().size(), 2u);
  EXPECT_EQ(n()->ev_rptr, 13u);
}

TEST_F(Sfc, TransmitRingAndCompletions) {
  auto& d = up();
  d.tx_hold = true;
  // A transmit event past what was handed over completes nothing.
  for (int i = 0; i < 5; i++) ASSERT_EQ(send(frame(60, uint8_t(i))), 0);
  ASSERT_TRUE(d.event(10, 2u << 28));
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 0u);
  EXPECT_EQ(n()->tx_cons, 0u);
  d.send_held();
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 5u);
  // 511 in flight fill the ring; one event lets the next one in.
  d.tx_hold = true;
  for (int i = 0; i < 511; i++) ASSERT_EQ(send(frame(60, uint8_t(i))), 0) << i;
  io_buffer* extra = io_buffer_alloc(60);
  EXPECT_EQ(sfc_transmit(netdev, extra), dp_error(ZENOBUFS));
  io_buffer_free(extra);
  d.send_held();
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 516u);
  EXPECT_EQ(d.sent.size(), 516u);
  ASSERT_EQ(send(frame(60, 1)), 0);
  // Closing completes outstanding transmissions as sent.
  d.tx_hold = true;
  for (int i = 0; i < 4; i++) ASSERT_EQ(send(frame(60, uint8_t(i))), 0);
  net_device_close(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 521u);
  EXPECT_EQ(netdev->tx_stats.bad, 0u);
}

TEST_F(Sfc, LinkCheckedOncePerSecond) {
  auto& d = up();
  auto link_queries = [&] { return std::count(d.commands.begin(), d.commands.end(), 0x29); };
  auto before = link_queries();
  for (int i = 0; i < 50; i++) {
    fake_time_advance_ticks(20);
    net_device_poll(netdev);
  }
  EXPECT_EQ(link_queries() - before, 0) << "1000 ticks";
  d.set_link(false);
  fake_time_advance_ticks(25);
  net_device_poll(netdev);
  EXPECT_EQ(link_queries() - before, 1);
  EXPECT_FALSE(net_device_link_ok(netdev));
  net_device_poll(netdev);
  EXPECT_EQ(link_queries() - before, 1);
  d.set_link(true);
  d.speed = 0;
  fake_time_advance_ticks(1025);
  net_device_poll(netdev);
  EXPECT_FALSE(net_device_link_ok(netdev)) << "no speed: down";
  d.speed = 10000;
  fake_time_advance_ticks(1025);
  net_device_poll(netdev);
  EXPECT_TRUE(net_device_link_ok(netdev));
}

TEST_F(Sfc, FunctionsOfAPort) {
  // No active port: probed, nothing presented, removal only detaches.
  auto& d = make(uint16_t{0x0903}, 0u, 8u);
  ASSERT_EQ(probe(), 0);
  EXPECT_TRUE(list_empty(&net_devices));
  d.commands.clear();
  remove();
  EXPECT_EQ(d.commands, (cmds{0x1c}));
  EXPECT_FALSE(d.attached);

  // A secondary function with no primary before it (the port's function 0
  // presents nothing).
  {
    fake_sfc s(pci, hw, 0x0903, 1, 0);
    pci_device p{};
    EXPECT_EQ(fake_pci_probe(*s.fn, &p), sfc_error(ZEIO));
    EXPECT_FALSE(s.attached);
  }

  // Primary at function 0, then the secondary at function 1 finds it.
  make(uint16_t{0x0903}, 0u, 1u);
  ASSERT_EQ(probe(), 0);
  sfc_nic* primary = n();
  fake_sfc second(pci, hw, 0x0903, 1, 0);
  second.mac[5]++;  // each function its own address
  pci_device pci2{};
  ASSERT_EQ(fake_pci_probe(*second.fn, &pci2), 0);
  auto* nd2 = static_cast<net_device*>(pci_get_drvdata(&pci2));
  EXPECT_EQ(static_cast<sfc_nic*>(nd2->priv)->primary, primary);
  pci_remove(&pci2);
  // Once the primary is gone, its record is no one's primary.
  remove();
  pci_device pci3{};
  EXPECT_EQ(fake_pci_probe(*second.fn, &pci3), sfc_error(ZEIO));
}

class PeerFakeNicSfc : public tap_nic_test<fake_sfc> {
 protected:
  fake_sfc& make_device() override { return make(); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicSfc, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
