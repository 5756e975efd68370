// Intel 10-gigabit virtual function and its mailbox against a register-
// level function whose physical function answers the mailbox protocol:
// exchange faults (silence, acknowledgement without a reply, no lock, a
// resetting physical function), refused and mistyped replies, the address
// from the reset, open's negotiation, port VLAN, the data path, and the
// proof against real peers.
#include <gtest/gtest.h>

#include <cstring>

#include "core/errors.h"
#include "drivers/ethernet/intel_10g_vf.h"
#include "net/ethernet.h"
#include "tests/host/fake_intel_10g_vf.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

using mode = fake_intel_10g_vf::pf_mode;
constexpr uint32_t RD = 0x1000, TD = 0x2000;

int mbox_err(uint32_t base, uint32_t disc) { return error(base, MC_DRIVER, 0x78, disc); }

class Intel10gVf : public pci_nic_test<fake_intel_10g_vf> {
 protected:
  ixq_nic* nic() { return priv<ixq_nic>(); }
  bool locally_administered_unicast() { return (netdev->hw_addr[0] & 0x03) == 0x02; }
};

TEST_F(Intel10gVf, ProbeTakesTheAddressFromTheReset) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  EXPECT_STREQ(pcidev.dev.driver_name, "82599-vf");
  EXPECT_EQ(memcmp(netdev->hw_addr, d.pf_mac, 6), 0);
  EXPECT_EQ(d.requests, std::vector<uint32_t>{1});
  EXPECT_EQ(d.vf_resets, 2);  // before and after the reset message
  EXPECT_EQ(netdev->link_rc, 0);
}

TEST_F(Intel10gVf, NoMemoryBarFailsProbe) {
  auto& d = make();
  d.fn->set32(0x10, 0);
  EXPECT_EQ(probe(), error(ZENODEV, MC_DRIVER, 0x79, 1));
  EXPECT_TRUE(list_empty(&net_devices));
  EXPECT_TRUE(d.requests.empty());
}

// A physical function that refuses the reset, or gives an address no
// station may own, leaves the function with an address of its own making.
TEST_F(Intel10gVf, NoUsableAddressFromTheResetGivesARandomOne) {
  for (bool refuse : {true, false}) {
    SCOPED_TRACE(refuse ? "refused" : "group address");
    auto& d = make();
    if (refuse)
      d.refused = {1};
    else
      d.pf_mac[0] = 0x01;
    ASSERT_EQ(probe(), 0);
    EXPECT_TRUE(locally_administered_unicast());
    EXPECT_NE(memcmp(netdev->hw_addr, d.pf_mac, 6), 0);
    open();  // and the physical function takes it as the filter address
    EXPECT_EQ(memcmp(d.mac, netdev->ll_addr, 6), 0);
  }
}

TEST_F(Intel10gVf, MailboxFaultsFailProbeWithinABoundedWait) {
  struct {
    const char* what;
    mode m;
    bool resetting;
    bool mistyped;
    int rc;
  } cases[] = {
      {"never answers", mode::silent, false, false, mbox_err(ZETIMEDOUT, 1)},
      {"acknowledges, never replies", mode::acks_only, false, false, mbox_err(ZETIMEDOUT, 1)},
      {"never grants the lock", mode::never_locks, false, false, mbox_err(ZETIMEDOUT, 1)},
      {"reset in progress", mode::answers, true, false, mbox_err(ZEPIPE, 1)},
      {"reply of another type", mode::answers, false, true, mbox_err(ZEPROTO, 1)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    d.mode = c.m;
    d.pf_resetting = c.resetting;
    if (c.mistyped) d.mistyped = {1};
    uint64_t start = fake_time_microseconds();
    EXPECT_EQ(probe(), c.rc);
    EXPECT_LE(fake_time_microseconds() - start, 600000u);  // 500 attempts of 1 ms at most
    EXPECT_TRUE(list_empty(&net_devices));
    EXPECT_EQ(d.vf_resets, 2);  // left in reset
    if (c.resetting) EXPECT_EQ(d.regs.value(0x2fc), 0u);
  }
}

TEST_F(Intel10gVf, ReplyOverwritesTheRequest) {
  auto& d = make();
  d.port_vlan = 7;
  ASSERT_EQ(probe(), 0);
  d.clear_to_send = true;
  d.api = 2;
  intelvf_msg msg = {{9, 0x11, 0x22, 0x33, 0x44}};
  ASSERT_EQ(intelvf_mbox_msg(nic(), &msg), 0);
  EXPECT_EQ(msg.dword[0], 0xa0000009u);  // acknowledged, clear to send
  EXPECT_EQ(msg.dword[3], 7u);
  EXPECT_EQ(msg.dword[4], 0u);
  // A reset without an address buffer checks only the reply's type.
  d.refused = {1};
  EXPECT_EQ(intelvf_mbox_reset(nic(), nullptr), 0);
  d.mistyped = {1};
  EXPECT_EQ(intelvf_mbox_reset(nic(), nullptr), mbox_err(ZEPROTO, 1));
}

TEST_F(Intel10gVf, SetRequestsRefusedOrMistyped) {
  const uint8_t mac[6] = {0x02, 1, 2, 3, 4, 5};
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  ASSERT_EQ(intelvf_mbox_reset(nic(), nullptr), 0);
  EXPECT_EQ(intelvf_mbox_set_mac(nic(), mac), 0);
  EXPECT_EQ(memcmp(d.mac, mac, 6), 0);
  EXPECT_EQ(intelvf_mbox_set_mtu(nic(), 1514), 0);
  EXPECT_EQ(d.max_frame, 1514u);
  d.refused = {2, 5};
  EXPECT_EQ(intelvf_mbox_set_mac(nic(), mac), mbox_err(ZEPERM, 1));
  EXPECT_EQ(intelvf_mbox_set_mtu(nic(), 1514), mbox_err(ZEPERM, 1));
  d.refused.clear();
  d.mistyped = {2, 5};
  EXPECT_EQ(intelvf_mbox_set_mac(nic(), mac), mbox_err(ZEPROTO, 2));
  EXPECT_EQ(intelvf_mbox_set_mtu(nic(), 1514), mbox_err(ZEPROTO, 2));
}

TEST_F(Intel10gVf, OpenNegotiatesAndCarriesFrames) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  d.requests.clear();
  open();
  EXPECT_EQ(d.requests, (std::vector<uint32_t>{1, 8, 2, 5, 9}));
  EXPECT_EQ(memcmp(d.mac, netdev->ll_addr, 6), 0);
  EXPECT_EQ(d.max_frame, netdev->max_pkt_len);
  EXPECT_EQ(d.api, 2u);
  EXPECT_EQ(d.regs.value(RD + 0x28), 0x02000000u);  // enabled, no VLAN stripping
  EXPECT_EQ(d.regs.value(RD + 0x14), 0x10000402u);
  EXPECT_EQ(d.regs.value(RD + 0x0c) & 0x1000, 0u);
  EXPECT_EQ(d.regs.value(0x300), 0u);
  EXPECT_EQ(d.rxq.pending(), 31u);

  ASSERT_EQ(send(frame(60, 0x11)), 0);
  ASSERT_EQ(d.sent.size(), 1u);
  EXPECT_EQ(d.sent[0], frame(60, 0x11));
  bytes unicast = frame(1514, 0x23);
  std::memcpy(unicast.data(), netdev->ll_addr, 6);
  ASSERT_TRUE(d.deliver(frame(64, 0x22)));
  ASSERT_TRUE(d.deliver(unicast));
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 1u);
  EXPECT_EQ(received(), (std::vector<bytes>{frame(64, 0x22), unicast}));
  EXPECT_EQ(d.rxq.pending(), 31u);

  net_device_irq(netdev, 1);
  EXPECT_EQ(d.regs.value(0x108), 7u);
  net_device_close(netdev);
  EXPECT_EQ(d.regs.value(RD + 0x08), 0u);
  EXPECT_EQ(d.regs.value(TD), 0u);
  open();
  ASSERT_EQ(send(frame(60, 0x12)), 0);
  EXPECT_EQ(d.sent.back(), frame(60, 0x12));
}

