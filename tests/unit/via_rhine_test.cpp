// VIA Rhine driver against a register-level controller: the id table, the
// memory-access enable by PCI revision, the station address from the
// configuration reload, frames through both chained rings with padding and
// the check sequence taken off, and the faults: a reset, reload, MII
// command or PHY poller that never finishes, a full transmit ring, transmit
// errors, received frames marked bad or with lengths out of range, a
// receive ring that ran out, and link loss or an MII error. Ends with the
// proof against real servers through the model's rings.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/malloc.h"
#include "drivers/ethernet/via_rhine.h"
#include "net/ethernet.h"
#include "tests/host/fake_via_rhine.h"
#include "tests/host/netdev_errors.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

int rhine_error(uint32_t base, uint32_t disc) { return error(base, MC_DRIVER, VIA_RHINE_MODULE, disc); }

// The count of errors recorded with code rc.

class ViaRhine : public pci_nic_test<fake_via_rhine> {
 protected:
  via_rhine_private* p() { return priv<via_rhine_private>(); }
  fake_via_rhine& up(fake_via_rhine::options o = {}) {
    auto& d = make(o);
    EXPECT_EQ(probe(), 0);
    if (netdev) open();
    return d;
  }
};

TEST_F(ViaRhine, IdTable) {
  for (auto [device, name] :
       {std::pair<uint16_t, const char*>{0x3065, "dlink-530tx"}, {0x3106, "vt6105"},
        {0x3043, "dlink-530tx-old"}, {0x3053, "vt6105m"}, {0x6100, "via-rhine-old"}}) {
    make(fake_via_rhine::options{.device = device});
    ASSERT_EQ(probe(), 0);
    EXPECT_STREQ(pcidev.dev.driver_name, name);
  }
}

// Memory access is switched on through the port that matches the revision;
// an unreadable revision counts as the newest. The station address is the
// one the reload brought from the EEPROM.
TEST_F(ViaRhine, MemoryAccessByRevisionAndAddressFromReload) {
  struct {
    const char* what;
    fake_via_rhine::options o;
    bool cfga;
  } cases[] = {{"revision 0x1f", {.revision = 0x1f}, true},
               {"revision 0x20", {.revision = 0x20}, false},
               {"unreadable revision", {.revision = 0x40, .revision_unreadable = true}, false}};
  const uint8_t mac[6] = {0x00, 0x40, 0x63, 0xaa, 0xbb, 0xcc};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make(c.o);
    std::copy(mac, mac + 6, d.eeprom_mac);
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(d.reloads, 1);
    EXPECT_EQ(d.regs[0x78] & 0x20, c.cfga ? 0x20 : 0);
    EXPECT_EQ(d.regs[0x7b] & 0x80, c.cfga ? 0 : 0x80);
    EXPECT_EQ(d.mmio_while_off, 0);
    EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(mac, mac + 6));
    EXPECT_TRUE(net_device_link_ok(netdev));
  }
}

TEST_F(ViaRhine, CarriesFramesRoundBothRings) {
  auto& d = up();
  EXPECT_TRUE(d.running());
  EXPECT_EQ(d.regs[0x06], 0x1a);
  EXPECT_EQ(d.regs[0x09], 0x04);
  EXPECT_EQ(d.regs[0x71], 0x41) << "the PHY poller follows the status register";
  for (int i = 0; i < 20; i++) {  // round both rings
    ASSERT_EQ(send(frame(60 + i, static_cast<uint8_t>(i))), 0);
    EXPECT_EQ(d.sent.back(), frame(60 + i, static_cast<uint8_t>(i)));
    ASSERT_TRUE(d.deliver(frame(64 + i, static_cast<uint8_t>(0x80 + i))));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{frame(64 + i, static_cast<uint8_t>(0x80 + i))});
  }
  EXPECT_EQ(netdev->tx_stats.good, 20u);

  // Short frames leave padded to the minimum; the check sequence never
  // reaches the stack.
  ASSERT_EQ(send(frame(42, 0x33)), 0);
  bytes padded = frame(42, 0x33);
  padded.resize(60, 0);
  EXPECT_EQ(d.sent.back(), padded);
  ASSERT_TRUE(d.deliver(frame(60, 0x44)));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(60, 0x44)});

  net_device_irq(netdev, 1);
  EXPECT_EQ(d.regs[0x0e], 0xff);
  EXPECT_EQ(d.regs[0x0f], 0xff);
  net_device_close(netdev);
  EXPECT_FALSE(d.running());
  EXPECT_EQ(d.regs[0x0e] | d.regs[0x0f], 0);
  EXPECT_EQ(d.reg32(0x18) | d.reg32(0x1c), 0u);
  open();  // and again, from fresh rings
  ASSERT_EQ(send(frame(60, 0x55)), 0);
  EXPECT_EQ(d.sent.back(), frame(60, 0x55));
  remove();
  EXPECT_FALSE(d.running()) << "reset at remove";
}

