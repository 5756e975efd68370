// RDC R6040 driver against a register-level controller: probe with the
// station address and the PHY found on the bus, frames through both rings
// with padding and the check sequence taken off, and the faults: a reset
// or MDIO command that never finishes, no PHY, sixteen frames outstanding,
// received frames not good or with lengths out of range, unexpected
// interrupt events, and link changes. Ends with the proof against real
// servers through the model's rings.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "drivers/bus/mii.h"
#include "drivers/ethernet/r6040.h"
#include "net/ethernet.h"
#include "tests/host/fake_r6040.h"
#include "tests/host/netdev_errors.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

int r6040_error(uint32_t base) { return error(base, MC_DRIVER, R6040_MODULE); }


class R6040 : public pci_nic_test<fake_r6040> {
 protected:
  r6040_nic* n() { return priv<r6040_nic>(); }
  fake_r6040& up(unsigned int phy = 1) {
    auto& d = make(phy);
    EXPECT_EQ(probe(), 0);
    if (netdev) open();
    return d;
  }
};

TEST_F(R6040, ProbeOpenClose) {
  auto& d = make(5u);
  const uint8_t mac[6] = {0x00, 0x17, 0xf3, 0xaa, 0xbb, 0xcc};
  std::copy(mac, mac + 6, d.mac);
  ASSERT_EQ(probe(), 0);
  EXPECT_STREQ(pcidev.dev.driver_name, "r6040");
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(mac, mac + 6));
  EXPECT_EQ(n()->mii.address, 5u);
  EXPECT_EQ(d.resets, 1);
  EXPECT_TRUE(net_device_link_ok(netdev));
  open();
  EXPECT_TRUE(d.running());
  EXPECT_EQ(d.regs[0x18 / 2], 1522u);
  EXPECT_EQ(d.regs[0x88 / 2], 5u << 8 | 0x8007);
  net_device_irq(netdev, 1);
  EXPECT_EQ(d.regs[0x40 / 2], 0x0211u);
  net_device_irq(netdev, 0);
  EXPECT_EQ(d.regs[0x40 / 2], 0u);
  net_device_close(netdev);
  EXPECT_FALSE(d.running());
  EXPECT_EQ(d.base(0x2c) | d.base(0x34), 0u);
  remove();
  EXPECT_EQ(d.resets, 2);
}

TEST_F(R6040, CarriesFramesRoundBothRings) {
  auto& d = up();
  for (int i = 0; i < 40; i++) {
    ASSERT_EQ(send(frame(60 + i, static_cast<uint8_t>(i))), 0);
    EXPECT_EQ(d.sent.back(), frame(60 + i, static_cast<uint8_t>(i)));
    ASSERT_TRUE(d.deliver(frame(64 + i, static_cast<uint8_t>(0x80 + i))));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{frame(64 + i, static_cast<uint8_t>(0x80 + i))});
  }
  EXPECT_EQ(netdev->tx_stats.good, 40u);
  ASSERT_EQ(send(frame(42, 0x33)), 0);
  bytes padded = frame(42, 0x33);
  padded.resize(60, 0);
  EXPECT_EQ(d.sent.back(), padded);
  ASSERT_TRUE(d.deliver(frame(60, 0x44)));  // descriptor length 64
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(60, 0x44)});
}

TEST_F(R6040, ProbeFailures) {
  struct {
    const char* what;
    bool fake_r6040::*knob;
    unsigned int phy;
    int rc;
    int resets;
  } cases[] = {
      {"reset never ends", &fake_r6040::reset_stuck, 1, r6040_error(ZETIMEDOUT), 0},
      // Every address times out, so no PHY is found.
      {"MDIO command never ends", &fake_r6040::mdio_stuck, 1, error(ZENOENT, MC_DRIVER, MII_MODULE), 2},
      {"no PHY answers", nullptr, 32, error(ZENOENT, MC_DRIVER, MII_MODULE), 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make(c.phy);
    if (c.knob) d.*c.knob = true;
    EXPECT_EQ(probe(), c.rc);
    EXPECT_EQ(net_device_find("net0"), nullptr);
    EXPECT_EQ(d.resets, c.resets) << "reset again after a failure past the reset";
  }
}

TEST_F(R6040, SixteenOutstanding) {
  auto& d = up();
  d.tx_hold = true;
  for (int i = 0; i < 16; i++) ASSERT_EQ(send(frame(60, static_cast<uint8_t>(i))), 0);
  EXPECT_EQ(send(frame(60, 16)), r6040_error(ZENOBUFS));
  EXPECT_EQ(n()->tx.prod, 16u);
  d.send_held();
  ASSERT_EQ(d.sent.size(), 16u);
  for (int i = 0; i < 16; i++) EXPECT_EQ(d.sent[i], frame(60, static_cast<uint8_t>(i)));
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 16u);
  ASSERT_EQ(send(frame(60, 17)), 0);
  EXPECT_EQ(d.sent.back(), frame(60, 17));
}

TEST_F(R6040, BadFramesAreDroppedAndTheirSlotsRefilled) {
  struct {
    const char* what;
    bool good;
    int length;
  } cases[] = {{"not good", false, -1},
               {"length past the buffer", true, 1523},
               {"largest length field", true, 0xffff},
               {"shorter than the check sequence", true, 3}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = up();
    for (int i = 0; i < 10; i++) {
      ASSERT_TRUE(d.deliver(frame(100, 0x55), c.good, c.length));
      net_device_poll(netdev);
    }
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(errors_of(netdev->rx_stats, r6040_error(ZEIO)), 10u);
    ASSERT_TRUE(d.deliver(frame(1518, 0x66)));  // the largest that fits
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{frame(1518, 0x66)});
  }
}

// An unexpected event counts one receive error and reception goes on.
TEST_F(R6040, UnexpectedInterruptEvent) {
  auto& d = up();
  ASSERT_TRUE(d.deliver(frame(80, 1)));
  d.raise(0x0004);
  net_device_poll(netdev);
  EXPECT_EQ(errors_of(netdev->rx_stats, r6040_error(ZENOTSUP)), 1u);
  EXPECT_EQ(received(), std::vector<bytes>{frame(80, 1)});
  ASSERT_TRUE(d.deliver(frame(80, 2)));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(80, 2)});
  EXPECT_EQ(netdev->rx_stats.bad, 1u);
}

TEST_F(R6040, LinkChanges) {
  auto& d = up();
  EXPECT_TRUE(net_device_link_ok(netdev));
  d.set_link(false);
  net_device_poll(netdev);
  EXPECT_FALSE(net_device_link_ok(netdev));
  d.set_link(true);
  net_device_poll(netdev);
  EXPECT_TRUE(net_device_link_ok(netdev));
  // An MDIO interface that stopped answering: a bounded wait and a clear
  // error, the link state left as it was.
  d.mdio_stuck = true;
  EXPECT_EQ(mii_read(&n()->mii, MII_BMSR), r6040_error(ZETIMEDOUT));
  d.set_link(false);
  net_device_poll(netdev);
  EXPECT_TRUE(net_device_link_ok(netdev));
}

class PeerFakeNicR6040 : public tap_nic_test<fake_r6040> {
 protected:
  fake_r6040& make_device() override { return make(1u); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicR6040, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
