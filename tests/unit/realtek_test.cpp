// Realtek driver against a register-level controller in each register
// model: mode detection, reset, station address sources and the option
// block, PHY set-up, transmit completion and deferral, receive through the
// descriptor ring and the 8139 ring buffer (with its wrap), device-reported
// lengths, link state and interrupt status.
#include <gtest/gtest.h>

#include <cstring>

#include "core/errors.h"
#include "drivers/ethernet/realtek.h"
#include "net/ethernet.h"
#include "tests/host/fake_realtek.h"
#include "tests/host/pci_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

using model = fake_realtek::model;

// Each test plays both sides: make builds a simulated chip, probe binds the driver to it, and
// after net_device_open frames move by send or by the fake's deliver calls. Incoming frames wait
// in the fake until net_device_poll hands them up, and received then returns them and empties its
// list. Faults and stored addresses must be set between make and probe, because probe already
// reads them. Tests that use more than one chip call drop before the next make.
class Realtek : public pci_nic_test<fake_realtek> {
 protected:
  realtek_nic* nic() { return priv<realtek_nic>(); }
  // Every byte is the tag, so the first byte of a sent frame tells which one it was. The base must
  // be named because this send hides the inherited one.
  int send(uint8_t tag, size_t len = 60) { return pci_nic_test::send(bytes(len, tag)); }
  static bytes frame(uint8_t tag, size_t len) { return bytes(len, tag); }
};

TEST_F(Realtek, ModeDetection) {
  struct {
    model m;
    uint32_t legacy, phy, tppoll;
  } cases[] = {
      {model::rtl8139, 1, 0, 0},
      {model::cplus, 0, 0, RTL_TPPOLL},
      {model::rtl8169, 0, 1, RTL_TPPOLL_8169},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.m));
    make(c.m);
    ASSERT_EQ(probe(), 0);
    EXPECT_STREQ(pcidev.dev.driver_name, "rtl8139");
    EXPECT_EQ(nic()->legacy, c.legacy);
    EXPECT_EQ(nic()->have_phy_regs, c.phy);
    if (!c.legacy) EXPECT_EQ(nic()->tppoll, c.tppoll);
    EXPECT_GE(dev->resets, 1);
    drop();
  }
}

TEST_F(Realtek, AnyVendorCloneMatchesLastRow) {
  make(model::rtl8139, 0x1234, 0x8139);
  ASSERT_EQ(probe(), 0);
  EXPECT_STREQ(pcidev.dev.driver_name, "clonse8139");
}

TEST_F(Realtek, ResetThatNeverCompletesFailsProbe) {
  auto& d = make(model::rtl8169);
  d.reset_stuck = true;
  int rc = probe();
  EXPECT_EQ(rc, error(ZETIMEDOUT, MC_DRIVER, REALTEK_MODULE, 3));
  EXPECT_EQ(d.resets, 2);  // the failure path resets once more
  EXPECT_EQ(net_device_find("net0"), nullptr);
  EXPECT_EQ(d.regs.value(0x37) & 0x0c, 0u) << "receiver and transmitter stay off";
}

// The first row stores a valid EEPROM address and still expects the ID registers, so on the 8169
// the contents must not matter. The last row takes the address from the EEPROM, yet nvs must stay
// null.
TEST_F(Realtek, StationAddressSources) {
  const uint8_t stored[6] = {0x00, 0xe0, 0x4c, 0x01, 0x02, 0x03};
  struct {
    model m;
    bool signature, big, vpd;
    bool from_eeprom, nvo;
  } cases[] = {
      {model::rtl8169, true, false, false, false, false},  // 8169: ID registers only
      {model::rtl8139, false, false, false, false, false},
      {model::rtl8139, true, false, false, true, true},
      {model::rtl8139, true, true, false, true, true},  // 93C56, 8 address bits
      {model::cplus, true, false, true, true, false},   // VPD: address, no option block
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.m) << c.signature << c.big << c.vpd);
    auto& d = make(c.m);
    if (c.signature) d.eeprom_mac(stored);
    d.big_eeprom = c.big;
    d.config1_vpd = c.vpd;
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(memcmp(netdev->hw_addr, c.from_eeprom ? stored : d.id_mac, 6), 0);
    EXPECT_EQ(nic()->nvo.nvs != nullptr, c.nvo);
    EXPECT_EQ(d.regs.value(0x50) & 0x80, 0u) << "EEPROM access closed";
    drop();
  }
}

