// The second Davicom DM910x driver, bound directly (the first driver's
// records win the table), against the same register-level controller:
// CSR0/CSR6 defaults by device and revision, media from the serial ROM,
// home-network PHY set-up, the DM9132's PHY window, frames through both
// rings without the CRC and padded on the way out, and the faults: no I/O
// address, received frames in error, in pieces or with lengths outside
// the buffers, descriptors the controller keeps.
#include <gtest/gtest.h>

#include <cstring>

#include "drivers/ethernet/dmfe.h"
#include "net/ethernet.h"
#include "tests/host/fake_davicom.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Byte offsets into the register window. A register sits at eight times its number, so CSR12 is at
// 12 * 8 = 0x60 and CSR15 at 0x78.
constexpr uint32_t CSR0 = 0x00, CSR6 = 0x30, CSR7 = 0x38, CSR12 = 0x60, CSR15 = 0x78;

class Dmfe : public pci_nic_test<fake_davicom> {
 protected:
  void SetUp() override {
    pci_nic_test::SetUp();
    driver = &dmfe_driver;
  }
  fake_davicom& make_rev(uint16_t device, uint8_t revision) {
    auto& d = make(device);
    // Offset 8 of PCI configuration space holds the revision in its low byte and the class code
    // above it. 0x020000 is an Ethernet controller, so revision 0x31 is stored as 0x02000031. It
    // has to be in place before probe(), whose register defaults depend on it.
    d.fn->set32(0x08, 0x02000000u | revision);
    return d;
  }
};

TEST_F(Dmfe, CarriesFramesWithoutTheCrc) {
  auto& d = make_rev(0x9102, 0x10);
  ASSERT_EQ(probe(), 0);
  EXPECT_STREQ(pcidev.dev.driver_name, "dmfe9102");
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(d.mac, d.mac + 6));
  ASSERT_EQ(d.setup_frames.size(), 1u);
  // The station address fills only the low half of the first three 32-bit words: for i = 1, bytes
  // 4 and 5 take mac[2] and mac[3], while bytes 6 and 7 stay 0xff. All the rest of the 192 bytes
  // is 0xff too.
  bytes setup(192, 0xff);
  for (int i = 0; i < 3; i++) {
    setup[4 * i] = d.mac[2 * i];
    setup[4 * i + 1] = d.mac[2 * i + 1];
  }
  EXPECT_EQ(d.setup_frames[0], setup);
  EXPECT_EQ(d.regs.value(CSR6), 0x2c2002u);
  EXPECT_EQ(d.regs.value(CSR7), 0x180c1u);
  EXPECT_EQ(d.regs.value(CSR15), 6u);
  EXPECT_EQ(d.regs.value(CSR12), 0x180u);
  // Bits 5 to 8 of the MII advertisement register stand for 10 and 100 Mbps at half and full
  // duplex, and bit 0 is the 802.3 selector: 0x01e0 + 1.
  EXPECT_EQ(d.phy()[4], 0x01e1) << "autonegotiation advertises every mode";
  open();
  // Length and fill byte change on each turn, and the two directions use different fill values, so
  // a buffer left over from an earlier turn or from the other ring would not compare equal.
  for (int i = 0; i < 40; i++) {  // round both rings
    ASSERT_EQ(send(own_frame(60 + i, static_cast<uint8_t>(i))), 0);
    EXPECT_EQ(d.sent.back(), own_frame(60 + i, static_cast<uint8_t>(i)));
    ASSERT_TRUE(d.deliver(frame(60 + i, static_cast<uint8_t>(0x80 + i))));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{frame(60 + i, static_cast<uint8_t>(0x80 + i))});
  }
  // 1514 bytes is the longest untagged Ethernet frame without its CRC: a 14-byte header and 1500
  // bytes of payload.
  ASSERT_TRUE(d.deliver(frame(1514, 0x44)));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(1514, 0x44)});

  // A 20-byte payload goes out padded with zeros to 60 bytes.
  const uint8_t dest[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const char payload[20] = {1, 2, 3};
  // The header takes 14 bytes and the payload 20, so padding starts at byte 34 and 60 - 34 = 26
  // zero bytes must follow.
  legacy_nic_record.nic_op->transmit(&legacy_nic_record, reinterpret_cast<const char*>(dest),
                                     0x0800, sizeof(payload), payload);
  ASSERT_EQ(d.sent.back().size(), 60u);
  EXPECT_EQ(bytes(d.sent.back().begin() + 34, d.sent.back().end()), bytes(26, 0));
  remove();
  ASSERT_FALSE(d.phys.frames.empty());
  // Read as an MDIO frame: 0101 is start and write, then PHY address 00001, register 00000,
  // turnaround 10, and the data 0x8000, which is the reset bit of the control register. It must be
  // the last frame, so nothing may touch the PHY after it.
  EXPECT_EQ(d.phys.frames.back(), 0x50828000u) << "PHY reset written at disable";
}

