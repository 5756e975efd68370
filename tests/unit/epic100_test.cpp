// SMC EPIC/100 driver, through the legacy NIC wrapper, against a
// register-level controller: the station address words, the PHY search
// and duplex, frames through both 2-entry rings with their lengths in the
// descriptors, and the faults: no PHY, MII reads that never finish, a
// transmit descriptor the controller keeps, received frames flagged giant
// or with errors, and lengths outside the buffers.
#include <gtest/gtest.h>

#include <cstring>

#include "drivers/ethernet/epic100.h"
#include "net/ethernet.h"
#include "tests/host/fake_epic100.h"
#include "tests/host/host_console.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

bool printed(const std::string& text) { return console_output().find(text) != std::string::npos; }

class Epic100 : public pci_nic_test<fake_epic100> {
 protected:
  void SetUp() override {
    pci_nic_test::SetUp();
    console_clear();
  }
};

TEST_F(Epic100, CarriesFramesRoundBothRings) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  EXPECT_STREQ(pcidev.dev.driver_name, "epic100");
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(d.mac, d.mac + 6));
  EXPECT_TRUE(printed(" full-duplex mode"));
  EXPECT_EQ(d.regs.value(0x70), 0x7fu);
  EXPECT_EQ(d.regs.value(0x0c), 0x510u);
  for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(d.regs.value(0x50 + 4 * i), 0xffffu);
  open();
  for (int i = 0; i < 5; i++) {  // round both rings
    ASSERT_EQ(send(own_frame(100 + 50 * i, static_cast<uint8_t>(i))), 0);
    EXPECT_EQ(d.sent.back(), own_frame(100 + 50 * i, static_cast<uint8_t>(i)));
    EXPECT_EQ(d.tx_controls.back(), 0x100000u | (100 + 50 * i))
        << "each frame's own length in the control word";
    ASSERT_TRUE(d.deliver(frame(64 + i, static_cast<uint8_t>(0x80 + i))));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{frame(64 + i, static_cast<uint8_t>(0x80 + i))});
  }
  // A 10-byte payload leaves as a 60-byte frame, padded with zeros.
  bytes shortf = own_frame(24, 0x11);
  ASSERT_EQ(send(shortf), 0);
  shortf.resize(60, 0);
  EXPECT_EQ(d.sent.back(), shortf);
  ASSERT_TRUE(d.deliver(frame(1514, 0x22)));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(1514, 0x22)});
  remove();
  EXPECT_FALSE(d.rx_on()) << "disable resets the controller";
}

TEST_F(Epic100, PhyFaultsFallBackToAddressThree) {
  for (bool stuck : {false, true}) {
    SCOPED_TRACE(stuck ? "MII reads never finish" : "no PHY answers");
    console_clear();
    auto& d = make();
    if (stuck)
      d.mii_stuck = true;
    d.phys.clear();
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(d.regs.value(0x70), 0x79u);
    EXPECT_FALSE(printed("full-duplex"));
    uint32_t mii = static_cast<uint32_t>(d.regs.value(0x30));
    EXPECT_EQ((mii >> 9) & 0x1f, 3u) << "the last read is register 5 of PHY 3";
    EXPECT_EQ((mii >> 4) & 0x1f, 5u);
  }
}

// Bad frames print their message and go back to the controller.
TEST_F(Epic100, BadReceivedFramesRecycleTheirSlot) {
  struct {
    const char* what;
    uint32_t bits;
    int length;
    const char* message;
  } cases[] = {{"giant", 0x2000, -1, "epic_poll: Giant packet\n"},
               {"length past the buffers", 0, 1600, "epic_poll: Giant packet\n"},
               {"length at its maximum", 0, 0xffff, "epic_poll: Giant packet\n"},
               {"CRC error", 0x2, -1, "epic_poll: Frame received with errors\n"},
               {"alignment error", 0x4, -1, "epic_poll: Frame received with errors\n"},
               {"shorter than a header", 0, 10, "epic_poll: Frame received with errors\n"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    ASSERT_EQ(probe(), 0);
    open();
    console_clear();
    for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(d.deliver(frame(100, 0x55), c.bits, c.length));
      net_device_poll(netdev);
    }
    EXPECT_TRUE(received().empty());
    EXPECT_TRUE(printed(c.message));
    ASSERT_TRUE(d.deliver(frame(100, 0x66)));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{frame(100, 0x66)});
  }
}

// A descriptor the controller keeps: a message after the bounded wait; at
// the next use of the slot another message and a reset, the frame
// dropped; after that frames go again.
TEST_F(Epic100, StuckTransmitDescriptor) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  d.tx_hold = true;
  uint64_t start = fake_time_microseconds();
  ASSERT_EQ(send(own_frame(60, 1)), 0);
  EXPECT_LE(fake_time_microseconds() - start, 20000000u);
  EXPECT_TRUE(printed("Oops, transmitter timeout, status=3C8000\n"));
  ASSERT_EQ(send(own_frame(60, 2)), 0);
  ASSERT_EQ(send(own_frame(60, 3)), 0);  // slot 0 again: still the controller's
  EXPECT_TRUE(printed("eth_transmit: Unable to transmit. status=3c8000. Resetting...\n"));
  d.tx_hold = false;
  ASSERT_EQ(send(own_frame(60, 4)), 0);
  EXPECT_EQ(d.sent, std::vector<bytes>{own_frame(60, 4)});
}

TEST_F(Epic100, IdTable) {
  for (auto [device, name] : {std::pair<uint16_t, const char*>{0x0005, "epic100"},
                              {0x0006, "smc-83c175"}}) {
    make(device);
    ASSERT_EQ(probe(), 0);
    EXPECT_STREQ(pcidev.dev.driver_name, name);
  }
}

// The stack over the driver and its fake, against real servers (skipped
// outside tests/netns/tap_http.sh nic).
class PeerFakeNicEpic100 : public tap_nic_test<fake_epic100> {
 protected:
  fake_epic100& make_device() override { return make(); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicEpic100, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