TEST_F(Realtek, GigabitPhySetUpAndFailure) {
  auto& d = make(model::rtl8169);
  // Bits already in register 9 must survive: 0x0011 with 0x0300 added gives the 0x0311 checked
  // below, which a plain overwrite would miss.
  d.phy[9] = 0x0011;
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(d.phy[9], 0x0311) << "advertises 1000BASE-T";
  EXPECT_EQ(d.phy[14], 0);
  EXPECT_EQ(d.phy_writes.front(), 0) << "PHY reset first";
  EXPECT_TRUE(d.phy[0] & BMCR_ANRESTART);
  EXPECT_EQ(realtek_mii_read(&nic()->mdio, 7, 9), 0x0311) << "PHY address ignored";
  drop();

  auto& s = make(model::rtl8169);
  s.phy_silent = true;
  // A silent PHY gives number 2 where a stuck chip reset gives 3, so the two timeouts can be told
  // apart.
  EXPECT_EQ(probe(), error(ZETIMEDOUT, MC_DRIVER, REALTEK_MODULE, 2));
  EXPECT_EQ(net_device_find("net0"), nullptr);
}

TEST_F(Realtek, PhyAccessOutside8169ModeIsNotSupported) {
  make(model::cplus);
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(realtek_mii_read(&nic()->mdio, 0, 1), error(ZENOTSUP, MC_DRIVER, REALTEK_MODULE, 1));
  EXPECT_EQ(realtek_mii_write(&nic()->mdio, 0, 1, 0), error(ZENOTSUP, MC_DRIVER, REALTEK_MODULE, 2));
}

TEST_F(Realtek, LinkStateInEachModeAndOnLinkChange) {
  for (model m : {model::rtl8139, model::rtl8169}) {
    SCOPED_TRACE(static_cast<int>(m));
    auto& d = make(m);
    d.link = false;
    ASSERT_EQ(probe(), 0);
    EXPECT_FALSE(net_device_link_ok(netdev));
    ASSERT_EQ(net_device_open(netdev), 0);
    // The link changes here without an event, so the next poll must keep the old state; only
    // status 0x20 makes the driver look again.
    d.link = true;
    net_device_poll(netdev);
    EXPECT_FALSE(net_device_link_ok(netdev)) << "status 0 does nothing";
    d.raise(0x20);
    net_device_poll(netdev);
    EXPECT_TRUE(net_device_link_ok(netdev));
    EXPECT_EQ(d.regs.value(0x3e), 0u) << "status acknowledged";
    net_device_close(netdev);
    drop();
  }
}

TEST_F(Realtek, OpenProgramsRegistersAndIrqMask) {
  auto& d = make(model::rtl8139);
  // Leftover bits that open must clear: 11, 12 and 24 are set here but absent from the 0xe78f
  // expected afterwards, so ORing onto the old value would fail.
  d.regs.value(0x44) = 0x0100ff00;
  ASSERT_EQ(probe(), 0);
  ASSERT_EQ(net_device_open(netdev), 0);
  EXPECT_EQ(d.regs.value(0x08), 0xffffffffu);
  EXPECT_EQ(d.regs.value(0x0c), 0xffffffffu);
  EXPECT_EQ(d.regs.value(0x37), 0x0cu);
  EXPECT_EQ(d.regs.value(0x40) & 0x700, 0x700u);
  EXPECT_EQ(d.regs.value(0x44), 0xe78fu);
  // The buffer address depends on the allocation, so only nonzero can be checked; close must bring
  // it back to 0.
  EXPECT_NE(d.regs.value(0x30), 0u);
  net_device_irq(netdev, 1);
  EXPECT_EQ(d.regs.value(0x3c), 0x2fu);
  net_device_irq(netdev, 0);
  EXPECT_EQ(d.regs.value(0x3c), 0u);
  net_device_close(netdev);
  EXPECT_EQ(d.regs.value(0x30), 0u);
  EXPECT_EQ(d.regs.value(0x37) & 0x0c, 0u);
}