// Device and revision both matter. The DM9102 and the DM9132 at revision 0x10 get different CSR0
// and CSR6 values, and the DM9102 at 0x31 and 0x40 differ only in what is left in PHY register 0.
TEST_F(Dmfe, DefaultsByDeviceAndRevision) {
  struct {
    const char* what;
    uint16_t device;
    uint8_t revision;
    uint32_t csr0, csr6;
    size_t setup_frames;
    uint16_t bmcr;
  } cases[] = {{"old DM9102", 0x9102, 0x10, 0, 0x2c2002, 1, 0x1200},
               {"DM9102A", 0x9102, 0x31, 0xe00000, 0xc6002, 1, 0x1800},
               {"newer DM9102", 0x9102, 0x40, 0xe00000, 0xc6002, 1, 0x1200},
               {"DM9132: PHY window, no setup frame", 0x9132, 0x10, 0xe00000, 0xc6002, 0, 0x1200},
               {"DM9009", 0x9009, 0x10, 0, 0x2c2002, 1, 0x1200}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make_rev(c.device, c.revision);
    // Cleared first, so that the 0x01e1 found afterwards must have been written during the probe.
    d.phy()[4] = 0;
    // Taken from the fake clock just before the probe, because the DM9009's delay is checked as
    // the time that passed on that clock.
    uint64_t start = fake_time_microseconds();
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(d.regs.value(CSR0), c.csr0);
    EXPECT_EQ(d.regs.value(CSR6), c.csr6);
    EXPECT_EQ(d.setup_frames.size(), c.setup_frames);
    EXPECT_EQ(d.phy()[0], c.bmcr);
    EXPECT_EQ(d.phy()[4], 0x01e1);
    if (c.device == 0x9009) {
      EXPECT_EQ(d.regs.value(CSR12), 0u);
      EXPECT_GE(fake_time_microseconds() - start, 300000u) << "the DM9009's 300 ms on CSR12";
    }
    open();
    // One frame through the transmit ring shows that the chosen defaults leave a working device,
    // also for the DM9132, which got no setup frame.
    ASSERT_EQ(send(own_frame(60, 0x11)), 0);
    EXPECT_EQ(d.sent.back(), own_frame(60, 0x11));
  }
}

TEST_F(Dmfe, MediaFromTheSerialRom) {
  struct {
    const char* what;
    uint8_t version, mode, lines;
    uint16_t advertised;
    uint32_t csr15;
  } cases[] = {{"100 Mbps full duplex", 0x14, 5, 3, 0x0101, 0x36},
               {"10 Mbps half duplex", 0x14, 0, 1, 0x0021, 0x16},
               {"unknown mode: autonegotiation", 0x14, 7, 0, 0x01e1, 6},
               {"other ROM version: ignored", 0x13, 5, 3, 0x01e1, 6}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make_rev(0x9102, 0x40);
    d.srom.mem[9] = c.version;
    d.srom.mem[17] = static_cast<uint16_t>(c.lines << 8 | c.mode);
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(d.phy()[4], c.advertised);
    EXPECT_EQ(d.regs.value(CSR15), c.csr15);
  }
}

// In both set-up cases register 25 ends as 0xf000 plus the low byte of register 24 plus 3, kept to
// eight bits: 0x10 + 3 gives 0xf013, and 0xfe + 3 = 0x101 wraps to give 0xf001. With another value
// in register 31 the seeded 0x1234 must survive and register 16 stay zero.
TEST_F(Dmfe, HomeNetworkPhySetUp) {
  struct {
    const char* what;
    uint16_t id, reg31, reg24;
    uint16_t want16, want25;
  } cases[] = {{"0xb901", 0xb901, 0x4404, 0x0010, 5, 0xf013},
               {"0xb900", 0xb900, 0x4404, 0x00fe, 0x1005, 0xf001},
               {"other revision: untouched", 0xb901, 0x0000, 0x0010, 0, 0x1234}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make_rev(0x9102, 0x10);
    d.phy()[3] = c.id;
    d.phy()[31] = c.reg31;
    d.phy()[24] = c.reg24;
    d.phy()[25] = 0x1234;
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(d.phy()[16], c.want16);
    EXPECT_EQ(d.phy()[25], c.want25);
  }
}

