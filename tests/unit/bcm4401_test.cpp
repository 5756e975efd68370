// Broadcom BCM4401 driver against a register-level controller: probe for
// each id with the address and PHY from the SPROM, the backplane bring-up
// and the PCI core's window, frames through both 8-entry rings and their
// end-of-table wrap, and the faults: a backplane or MAC that never leaves
// busy, a silent MDIO interface, a full transmit ring, received lengths and
// error flags out of range, memory beyond the controller's 1 GiB window,
// and error interrupts that rebuild the rings. Ends with the proof against
// real servers through the model's rings.
#include "drivers/ethernet/bcm4401.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "core/errors.h"
#include "core/malloc.h"
#include "net/ethernet.h"
#include "tests/host/fake_bcm4401.h"
#include "tests/host/netdev_errors.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

int bcm_error(uint32_t base) { return error(base, MC_DRIVER, BCM4401_MODULE); }


// The system heap served from memory the controller cannot reach (above
// 1 GiB) while it lives; everything taken from it must be given back first.
class high_heap {
 public:
  high_heap() {
    mem_ = mmap(nullptr, LEN, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(mem_, MAP_FAILED);
    EXPECT_GE(reinterpret_cast<uintptr_t>(mem_), 1ull << 30);
    saved_ = system_heap;
    heap_init_empty(&system_heap, nullptr);
    heap_add_region(mem_, LEN);
  }
  ~high_heap() {
    EXPECT_EQ(system_heap.used_bytes, 0u) << "memory of the high heap still in use";
    system_heap = saved_;
    munmap(mem_, LEN);
  }

 private:
  static constexpr size_t LEN = 1 << 20;
  void* mem_;
  heap saved_;
};

class Bcm4401 : public pci_nic_test<fake_bcm4401> {
 protected:
  bcm4401_nic* n() { return priv<bcm4401_nic>(); }
  fake_bcm4401& up() {
    auto& d = make();
    EXPECT_EQ(probe(), 0);
    if (netdev) open();
    return d;
  }
};

TEST_F(Bcm4401, ProbeOpenCloseForEachId) {
  for (auto [id, name] : {std::pair<uint16_t, const char*>{0x4401, "BCM4401"},
                          {0x170c, "BCM4401-B0"},
                          {0x4402, "BCM4401-B1"}}) {
    SCOPED_TRACE(name);
    auto& d = make(id, 5u);
    d.phy[1] &= ~0x0004;  // no cable
    ASSERT_EQ(probe(), 0);
    EXPECT_STREQ(pcidev.dev.driver_name, name);
    EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(d.mac, d.mac + 6));
    EXPECT_EQ(n()->phy, 5u);
    EXPECT_TRUE(net_device_link_ok(netdev)) << "reported up without looking";
    // First bring-up through the PCI core's window, which is put back.
    EXPECT_EQ(d.pci_intvec, 2u);
    EXPECT_EQ(d.pci_bridge, 0xcu);
    EXPECT_EQ(d.fn->get32(0x80), 0u);
    EXPECT_EQ(d.reg(0xf98), 0x10000u) << "core out of reset, clock on";
    open();
    EXPECT_TRUE(d.running());
    EXPECT_EQ(d.phy_resets, 1);
    EXPECT_TRUE(d.cam_valid[0]);
    EXPECT_EQ(bytes(d.cam[0], d.cam[0] + 6), bytes(d.mac, d.mac + 6));
    EXPECT_EQ(d.reg(0x428) & 1, 1u) << "address filter enabled";
    EXPECT_EQ(d.reg(0x404), 0x60eu);
    EXPECT_EQ(d.reg(0x408), 0x60eu);
    EXPECT_EQ(d.reg(0x210), 0x3du);
    EXPECT_EQ(d.reg(0x400) & 0xa, 2u);
    EXPECT_EQ(d.rx_room(), 8u);
    net_device_irq(netdev, 1);
    EXPECT_EQ(d.reg(0x024), 0x0101fc00u);
    net_device_irq(netdev, 0);
    EXPECT_EQ(d.reg(0x024), 0u);
    net_device_close(netdev);
    EXPECT_FALSE(d.running());
    EXPECT_EQ(n()->tx_ring, nullptr);
    EXPECT_EQ(n()->rx_ring, nullptr);
    remove();
    EXPECT_EQ(d.reg(0xf98) & 1, 1u) << "core left in reset";
  }
}