TEST_F(Realtek, TransmitCompletionAndDeferralIn8139Mode) {
  auto& d = make(model::rtl8139);
  ASSERT_EQ(probe(), 0);
  ASSERT_EQ(net_device_open(netdev), 0);
  // Four slots take four frames. The fifth send also returns 0, so success means accepted, not yet
  // sent.
  for (uint8_t i = 0; i < 5; i++) EXPECT_EQ(send(i, 20), 0);
  ASSERT_EQ(d.sent.size(), 4u);
  EXPECT_EQ(d.sent[0].size(), 60u) << "padded to the minimum frame";
  EXPECT_EQ(d.regs.value(0x10) & 0x80000, 0u) << "the chip rewrote status";
  EXPECT_EQ(netdev->tx_stats.good, 0u);
  net_device_poll(netdev);
  // Four complete; the deferred fifth goes out into slot 0 again and, the
  // fake sending at once, completes in the same poll.
  ASSERT_EQ(d.sent.size(), 5u);
  EXPECT_EQ(d.sent[4][0], 4);
  EXPECT_EQ(netdev->tx_stats.good, 5u);
  // The counter runs on instead of wrapping at 4, although the fifth frame used slot 4 mod 4 = 0.
  EXPECT_EQ(nic()->tx.cons, 5u);
}

TEST_F(Realtek, TransmitDescriptorsAndCompletion) {
  for (model m : {model::cplus, model::rtl8169}) {
    SCOPED_TRACE(static_cast<int>(m));
    auto& d = make(m);
    ASSERT_EQ(probe(), 0);
    ASSERT_EQ(net_device_open(netdev), 0);
    for (uint8_t i = 0; i < 6; i++) EXPECT_EQ(send(i, 42), 0);
    EXPECT_EQ(d.sent.size(), 4u);
    EXPECT_EQ(d.sent[0].size(), 42u) << "no padding with descriptors";
    // Two frames are still deferred. Only the state after three polls is fixed, not which poll
    // sends or completes them.
    for (int i = 0; i < 3; i++) net_device_poll(netdev);
    ASSERT_EQ(d.sent.size(), 6u);
    EXPECT_EQ(d.sent[5][0], 5);
    EXPECT_EQ(netdev->tx_stats.good, 6u);
    net_device_close(netdev);
    drop();
  }
}

TEST_F(Realtek, ReceiveRingRefillErrorsAndBadLengths) {
  auto& d = make(model::rtl8169);
  ASSERT_EQ(probe(), 0);
  ASSERT_EQ(net_device_open(netdev), 0);
  EXPECT_EQ(d.rx_posted(), 4);
  // These four deliveries use up all posted buffers. A length of 3 less the 4-byte CRC would go
  // below zero, and 0x3fff is 16383, so both must be refused before the length is used.
  ASSERT_TRUE(d.deliver_ring(frame(0xa1, 64)));
  ASSERT_TRUE(d.deliver_ring(frame(0xa2, 70), true));
  ASSERT_TRUE(d.deliver_ring(frame(0xa3, 64), false, 3));      // shorter than a CRC
  ASSERT_TRUE(d.deliver_ring(frame(0xa4, 64), false, 0x3fff));  // past the buffer
  net_device_poll(netdev);
  auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], frame(0xa1, 64)) << "CRC dropped";
  EXPECT_EQ(netdev->rx_stats.bad, 3u);
  EXPECT_EQ(d.rx_posted(), 4) << "refilled";
  // With the four frames before, these six land in slots 0, 1, 2, 3, 0, 1, so a slot that a poll
  // failed to give back would stop a later delivery.
  for (int i = 0; i < 6; i++) {  // round the ring again
    ASSERT_TRUE(d.deliver_ring(frame(static_cast<uint8_t>(i), 100)));
    net_device_poll(netdev);
  }
  EXPECT_EQ(received().size(), 6u);
}

