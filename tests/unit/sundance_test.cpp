// Sundance/IC Plus driver, through the legacy NIC wrapper, against a
// register-level controller: the station address from the chip's EEPROM
// reader, the PHY scan (at most four, preambles only where a PHY needs
// them), forced and fibre media, speed and duplex from autonegotiation,
// frames through the descriptor lists, and the faults: an EEPROM that never
// becomes ready, a reset that never ends, a transmitter that never
// completes, received frames with error bits or lengths outside the
// buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "drivers/ethernet/sundance.h"
#include "net/ethernet.h"
#include "tests/host/fake_sundance.h"
#include "tests/host/host_console.h"
#include "tests/host/legacy_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// The fixture adds little to the shared legacy NIC one: it puts the driver's global media choice
// back after each test and counts management traffic on the fake's PHY bus. The tests configure
// the fake returned by make() before calling probe(), because the probe resets the chip and reads
// its EEPROM and PHYs there and then.
class Sundance : public legacy_nic_test<fake_sundance> {
 protected:
  void TearDown() override {
    legacy_nic_test<fake_sundance>::TearDown();
    // ForcedAndFibreMedia leaves its last row's string in this global. Without the reset, a later
    // test in the same process would start with "100mbps" instead of "autosense".
    sundance_media = "autosense";
  }
  // MDIO frames to a PHY's register (reads and writes).
  int frames_to(fake_sundance& d, unsigned int phy, unsigned int reg) {
    int n = 0;
    // An MII management frame holds the PHY address in bits 27 to 23 and the register number in
    // bits 22 to 18. PHY 5, register 1 therefore matches a frame containing 0x02840000. The opcode
    // bits are not looked at.
    for (uint32_t f : d.phys.frames)
      if (((f >> 23) & 31) == phy && ((f >> 18) & 31) == reg) n++;
    return n;
  }
};

TEST_F(Sundance, CarriesFramesThroughTheLists) {
  auto& d = make();
  console_clear();
  ASSERT_EQ(probe(), 0);
  EXPECT_STREQ(pcidev.dev.driver_name, "sundance");
  EXPECT_TRUE(printed(" sundance: Found sundance Vendor=0x13F0 Device=0x201\n")) << console_output();
  EXPECT_TRUE(printed("100Mbps, Full-Duplex\n"));
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(d.mac, d.mac + 6));
  EXPECT_EQ(d.resets, 1);
  // The six address bytes are held as three little-endian 16-bit words at 0x54, 0x56 and 0x58:
  // bytes 0x12 0x34 would read back as 0x3412.
  for (int i = 0; i < 3; i++) EXPECT_EQ(d.regs.value(0x54 + 2 * i), load_le16(d.mac + 2 * i));
  EXPECT_EQ(d.regs.value(0x5a), 1528u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(d.regs.value(0x60 + 2 * i), 0xffffu);
  EXPECT_EQ(d.regs.value(0x5c), 0x07u);
  EXPECT_EQ(d.regs.value(0x18), 0u);
  EXPECT_EQ(d.regs.value(0x16), 100u);
  EXPECT_EQ(d.regs.value(0x1c), 0x01u);
  EXPECT_EQ(d.regs.value(0x50), 0x0120u) << "full duplex with flow control";
  EXPECT_EQ(legacy_nic_record.irqno, 11);
  open();
  // Lengths and fill bytes change with every round, and the two directions use different tags, so
  // a stale buffer or a wrong descriptor shows up as a mismatch.
  for (int i = 0; i < 9; i++) {  // round the receive list twice
    ASSERT_EQ(send(own_frame(60 + i, static_cast<uint8_t>(i))), 0);
    EXPECT_EQ(d.sent.back(), own_frame(60 + i, static_cast<uint8_t>(i)));
    EXPECT_FALSE(d.tx_on()) << "the transmitter is stopped between frames";
    bytes f = frame(64 + i, static_cast<uint8_t>(0x80 + i));
    ASSERT_TRUE(d.deliver(f));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{f});
  }
  // 1514 bytes is the largest untagged Ethernet frame without its checksum: 14 of header and 1500
  // of payload.
  ASSERT_TRUE(d.deliver(frame(1514, 0x44)));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(1514, 0x44)});

  // The 20 payload bytes follow a 14-byte header, 34 in all. The frame must leave at the 60-byte
  // minimum, and the 26 bytes from offset 34 must be zeros, not remains of an earlier frame.
  legacy_transmit(20, 0x0806);
  ASSERT_EQ(d.sent.back().size(), 60u);
  EXPECT_EQ(bytes(d.sent.back().begin() + 34, d.sent.back().end()), bytes(26, 0));

  // Bit 0 is planted in 0x4e first, and both values expected in 0x4c carry it. Turning interrupts
  // on adds 0x05c6, giving 0x05c7; turning them off drops those bits and leaves 0x0001.
  d.regs.value(0x4e) = 0x0001;
  net_device_irq(netdev, 1);
  EXPECT_EQ(d.regs.value(0x4c), 0x05c7u);
  net_device_irq(netdev, 0);
  EXPECT_EQ(d.regs.value(0x4c), 0x0001u);
  legacy_nic_record.nic_op->irq(&legacy_nic_record, LEGACY_IRQ_FORCE);
  EXPECT_EQ(d.forced_irqs, 1);
  remove();
  EXPECT_FALSE(d.rx_on());
  // Removal clears 0x4c altogether, including the bit 0 that switching interrupts off had left
  // there.
  EXPECT_EQ(d.regs.value(0x4c), 0u);
}

