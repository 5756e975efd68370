// vmxnet3 driver against a register-level adapter: the version handshake
// and reset at probe, the permanent address, activation and the shared
// area, transmit completion and the generation bit, receive refill and ring
// wrap, link events, and the values from the device that are not believed.
#include <gtest/gtest.h>

#include <cstring>

#include "core/errors.h"
#include "drivers/ethernet/vmxnet3.h"
#include "net/ethernet.h"
#include "tests/host/fake_vmxnet3.h"
#include "tests/host/pci_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Base error and module of a status.
int32_t what(int rc) { return static_cast<int32_t>(static_cast<uint32_t>(-rc) & 0x7fff0000u); }
// Strips a freshly built status the same way as a returned one, so two statuses compare equal when
// they agree in bits 16 to 30; the sign and the low 16 bits play no part.
int32_t err(uint32_t base) {
  return what(error(base, MC_DRIVER, VMXNET3_MODULE));
}

// Copied with memcpy because the areas read are raw bytes, where a cast pointer would break the
// aliasing and alignment rules.
uint32_t get32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
uint64_t get64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

// SetUp makes the adapter but does not probe it, so a test can still change registers or set a
// fault before the driver first sees the device.
class Vmxnet3 : public pci_nic_test<fake_vmxnet3> {
 protected:
  void SetUp() override {
    pci_nic_test::SetUp();
    make();
  }
  void open() {
    ASSERT_EQ(probe(), 0);
    pci_nic_test::open();
  }
  vmxnet3_nic* nic() { return priv<vmxnet3_nic>(); }
  bool has_error(const net_device_statistics& s, int32_t e) {
    // A slot with a zero count is skipped, so whatever rc it holds never counts as a match.
    for (auto& slot : s.errors)
      if (slot.count && what(slot.rc) == e) return true;
    return false;
  }
};

TEST_F(Vmxnet3, ProbeSelectsVersionsResetsAndReadsTheAddress) {
  ASSERT_EQ(probe(), 0);
  EXPECT_STREQ(pcidev.dev.driver_name, "vmxnet3");
  EXPECT_EQ(dev->revision_select, 1u);
  EXPECT_EQ(dev->upt_select, 1u);
  EXPECT_EQ(dev->resets, 1);
  EXPECT_EQ(memcmp(netdev->hw_addr, dev->mac, 6), 0);
  EXPECT_EQ(netdev->link_rc, 0);
  EXPECT_EQ(netdev->dev, &pcidev.dev);
}

TEST_F(Vmxnet3, ProbeFailuresLeaveNothingRegistered) {
  // A device that refuses revision 1 answers the reset with a failure.
  dev->bar1.at(0x00).on_write = [this](uint64_t) { dev->revision_select = 2; };
  // The hook stores 2 whatever the driver selects, so the reset that follows is refused.
  EXPECT_NE(probe(), 0);
  EXPECT_EQ(netdev, nullptr);
  EXPECT_EQ(net_device_find("net0"), nullptr);

  make();
  dev->fn->set32(0x14, 0);  // BAR 1 unassigned
  EXPECT_EQ(what(probe()), err(ZENODEV));
  EXPECT_EQ(net_device_find("net0"), nullptr);
}

