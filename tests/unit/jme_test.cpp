// jme driver against a register-level controller: the address from the
// EEPROM reload, the PHY powered down at probe and negotiating at open, the
// rings handed over and the MAC set for the speed when poll sees the link
// come up, frames both ways, link loss and return, and the faults: a reload
// that never ends, a device that reads all ones, a full ring, transmit
// errors, received frames over several descriptors, with error bits or
// longer than their buffer, and refills that find no memory.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/malloc.h"
#include "drivers/ethernet/jme.h"
#include "net/ethernet.h"
#include "tests/host/fake_jme.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Drives the driver through probe, open, poll, send and close, and checks the outcome in the fake
// controller's registers, PHY words and sent frames as well as in the net device's counters. Probe
// reads the address and powers the PHY down, open programs the address and starts negotiation, and
// the poll after it sees the link and starts the rings. A test that needs traffic therefore has to
// poll once before it delivers a frame. Expected error codes differ in base and number, so a check
// tells one failing step from another.
int jme_error(uint32_t base, uint32_t disc) { return error(base, MC_DRIVER, JME_MODULE, disc); }

class Jme : public pci_nic_test<fake_jme> {
 protected:
  jme_adapter* j() { return priv<jme_adapter>(); }
  // Returns with the link up and the rings running, which takes the poll as well as the open. The
  // checks are EXPECT because gtest's fatal ASSERT cannot be used in a function that returns a
  // value, so a failed probe is recorded and the steps still run.
  fake_jme& up(fake_jme::options o = {}) {
    auto& d = make(o);
    EXPECT_EQ(probe(), 0);
    open();
    net_device_poll(netdev);
    EXPECT_TRUE(net_device_link_ok(netdev));
    return d;
  }
};

TEST_F(Jme, CarriesFramesOnceTheLinkIsUp) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  EXPECT_STREQ(pcidev.dev.driver_name, "jme");
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(d.eeprom_mac, d.eeprom_mac + 6));
  EXPECT_EQ(d.phy[0], 0x800) << "PHY powered down at probe";
  EXPECT_EQ(d.phy[27], 4);
  EXPECT_EQ(d.phy[26], 0x1002);
  EXPECT_EQ(j()->txcs, 0x24u);
  EXPECT_EQ(j()->chip_revision, 0x12u);
  EXPECT_EQ(j()->fpga_version, 3u);
  open();
  EXPECT_FALSE(d.rx_running()) << "open leaves the rings alone";
  EXPECT_EQ(d.phy[4], 0xde0);
  EXPECT_EQ(d.phy[9], 0x300);
  EXPECT_TRUE(d.autoneg_done);
  EXPECT_EQ(d.regs.value(0x038), load_le32(d.eeprom_mac));
  net_device_poll(netdev);
  ASSERT_TRUE(net_device_link_ok(netdev));
  EXPECT_TRUE(d.rx_running());
  // The value is the 0x500030 expected for gigabit in the speed table below plus 0x40 for full
  // duplex.
  EXPECT_EQ(d.regs.value(0x054) & 0xf00070, 0x500070u) << "1000 Mbps, full duplex";
  EXPECT_EQ(d.regs.value(0x014), 0x60000323u);
  EXPECT_EQ(d.regs.value(0x034), 0xd0du);

  std::vector<bytes> want;
  // Both rings hold 16 entries, so 40 rounds wrap each index twice. Lengths grow too, up to 60 +
  // 39 * 31 = 1269 bytes out and 60 + 39 * 35 = 1425 bytes in. The poll in each round keeps the
  // rings from filling.
  for (int i = 0; i < 40; i++) {  // round both rings
    bytes out = frame(60 + i * 31, static_cast<uint8_t>(i));
    ASSERT_EQ(send(out), 0);
    EXPECT_EQ(d.sent.back(), out);
    bytes in = frame(60 + i * 35, static_cast<uint8_t>(0x80 + i));
    ASSERT_TRUE(d.deliver(in)) << i;
    want.push_back(in);
    net_device_poll(netdev);
  }
  EXPECT_EQ(received(), want);
  EXPECT_EQ(netdev->tx_stats.good, 40u);
}