TEST_F(Bcm4401, ExternalPhySelected) {
  auto& d = make(uint16_t{0x4401}, 1u, false);
  ASSERT_EQ(probe(), 0);
  open();
  EXPECT_EQ(d.reg(0x42c) & 8, 8u);
}

TEST_F(Bcm4401, CarriesFramesRoundBothRings) {
  auto& d = up();
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(send(frame(60 + i, static_cast<uint8_t>(i))), 0);
    EXPECT_EQ(d.sent.back(), frame(60 + i, static_cast<uint8_t>(i)));
    net_device_poll(netdev);
    ASSERT_TRUE(d.deliver(frame(64 + i, static_cast<uint8_t>(0x80 + i))));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{frame(64 + i, static_cast<uint8_t>(0x80 + i))});
  }
  EXPECT_EQ(netdev->tx_stats.good, 20u);
  // Unicast to the station passes the address filter; to another does not.
  bytes to_us = frame(80, 0x31);
  std::memcpy(to_us.data(), d.mac, 6);
  bytes to_other = to_us;
  to_other[5] ^= 1;
  ASSERT_TRUE(d.deliver(to_other));
  ASSERT_TRUE(d.deliver(to_us));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{to_us});
  EXPECT_EQ(d.filtered, 1);
}

// Seven frames in flight at most: an eighth would bring the pointer back
// to where the controller stands, which it reads as an empty ring.
TEST_F(Bcm4401, SevenOutstandingAndTheEndOfTable) {
  auto& d = up();
  d.tx_hold = true;
  for (int i = 0; i < 7; i++) ASSERT_EQ(send(frame(60, static_cast<uint8_t>(i))), 0);
  EXPECT_EQ(send(frame(60, 7)), bcm_error(ZENOBUFS));
  d.send_held();
  ASSERT_EQ(d.sent.size(), 7u);
  for (int i = 0; i < 7; i++) EXPECT_EQ(d.sent[i], frame(60, static_cast<uint8_t>(i)));
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 7u);
  d.tx_hold = true;
  ASSERT_EQ(send(frame(60, 7)), 0);  // slot 7 carries the end of table
  EXPECT_EQ(load_le32(n()->tx_ring + 7 * 8), 0xf0000000u | 60);
  ASSERT_EQ(send(frame(61, 8)), 0);
  EXPECT_EQ(load_le32(n()->tx_ring), 0xe0000000u | 61);
  d.send_held();
  ASSERT_EQ(d.sent.size(), 9u);
  EXPECT_EQ(d.sent[7], frame(60, 7));
  EXPECT_EQ(d.sent[8], frame(61, 8));
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 9u);
}

// A transmit index from the controller past the frames handed over
// completes only those frames.
TEST_F(Bcm4401, TransmitIndexPastTheProducer) {
  auto& d = up();
  ASSERT_EQ(send(frame(60, 1)), 0);
  ASSERT_EQ(send(frame(60, 2)), 0);
  d.tx_index = 6;
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 2u);
  EXPECT_EQ(n()->tx_cons, 2u);
  d.tx_index = -1;
  ASSERT_EQ(send(frame(60, 3)), 0);
  EXPECT_EQ(d.sent.back(), frame(60, 3));
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 3u);
}

TEST_F(Bcm4401, BadFramesAreDroppedAndTheirSlotsRefilled) {
  struct {
    const char* what;
    uint8_t flags;
    int length;
  } cases[] = {{"1601 bytes without the check sequence", 0, 1605},
               {"largest length field", 0, 0xffff},
               {"shorter than the check sequence", 0, 3},
               {"error flag 0", 1, -1},
               {"error flag 3", 8, -1}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = up();
    expect_bad_frames_recycled(
        12, [&] { return d.deliver(frame(100, 0x55), c.flags, c.length); }, frame(1514, 0x66),
        [&](const bytes& f) { return d.deliver(f); });
    EXPECT_EQ(errors_of(netdev->rx_stats, bcm_error(ZEINVAL)), 12u);
  }
  // 1604 with the check sequence is the largest delivered.
  auto& d = up();
  ASSERT_TRUE(d.deliver(frame(100, 0x77), 0, 1604));
  net_device_poll(netdev);
  auto got = received();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 1600u);
  EXPECT_EQ(bytes(got[0].begin(), got[0].begin() + 100), frame(100, 0x77));
}

