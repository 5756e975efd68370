// Intel 82576 and I350 virtual function and its mailbox against a
// register-level function whose physical function answers the mailbox:
// self-clearing indications and the saved word, bounded waits and the
// disabled timeout, the address from the reset, a reset that never ends, a
// refused address, the rings, and the proof against real peers.
#include <gtest/gtest.h>

#include <cstring>

#include "core/errors.h"
#include "drivers/ethernet/intel_gig_vf.h"
#include "net/ethernet.h"
#include "tests/host/fake_intel_gig_vf.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

constexpr uint32_t RD = 0x2800, TD = 0x3800, MAILBOX = 0xc40;

class IntelGigVf : public pci_nic_test<fake_intel_gig_vf> {
 protected:
  vfgig_hwrec* hw() { return &priv<vfgig_nic>()->hw; }
  bool locally_administered_unicast() { return (netdev->hw_addr[0] & 0x03) == 0x02; }
};

TEST_F(IntelGigVf, MailboxKeepsSelfClearingIndicationsUntilTested) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  d.clear_to_send = true;
  uint32_t msg[3] = {5, 1540, 0};
  // A message of the physical function present while a send runs is
  // counted once, by the send, and not seen again.
  d.pf_raise(0x10);
  uint32_t seen = hw()->mbox.stats.messages;
  ASSERT_EQ(igbvf_mbox_send(hw(), msg, 2, 0), 0);
  EXPECT_EQ(hw()->mbox.stats.messages, seen + 1);
  // The send's own request was acknowledged and answered meanwhile: the
  // answer is there once, the acknowledgement too.
  EXPECT_EQ(igbvf_mbox_test_message(hw(), 0), 0);
  EXPECT_EQ(igbvf_mbox_test_message(hw(), 0), IGBVF_MBOX_ERR);
  EXPECT_EQ(igbvf_mbox_test_ack(hw(), 0), 0);
  EXPECT_EQ(igbvf_mbox_test_ack(hw(), 0), IGBVF_MBOX_ERR);
  // A reset seen during a receive is remembered for "done" only.
  d.pf_raise(0x40 | 0x80);
  ASSERT_EQ(igbvf_mbox_receive(hw(), msg, 1, 0), 0);
  EXPECT_EQ(igbvf_mbox_test_reset(hw(), 0), 0);
  EXPECT_EQ(igbvf_mbox_test_reset(hw(), 0), IGBVF_MBOX_ERR);
  // A count of 0 still posts the request.
  size_t requests = d.requests.size();
  ASSERT_EQ(igbvf_mbox_send(hw(), msg, 0, 0), 0);
  EXPECT_EQ(d.requests.size(), requests + 1);
}

TEST_F(IntelGigVf, MailboxWaitsAreBoundedAndThenDisabled) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  d.pf_silent = true;
  hw()->mbox.timeout = 2000;
  uint32_t msg[1] = {1};
  uint32_t reads = d.mailbox_reads;
  uint64_t start = fake_time_microseconds();
  EXPECT_EQ(igbvf_mbox_send_wait(hw(), msg, 1, 0), IGBVF_MBOX_ERR);
  EXPECT_EQ(d.mailbox_reads - reads, 3u + 2000u);  // the send's lock and two tests, 2000 polls
  EXPECT_EQ(fake_time_microseconds() - start, 1999u * 500u);
  EXPECT_EQ(hw()->mbox.timeout, 0u);
  reads = d.mailbox_reads;
  EXPECT_EQ(igbvf_mbox_wait_receive(hw(), msg, 1, 0), IGBVF_MBOX_ERR);
  EXPECT_EQ(d.mailbox_reads, reads);
  // No lock: send and receive fail with the lock request left written.
  d.never_locks = true;
  EXPECT_EQ(igbvf_mbox_send(hw(), msg, 1, 0), IGBVF_MBOX_ERR);
  EXPECT_EQ(igbvf_mbox_receive(hw(), msg, 1, 0), IGBVF_MBOX_ERR);
  EXPECT_EQ(d.regs.value(MAILBOX), 0x4u);
}

TEST_F(IntelGigVf, ProbeTakesTheAddressFromTheReset) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  EXPECT_STREQ(pcidev.dev.driver_name, "igbvf");
  EXPECT_EQ(memcmp(netdev->hw_addr, d.pf_mac, 6), 0);
  EXPECT_EQ(memcmp(d.mac, d.pf_mac, 6), 0);
  EXPECT_EQ(d.requests, (std::vector<uint32_t>{1, 1, 2}));
  EXPECT_EQ(d.regs.value(0x18) & 0x10000000, 0x10000000u);
  EXPECT_EQ(netdev->link_rc, 0);
}

TEST_F(IntelGigVf, NoMemoryBarFailsProbe) {
  auto& d = make();
  d.fn->set32(0x10, 0);
  EXPECT_EQ(probe(), error(ZEIO, MC_DRIVER, 0x5e, 1));
  EXPECT_TRUE(list_empty(&net_devices));
  EXPECT_TRUE(d.requests.empty());
}