TEST_F(Intel10gVf, PortVlanTurnsOnStripping) {
  auto& d = make();
  d.port_vlan = 100;
  ASSERT_EQ(probe(), 0);
  open();
  EXPECT_EQ(d.regs.value(RD + 0x28), 0x42000000u);
  ASSERT_TRUE(d.deliver(frame(64, 0x22)));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(64, 0x22)});
}

TEST_F(Intel10gVf, OpenFailuresLeaveTheFunctionInReset) {
  struct {
    const char* what;
    std::vector<uint32_t> refused;
    mode m;
    int rc;
  } cases[] = {
      {"address refused", {2}, mode::answers, mbox_err(ZEPERM, 1)},
      {"frame size refused", {5}, mode::answers, mbox_err(ZEPERM, 1)},
      {"silent", {}, mode::silent, mbox_err(ZETIMEDOUT, 1)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    ASSERT_EQ(probe(), 0);
    d.refused = c.refused;
    d.mode = c.m;
    int resets = d.vf_resets;
    EXPECT_EQ(net_device_open(netdev), c.rc);
    EXPECT_EQ(d.vf_resets, resets + 2);
    EXPECT_EQ(d.regs.value(RD + 0x08), 0u);  // no ring
    EXPECT_EQ(d.regs.value(TD + 0x08), 0u);
  }
  // An older physical function refuses API version 2: open goes on, and
  // without the queue reply no VLAN stripping.
  auto& d = make();
  d.port_vlan = 5;
  d.refused = {8};
  ASSERT_EQ(probe(), 0);
  open();
  EXPECT_EQ(d.regs.value(RD + 0x28), 0x02000000u);
}

TEST_F(Intel10gVf, PhysicalFunctionMessagesInOperation) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  // An unsolicited message is read and acknowledged.
  int acks = d.acks;
  d.pf_send(0x100);
  net_device_poll(netdev);
  EXPECT_EQ(d.acks, acks + 1);
  EXPECT_EQ(netdev->rx_stats.bad, 0u);
  // A reset of the physical function counts as a receive error, and the
  // link state is read again.
  d.pf_resetting = true;
  d.link = false;
  d.pf_send(0);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->rx_stats.bad, 1u);
  EXPECT_EQ(netdev->rx_stats.errors[0].rc, mbox_err(ZEPIPE, 2));
  EXPECT_EQ(netdev->link_rc, NETDEV_LINK_DOWN);
}

TEST_F(Intel10gVf, BadReceivedFramesGiveTheirSlotsBack) {
  struct {
    const char* what;
    uint8_t errors;
    int length;
  } cases[] = {{"receive error", 0x01, -1}, {"length past the buffer", 0, 4000}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    ASSERT_EQ(probe(), 0);
    open();
    expect_bad_frames_recycled(
        20, [&] { return d.deliver(frame(100, 0x55), c.errors, c.length); }, frame(1514, 0x66),
        [&](const bytes& f) { return d.deliver(f); });
  }
}

class PeerFakeNicIntel10gVf : public tap_nic_test<fake_intel_10g_vf> {
 protected:
  fake_intel_10g_vf& make_device() override { return make(); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicIntel10gVf, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
