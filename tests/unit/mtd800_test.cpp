// MTD800-family driver against a register-level controller: the reset
// handshakes, the station address, frames through both linked rings and
// their descriptor words, and the faults: resets that never end, no
// register window, a full transmit ring, transmit error status, received
// frames with the error bit or lengths outside the buffer, engines that
// never report stopped.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "drivers/ethernet/mtd800.h"
#include "net/ethernet.h"
#include "tests/host/fake_mtd800.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

int mtd_error(uint32_t base, uint32_t disc) { return error(base, MC_DRIVER, MTD800_MODULE, disc); }

class Mtd800 : public pci_nic_test<fake_mtd800> {
 protected:
  mtd800_nic* nic() { return priv<mtd800_nic>(); }
  int writes_to(uint64_t reg) {
    int n = 0;
    for (const fake_access& a : hw.log)
      if (a.kind == 'w' && !a.port && a.addr == fake_mtd800::BAR_ADDR + reg) n++;
    return n;
  }
};

TEST_F(Mtd800, CarriesFramesRoundBothRings) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  EXPECT_STREQ(pcidev.dev.driver_name, "mtd800");
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(d.mac, d.mac + 6));
  EXPECT_TRUE(net_device_link_ok(netdev)) << "reported up from probe on";
  open();
  EXPECT_TRUE(d.rx_on());
  EXPECT_TRUE(d.tx_on());
  EXPECT_EQ(d.regs.value(0x1c) & 0x1f8, 0x1f0u) << "bus settings after the reset";
  EXPECT_EQ(d.rx_starts, 4) << "one receive start per posted buffer";

  // A status of 0 leaves the rings alone.
  hw.log.clear();
  net_device_poll(netdev);
  EXPECT_EQ(writes_to(0x24), 0);
  EXPECT_EQ(d.bus_delays, 4);

  for (int i = 0; i < 10; i++) {  // round both 4-entry rings
    ASSERT_EQ(send(frame(60 + i, static_cast<uint8_t>(i))), 0);
    EXPECT_EQ(d.sent.back(), frame(60 + i, static_cast<uint8_t>(i)));
    if (i == 0) EXPECT_EQ(d.last_tx_control, 0xbe01e03cu);
    ASSERT_TRUE(d.deliver(frame(64 + i, static_cast<uint8_t>(0x80 + i))));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{frame(64 + i, static_cast<uint8_t>(0x80 + i))});
  }
  EXPECT_EQ(netdev->tx_stats.good, 10u);
  EXPECT_EQ(netdev->rx_stats.good, 10u);

  // Frames as the wire brings them: a 64-byte one with its CRC is 60 bytes.
  ASSERT_TRUE(d.deliver(frame(60, 0x33)));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(60, 0x33)});

  net_device_irq(netdev, 1);
  EXPECT_EQ(d.regs.value(0x38), 0x0cu);
  net_device_irq(netdev, 0);
  EXPECT_EQ(d.regs.value(0x38), 0u);
  net_device_close(netdev);
  EXPECT_FALSE(d.rx_on());
  EXPECT_EQ(d.regs.value(0x2c), 0u);
  EXPECT_EQ(d.regs.value(0x30), 0u);
}

TEST_F(Mtd800, ProbeFaults) {
  struct {
    const char* what;
    bool reset_stuck, misc_stuck, no_window;
    int rc;
  } cases[] = {{"software reset never ends", true, false, false, mtd_error(ZETIMEDOUT, 1)},
               {"second handshake never ends", false, true, false, mtd_error(ZETIMEDOUT, 2)},
               {"no register window", false, false, true, mtd_error(ZENODEV, 1)}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    d.reset_stuck = c.reset_stuck;
    d.misc_stuck = c.misc_stuck;
    if (c.no_window) d.fn->set32(0x10, 0);
    uint64_t start = fake_time_microseconds();
    EXPECT_EQ(probe(), c.rc);
    EXPECT_LE(fake_time_microseconds() - start, 200000u) << "bounded waiting";
    EXPECT_EQ(net_device_find("net0"), nullptr);
  }
}

