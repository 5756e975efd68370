// Davicom DM910x driver, through the legacy NIC wrapper, against a
// register-level controller: the station address from the serial ROM, the
// setup frame, the mode from the PHY (and the DM9009 without a link wait),
// home-network PHY set-up, frames through both rings with the CRC kept,
// and the faults: no I/O address, a PHY without link, descriptors the
// controller keeps, received frames with the error summary or lengths
// outside the buffers.
#include <gtest/gtest.h>

#include <cstring>

#include "drivers/ethernet/davicom.h"
#include "net/ethernet.h"
#include "tests/host/fake_davicom.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

class Davicom : public pci_nic_test<fake_davicom> {};

TEST_F(Davicom, CarriesFramesWithTheCrcKept) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  EXPECT_STREQ(pcidev.dev.driver_name, "davicom9102");
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(d.mac, d.mac + 6));
  ASSERT_EQ(d.setup_frames.size(), 1u);
  bytes setup(192, 0xff);
  for (int i = 0; i < 3; i++) {
    setup[4 * i] = d.mac[2 * i];
    setup[4 * i + 1] = d.mac[2 * i + 1];
  }
  EXPECT_EQ(d.setup_frames[0], setup);
  EXPECT_EQ(d.regs.value(0x30), 0x202202u) << "full duplex from the PHY, sending and receiving";
  open();
  for (int i = 0; i < 9; i++) {  // round both rings
    ASSERT_EQ(send(own_frame(60 + i, static_cast<uint8_t>(i))), 0);
    EXPECT_EQ(d.sent.back(), own_frame(60 + i, static_cast<uint8_t>(i)));
    bytes f = frame(60 + i, static_cast<uint8_t>(0x80 + i));
    ASSERT_TRUE(d.deliver(f));
    net_device_poll(netdev);
    f.insert(f.end(), {0xde, 0xad, 0xbe, 0xef});
    EXPECT_EQ(received(), std::vector<bytes>{f}) << "64-byte frames arrive as 64 bytes";
  }
  // A full-size frame loses only its CRC to fit the buffer.
  ASSERT_TRUE(d.deliver(frame(1514, 0x44)));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(1514, 0x44)});

  // No padding by the driver: a 20-byte payload is a 34-byte frame.
  const uint8_t dest[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const char payload[20] = {};
  legacy_nic_record.nic_op->transmit(&legacy_nic_record, reinterpret_cast<const char*>(dest),
                                     0x0800, sizeof(payload), payload);
  EXPECT_EQ(d.sent.back().size(), 34u);
  remove();
  EXPECT_FALSE(d.rx_on());
}

TEST_F(Davicom, ModeFromThePhy) {
  struct {
    const char* what;
    uint16_t device, bmsr, reg17;
    uint32_t mode;
  } cases[] = {{"full duplex", 0x9102, 0x782d, 0x8000, 0x202202},
               {"half duplex", 0x9102, 0x782d, 0x1000, 0x202002},
               {"no link: wait bounded", 0x9102, 0x7809, 0x8000, 0x242002},
               {"DM9009: no wait", 0x9009, 0x7809, 0x8000, 0x202002}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make(c.device);
    d.phy()[1] = c.bmsr;
    d.phy()[17] = c.reg17;
    d.phy()[0] = 0x3100;
    uint64_t start = fake_time_microseconds();
    ASSERT_EQ(probe(), 0);
    EXPECT_LE(fake_time_microseconds() - start, 5000000u);
    EXPECT_EQ(d.regs.value(0x30), c.mode);
    if (c.device == 0x9009) EXPECT_EQ(d.phy()[0], 0u) << "PHY control cleared";
  }
}

TEST_F(Davicom, HomeNetworkPhySetUp) {
  struct {
    const char* what;
    uint16_t id, reg31, reg24, reg25;
    uint16_t want16, want25;
  } cases[] = {{"0xb901, revision 0x4404", 0xb901, 0x4404, 0x0010, 0, 5, 0xf013},
               {"0xb900, revision 0x4404", 0xb900, 0x4404, 0x00fe, 0, 0x1005, 0xf001},
               {"other revision", 0xb902, 0x0000, 0, 0x1234, 5, 0x1202}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    d.phy()[1] = 0x7809;  // no link: the home-network mode
    d.phy()[3] = c.id;
    d.phy()[31] = c.reg31;
    d.phy()[24] = c.reg24;
    d.phy()[25] = c.reg25;
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(d.phy()[16], c.want16);
    EXPECT_EQ(d.phy()[25], c.want25);
  }
}

TEST_F(Davicom, BadReceivedFramesRecycleTheirSlot) {
  struct {
    const char* what;
    bool error;
    int length;
  } cases[] = {{"error summary", true, -1},
               {"length past the buffer", false, 1600},
               {"length at its maximum", false, 0x3fff},
               {"shorter than a header", false, 10}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    ASSERT_EQ(probe(), 0);
    open();
    for (int i = 0; i < 6; i++) {
      ASSERT_TRUE(d.deliver(frame(100, 0x55), c.error, c.length));
      net_device_poll(netdev);
    }
    EXPECT_TRUE(received().empty());
    ASSERT_TRUE(d.deliver(frame(100, 0x66)));
    net_device_poll(netdev);
    EXPECT_EQ(received().size(), 1u);
  }
}

// A controller that keeps its descriptors: every wait is bounded and the
// driver goes on to the next slot.
TEST_F(Davicom, KeptDescriptorsAreWaitedForBoundedly) {
  auto& d = make();
  d.tx_hold = true;
  uint64_t start = fake_time_microseconds();
  ASSERT_EQ(probe(), 0);
  open();
  for (int i = 0; i < 3; i++) ASSERT_EQ(send(own_frame(60, static_cast<uint8_t>(i))), 0);
  EXPECT_LE(fake_time_microseconds() - start, 20000000u);
  EXPECT_TRUE(d.sent.empty());
}

TEST_F(Davicom, ProbeNeedsAnIoAddress) {
  auto& d = make();
  d.fn->set32(0x10, 0);
  EXPECT_EQ(probe(), error(ZENODEV, MC_DRIVER, LEGACY_MODULE, 3));
}

TEST_F(Davicom, IdTable) {
  for (auto [device, name] : {std::pair<uint16_t, const char*>{0x9100, "davicom9100"},
                              {0x9102, "davicom9102"}, {0x9009, "davicom9009"},
                              {0x9132, "davicom9132"}}) {
    make(device);
    ASSERT_EQ(probe(), 0);
    EXPECT_STREQ(pcidev.dev.driver_name, name);
  }
}

// The stack over the driver and its fake, against real servers (skipped
// outside tests/netns/tap_http.sh nic).
class PeerFakeNicDavicom : public tap_nic_test<fake_davicom> {
 protected:
  fake_davicom& make_device() override { return make(); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicDavicom, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
