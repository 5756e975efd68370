// Intel 10-gigabit driver against a register-level controller: address
// from either receive-address bank, open's programming, the data path,
// interrupt causes (receive miss, link change), bad received frames, a
// queue that never stops, and the proof against real peers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "drivers/ethernet/intel_10g.h"
#include "drivers/ethernet/intel_10g_vf.h"
#include "drivers/ethernet/intel_gig_vf.h"
#include "net/ethernet.h"
#include "tests/host/fake_intel_10g.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

constexpr uint32_t RD = 0x1000, TD = 0x6000;

class Intel10g : public pci_nic_test<fake_intel_10g> {};

bytes mac_of(uint32_t lo, uint32_t hi) {
  bytes m(6);
  std::memcpy(m.data(), &lo, 4);
  std::memcpy(m.data() + 4, &hi, 2);
  return m;
}

TEST_F(Intel10g, AddressFromTheFirstValidBank) {
  const uint32_t good_lo = 0x33221100 & ~1u, good_hi = 0x5544;
  const uint32_t other_lo = 0x0d0c0b0a & ~1u, other_hi = 0x0f0e;
  struct {
    const char* what;
    uint32_t ra[2][2];
    int rc;
    bytes mac;
  } cases[] = {
      {"first bank", {{good_lo, good_hi}, {other_lo, other_hi}}, 0, mac_of(good_lo, good_hi)},
      {"first bank all zero", {{0, 0}, {other_lo, other_hi}}, 0, mac_of(other_lo, other_hi)},
      {"first bank a group address", {{0x01, good_hi}, {other_lo, other_hi}}, 0,
       mac_of(other_lo, other_hi)},
      {"both group addresses", {{0x01, good_hi}, {0x03, other_hi}}, error(ZENOENT, MC_DRIVER, 0x67, 1),
       {}},
      {"both all zero", {{0, 0}, {0, 0}}, error(ZENOENT, MC_DRIVER, 0x67, 1), {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    std::memcpy(d.nvm_ra, c.ra, sizeof(c.ra));
    int resets = d.device_resets;
    ASSERT_EQ(probe(), c.rc);
    if (c.rc) {
      EXPECT_TRUE(list_empty(&net_devices));
      EXPECT_EQ(d.device_resets, resets + 2);  // reset, and reset again on the way out
      continue;
    }
    EXPECT_STREQ(pcidev.dev.driver_name, "82599-sfp");
    EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), c.mac);
    EXPECT_EQ(netdev->link_rc, 0);
  }
}

TEST_F(Intel10g, NoMemoryBarFailsProbe) {
  auto& d = make();
  d.fn->set32(0x10, 0);
  EXPECT_EQ(probe(), error(ZENODEV, MC_DRIVER, 0x67, 1));
  EXPECT_TRUE(list_empty(&net_devices));
}

TEST_F(Intel10g, OpenProgramsBothBanksAndCarriesFrames) {
  auto& d = make();
  // The second bank is empty in the NVM: open programs it as well.
  ASSERT_EQ(probe(), 0);
  const uint8_t la[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
  std::memcpy(netdev->ll_addr, la, 6);
  open();
  for (uint32_t ral : {0x5400u, 0xa200u}) {
    EXPECT_EQ(d.regs.value(ral), 0x105e0002u) << std::hex << ral;
    EXPECT_EQ(d.regs.value(ral + 4), 0x80003020u) << std::hex << ral;
  }
  EXPECT_EQ(d.regs.value(0x2100), 0x402u);        // 2 KiB buffers, header field kept
  EXPECT_EQ(d.regs.value(0x4268), 0x05f20000u);   // 1522-byte frames
  EXPECT_EQ(d.regs.value(0x2200) & 0x1000, 0u);
  EXPECT_EQ(d.rxq.pending(), 31u);
  EXPECT_EQ(d.regs.value(RD + 0x18), 31u);

  for (uint8_t tag : {0x11, 0x12}) ASSERT_EQ(send(frame(60, tag)), 0);
  ASSERT_EQ(d.sent.size(), 2u);
  EXPECT_EQ(d.sent[1], frame(60, 0x12));
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 2u);

  // Broadcast, and unicast to the programmed address; the device strips
  // the FCS only because open asked it to.
  bytes unicast = frame(1514, 0x23);
  std::memcpy(unicast.data(), la, 6);
  ASSERT_TRUE(d.deliver(frame(64, 0x22)));
  ASSERT_TRUE(d.deliver(unicast));
  net_device_poll(netdev);
  EXPECT_EQ(received(), (std::vector<bytes>{frame(64, 0x22), unicast}));
  EXPECT_EQ(d.rxq.pending(), 31u);

  // Close leaves both queues cleared and the device reset; open again works.
  net_device_close(netdev);
  EXPECT_EQ(d.regs.value(RD + 0x08), 0u);
  EXPECT_EQ(d.regs.value(TD), 0u);
  EXPECT_EQ(d.regs.value(0x3000) & 1, 0u);
  open();
  ASSERT_EQ(send(frame(60, 0x13)), 0);
  EXPECT_EQ(d.sent.back(), frame(60, 0x13));
}