// Four frames in flight fill the ring; completions come in order, with the
// controller's error bits as EIO.
TEST_F(Mtd800, TransmitRingFullAndErrorStatus) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  d.tx_hold = true;
  for (int i = 0; i < 4; i++) ASSERT_EQ(send(frame(100, static_cast<uint8_t>(i))), 0);
  EXPECT_EQ(send(frame(100, 9)), mtd_error(ZENOBUFS, 1));
  d.tx_error = 0x1000;
  d.send_held();
  ASSERT_EQ(d.sent.size(), 4u);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.bad, 5u);  // the refused one and four with error status
  bool eio = false;
  for (auto& e : netdev->tx_stats.errors) eio |= e.rc == mtd_error(ZEIO, 1) && e.count == 4;
  EXPECT_TRUE(eio);
  d.tx_error = 0;
  ASSERT_EQ(send(frame(100, 0x42)), 0);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 1u);
}

// A frame with the error bit, or a length the buffer cannot hold or that is
// shorter than the CRC, is counted and its slot posted again.
TEST_F(Mtd800, BadReceivedFramesRecycleTheirSlot) {
  struct {
    const char* what;
    bool error;
    int length;
    int rc;
  } cases[] = {{"error summary", true, -1, mtd_error(ZEIO, 2)},
               {"length past the buffer", false, 1523, mtd_error(ZEIO, 3)},
               {"length at its maximum", false, 4095, mtd_error(ZEIO, 3)},
               {"length under the CRC", false, 3, mtd_error(ZEIO, 3)}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    ASSERT_EQ(probe(), 0);
    open();
    expect_bad_frames_recycled(
        6, [&] { return d.deliver(frame(100, 0x55), c.error, c.length); }, frame(100, 0x66),
        [&](const bytes& f) { return d.deliver(f); });
    EXPECT_EQ(netdev->rx_stats.bad, 6u);
    EXPECT_EQ(netdev->rx_stats.errors[0].rc, c.rc);
  }
}

// Reception suspended at a full ring resumes once the driver posts buffers.
TEST_F(Mtd800, FullReceiveRingResumes) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  for (int i = 0; i < 4; i++) ASSERT_TRUE(d.deliver(frame(80, static_cast<uint8_t>(i))));
  EXPECT_FALSE(d.deliver(frame(80, 9)));
  net_device_poll(netdev);
  EXPECT_EQ(received().size(), 4u);
  EXPECT_TRUE(d.deliver(frame(80, 0x10)));
}

TEST_F(Mtd800, CloseIsBoundedWhenTheEnginesNeverStop) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  d.busy_stuck = true;
  uint64_t start = fake_time_microseconds();
  net_device_close(netdev);
  EXPECT_LE(fake_time_microseconds() - start, 200000u);
  EXPECT_EQ(d.regs.value(0x30), 0u);
  d.busy_stuck = false;
  open();
  ASSERT_TRUE(d.deliver(frame(70, 1)));
  net_device_poll(netdev);
  EXPECT_EQ(received().size(), 1u);
}

TEST_F(Mtd800, IdTable) {
  for (auto [device, name] : {std::pair<uint16_t, const char*>{0x0800, "mtd800"},
                              {0x0803, "mtd803"}, {0x0891, "mtd891"}}) {
    make(device);
    ASSERT_EQ(probe(), 0);
    EXPECT_STREQ(pcidev.dev.driver_name, name);
  }
}

// The stack over the driver and its fake, against real servers (skipped
// outside tests/netns/tap_http.sh nic).
class PeerFakeNicMtd800 : public tap_nic_test<fake_mtd800> {
 protected:
  fake_mtd800& make_device() override { return make(); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicMtd800, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