TEST_F(Realtek, ZeroStatusDoesNoWorkNotEvenRefill) {
  auto& d = make(model::cplus);
  ASSERT_EQ(probe(), 0);
  ASSERT_EQ(net_device_open(netdev), 0);
  ASSERT_TRUE(d.deliver_ring(frame(1, 64)));
  // Delivery raised a status bit; wiping it leaves a filled descriptor that no event announces, so
  // one of the four stays unposted.
  d.regs.value(0x3e) = 0;
  net_device_poll(netdev);
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(d.rx_posted(), 3);
  d.raise(0x01);
  net_device_poll(netdev);
  EXPECT_EQ(received().size(), 1u);
  EXPECT_EQ(d.rx_posted(), 4);
}

// A frame takes 4 header bytes, 1000 of data and 4 of CRC: 1008. Eight end at 8064, the ninth at
// 9072, which is offset 880, and twelve at 12096 - 8192 = 3904, below the 4096 checked last.
TEST_F(Realtek, ReceiveBufferAcrossTheWrap) {
  auto& d = make(model::rtl8139);
  ASSERT_EQ(probe(), 0);
  ASSERT_EQ(net_device_open(netdev), 0);
  // Eight 1000-byte frames reach within a frame of the end; the next
  // runs past it into the overflow room and the one after starts over.
  std::vector<bytes> sent;
  for (int i = 0; i < 12; i++) {
    bytes f = frame(static_cast<uint8_t>(i), 1000);
    f[0] = static_cast<uint8_t>(0x10 + i);
    ASSERT_TRUE(d.deliver_buffer(f));
    sent.push_back(f);
    net_device_poll(netdev);
  }
  EXPECT_EQ(received(), sent);
  EXPECT_EQ(nic()->rx_offset, d.write_offset);
  EXPECT_EQ(d.read_offset(), d.write_offset);
  EXPECT_LT(d.write_offset, 8192u / 2) << "wrapped";
}

TEST_F(Realtek, ReceiveBufferBadFramesAndLengths) {
  auto& d = make(model::rtl8139);
  ASSERT_EQ(probe(), 0);
  ASSERT_EQ(net_device_open(netdev), 0);
  ASSERT_TRUE(d.deliver_buffer(frame(1, 80), false));
  // Both frames are in the buffer before the poll, so the driver must step over the bad one to
  // reach this one.
  ASSERT_TRUE(d.deliver_buffer(frame(2, 90)));
  net_device_poll(netdev);
  auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], frame(2, 90));
  EXPECT_EQ(netdev->rx_stats.bad, 1u);

  // A length no frame can have: reported, and reception starts over.
  for (int bad : {0, 3, 0x2000, 0xffff}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(d.deliver_buffer(frame(3, 64), true, bad));
    net_device_poll(netdev);
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(nic()->rx_offset, 0u);
    EXPECT_EQ(d.read_offset(), d.write_offset);
    ASSERT_TRUE(d.deliver_buffer(frame(4, 64)));
    net_device_poll(netdev);
    EXPECT_EQ(received().size(), 1u);
  }
}

TEST_F(Realtek, CloseReleasesEverythingAndReopens) {
  auto& d = make(model::rtl8169);
  ASSERT_EQ(probe(), 0);
  ASSERT_EQ(net_device_open(netdev), 0);
  // No poll follows, so close meets a transmit whose completion was not collected and must still
  // return the producer counter to 0.
  EXPECT_EQ(send(1), 0);
  net_device_close(netdev);
  EXPECT_EQ(d.regs.value(0x20), 0u);
  EXPECT_EQ(d.regs.value(0xe4), 0u);
  for (io_buffer* iobuf : nic()->rx_iobuf) EXPECT_EQ(iobuf, nullptr);
  EXPECT_EQ(nic()->tx.prod, 0u);
  ASSERT_EQ(net_device_open(netdev), 0);
  EXPECT_EQ(d.rx_posted(), 4);
}

}  // namespace