// A backplane, MAC or MDIO that never finishes: every wait is bounded and
// the driver goes on.
TEST_F(Bcm4401, HungResetsAreBounded) {
  struct {
    const char* what;
    bool fake_bcm4401::*knob;
    int phy_resets;
  } cases[] = {{"backplane busy", &fake_bcm4401::backplane_busy, 1},
               {"MAC disable never ends", &fake_bcm4401::disable_stuck, 1},
               {"MDIO silent", &fake_bcm4401::mdio_silent, 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    d.*c.knob = true;
    uint64_t start = fake_time_microseconds();
    ASSERT_EQ(probe(), 0);
    open();
    net_device_close(netdev);
    open();
    EXPECT_LT(fake_time_microseconds() - start, 10'000'000u);
    EXPECT_EQ(d.phy_resets, 2 * c.phy_resets);
    ASSERT_EQ(send(frame(60, 1)), 0);
    EXPECT_EQ(d.sent.size(), 1u);
  }
}

TEST_F(Bcm4401, ErrorInterruptRebuildsTheRings) {
  auto& d = up();
  d.tx_hold = true;
  ASSERT_EQ(send(frame(60, 1)), 0);
  ASSERT_EQ(send(frame(60, 2)), 0);
  ASSERT_TRUE(d.deliver(frame(70, 3)));
  int resets = d.core_resets;
  d.raise(1u << 12);
  net_device_poll(netdev);
  EXPECT_GT(d.core_resets, resets);
  EXPECT_EQ(netdev->tx_stats.bad, 2u) << "frames in flight completed as lost";
  EXPECT_EQ(errors_of(netdev->tx_stats, bcm_error(ZECANCELED)), 2u);
  EXPECT_EQ(received(), std::vector<bytes>{frame(70, 3)});
  EXPECT_TRUE(d.running());
  EXPECT_EQ(d.rx_room(), 8u);
  EXPECT_EQ(d.reg(0x020), 0u);
  d.tx_hold = false;
  ASSERT_EQ(send(frame(60, 4)), 0);
  EXPECT_EQ(d.sent.back(), frame(60, 4));
  ASSERT_TRUE(d.deliver(frame(70, 5)));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(70, 5)});
}

TEST_F(Bcm4401, MemoryBeyondTheWindowIsRefused) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  {
    high_heap beyond;
    EXPECT_EQ(net_device_open(netdev), bcm_error(ZENOTSUP));
  }
  open();
  {
    // A frame to send from there.
    high_heap beyond;
    io_buffer* iobuf = io_buffer_alloc(60);
    std::memset(io_buffer_put(iobuf, 60), 0xff, 60);
    EXPECT_EQ(net_device_transmit(netdev, iobuf), bcm_error(ZENOTSUP));
    EXPECT_TRUE(d.sent.empty());
  }
  {
    // A refill that finds only such buffers stops; reception goes on in
    // the slots still posted.
    high_heap beyond;
    ASSERT_TRUE(d.deliver(frame(60, 1)));
    net_device_poll(netdev);
    EXPECT_EQ(d.rx_room(), 6u) << "the pointer stops before the empty slot";
    EXPECT_EQ(n()->rx_buf[0], nullptr);
  }
  EXPECT_EQ(received(), std::vector<bytes>{frame(60, 1)});
  ASSERT_TRUE(d.deliver(frame(60, 2)));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(60, 2)});
  EXPECT_NE(n()->rx_buf[0], nullptr);
  EXPECT_EQ(d.dma_faults, 0);
}

class PeerFakeNicBcm4401 : public tap_nic_test<fake_bcm4401> {
 protected:
  fake_bcm4401& make_device() override { return make(); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicBcm4401, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
