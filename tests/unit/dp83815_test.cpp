// DP83815/DP83820 driver against a register-level controller in both
// descriptor formats: the station address from the three-wire EEPROM in
// either layout, the receive filter, link reports (and the gigabit model's
// speed fix-up), frames through both rings, and the faults: a reset or PHY
// reset that never ends, a full transmit ring, descriptors without the OK
// bit, received lengths past the buffer or under the check sequence.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "drivers/ethernet/dp83815.h"
#include "net/ethernet.h"
#include "tests/host/fake_dp83815.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

int dp_error(uint32_t base, uint32_t disc) { return error(base, MC_DRIVER, DP83815_MODULE, disc); }

constexpr fake_dp83815::options narrow{}, gigabit{.device = 0x0022};

class Dp83815 : public pci_nic_test<fake_dp83815> {
 protected:
  dp83815_nic* nic() { return priv<dp83815_nic>(); }
  fake_dp83815& up(fake_dp83815::options o) {
    auto& d = make(o);
    EXPECT_EQ(probe(), 0);
    open();
    return d;
  }
};

TEST_F(Dp83815, CarriesFramesInEitherDescriptorFormat) {
  for (auto o : {narrow, gigabit}) {
    SCOPED_TRACE(o.device == 0x22 ? "64-bit" : "32-bit");
    auto& d = up(o);
    EXPECT_STREQ(pcidev.dev.driver_name, o.device == 0x22 ? "dp83820" : "dp83815");
    EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(d.mac, d.mac + 6));
    EXPECT_TRUE(net_device_link_ok(netdev));
    for (uint32_t i = 0; i < 3; i++)
      EXPECT_EQ(d.filter[2 * i], load_le16(d.mac + 2 * i) | 0x30000u);
    EXPECT_EQ(d.regs.value(0x48), 0xf0000000u);
    EXPECT_EQ(d.regs.value(d.wide() ? 0x28 : 0x24), 0xd0f01020u);
    EXPECT_EQ(d.regs.value(d.wide() ? 0x38 : 0x34), 0x58700010u);
    EXPECT_EQ(d.regs.value(0x14), 0x82u);
    std::vector<bytes> want;
    for (int i = 0; i < 20; i++) {  // round both rings
      bytes out = frame(60 + i * 71, static_cast<uint8_t>(i));
      ASSERT_EQ(send(out), 0);
      EXPECT_EQ(d.sent.back(), out);
      bytes in = frame(60 + i * 72, static_cast<uint8_t>(0x80 + i));
      ASSERT_TRUE(d.deliver(in)) << i;
      want.push_back(in);
      net_device_poll(netdev);
    }
    EXPECT_EQ(received(), want);
    EXPECT_EQ(netdev->tx_stats.good, 20u);
  }
}

TEST_F(Dp83815, ShiftedAddressAcrossEepromWords) {
  auto& d = make(narrow);
  d.store_word(6, 0x8000);
  d.store_word(7, 0x0001);
  d.store_word(8, 0x0000);
  d.store_word(9, 0x0000);
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(load_le16(netdev->hw_addr), 0x0003);
}

TEST_F(Dp83815, ResetsThatNeverEnd) {
  struct {
    const char* what;
    bool reset, ptscr;
    uint32_t disc;
  } cases[] = {{"reset bit stays", true, false, 1}, {"PHY reset bit stays", false, true, 2}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make(narrow);
    d.reset_stuck = c.reset;
    d.ptscr_stuck = c.ptscr;
    uint64_t t0 = fake_time_microseconds();
    EXPECT_EQ(probe(), dp_error(ZETIMEDOUT, c.disc));
    EXPECT_LE((fake_time_microseconds() - t0) / 1000, 120u);
  }
  make(narrow).fn->set32(0x14, 0);
  EXPECT_EQ(probe(), dp_error(ZENODEV, 1));
}