TEST_F(Sundance, ForcedAndFibreMedia) {
  // In MII register 0, 0x2000 selects 100 Mb/s and 0x0100 full duplex, so 0x2100 is both. Fibre
  // forces that pair even under "autosense". "1" and "3" are accepted as numeric forms, while
  // "100mbps" without a duplex suffix is not a known choice and falls back to autonegotiation.
  struct {
    const char* media;
    bool fibre;
    uint16_t bmcr;  // 0xffff: autonegotiated, register 0 left alone
    const char* message;
    uint16_t mac0;
  } cases[] = {
      {"autosense", true, 0x2100, "Override speed=100, Full duplex\n", 0x0120},
      {"100MBPS_FD", false, 0x2100, "Override speed=100, Full duplex\n", 0x0120},
      {"3", false, 0x2000, "Override speed=100, Half duplex\n", 0x0000},
      {"10mbps_fd", false, 0x0100, "Override speed=10, Full duplex\n", 0x0120},
      {"1", false, 0x0000, "Override speed=10, Half duplex\n", 0x0000},
      {"100mbps", false, 0xffff, "100Mbps, Full-Duplex\n", 0x0120},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.media);
    sundance_media = c.media;
    auto& d = make();
    d.fibre = c.fibre;
    // 0x1000 is the autonegotiation enable bit. Starting from it shows both outcomes: a forced row
    // must replace it, and the last row must leave it as it was.
    d.phy()[0] = 0x1000;
    console_clear();
    ASSERT_EQ(probe(), 0);
    EXPECT_TRUE(printed(c.message)) << console_output();
    EXPECT_EQ(d.phy()[0], c.bmcr == 0xffff ? 0x1000 : c.bmcr);
    if (c.bmcr != 0xffff) {
      char link[64];
      // The expected text is derived from the same register bits: 0x0100 has no speed bit but has
      // the duplex bit, so it gives "10Mbps ,full". The space before the comma belongs to the
      // driver's message.
      std::snprintf(link, sizeof(link), "sundance: Link changed: %dMbps ,%s duplex.\n",
                    (c.bmcr & 0x2000) ? 100 : 10, (c.bmcr & 0x0100) ? "full" : "half");
      EXPECT_TRUE(printed(link)) << console_output();
    }
    EXPECT_EQ(d.regs.value(0x50), c.mac0);
    EXPECT_EQ(d.regs.value(0x66), 0xffffu);
  }
}