TEST_F(Vmxnet3, OpenSharesTheAreaAndActivates) {
  ASSERT_EQ(probe(), 0);
  netdev->ll_addr[5] = 0x99;  // a locally set address goes to the device
  ASSERT_EQ(net_device_open(netdev), 0);
  EXPECT_TRUE(dev->active);
  // The address goes out low byte first: 00:0c:29:12 reads as 0x12290c00 here, and the last two
  // bytes, 34 and the locally set 99, as 0x9934 below.
  EXPECT_EQ(dev->bar1.value(0x28), 0x12290c00u);
  EXPECT_EQ(dev->bar1.value(0x30), 0x9934u);
  uint8_t* ds = dev->area();
  ASSERT_NE(ds, nullptr);
  // The device is told only of the shared part, so stepping back by its offset gives the base that
  // the ring and queue offsets below are measured from.
  uint8_t* b = ds - VMXNET3_AREA_SHARED;  // the driver's area
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 512, 0u);
  EXPECT_EQ(get32(ds + 0x00), 0xBABEFEE1u);
  EXPECT_EQ(get32(ds + 0x08), 0x5A75766Fu);
  EXPECT_EQ(get32(ds + 0x10), 1u);
  EXPECT_EQ(get32(ds + 0x14), 1u);
  // Addresses in the area are bus addresses; dma.at turns them back into host pointers for the
  // comparison.
  EXPECT_EQ(dev->dma.at(get64(ds + 0x28)), b + 0x800);
  EXPECT_EQ(get32(ds + 0x34), 512u);
  EXPECT_EQ(get32(ds + 0x38), 1522u);
  EXPECT_EQ(ds[0x3E], 1);
  EXPECT_EQ(ds[0x3F], 1);
  EXPECT_EQ(ds[0x51], 1);
  EXPECT_EQ(get32(ds + 0x6C), 1u);
  EXPECT_EQ(get32(ds + 0x78), 0x0Du);
  // Each row holds the offsets of a queue's descriptor, its ring and its completion ring: transmit
  // first, then receive. The rings lie 0x200 apart, which is 32 entries of 16 bytes.
  struct {
    uint32_t q, ring, comp;
  } qs[] = {{0x800, 0x000, 0x200}, {0x900, 0x400, 0x600}};
  for (auto& q : qs) {
    EXPECT_EQ(dev->dma.at(get64(b + q.q + 0x10)), b + q.ring);
    // The optional ring between the two is not used, so its address here and its size at +0x3C
    // must both be zero.
    EXPECT_EQ(get64(b + q.q + 0x18), 0u);
    EXPECT_EQ(dev->dma.at(get64(b + q.q + 0x20)), b + q.comp);
    EXPECT_EQ(get32(b + q.q + 0x38), 32u);
    EXPECT_EQ(get32(b + q.q + 0x3C), 0u);
    EXPECT_EQ(get32(b + q.q + 0x40), 32u);
  }
  EXPECT_EQ(dev->rx_posted(), 8);
  // The receive doorbell must come after a barrier in the access log, or the device could be told
  // of descriptors whose contents are not yet visible to it.
  int rx = hw.last_write(fake_vmxnet3::BAR0_ADDR + 0x800);
  EXPECT_TRUE(hw.barrier_between(0, rx));

  net_device_close(netdev);
  EXPECT_EQ(dev->quiesces, 1);
  EXPECT_EQ(dev->commands.back(), 0xCAFE0002u);
  EXPECT_EQ(nic()->area, nullptr);
}

TEST_F(Vmxnet3, RefusedActivationFailsOpenAndStopsTheDevice) {
  ASSERT_EQ(probe(), 0);
  dev->refuse_activate = true;
  EXPECT_EQ(what(net_device_open(netdev)), err(ZEIO));
  EXPECT_EQ(nic()->area, nullptr);
  // A refused open ends with the same command as a normal close and gives the area back, which is
  // what lets the second open below start afresh.
  EXPECT_EQ(dev->commands.back(), 0xCAFE0002u);
  dev->refuse_activate = false;
  ASSERT_EQ(net_device_open(netdev), 0);
  EXPECT_EQ(dev->rx_posted(), 8);
}

TEST_F(Vmxnet3, TransmitCompletesAcrossGenerationsAndRefusesTheThirtySecond) {
  open();
  // Three laps of the ring: the generation written flips each lap.
  for (int i = 0; i < 70; i++) {
    // Length and fill both change with i, so a stale slot sent again would not match. 70 frames
    // are two laps of 32 and six more.
    bytes f = frame(60 + i, static_cast<uint8_t>(i));
    ASSERT_EQ(send(f), 0);
    dev->process_tx();
    ASSERT_EQ(dev->sent.back(), f);
    net_device_poll(netdev);
  }
  EXPECT_EQ(netdev->tx_stats.good, 70u);
  EXPECT_TRUE(list_empty(&netdev->tx_queue));

  // One of the 32 slots stays free, so 31 frames fill the ring.
  for (int i = 0; i < 31; i++) ASSERT_EQ(send(frame(60, 1)), 0);
  io_buffer* extra = io_buffer_alloc(60);
  io_buffer_put(extra, 60);
  EXPECT_EQ(what(net_device_transmit(netdev, extra)), err(ZENOBUFS));
  // A completion with a stale generation is not taken.
  dev->process_tx();
  // tx_comp already points past the last completion written, hence the step back by one. Bit 31 of
  // the word at +12 is the generation; flipping it makes the entry look unwritten, so the poll
  // takes 30 and stops.
  uint8_t* c = dev->tx_comp_ring.slot(dev->tx_comp - 1);
  uint32_t flags = get32(c + 12) ^ 0x80000000u;
  memcpy(c + 12, &flags, 4);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 70u + 30u);
  flags ^= 0x80000000u;
  memcpy(c + 12, &flags, 4);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 70u + 31u);
}