// The ring goes on past every bad frame: each slot is handed back.
TEST_F(Dmfe, BadReceivedFramesRecycleTheirSlot) {
  // The lengths sit on either side of what is acceptable: 17 is one less than a 14-byte header
  // plus a 4-byte CRC, and 0x3fff has all 14 bits set. The two flag cases pass -1 instead of a
  // length.
  struct {
    const char* what;
    bool error, fragment;
    int length;
  } cases[] = {{"error bit", true, false, -1},
               {"not first and last", false, true, -1},
               {"length past the buffer", false, false, 1600},
               {"length at its maximum", false, false, 0x3fff},
               {"shorter than a header and CRC", false, false, 17}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make_rev(0x9102, 0x40);
    ASSERT_EQ(probe(), 0);
    open();
    d.rx_fragment = c.fragment;
    // Forty deliveries go more than once round the ring. If a bad frame kept its slot, deliver()
    // would run out of free descriptors and the assertion inside the loop would fail.
    for (int i = 0; i < 40; i++) {
      ASSERT_TRUE(d.deliver(frame(100, 0x55), c.error, c.length));
      net_device_poll(netdev);
    }
    EXPECT_TRUE(received().empty());
    d.rx_fragment = false;
    ASSERT_TRUE(d.deliver(frame(100, 0x66)));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{frame(100, 0x66)});
  }
}

// A controller that keeps its descriptors: nothing waits, and a frame
// never overwrites one still in flight.
TEST_F(Dmfe, KeptDescriptorsAreNotOverwritten) {
  auto& d = make_rev(0x9102, 0x40);
  // Set before the probe, so that the setup frame is held as well and takes up a slot of the ring.
  d.tx_hold = true;
  ASSERT_EQ(probe(), 0);
  open();
  // All twenty sends report success, though only fifteen frames fit beside the setup frame. The
  // last five are dropped, which is why frames 0 to 14 come out below, in order and intact.
  for (int i = 0; i < 20; i++) ASSERT_EQ(send(own_frame(60, static_cast<uint8_t>(i))), 0);
  EXPECT_TRUE(d.sent.empty());
  d.tx_hold = false;
  d.regs.write(0x08, 4, 1);  // the controller takes up the ring again
  ASSERT_EQ(d.sent.size(), 15u) << "the setup slot and fifteen frames";
  for (int i = 0; i < 15; i++) EXPECT_EQ(d.sent[i], own_frame(60, static_cast<uint8_t>(i)));
}

TEST_F(Dmfe, ProbeNeedsAnIoAddress) {
  auto& d = make();
  // Offset 0x10 is the first base address register. With it zero the probe has no I/O window and
  // must fail with this exact error.
  d.fn->set32(0x10, 0);
  EXPECT_EQ(probe(), error(ZENODEV, MC_DRIVER, LEGACY_MODULE, 3));
}

TEST_F(Dmfe, TheFirstDriversRecordsBind) {
  // Without a directly bound driver, the probe picks one from the device table by PCI ID.
  driver = nullptr;
  for (auto [device, name] : {std::pair<uint16_t, const char*>{0x9100, "davicom9100"},
                              {0x9102, "davicom9102"}, {0x9009, "davicom9009"},
                              {0x9132, "davicom9132"}}) {
    make(device);
    ASSERT_EQ(probe(), 0);
    EXPECT_STREQ(pcidev.dev.driver_name, name);
    EXPECT_NE(pcidev.driver, &dmfe_driver);
  }
}

// The stack over the driver and its fake, against real servers (skipped
// outside tests/netns/tap_http.sh nic).
class PeerFakeNicDmfe : public tap_nic_test<fake_davicom> {
 protected:
  fake_davicom& make_device() override {
    driver = &dmfe_driver;
    return make();
  }
  // Passes a frame from the wire into the fake controller's receive ring; the result says whether
  // the controller took it.
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicDmfe, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