TEST_F(Sundance, SpeedAndDuplexFromAutonegotiation) {
  // The result is the best ability that both sides share. 0x01e1 & 0x0081 leaves 0x0080, 100 half;
  // 0x01e1 & 0x0041 leaves 0x0040, 10 full. Nothing in common means 10 half. An all-ones partner
  // register is the exception: a plain AND would give 100 full, but half duplex is expected.
  struct {
    const char* what;
    uint16_t advertised, partner, mac0_reset;
    const char* message;
    uint16_t mac0;
  } cases[] = {
      {"100 full", 0x01e1, 0x45e1, 0, "100Mbps, Full-Duplex\n", 0x0120},
      {"100 half", 0x01e1, 0x0081, 0, "100Mbps, Half-Duplex\n", 0x0000},
      {"10 full", 0x01e1, 0x0041, 0, "10Mbps, Full-Duplex\n", 0x0120},
      {"10 half", 0x0021, 0x01e1, 0, "10Mbps, Half-Duplex\n", 0x0000},
      {"no partner", 0x01e1, 0x0000, 0, "10Mbps, Half-Duplex\n", 0x0000},
      {"partner unreadable", 0x01e1, 0xffff, 0, "100Mbps, Half-Duplex\n", 0x0000},
      {"other bits of MAC control 0 kept", 0x01e1, 0x45e1, 0x0003, "100Mbps, Full-Duplex\n",
       0x0123},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    d.phy()[4] = c.advertised;
    d.phy()[5] = c.partner;
    // This has to be set before the probe, which resets the chip. In the last row the duplex bits
    // are merged into what the register already holds: 0x0003 | 0x0120 is 0x0123.
    d.mac_ctrl0_reset = c.mac0_reset;
    console_clear();
    ASSERT_EQ(probe(), 0);
    EXPECT_TRUE(printed(c.message)) << console_output();
    EXPECT_EQ(d.regs.value(0x50), c.mac0);
  }
}

TEST_F(Sundance, PhyScan) {
  {
    SCOPED_TRACE("five PHYs: the first four are kept");
    auto& d = make();
    // These four join the PHY the fake already has, making five. Address 4 offers 0x01e1, up to
    // 100 full; addresses 2, 3 and 5 offer only 0x0021, 10 half.
    for (unsigned int a = 2; a <= 5; a++) {
      d.phy(a)[1] = 0x782d;
      d.phy(a)[4] = a == 4 ? 0x01e1 : 0x0021;
    }
    ASSERT_EQ(probe(), 0);
    // Address 5 would have answered, so the absence of any frame to its register 1 shows that the
    // scan stopped because four had been found.
    EXPECT_EQ(frames_to(d, 5, 1), 0) << "no look past the fourth";
    EXPECT_EQ(frames_to(d, 6, 1), 0);
    EXPECT_EQ(frames_to(d, 4, 4), 1);
    EXPECT_EQ(d.regs.value(0x50), 0x0120u) << "advertised abilities of the fourth PHY";
  }
  {
    SCOPED_TRACE("a PHY that takes frames without a preamble");
    auto& d = make();
    // 0x786d is 0x782d from the block above plus bit 0x0040, the MII status flag for accepting
    // management frames without a preamble.
    d.phy()[1] = 0x786d;
    d.phys.min_preamble = 1;
    console_clear();
    ASSERT_EQ(probe(), 0);
    EXPECT_TRUE(printed("100Mbps, Full-Duplex\n")) << "registers 4 and 5 read without preambles";
  }
  {
    SCOPED_TRACE("no PHY: address 1 is used");
    auto& d = make();
    // With no PHY left, the reads return all ones, and the outcome is the same as in the "partner
    // unreadable" row: 100 half.
    d.phys.phys.clear();
    console_clear();
    ASSERT_EQ(probe(), 0);
    EXPECT_TRUE(printed("sundance: No MII transceiver found!\n"));
    EXPECT_TRUE(printed("100Mbps, Half-Duplex\n")) << "all-ones registers: 100 Mb/s, duplex as set";
  }
}

