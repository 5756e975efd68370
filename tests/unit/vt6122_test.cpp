// VIA VT6122 driver against a register-level controller: probe with the
// reload and the PHY set up for gigabit, receive descriptors handed over in
// groups of four with their credit, frames through both rings, and the
// faults: a reset, reload or MII command that never finishes, a ninth frame
// with eight in flight, transmit errors, received frames with error bits or
// lengths out of range, a ring short of buffers, and link changes. Ends
// with the proof against real servers through the model's rings.
#include <gtest/gtest.h>

#include <vector>

#include "core/errors.h"
#include "core/malloc.h"
#include "drivers/ethernet/vt6122.h"
#include "net/ethernet.h"
#include "tests/host/fake_vt6122.h"
#include "tests/host/netdev_errors.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

int vt_error(uint32_t base) { return error(base, MC_DRIVER, VT6122_MODULE); }


class Vt6122 : public pci_nic_test<fake_vt6122> {
 protected:
  vt6122_nic* v() { return priv<vt6122_nic>(); }
  fake_vt6122& up() {
    auto& d = make();
    EXPECT_EQ(probe(), 0);
    if (netdev) open();
    return d;
  }
};

TEST_F(Vt6122, ProbeAndOpen) {
  auto& d = make();
  const uint8_t mac[6] = {0x00, 0x40, 0x63, 0x0a, 0x0b, 0x0c};
  std::copy(mac, mac + 6, d.eeprom_mac);
  ASSERT_EQ(probe(), 0);
  EXPECT_STREQ(pcidev.dev.driver_name, "vt6122");
  EXPECT_EQ(d.reloads, 1);
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(mac, mac + 6));
  EXPECT_EQ(d.phy[9] & 0x0300, 0x0300) << "gigabit advertised";
  EXPECT_EQ(d.phy[0] & 0x0040, 0x0040);
  EXPECT_EQ(d.regs[0x70], 0x80) << "automatic polling running again";
  open();
  EXPECT_TRUE(d.running());
  EXPECT_EQ(d.credit_total, 8) << "all eight handed over at open";
  EXPECT_EQ(d.reg16(0x50), 7u);
  EXPECT_EQ(d.reg16(0x52), 7u);
  EXPECT_EQ(d.regs[0x06], 0xff);
  EXPECT_EQ(d.regs[0x28] & d.regs[0x29], 0xff);
  EXPECT_TRUE(net_device_link_ok(netdev));
  net_device_irq(netdev, 1);
  EXPECT_EQ(d.regs[0x0b] & 2, 2);
  net_device_irq(netdev, 0);
  EXPECT_EQ(d.regs[0x0b] & 2, 0);
  net_device_close(netdev);
  EXPECT_FALSE(d.running());
  EXPECT_EQ(d.reg32(0x38) | d.reg32(0x40) | d.reg16(0x50) | d.reg16(0x52), 0u);
  remove();
  EXPECT_EQ(d.resets, 2) << "probe, then remove";
}

TEST_F(Vt6122, CarriesFramesRoundBothRings) {
  auto& d = up();
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(send(frame(60 + i, static_cast<uint8_t>(i))), 0);
    EXPECT_EQ(d.sent.back(), frame(60 + i, static_cast<uint8_t>(i)));
    ASSERT_TRUE(d.deliver(frame(64 + i, static_cast<uint8_t>(0x80 + i))));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{frame(64 + i, static_cast<uint8_t>(0x80 + i))});
  }
  EXPECT_EQ(netdev->tx_stats.good, 20u);
  ASSERT_EQ(send(frame(30, 0x33)), 0);
  bytes padded = frame(30, 0x33);
  padded.resize(60, 0);
  EXPECT_EQ(d.sent.back(), padded);
  ASSERT_TRUE(d.deliver(frame(60, 0x44)));  // 64 on the wire
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(60, 0x44)});
}

// Buffers go to the controller four at a time: with the heap short, a
// part group waits, the controller never sees a descriptor it has no
// credit for, and the driver never takes back one it never gave (its
// status still tells of the frame received there before).
TEST_F(Vt6122, ReceiveBuffersInGroupsOfFour) {
  auto& d = up();
  std::vector<void*> hog;
  auto fill_heap = [&] {
    while (void* b = heap_alloc_block(512, 16, 0)) hog.push_back(b);
  };
  fill_heap();
  for (int i = 0; i < 8; i++) ASSERT_TRUE(d.deliver(frame(70, static_cast<uint8_t>(i))));
  EXPECT_FALSE(d.deliver(frame(70, 8))) << "no credit left";
  net_device_poll(netdev);
  EXPECT_EQ(received().size(), 8u);
  fill_heap();  // what the frames gave back
  while (v()->rx_prod % 4 == 0 && !hog.empty()) {
    heap_free_block(hog.back(), 512);
    hog.pop_back();
    net_device_poll(netdev);
  }
  ASSERT_NE(v()->rx_prod % 4, 0u) << "a part group";
  EXPECT_EQ(d.credit_total, 8);
  net_device_poll(netdev);
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(netdev->rx_stats.bad, 0u);
  for (void* b : hog) heap_free_block(b, 512);
  net_device_poll(netdev);
  EXPECT_EQ(d.credit_total, 16);
  for (int i = 0; i < 12; i++) {
    ASSERT_TRUE(d.deliver(frame(70, static_cast<uint8_t>(0x40 + i))));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{frame(70, static_cast<uint8_t>(0x40 + i))});
  }
}