TEST_F(Jme, LinkSpeedsAndTheRevision11Quirk) {
  // Revision 0x11 below gigabit expects a nonzero register 0x80c, 0x60 at 100 half and 0x40 at 10
  // full, but the fast Ethernet device of the same revision expects 0. PHY register 27 is 0 in the
  // first row alone.
  struct {
    const char* what;
    fake_jme::options o;
    uint32_t ghc_speed;
    uint32_t gpreg1;
    int reg27;
  } cases[] = {{"rev 0x11, 100 half", {.revision = 0x11, .speed = 100, .full_duplex = false}, 0xa00020, 0x60, 0},
               {"rev 0x11, 1000 full", {.revision = 0x11}, 0x500030, 0, 4},
               {"rev 0x11, 10 full", {.revision = 0x11, .speed = 10}, 0xa00010, 0x40, 4},
               {"rev 0x12, 100 half", {.speed = 100, .full_duplex = false}, 0xa00020, 0, 4},
               {"fast Ethernet, rev 0x11", {.device = 0x260, .revision = 0x11, .speed = 100}, 0xa00020, 0, 4}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = up(c.o);
    EXPECT_EQ(d.regs.value(0x054) & 0xf00030, c.ghc_speed);
    EXPECT_EQ(d.regs.value(0x054) & 0x40, c.o.full_duplex ? 0x40u : 0);
    EXPECT_EQ(d.regs.value(0x80c), c.gpreg1);
    EXPECT_EQ(d.phy[27], c.reg27);
    if (!c.o.full_duplex) EXPECT_EQ(d.regs.value(0x01c), 0x80200088u);
    // PHY register 9 is set on the gigabit device and must stay 0 on the fast Ethernet one.
    EXPECT_EQ(d.phy[9], c.o.device == 0x250 ? 0x300 : 0);
    ASSERT_EQ(send(frame(60, 1)), 0);
    EXPECT_EQ(d.sent.size(), 1u);
  }
}

TEST_F(Jme, TransmitControlFromTheConfigurationByte) {
  // Bits 4 and 5 of the byte are added to 0x14, so 0x20 gives 0x34. The last row, 0x8f, shows that
  // the low four bits and the top bit have no effect.
  for (auto [byte, txcs] : {std::pair<uint8_t, uint32_t>{0x00, 0x14}, {0x10, 0x24}, {0x20, 0x34}, {0x8f, 0x14}}) {
    make(fake_jme::options{.pcie_byte = byte});
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(j()->txcs, txcs) << int(byte);
  }
}

TEST_F(Jme, ProbeFaults) {
  auto& d = make();
  d.reload_stuck = true;
  uint64_t t0 = fake_time_microseconds();
  EXPECT_EQ(probe(), jme_error(ZEIO, 2));
  // The wait for the reload is bounded: in fake time, probe must give up within 2100 ms.
  EXPECT_LE((fake_time_microseconds() - t0) / 1000, 2100u);
  // Offset 0x10 in PCI configuration space is the first base address register. With it zero there
  // are no registers to map, and probe must report that.
  make(fake_jme::options{.eeprom = false}).fn->set32(0x10, 0);
  EXPECT_EQ(probe(), jme_error(ZENOMEM, 3));
}

TEST_F(Jme, FramesBeforeTheLinkAreHeldAndCompletedWithNoLink) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  ASSERT_EQ(send(frame(60, 1)), 0);  // no link yet: the queue is not started
  ASSERT_EQ(send(frame(60, 2)), 0);
  EXPECT_TRUE(d.sent.empty());
  net_device_poll(netdev);
  EXPECT_TRUE(d.sent.empty());
  // The poll that brings the link up fails both waiting frames instead of sending them late. The
  // next send goes out at once.
  EXPECT_EQ(netdev->tx_stats.bad, 2u);
  EXPECT_EQ(netdev->tx_stats.errors[0].rc, jme_error(ZENOLINK, 1));
  ASSERT_EQ(send(frame(60, 3)), 0);
  EXPECT_EQ(d.sent, std::vector<bytes>{frame(60, 3)});
}

TEST_F(Jme, RingFullAndTransmitErrors) {
  auto& d = up();
  d.tx_error = true;
  for (int i = 0; i < 16; i++) ASSERT_EQ(send(frame(60, static_cast<uint8_t>(i))), 0);
  EXPECT_EQ(send(frame(60, 0x40)), jme_error(ZEOVERFLOW, 1));
  net_device_poll(netdev);
  // The refused frame is counted when send fails, the other 16 when the poll collects their
  // descriptors.
  EXPECT_EQ(netdev->tx_stats.bad, 17u) << "16 with errors and the one refused";
  EXPECT_EQ(netdev->tx_stats.good, 0u);
  bool eio = false;
  // Two different codes were recorded, the overflow and the transmit error, so the search does not
  // depend on which slot holds which.
  for (auto& slot : netdev->tx_stats.errors) eio |= slot.rc == jme_error(ZEIO, 1);
  EXPECT_TRUE(eio);
  d.tx_error = false;
  ASSERT_EQ(send(frame(60, 0x41)), 0);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 1u);
}

TEST_F(Jme, LinkLossStopsThePathsAndReturnRestartsThem) {
  auto& d = up();
  int resets = d.mac_resets;
  d.set_link(false);
  net_device_poll(netdev);
  EXPECT_FALSE(net_device_link_ok(netdev));
  EXPECT_FALSE(d.rx_running());
  // One loss costs exactly one MAC reset, and the fake then refuses frames until a later poll sees
  // the link again.
  EXPECT_EQ(d.mac_resets, resets + 1);
  EXPECT_FALSE(d.deliver(frame(60, 1)));
  d.set_link(true);
  net_device_poll(netdev);
  ASSERT_TRUE(net_device_link_ok(netdev));
  ASSERT_TRUE(d.deliver(frame(60, 2)));
  ASSERT_EQ(send(frame(60, 3)), 0);
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(60, 2)});
  EXPECT_EQ(d.sent.back(), frame(60, 3));
}