TEST_F(Sundance, SilentEepromAndHungResetAreBounded) {
  auto& d = make();
  // A count of -1 means busy without end. Neither hang makes the probe fail: both waits together
  // must finish within 10 ms of fake time, and the device is still registered.
  d.eeprom_busy_reads = -1;
  d.reset_busy_reads = -1;
  uint64_t start = fake_time_microseconds();
  ASSERT_EQ(probe(), 0);
  EXPECT_LE(fake_time_microseconds() - start, 10000u);
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(6, 0)) << "a station address of zeros";
}

TEST_F(Sundance, BadReceivedFramesRecycleTheirDescriptors) {
  // A length of -1 asks for no false length, so the first row tests the error bit alone. The last
  // row's 10 bytes are less than the 14-byte Ethernet header.
  struct {
    const char* what;
    uint32_t errors;
    int length;
  } cases[] = {{"status bit 14", 0x4000, -1},
               {"length past the buffers", 0, 1600},
               {"length at its maximum", 0, 0x1fff},
               {"shorter than a header", 0, 10}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    ASSERT_EQ(probe(), 0);
    open();
    // Six is more than the receive list holds, since nine frames go round it twice in the first
    // test. A descriptor not given back after a bad frame would therefore be met again. The good
    // frame has its own fill byte, so it cannot be confused with a bad one.
    expect_bad_frames_recycled(
        6, [&] { return d.deliver(frame(100, 0x55), c.errors, c.length); }, frame(100, 0x66),
        [&](const bytes& f) { return d.deliver(f); });
  }
}

TEST_F(Sundance, TransmitterThatNeverCompletes) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  d.tx_hold = true;
  console_clear();
  uint64_t start = fake_time_microseconds();
  // The send still returns 0 although the frame is lost; the timeout shows only in the elapsed
  // time and on the console.
  ASSERT_EQ(send(own_frame(60, 1)), 0);
  uint64_t waited = fake_time_microseconds() - start;
  EXPECT_GE(waited, 380000u);
  EXPECT_LE(waited, 420000u) << "400 ticks";
  EXPECT_EQ(console_output(), "TX Time Out");
  EXPECT_FALSE(d.tx_on());
  d.tx_hold = false;
  // A different length and tag prove that the new frame went out after the timeout, not the one
  // that was stuck.
  ASSERT_EQ(send(own_frame(61, 2)), 0);
  EXPECT_EQ(d.sent.back(), own_frame(61, 2));
}

TEST_F(Sundance, EarlyRevisionLeavesDebugControl) {
  // The third argument is the PCI revision. At 0x13 register 0x1c stays 0, whereas the first test
  // expects 1 there.
  auto& d = make(0x13f0, 0x0201, 0x13);
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(d.regs.value(0x1c), 0u);
}

TEST_F(Sundance, ProbeNeedsAnIoAddress) {
  auto& d = make();
  // Offset 0x10 in configuration space is the first base address register; zero there leaves the
  // driver without an I/O address.
  d.fn->set32(0x10, 0);
  EXPECT_EQ(probe(), error(ZENODEV, MC_DRIVER, LEGACY_MODULE, 3));
}

TEST_F(Sundance, IdTable) {
  struct {
    uint16_t vendor, device;
    const char* name;
  } ids[] = {{0x13f0, 0x0201, "sundance"}, {0x1186, 0x1002, "dfe530txs"}, {0x13f0, 0x0200, "ip100a"}};
  for (auto& id : ids) {
    make(id.vendor, id.device);
    ASSERT_EQ(probe(), 0);
    EXPECT_STREQ(pcidev.dev.driver_name, id.name);
  }
}

// The stack over the driver and its fake, against real servers (skipped
// outside tests/netns/tap_http.sh nic).
class PeerFakeNicSundance : public tap_nic_test<fake_sundance> {
 protected:
  // These two overrides are all the shared tap test needs from a driver: one builds the fake, the
  // other passes it frames from the wire.
  fake_sundance& make_device() override { return make(); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicSundance, DhcpLeaseAndHttpDownloadThroughTheLists) { lease_and_download(); }

}  // namespace