TEST_F(Dp83815, LinkReportsAndTheGigabitFixUp) {
  auto& d = make(fake_dp83815::options{.device = 0x22, .link = false});
  ASSERT_EQ(probe(), 0);
  EXPECT_FALSE(net_device_link_ok(netdev));
  EXPECT_EQ(d.regs.value(0x04) & (1u << 22), 0u) << "1000 Mbps: bit 22 clear";
  EXPECT_EQ(d.regs.value(0x04) & 0x900, 0x900u);
  open();
  d.set_link(true);
  d.opt.gigabit_speed = false;
  net_device_poll(netdev);
  EXPECT_TRUE(net_device_link_ok(netdev));
  EXPECT_NE(d.regs.value(0x04) & (1u << 22), 0u);
  d.set_link(false);
  net_device_poll(netdev);
  EXPECT_FALSE(net_device_link_ok(netdev));
}

TEST_F(Dp83815, TransmitRingFullAndFailedDescriptors) {
  auto& d = up(narrow);
  d.tx_hold = true;
  for (int i = 0; i < 4; i++) ASSERT_EQ(send(frame(60, static_cast<uint8_t>(i))), 0);
  EXPECT_EQ(send(frame(60, 4)), dp_error(ZENOBUFS, 1));
  d.tx_fail = true;
  d.send_held();
  net_device_poll(netdev);
  EXPECT_EQ(d.sent.size(), 4u);
  EXPECT_EQ(netdev->tx_stats.bad, 5u) << "four without the OK bit and the one refused";
  d.tx_fail = false;
  ASSERT_EQ(send(frame(60, 5)), 0);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 1u);
}

TEST_F(Dp83815, BadReceivedFrames) {
  struct {
    const char* what;
    fake_dp83815::rx_fault f;
    int rc;
  } cases[] = {{"no OK bit", {.error = true}, dp_error(ZEIO, 2)},
               {"length past the buffer", {.length = 1600}, dp_error(ZEINVAL, 1)},
               {"shorter than the check sequence", {.length = 3}, dp_error(ZEINVAL, 1)}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = up(gigabit);
    expect_bad_frames_recycled(
        6, [&] { return d.deliver(frame(100, 0x55), c.f); }, frame(100, 0x66),
        [&](const bytes& f) { return d.deliver(f); });
    EXPECT_EQ(netdev->rx_stats.bad, 6u);
    EXPECT_EQ(netdev->rx_stats.errors[0].rc, c.rc);
  }
}

TEST_F(Dp83815, QuietStatusLeavesTheRingAlone) {
  auto& d = up(narrow);
  for (int i = 0; i < 4; i++) ASSERT_TRUE(d.deliver(frame(60, static_cast<uint8_t>(i))));
  EXPECT_FALSE(d.deliver(frame(60, 9))) << "ring full";
  d.regs.value(0x10) = 0;  // the status lost: nothing is taken or refilled
  net_device_poll(netdev);
  EXPECT_TRUE(received().empty());
  EXPECT_FALSE(d.deliver(frame(60, 9)));
  d.regs.value(0x10) = 0x02;
  net_device_poll(netdev);
  EXPECT_EQ(received().size(), 4u);
  EXPECT_TRUE(d.deliver(frame(60, 10)));
}

TEST_F(Dp83815, CloseReopenAndRemove) {
  auto& d = up(gigabit);
  net_device_close(netdev);
  EXPECT_EQ(d.regs.value(0x20), 0u);
  EXPECT_EQ(d.regs.value(0x30), 0u);
  EXPECT_EQ(nic()->rx.desc, nullptr);
  open();
  ASSERT_EQ(send(frame(60, 1)), 0);
  EXPECT_EQ(d.sent.back(), frame(60, 1));
  int resets = d.resets;
  remove();
  EXPECT_EQ(d.resets, resets + 1);
}

TEST_F(Dp83815, IdTable) {
  for (auto [device, name] : {std::pair<uint16_t, const char*>{0x20, "dp83815"}, {0x22, "dp83820"}}) {
    make(fake_dp83815::options{.device = device});
    ASSERT_EQ(probe(), 0);
    EXPECT_STREQ(pcidev.dev.driver_name, name);
    EXPECT_EQ(nic()->flags, device == 0x20 ? 0x3u : 0xcu);
  }
}

class PeerFakeNicDp83815 : public tap_nic_test<fake_dp83815> {
 protected:
  fake_dp83815& make_device() override { return make(narrow); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicDp83815, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

class PeerFakeNicDp83820 : public tap_nic_test<fake_dp83815> {
 protected:
  fake_dp83815& make_device() override { return make(gigabit); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicDp83820, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