TEST_F(Jme, UnchangedLinkWordAndAbsentDeviceChangeNothing) {
  auto& d = up();
  int resets = d.mac_resets;
  // The event bit is raised by hand while the link word stays the same. The poll must acknowledge
  // it without a reset, which would stop working rings.
  d.regs.value(0x820) |= 1u << 29;  // a link event with the same word
  net_device_poll(netdev);
  EXPECT_EQ(d.mac_resets, resets);
  EXPECT_TRUE(net_device_link_ok(netdev));
  EXPECT_EQ(d.events(), 0u) << "acknowledged";
  ASSERT_TRUE(d.deliver(frame(60, 1)));
  // Reads now return all ones, which must not be taken for a finished descriptor. The frame stays
  // in the ring and comes up once the device answers again.
  d.gone = true;
  net_device_poll(netdev);
  EXPECT_TRUE(received().empty());
  d.gone = false;
  net_device_poll(netdev);
  EXPECT_EQ(received().size(), 1u);
}

TEST_F(Jme, BadReceivedFramesRearmTheirDescriptors) {
  struct {
    const char* what;
    fake_jme::rx_fault f;
  } cases[] = {{"error bits", {.errors = 0x04}},
               {"two descriptors", {.count = 2}},
               {"count of zero", {.count = 0}},
               {"length past the buffer", {.length = 1600}}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = up();
    for (int i = 0; i < 20; i++) {  // past the ring: every slot comes back
      ASSERT_TRUE(d.deliver(frame(100, 0x55), c.f)) << i;
      net_device_poll(netdev);
      // Driver and controller must agree on the next slot after every bad frame, or the good frame
      // at the end would be looked for in the wrong place.
      ASSERT_EQ(j()->rx_next_to_use, d.rx_index);
    }
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(netdev->rx_stats.bad, 20u);
    EXPECT_EQ(netdev->rx_stats.errors[0].rc, jme_error(ZEINVAL, 2));
    ASSERT_TRUE(d.deliver(frame(100, 0x66)));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{frame(100, 0x66)});
  }
}

TEST_F(Jme, ASlotLeftEmptyIsRefilledLater) {
  auto& d = up();
  // Taking every block of this size makes the refill in the next poll fail.
  std::vector<void*> hog;
  while (void* b = heap_alloc_block(1526, 2048, 0)) hog.push_back(b);
  ASSERT_TRUE(d.deliver(frame(60, 1)));
  net_device_poll(netdev);  // hands the frame up, gets no buffer back
  EXPECT_EQ(received().size(), 1u);
  // Slots 1 to 15 still have buffers, so 15 frames fit and the sixteenth wraps to slot 0, which
  // has none.
  for (int i = 0; i < 15; i++) ASSERT_TRUE(d.deliver(frame(60, static_cast<uint8_t>(2 + i))));
  EXPECT_FALSE(d.deliver(frame(60, 0x40))) << "slot 0 is empty";
  for (void* b : hog) heap_free_block(b, 1526);
  net_device_poll(netdev);
  EXPECT_EQ(received().size(), 15u);
  // This frame lands in slot 0, so its arrival proves that the last poll refilled it.
  ASSERT_TRUE(d.deliver(frame(60, 0x41)));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(60, 0x41)});
}

TEST_F(Jme, CloseAndReopen) {
  auto& d = up();
  net_device_close(netdev);
  EXPECT_EQ(d.phy[0], 0x800);
  EXPECT_FALSE(net_device_link_ok(netdev));
  // Close gives the rings up, so the second open has to build them again and needs its own poll to
  // start them.
  EXPECT_EQ(j()->rx_ring, nullptr);
  open();
  net_device_poll(netdev);
  ASSERT_TRUE(net_device_link_ok(netdev));
  ASSERT_EQ(send(frame(60, 1)), 0);
  EXPECT_EQ(d.sent.back(), frame(60, 1));
}

TEST_F(Jme, IdTable) {
  for (auto [device, name] : {std::pair<uint16_t, const char*>{0x250, "jme"}, {0x260, "jmfe"}}) {
    make(fake_jme::options{.device = device});
    ASSERT_EQ(probe(), 0);
    EXPECT_STREQ(pcidev.dev.driver_name, name);
  }
}

// Connects the fake to the shared tap fixture: one override supplies the device, the other puts a
// frame from the wire on the receive ring and passes back whether the controller took it.
class PeerFakeNicJme : public tap_nic_test<fake_jme> {
 protected:
  fake_jme& make_device() override { return make(); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicJme, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