TEST_F(Intel10g, FullTransmitRingAndInterruptMask) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  d.regs.value(0x4a80) = 0;  // the transmit engine holds the frames
  for (int i = 0; i < 31; i++) ASSERT_EQ(send(frame(60, static_cast<uint8_t>(i))), 0) << i;
  EXPECT_NE(send(frame(60, 31)), 0);
  EXPECT_EQ(netdev->tx_stats.bad, 1u);
  d.regs.value(0x4a80) = 1;
  d.regs.write(TD + 0x18, 4, d.regs.value(TD + 0x18));
  ASSERT_EQ(d.sent.size(), 31u);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 31u);
  EXPECT_EQ(send(frame(60, 32)), 0);

  net_device_irq(netdev, 1);
  EXPECT_EQ(d.regs.value(0x880), 0x120003u);
  net_device_irq(netdev, 0);
  EXPECT_EQ(d.regs.value(0x880), 0u);
}

TEST_F(Intel10g, ReceiveMissAndLinkChange) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  // Thirty-two frames at once: the last finds no buffer and the device
  // reports a miss; the driver counts it and refills.
  for (int i = 0; i < 31; i++) ASSERT_TRUE(d.deliver(frame(60, static_cast<uint8_t>(i))));
  EXPECT_FALSE(d.deliver(frame(60, 32)));
  net_device_poll(netdev);
  EXPECT_EQ(received().size(), 31u);
  EXPECT_EQ(netdev->rx_stats.bad, 1u);
  EXPECT_EQ(netdev->rx_stats.errors[0].rc, error(ZENOBUFS, MC_DRIVER, 0x67, 1));
  EXPECT_EQ(d.rxq.pending(), 31u);

  d.set_link(false);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->link_rc, NETDEV_LINK_DOWN);
  d.set_link(true);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->link_rc, 0);
}

TEST_F(Intel10g, BadReceivedFramesGiveTheirSlotsBack) {
  struct {
    const char* what;
    uint8_t errors;
    int length;
  } cases[] = {{"receive error", 0x01, -1}, {"length past the buffer", 0, 4000}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    ASSERT_EQ(probe(), 0);
    open();
    expect_bad_frames_recycled(
        20, [&] { return d.deliver(frame(100, 0x55), c.errors, c.length); }, frame(1514, 0x66),
        [&](const bytes& f) { return d.deliver(f); });
    EXPECT_EQ(netdev->rx_stats.bad, 20u);
  }
}

TEST_F(Intel10g, QueueThatNeverStopsIsClearedWithinABoundedWait) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  d.rxq.stuck = d.txq.stuck = true;
  uint64_t start = fake_time_microseconds();
  net_device_close(netdev);
  EXPECT_LE(fake_time_microseconds() - start, 250000u);
  for (uint32_t q : {RD, TD}) {
    EXPECT_EQ(d.regs.value(q), 0u);
    EXPECT_EQ(d.regs.value(q + 0x08), 0u);
  }
}

// The id tables of the 10-gigabit driver and of both virtual-function
// drivers, as the hardware names them.
TEST(IntelServerIds, TablesHoldEveryModel) {
  using ids = std::vector<std::pair<std::string, uint16_t>>;
  auto table = [](int (*probe)(pci_device*)) {
    ids out;
    for_each_table_entry(driver, pci_drivers) {
      if (driver->probe != probe) continue;
      for (uint32_t i = 0; i < driver->id_count; i++) {
        EXPECT_EQ(driver->ids[i].vendor, 0x8086);
        EXPECT_EQ(driver->ids[i].driver_data, 0u);
        out.emplace_back(driver->ids[i].name, driver->ids[i].device);
      }
    }
    return out;
  };
  EXPECT_EQ(table(tengig_probe),
            (ids{{"82599-kx4", 0x10f7}, {"82599-combo-backplane", 0x10f8}, {"82599-cx4", 0x10f9},
                 {"82599-sfp", 0x10fb}, {"82599-xaui", 0x10fc}, {"x540t", 0x1528},
                 {"82599-sfp-sf2", 0x154d}, {"82599en-sfp", 0x1557}, {"x540t1", 0x1560},
                 {"x550t2", 0x1563}, {"x552", 0x15ab}, {"x553t", 0x15c8}, {"x553-sfp", 0x15ce},
                 {"x553a", 0x15e4}, {"x553", 0x15e5}}));
  EXPECT_EQ(table(tengigvf_probe), (ids{{"82599-vf", 0x10ed}, {"x540-vf", 0x1515}, {"x550-vf", 0x1565},
                                        {"x552-vf", 0x15a8}, {"x557-vf", 0x15c5}}));
  EXPECT_EQ(table(vfgig_probe), (ids{{"igbvf", 0x10ca}, {"i350vf", 0x1520}}));
}

// The proof against real peers: a lease and a download through the rings.
class PeerFakeNicIntel10g : public tap_nic_test<fake_intel_10g> {
 protected:
  fake_intel_10g& make_device() override { return make(); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicIntel10g, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