// No address from the physical function: a group address, a reset that
// never finishes, a refused reset, silence. Probe goes on with an address
// of its own making.
TEST_F(IntelGigVf, NoAddressFromTheResetGivesARandomOne) {
  struct {
    const char* what;
    bool group, stuck, refuse, silent;
  } cases[] = {{"group address", true, false, false, false},
               {"reset never finishes", false, true, false, false},
               {"reset refused", false, false, true, false},
               {"silent", false, false, false, true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    if (c.group) d.pf_mac[0] = 0x01;
    d.reset_stuck = c.stuck;
    if (c.refuse) d.refused = {1};
    d.pf_silent = c.silent;
    uint64_t start = fake_time_microseconds();
    ASSERT_EQ(probe(), 0);
    EXPECT_LE(fake_time_microseconds() - start, 3000000u);
    EXPECT_TRUE(locally_administered_unicast());
    EXPECT_NE(memcmp(netdev->hw_addr, d.pf_mac, 6), 0);
  }
}

TEST_F(IntelGigVf, RefusedAddressRevertsToThePermanentOne) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  d.refused = {2};
  const uint8_t wanted[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
  std::memcpy(netdev->ll_addr, wanted, 6);
  open();
  EXPECT_EQ(memcmp(hw()->addr, d.pf_mac, 6), 0);
  EXPECT_EQ(memcmp(hw()->perm_addr, d.pf_mac, 6), 0);
  EXPECT_EQ(memcmp(netdev->hw_addr, d.pf_mac, 6), 0);
}

TEST_F(IntelGigVf, OpenProgramsTheRingsAndCarriesFrames) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  EXPECT_EQ(d.regs.value(TD + 0x08), 128u);
  EXPECT_EQ(d.regs.value(RD + 0x08), 128u);
  EXPECT_EQ(d.regs.value(RD + 0x28), 0x02010810u);
  EXPECT_EQ(d.regs.value(TD + 0x28), 0x02000000u);
  EXPECT_EQ(d.regs.value(0x400), 0x010000fau);
  EXPECT_EQ(d.max_frame, 1540u);
  EXPECT_EQ(d.rx_pending(), 7u);  // one slot stays free: a full ring is not an empty one
  EXPECT_EQ(memcmp(d.mac, netdev->ll_addr, 6), 0);

  // Transmit completions come without any received frame.
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(send(frame(60, static_cast<uint8_t>(i))), 0) << i;
    net_device_poll(netdev);
  }
  ASSERT_EQ(d.sent.size(), 20u);
  EXPECT_EQ(d.sent[19], frame(60, 19));
  EXPECT_EQ(netdev->tx_stats.good, 20u);

  bytes unicast = frame(1514, 0x23);
  std::memcpy(unicast.data(), netdev->ll_addr, 6);
  for (int round = 0; round < 3; round++) {  // around the ring
    ASSERT_TRUE(d.deliver(frame(64, 0x22)));
    ASSERT_TRUE(d.deliver(unicast));
    ASSERT_TRUE(d.deliver(frame(100, 0x24)));
    net_device_poll(netdev);
    EXPECT_EQ(received(), (std::vector<bytes>{frame(64, 0x22), unicast, frame(100, 0x24)}));
    EXPECT_EQ(d.rx_pending(), 7u);
  }

  net_device_irq(netdev, 1);
  EXPECT_EQ(d.regs.value(0x1524), 0x9du);
  EXPECT_EQ(d.regs.value(0x152c), 0x9du);
  net_device_irq(netdev, 0);
  EXPECT_EQ(d.regs.value(0x1524), 0u);
  net_device_close(netdev);
  open();
  ASSERT_EQ(send(frame(60, 0x31)), 0);
  EXPECT_EQ(d.sent.back(), frame(60, 0x31));
}

TEST_F(IntelGigVf, FullTransmitRingIsRefusedUntilACompletion) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  d.tx_engine = false;
  for (int i = 0; i < 7; i++) ASSERT_EQ(send(frame(60, static_cast<uint8_t>(i))), 0) << i;
  EXPECT_EQ(d.tx_pending(), 7u);
  EXPECT_EQ(send(frame(60, 7)), error(ZENOBUFS, MC_DRIVER, 0x5e, 1));
  d.process_tx();
  ASSERT_EQ(d.sent.size(), 7u);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 7u);
  EXPECT_EQ(send(frame(60, 8)), 0);
}

TEST_F(IntelGigVf, BadReceivedFramesGiveTheirSlotsBack) {
  struct {
    const char* what;
    uint32_t errors;
    int length;
  } cases[] = {{"CRC error", 0x01000000, -1}, {"receive-data error", 0x80000000, -1},
               {"length past the buffer", 0, 4000}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    ASSERT_EQ(probe(), 0);
    open();
    expect_bad_frames_recycled(
        20, [&] { return d.deliver(frame(100, 0x55), c.errors, c.length); }, frame(1514, 0x66),
        [&](const bytes& f) { return d.deliver(f); });
    EXPECT_EQ(netdev->rx_stats.bad, 20u);
  }
}

class PeerFakeNicIntelGigVf : public tap_nic_test<fake_intel_gig_vf> {
 protected:
  fake_intel_gig_vf& make_device() override { return make(); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicIntelGigVf, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