TEST_F(Vmxnet3, BogusTransmitCompletionsAreCountedNotBelieved) {
  open();
  ASSERT_EQ(send(frame(60, 1)), 0);
  // An index beyond the ring lands on an empty slot; a completion with
  // nothing in flight is ignored.
  dev->tx_complete(0xfff);
  dev->tx_complete(0);
  dev->tx_complete(0);
  // The first completion uses up the only frame in flight, so tx_cons catches up with tx_prod and
  // the two for index 0 stay unread in the ring.
  net_device_poll(netdev);
  EXPECT_TRUE(has_error(netdev->tx_stats, err(ZENOTTY)));
  EXPECT_EQ(netdev->tx_stats.good, 0u);
  EXPECT_EQ(nic()->tx_cons, nic()->tx_prod);
  // The next frame in flight lets the waiting completion through.
  ASSERT_EQ(send(frame(60, 2)), 0);
  net_device_poll(netdev);
  // The waiting completion names index 0, so it is the first frame that completes here, not the
  // one just sent.
  EXPECT_EQ(netdev->tx_stats.good, 1u);
  EXPECT_EQ(nic()->tx_cons, nic()->tx_prod);
}

TEST_F(Vmxnet3, ReceiveRefillsAndWraps) {
  open();
  // 80 frames go round the 32 slots two and a half times with only eight buffers posted, so each
  // poll must refill what it took.
  for (int i = 0; i < 80; i++) {
    bytes f = frame(60 + i % 40, static_cast<uint8_t>(i));
    ASSERT_TRUE(dev->deliver(f));
    net_device_poll(netdev);
    auto got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], f);
    EXPECT_EQ(dev->rx_posted(), 8);
  }
  // Buffers start two bytes in.
  uint8_t* d = dev->rx_ring.slot(dev->rx_next);
  // With the 14-byte Ethernet header after them, the two bytes put the IP header at offset 16, on
  // a four-byte boundary.
  EXPECT_EQ(get64(d) % 4, 2u);
}

TEST_F(Vmxnet3, BadReceiveCompletionsAreErrors) {
  open();
  // A -1 leaves the index as the model would give it. The last index, 116, is 20 modulo 32, a slot
  // with no buffer while only eight are posted near the start of the ring.
  struct {
    int64_t len, index;
    int32_t e;
  } cases[] = {{1600, -1, err(ZEIO)}, {0x3fff, -1, err(ZEIO)}, {60, 20 + 32 * 3, err(ZENOTTY)}};
  for (auto& c : cases) {
    ASSERT_TRUE(dev->deliver(frame(60, 1), c.len, c.index));
    net_device_poll(netdev);
    EXPECT_TRUE(received().empty());
    EXPECT_TRUE(has_error(netdev->rx_stats, c.e));
  }
  EXPECT_EQ(dev->rx_posted(), 8 - 1);  // the last one's buffer stays posted
  // The driver still counts eight because the completion named another slot, while the model has
  // used one up.
  EXPECT_EQ(nic()->rx_fill, 8u);
}

TEST_F(Vmxnet3, EventsDriveLinkAndCountQueueErrors) {
  open();
  dev->link = false;
  dev->raise(4);
  net_device_poll(netdev);
  EXPECT_NE(netdev->link_rc, 0);
  EXPECT_EQ(dev->ecr_acked, 4u);
  dev->link = true;
  dev->raise(4);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->link_rc, 0);

  dev->raise(1 | 2 | 0x10);
  net_device_poll(netdev);
  // Two queue errors arrive together, yet the queue status is asked for once.
  EXPECT_EQ(dev->queue_status, 1);
  EXPECT_TRUE(has_error(netdev->tx_stats, err(ZEPIPE)));
  EXPECT_TRUE(has_error(netdev->rx_stats, err(ZEPIPE)));
  EXPECT_TRUE(has_error(netdev->rx_stats, err(ZENODEV)));
  // The event word in the shared area must be clear again, or the next poll would handle the same
  // events twice.
  EXPECT_EQ(get32(dev->area() + 0x2B8), 0u);
}

TEST_F(Vmxnet3, CloseCancelsFramesInFlight) {
  open();
  // process_tx is not called, so all three are still with the device when it is closed.
  for (int i = 0; i < 3; i++) ASSERT_EQ(send(frame(60, 1)), 0);
  net_device_close(netdev);
  EXPECT_EQ(netdev->tx_stats.bad, 3u);
  EXPECT_TRUE(has_error(netdev->tx_stats, err(ZECANCELED)));
  EXPECT_TRUE(list_empty(&netdev->tx_queue));
  // Counters restart with the rings.
  ASSERT_EQ(net_device_open(netdev), 0);
  // It stood at 3 before the close; the new rings are empty, so a count carried over would point
  // at the wrong slot.
  EXPECT_EQ(nic()->tx_prod, 0u);
  ASSERT_EQ(send(frame(60, 2)), 0);
  dev->process_tx();
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 1u);
}

}  // namespace