// Every wait on the chip is bounded and ends in a clear error; what was
// set up is taken down again.
TEST_F(ViaRhine, WaitsThatNeverEnd) {
  struct {
    const char* what;
    bool fake_via_rhine::*knob;
    bool at_open;
    int rc;
  } cases[] = {
      {"reset", &fake_via_rhine::reset_stuck, false, rhine_error(ZETIMEDOUT, 1)},
      {"configuration reload", &fake_via_rhine::reload_stuck, false, rhine_error(ZETIMEDOUT, 5)},
      {"MII command", &fake_via_rhine::mdio_stuck, false, rhine_error(ZETIMEDOUT, 3)},
      {"PHY poller", &fake_via_rhine::autopoll_stuck, true, rhine_error(ZETIMEDOUT, 4)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    d.*c.knob = true;
    if (!c.at_open) {
      EXPECT_EQ(probe(), c.rc);
      EXPECT_EQ(net_device_find("net0"), nullptr);
      if (c.knob != &fake_via_rhine::reset_stuck) EXPECT_EQ(d.resets, 2) << "reset again";
      continue;
    }
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(net_device_open(netdev), c.rc);
    EXPECT_EQ(d.reg32(0x18) | d.reg32(0x1c), 0u) << "rings given back";
    EXPECT_FALSE(d.running());
  }
}

TEST_F(ViaRhine, FullTransmitRing) {
  auto& d = up();
  d.tx_hold = true;
  for (int i = 0; i < 8; i++) ASSERT_EQ(send(frame(60, static_cast<uint8_t>(i))), 0);
  uint32_t prod = p()->tx.prod;
  EXPECT_EQ(send(frame(60, 8)), rhine_error(ZENOBUFS, 1));
  EXPECT_EQ(p()->tx.prod, prod) << "ring unchanged";
  d.send_held();
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 8u);
  ASSERT_EQ(send(frame(60, 9)), 0);
  EXPECT_EQ(d.sent.size(), 9u);
  EXPECT_EQ(d.sent.back(), frame(60, 9));
}

// A frame sent with the error bit completes with an error; an abort status
// counts one transmit error without taking a frame off the queue.
TEST_F(ViaRhine, TransmitErrors) {
  auto& d = up();
  d.tx_error = true;
  ASSERT_EQ(send(frame(60, 1)), 0);
  net_device_poll(netdev);
  EXPECT_EQ(errors_of(netdev->tx_stats, rhine_error(ZEIO, 6)), 1u);
  d.tx_error = false;
  d.tx_hold = true;
  ASSERT_EQ(send(frame(60, 2)), 0);
  d.regs[0x0c] |= 0x10;
  net_device_poll(netdev);
  EXPECT_EQ(errors_of(netdev->tx_stats, rhine_error(ZEIO, 5)), 1u);
  EXPECT_EQ(d.regs[0x0c], 0) << "status written back";
  d.send_held();
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 1u);
}

// Lengths from the chip are checked against the buffer before use; every
// slot comes back for the next frame.
TEST_F(ViaRhine, BadFramesAreDroppedAndTheirSlotsRefilled) {
  struct {
    const char* what;
    bool good;
    int length;
    int rc;
  } cases[] = {{"not good", false, -1, rhine_error(ZEIO, 3)},
               {"length past the buffer", true, 1536, rhine_error(ZEIO, 2)},
               {"largest length field", true, 0x7ff, rhine_error(ZEIO, 2)},
               {"shorter than the check sequence", true, 3, rhine_error(ZEIO, 2)}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = up();
    for (int i = 0; i < 6; i++) {  // past the ring
      ASSERT_TRUE(d.deliver(frame(100, 0x55), c.good, c.length));
      net_device_poll(netdev);
    }
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(errors_of(netdev->rx_stats, c.rc), 6u);
    ASSERT_TRUE(d.deliver(frame(1531, 0x66)));  // the largest that fits
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{frame(1531, 0x66)});
  }
}

// A ring the chip found full: the frames in it are taken, the miss counted
// as no buffer, and the ring refilled.
TEST_F(ViaRhine, ReceiveRingRanOut) {
  auto& d = up();
  for (int i = 0; i < 4; i++) ASSERT_TRUE(d.deliver(frame(70, static_cast<uint8_t>(i))));
  EXPECT_FALSE(d.deliver(frame(70, 9)));
  d.regs[0x0c] = 0;  // only the no-buffer status left
  net_device_poll(netdev);
  EXPECT_EQ(received().size(), 4u);
  EXPECT_EQ(errors_of(netdev->rx_stats, rhine_error(ZENOBUFS, 2)), 1u);
  EXPECT_TRUE(d.deliver(frame(70, 10)));
}

TEST_F(ViaRhine, LinkChanges) {
  auto& d = up();
  EXPECT_TRUE(net_device_link_ok(netdev));
  d.set_link(false);
  net_device_poll(netdev);
  EXPECT_FALSE(net_device_link_ok(netdev));
  d.mii_error = true;
  d.set_link(false);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->link_rc, rhine_error(ZEIO, 1));
  d.mii_error = false;
  d.set_link(true);
  net_device_poll(netdev);
  EXPECT_TRUE(net_device_link_ok(netdev));
}

// The proof against real servers (tests/netns/tap_http.sh nic).
class PeerFakeNicViaRhine : public tap_nic_test<fake_via_rhine> {
 protected:
  fake_via_rhine& make_device() override { return make(); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicViaRhine, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
