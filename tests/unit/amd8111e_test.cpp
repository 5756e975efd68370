// AMD 8111 driver, through the legacy NIC wrapper, against a
// register-level controller: the PHY search, the station address, frames
// through both rings, the link followed at every poll, interrupt actions,
// and the faults: no PHY or one whose access never finishes, a link that
// is not up at probe, a transmit slot the controller never gives back,
// oversized payloads, received frames with the error bit, a missing
// start or end bit, or lengths outside 64 to 1518.
#include <gtest/gtest.h>

#include <cstring>

#include "drivers/ethernet/amd8111e.h"
#include "net/ethernet.h"
#include "tests/host/fake_amd8111e.h"
#include "tests/host/host_console.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

bool printed(const std::string& text) { return console_output().find(text) != std::string::npos; }

class Amd8111e : public pci_nic_test<fake_amd8111e> {
 protected:
  void SetUp() override {
    pci_nic_test::SetUp();
    console_clear();
  }
};

TEST_F(Amd8111e, CarriesFramesRoundBothRings) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  EXPECT_STREQ(pcidev.dev.driver_name, "amd8111e");
  EXPECT_TRUE(printed("Found MII PHY ID 0x00006b90 at address 0x01\n"));
  EXPECT_TRUE(printed("Link is up: 100 Mbps full duplex\n"));
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(d.mac, d.mac + 6));
  EXPECT_EQ(d.phy_reads.front(), 30u) << "the search runs down from address 30";
  open();
  EXPECT_TRUE(d.running());
  EXPECT_EQ(d.regs.value(0x88), 0x8101u);
  for (int i = 0; i < 9; i++) {  // round both rings
    ASSERT_EQ(send(own_frame(60 + i, static_cast<uint8_t>(i))), 0);
    EXPECT_EQ(d.sent.back(), own_frame(60 + i, static_cast<uint8_t>(i)));
    ASSERT_TRUE(d.deliver(frame(60 + i, static_cast<uint8_t>(0x80 + i))));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{frame(60 + i, static_cast<uint8_t>(0x80 + i))});
  }
  // The largest payload goes, one byte more is dropped with a message.
  ASSERT_EQ(send(own_frame(1514, 2)), 0);
  EXPECT_EQ(d.sent.back(), own_frame(1514, 2));
  size_t n = d.sent.size();
  send(own_frame(1515, 3));
  EXPECT_EQ(d.sent.size(), n);
  EXPECT_TRUE(printed("amd8111e_transmit(): too large packet, drop\n"));

  net_device_irq(netdev, 1);
  EXPECT_EQ(d.regs.value(0x40), 0x88008181u);
  net_device_irq(netdev, 0);
  EXPECT_EQ(d.regs.value(0x40), 0x1f7f7f1fu);
  remove();
  EXPECT_FALSE(d.running());
}

// Bad frames are dropped and their descriptors handed back, with or
// without a frame to take.
TEST_F(Amd8111e, BadReceivedFramesRecycleTheirSlot) {
  struct {
    const char* what;
    size_t len;  // before the CRC
    int length_override, flags;
  } cases[] = {{"error bit", 100, -1, 0x4300},
               {"no end bit", 100, -1, 0x0200},
               {"no start bit", 100, -1, 0x0100},
               {"63 bytes with the CRC", 59, 63, 0x0300},
               {"1519 bytes with the CRC", 1515, -1, 0x0300},
               {"length past the buffer", 100, 4000, 0x0300}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    ASSERT_EQ(probe(), 0);
    open();
    // The good frame is 1518 bytes with the CRC: the largest.
    expect_bad_frames_recycled(
        6, [&] { return d.deliver(frame(c.len, 0x55), c.length_override, c.flags); }, frame(1514, 0x66),
        [&](const bytes& f) { return d.deliver(f); });
  }
}

TEST_F(Amd8111e, PhyFaultsFallBackToAddressOne) {
  for (bool stuck : {false, true}) {
    SCOPED_TRACE(stuck ? "access never finishes" : "no PHY answers");
    console_clear();
    auto& d = make();
    if (stuck)
      d.phy_stuck = true;
    else
      d.phys.clear();
    uint64_t start = fake_time_microseconds();
    ASSERT_EQ(probe(), 0);
    EXPECT_LE(fake_time_microseconds() - start, 10000000u) << "bounded waiting";
    EXPECT_TRUE(printed("Couldn't detect MII PHY, assuming address 0x01\n"));
    EXPECT_EQ(d.regs.value(0x88), 0x8101u);
  }
}

TEST_F(Amd8111e, LinkFollowedAtEveryPoll) {
  auto& d = make();
  d.link = false;
  uint64_t start = fake_time_microseconds();
  ASSERT_EQ(probe(), 0);
  EXPECT_LE(fake_time_microseconds() - start, 10000000u) << "the wait for link is bounded";
  EXPECT_TRUE(printed("Waiting link up...\n"));
  EXPECT_FALSE(printed("Link is up"));
  open();
  d.link = true;
  d.speed_100 = d.full_duplex = false;
  net_device_poll(netdev);
  EXPECT_TRUE(printed("Link is up: 10 Mbps half duplex\n"));
  d.link = false;
  net_device_poll(netdev);
  EXPECT_TRUE(printed("Link is down\n"));
}

// A slot the controller keeps: a message after the bounded wait, a new
// initialisation, and the frame is not sent.
TEST_F(Amd8111e, StuckTransmitSlotReinitialises) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  d.tx_hold = true;
  ASSERT_EQ(send(own_frame(60, 1)), 0);
  ASSERT_EQ(send(own_frame(60, 2)), 0);
  console_clear();
  uint64_t start = fake_time_microseconds();
  send(own_frame(60, 3));
  EXPECT_LE(fake_time_microseconds() - start, 4000000u);
  EXPECT_TRUE(printed("Error: tx slot 0 timeout, stat = 0xb300\n"));
  EXPECT_TRUE(printed("Starting nic...\n"));
  d.tx_hold = false;  // the slots came back with the new initialisation
  EXPECT_TRUE(d.sent.empty());
  ASSERT_EQ(send(own_frame(60, 4)), 0);
  EXPECT_EQ(d.sent, std::vector<bytes>{own_frame(60, 4)});
}

// The stack over the driver and its fake, against real servers (skipped
// outside tests/netns/tap_http.sh nic).
class PeerFakeNicAmd8111e : public tap_nic_test<fake_amd8111e> {
 protected:
  fake_amd8111e& make_device() override { return make(); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicAmd8111e, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