TEST_F(Vt6122, WaitsThatNeverEnd) {
  struct {
    const char* what;
    bool fake_vt6122::*knob;
    int rc;
  } cases[] = {{"reset", &fake_vt6122::reset_stuck, vt_error(ZEINVAL)},
               {"EEPROM reload", &fake_vt6122::reload_stuck, vt_error(ZETIMEDOUT)},
               {"MII command", &fake_vt6122::mdio_stuck, vt_error(ZETIMEDOUT)}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    d.*c.knob = true;
    EXPECT_EQ(probe(), c.rc);
    EXPECT_EQ(net_device_find("net0"), nullptr);
    if (c.knob != &fake_vt6122::reset_stuck) EXPECT_EQ(d.resets, 2) << "reset again";
  }
}

// Eight frames in flight own every descriptor: a ninth is refused and the
// ring left as it is, rather than overwriting one the controller holds.
TEST_F(Vt6122, NinthFrameWithEightInFlight) {
  auto& d = up();
  d.tx_hold = true;
  for (int i = 0; i < 8; i++) ASSERT_TRUE(send(frame(60, static_cast<uint8_t>(i))) == 0);
  EXPECT_EQ(send(frame(60, 8)), vt_error(ZENOBUFS));
  EXPECT_EQ(v()->tx_prod, 8u);
  d.send_held();
  ASSERT_EQ(d.sent.size(), 8u);
  for (int i = 0; i < 8; i++) EXPECT_EQ(d.sent[i], frame(60, static_cast<uint8_t>(i)));
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 8u);
  ASSERT_EQ(send(frame(60, 9)), 0);
  EXPECT_EQ(d.sent.back(), frame(60, 9));
}

// An error completes its buffer with EINVAL and the next descriptor is
// looked at in the same poll.
TEST_F(Vt6122, TransmitErrorThenNext) {
  auto& d = up();
  d.tx_hold = true;
  ASSERT_EQ(send(frame(60, 1)), 0);
  ASSERT_EQ(send(frame(60, 2)), 0);
  d.tx_error = true;
  d.send_held();
  net_device_poll(netdev);
  EXPECT_EQ(errors_of(netdev->tx_stats, vt_error(ZEINVAL)), 2u);
  EXPECT_EQ(v()->tx_cons, 2u);
}

TEST_F(Vt6122, BadFramesAreDroppedAndTheirSlotsRefilled) {
  struct {
    const char* what;
    uint32_t errors;
    int length;
  } cases[] = {{"error bits", 0x04, -1},
               {"length past the buffer", 0, 1536},
               {"largest length field", 0, 0x1fff},
               {"shorter than the check sequence", 0, 3}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = up();
    for (int i = 0; i < 10; i++) {
      ASSERT_TRUE(d.deliver(frame(100, 0x55), c.errors, c.length));
      net_device_poll(netdev);
    }
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(errors_of(netdev->rx_stats, vt_error(ZEINVAL)), 10u);
    ASSERT_TRUE(d.deliver(frame(1531, 0x66)));  // the largest that fits
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{frame(1531, 0x66)});
  }
}

// The link follows the PHY only when the interrupt status reports a change.
TEST_F(Vt6122, LinkChanges) {
  auto& d = up();
  EXPECT_TRUE(net_device_link_ok(netdev));
  d.link_up = false;
  net_device_poll(netdev);
  EXPECT_TRUE(net_device_link_ok(netdev)) << "no change reported yet";
  d.set_link(false);
  net_device_poll(netdev);
  EXPECT_FALSE(net_device_link_ok(netdev));
  EXPECT_EQ(d.regs[0x70], 0x80) << "automatic polling restarted";
  d.set_link(true);
  net_device_poll(netdev);
  EXPECT_TRUE(net_device_link_ok(netdev));
}

class PeerFakeNicVt6122 : public tap_nic_test<fake_vt6122> {
 protected:
  fake_vt6122& make_device() override { return make(); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicVt6122, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
