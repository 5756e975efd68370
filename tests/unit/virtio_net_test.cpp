// Virtio ring, PCI transport and network driver against a register-level
// virtio network device: probe over both interfaces, feature negotiation,
// queue set-up, transmit completion, receive refill, the configuration
// window, and the failures the device can cause.
#include <gtest/gtest.h>

#include <cstring>

#include "core/errors.h"
#include "drivers/bus/virtio_pci.h"
#include "drivers/ethernet/virtio_net.h"
#include "net/ethernet.h"
#include "tests/host/fake_virtio.h"
#include "tests/host/pci_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;
using kind = fake_virtio_net::kind;

namespace {

// Packs the base from bit 24 up and the module from bit 16, as a positive number. Only base and
// module count, so a table row matches whichever of several failures with the same pair came back.
constexpr int32_t err(uint32_t base, uint32_t module) {
  return static_cast<int32_t>(error_base_of(error(base, MC_DRIVER, module))) << 24 |
         static_cast<int32_t>(module) << 16;
}
// Base error and module of a status, for comparison with err().
int32_t what(int rc) {
  // Statuses are negative, so the sign goes first. The mask then clears the low 16 bits, which
  // tell apart failures that share a base and a module.
  uint32_t v = static_cast<uint32_t>(-rc);
  return static_cast<int32_t>(v & 0x7fff0000u);
}

class VirtioNet : public pci_nic_test<fake_virtio_net> {
 protected:
  // Hides the fixture's own make() to give the options a default, so a test can write make() for
  // the modern device.
  fake_virtio_net& make(fake_virtio_net::options o = {}) { return pci_nic_test::make(o); }
  virtio_net_nic* nic() { return priv<virtio_net_nic>(); }
};

TEST_F(VirtioNet, BothInterfacesProbeOpenAndCarryFrames) {
  struct {
    kind type;
    bool window;  // modern registers only through the configuration window
    // The device reports header plus frame: 12 + 60 = 72 on the modern interface, 10 + 60 = 70 on
    // the legacy one, whose header is two bytes shorter.
    size_t used_for_60;
  } cases[] = {{kind::modern, false, 72}, {kind::modern, true, 72}, {kind::legacy, false, 70}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.type == kind::legacy ? "legacy" : c.window ? "window" : "modern");
    fake_virtio_net::options o;
    o.type = c.type;
    o.bar_unassigned = c.window;
    auto& d = make(o);
    // Bit 5 is the MAC feature, without which probe fails. It has to be set before probe reads the
    // offer.
    if (c.type == kind::legacy) d.features = 1u << 5;
    ASSERT_EQ(probe(), 0);
    EXPECT_STREQ(pcidev.dev.driver_name, "virtio-net");
    EXPECT_EQ(memcmp(netdev->hw_addr, d.mac, 6), 0);
    EXPECT_EQ(netdev->link_rc, 0);
    EXPECT_EQ(netdev->dev, &pcidev.dev);
    EXPECT_EQ(nic()->virtio_version, c.type == kind::modern ? 1 : 0);
    // Modern probe leaves ACKNOWLEDGE|DRIVER; legacy writes only the reset.
    EXPECT_EQ(d.status, c.type == kind::modern ? 3 : 0);

    ASSERT_EQ(net_device_open(netdev), 0);
    // Bit 4 is DRIVER_OK, which both interfaces must set before the device may use the queues.
    EXPECT_EQ(d.status & 4, 4);
    if (c.type == kind::modern) {
      // ACKNOWLEDGE 1, DRIVER 2, DRIVER_OK 4 and FEATURES_OK 8 together.
      EXPECT_EQ(d.status, 0x0f);
      // The driver takes what is offered among bits 3 (MTU), 5 (MAC), 27, 32 and 33, and must
      // leave any other offered bit unaccepted.
      EXPECT_EQ(d.driver_features, d.features & 0x308000028ull);
      EXPECT_EQ(d.queues[0].size, 256);
      EXPECT_TRUE(d.queues[0].enabled && d.queues[1].enabled);
    } else {
      // DRIVER and DRIVER_OK, 2 + 4. The legacy interface has no FEATURES_OK step, so bit 8 stays
      // clear.
      EXPECT_EQ(d.status_writes.back(), 6);
      EXPECT_EQ(d.driver_features, 1u << 5);
    }
    EXPECT_EQ(d.rx_posted(), 8);

    bytes out = frame(60, 0x11);
    ASSERT_EQ(send(out), 0);
    ASSERT_EQ(d.sent.size(), 1u);
    EXPECT_EQ(d.sent[0], out);
    EXPECT_EQ(netdev->tx_stats.good, 0u);  // completed at the next poll
    net_device_poll(netdev);
    EXPECT_EQ(netdev->tx_stats.good, 1u);
    EXPECT_TRUE(list_empty(&netdev->tx_queue));

    bytes in = frame(60, 0x22);
    ASSERT_TRUE(d.deliver(in));
    uint8_t* used = d.dma.at<uint8_t>(d.queues[0].used);
    uint32_t used_len;
    // The used ring starts with two 16-bit fields, flags and index, and each element is a 32-bit
    // id followed by a 32-bit length. The length of element 0 is therefore at 4 + 4, and this is
    // the first frame on a fresh ring.
    memcpy(&used_len, used + 4 + 4, 4);
    EXPECT_EQ(used_len, c.used_for_60);
    net_device_poll(netdev);
    auto got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], in);
    EXPECT_EQ(d.rx_posted(), 8);  // refilled in the same poll
    // One acknowledgement for the poll that completed the transmit and one for the poll that took
    // the frame.
    EXPECT_GE(d.isr_reads, 2);
    // With interrupts off, a poll that finds nothing used reads no device
    // register; one with a completion acknowledges the status.
    int reads = d.isr_reads;
    net_device_poll(netdev);
    EXPECT_EQ(d.isr_reads, reads);
    ASSERT_EQ(send(frame(60, 0x33)), 0);
    net_device_poll(netdev);
    EXPECT_EQ(d.isr_reads, reads + 1);

    net_device_close(netdev);
    EXPECT_EQ(d.status, 0);
    drop();
  }
}

// The largest frame is the MTU plus the 14-byte Ethernet header, 9000 + 14 = 9014. The legacy path
// also raises the network device's own MTU, while the modern path leaves it at 1500 and only its
// buffers grow.
TEST_F(VirtioNet, ReceiveBuffersFollowTheMaximumFrameAndTheMtu) {
  struct {
    kind type;
    bool mtu_feature;
    uint16_t mtu;
    size_t max_pkt, netdev_mtu;
  } cases[] = {
      {kind::legacy, true, 9000, 9014, 9000},
      {kind::modern, true, 9000, 9014, 1500},
      {kind::modern, false, 9000, 1514, 1500},
      {kind::modern, true, 20, 1514, 1500},  // an MTU no IPv4 fits in is ignored
  };
  for (auto& c : cases) {
    fake_virtio_net::options o;
    o.type = c.type;
    auto& d = make(o);
    // Bit 5 offers the MAC address, bit 3 the MTU field and bit 32 the modern interface. The MTU
    // value counts only when bit 3 is offered, as the third case shows.
    d.features = (1u << 5) | (c.mtu_feature ? 1u << 3 : 0) | (c.type == kind::modern ? 1ull << 32 : 0);
    d.mtu = c.mtu;
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(netdev->max_pkt_len, c.max_pkt);
    EXPECT_EQ(netdev->mtu, c.netdev_mtu);
    ASSERT_EQ(net_device_open(netdev), 0);
    // The data descriptor of the first receive chain.
    auto* desc = d.dma.at<vring_desc>(d.queues[0].desc);
    // Each receive chain starts with a descriptor for the header alone, 12 bytes modern or 10
    // legacy, and the frame goes to the next descriptor.
    EXPECT_EQ(desc[0].len, 12u - (c.type == kind::legacy ? 2 : 0));
    // The buffer is four bytes larger than the largest frame: 1518 for 1514 and 9018 for 9014.
    EXPECT_EQ(desc[1].len, c.max_pkt + 4);
    drop();
  }
}

TEST_F(VirtioNet, ProbeFailuresLeaveNothingRegistered) {
  struct {
    const char* what;
    // Filled by position below: the fourth value leaves out the ISR capability, the fifth the
    // device-specific one, and the sixth sets the PCI device id.
    fake_virtio_net::options o;
    uint64_t features;
    bool stuck;
    // Module 0x5c is the network driver and 0x7f the transport under it, so the code also shows
    // which layer gave up.
    int32_t rc;
  } cases[] = {
      {"modern id without capabilities", {kind::legacy, false, false, false, false, 0x1041}, 1u << 5,
       false, err(ZENODEV, 0x5c)},
      {"no ISR capability", {kind::modern, false, false, true}, (1u << 5) | (1ull << 32), false,
       err(ZEINVAL, 0x5c)},
      {"no MAC feature", {}, 1ull << 32, false, err(ZEADDRNOTAVAIL, 0x5c)},
      {"no device-specific capability", {kind::modern, false, false, false, true}, (1u << 5) | (1ull << 32),
       false, err(ZEADDRNOTAVAIL, 0x5c)},
      {"reset never completes", {}, (1u << 5) | (1ull << 32), true, err(ZETIMEDOUT, 0x7f)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make(c.o);
    d.features = c.features;
    d.stuck_reset = c.stuck;
    EXPECT_EQ(what(probe()), c.rc);
    EXPECT_TRUE(list_empty(&net_devices));
    // Two cases remain here, the missing MAC feature and the missing device-specific capability.
    // Both fail after the device has been found usable, so probe has to reset it again.
    if (!c.stuck && c.o.type == kind::modern && !c.o.no_isr_cap) {
      EXPECT_EQ(d.status, 0) << "device left reset";
    }
    drop();
  }
}

// A PCI function has BARs 0 to 5, so a capability naming a higher one cannot be mapped. Probe must
// go on to the next capability of the same kind instead of failing.
TEST_F(VirtioNet, CapabilityNamingABarAboveFiveIsSkipped) {
  fake_virtio_net::options o;
  o.bad_cap_first = true;
  make(o);
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(nic()->vdev.common.mode, VIRTIO_REGION_MEMORY);
  EXPECT_EQ(nic()->vdev.common.base, fake_virtio_net::BAR_ADDR);
}

// Each fault is put in after a good probe, so only open can meet it. Open reports queue faults
// under its own module as ZENOENT, even for size 3, where the transport itself answers ZEINVAL.
TEST_F(VirtioNet, ModernOpenFailuresSetFailed) {
  struct {
    const char* what;
    int setup;  // 0 drop MAC feature, 1 refuse FEATURES_OK, 2 queue size 3, 3 size 0, 4 one queue
    int32_t rc;
  } cases[] = {
      {"MAC feature gone", 0, err(ZEINVAL, 0x5c)},
      {"FEATURES_OK refused", 1, err(ZEINVAL, 0x5c)},
      {"queue size 3", 2, err(ZENOENT, 0x5c)},
      {"queue size 0", 3, err(ZENOENT, 0x5c)},
      {"one queue", 4, err(ZENOENT, 0x5c)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    ASSERT_EQ(probe(), 0);
    switch (c.setup) {
      // Bit 5 was there at probe, so this fails only because open reads the offered features
      // again.
      case 0: d.features &= ~(1ull << 5); break;
      case 1: d.refuse_features_ok = true; break;
      // A split ring needs a power of two, because slots are found by taking a running index
      // modulo the size.
      case 2: d.queues[1].max_size = 3; break;
      case 3: d.queues[0].max_size = 0; break;
      case 4: d.num_queues = 1; break;
    }
    EXPECT_EQ(what(net_device_open(netdev)), c.rc);
    // Bit 0x80 is FAILED. It is added to the bits set earlier, hence the mask.
    EXPECT_EQ(d.status & 0x80, 0x80);
    // A failed open has to give up its queues and clear the pointer, or a later open or removal
    // would find stale ones.
    EXPECT_EQ(nic()->virtqueue, nullptr);
    drop();
  }
}

TEST_F(VirtioNet, TransportQueueSetUpCodes) {
  struct {
    uint16_t size;
    uint16_t queues;
    int32_t rc;
    // The device's maximum is capped at 256, so 1024 gives 256 while 64 stays 64. It is not looked
    // at when set-up fails.
    uint16_t chosen;
  } cases[] = {
      {1024, 2, 0, 256}, {64, 2, 0, 64}, {3, 2, err(ZEINVAL, 0x7f), 0},
      {0, 2, err(ZENOENT, 0x7f), 0}, {256, 1, err(ZENOENT, 0x7f), 0},
  };
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  for (auto& c : cases) {
    // A modern queue, once enabled, is released by a device reset, so every round starts with one.
    ASSERT_EQ(virtio_modern_reset(&nic()->vdev), 0);
    d.queues[0].max_size = d.queues[1].max_size = c.size;
    d.num_queues = c.queues;
    // Zeroed because both entries are freed at the end of the round, including those a failed
    // set-up never reached.
    virtqueue vqs[2] = {};
    int rc = virtio_modern_setup_queues(&nic()->vdev, 2, vqs, nic()->dma, 12);
    EXPECT_EQ(rc ? what(rc) : 0, c.rc) << c.size;
    if (!rc) EXPECT_EQ(d.queues[1].size, c.chosen);
    for (auto& vq : vqs) virtqueue_free_memory(&vq);
  }
}

TEST_F(VirtioNet, CloseAndReopenGiveFreshQueuesAndBuffers) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  ASSERT_EQ(net_device_open(netdev), 0);
  // Left unpolled on purpose: the frame sits in the used ring when the device closes and must not
  // turn up after the reopen, where just one frame is expected.
  ASSERT_TRUE(d.deliver(frame(100, 1)));
  net_device_close(netdev);
  EXPECT_EQ(d.rx_posted(), 0);
  ASSERT_EQ(net_device_open(netdev), 0);
  EXPECT_EQ(d.rx_posted(), 8);
  // The count has to fall back at close. If it kept its old value, the refill at reopen would
  // think the ring full and post nothing.
  EXPECT_EQ(nic()->rx_num_iobufs, 8u);
  // Reopening writes FEATURES_OK and DRIVER_OK onto the reset status.
  EXPECT_EQ(d.status, 0x0c);
  ASSERT_TRUE(d.deliver(frame(64, 2)));
  net_device_poll(netdev);
  EXPECT_EQ(received().size(), 1u);
}

TEST_F(VirtioNet, NotificationSkippedWhileTheDeviceAsksNotTo) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  ASSERT_EQ(net_device_open(netdev), 0);
  // The flag lives in the used ring and the driver reads it there, so it takes effect only once
  // process_tx() has written it.
  d.no_notify = true;
  d.process_tx();  // the device publishes its flag
  int before = d.queues[1].notifies;
  ASSERT_EQ(send(frame(60, 3)), 0);
  // Without a notification the frame must still be in the available ring, where the device's own
  // next pass finds it.
  EXPECT_EQ(d.queues[1].notifies, before);
  EXPECT_TRUE(d.sent.empty());
  d.process_tx();  // the device polls by itself
  EXPECT_EQ(d.sent.size(), 1u);
}

TEST_F(VirtioNet, TransmitRefusesWhenTheRingIsFull) {
  auto& d = make();
  // A frame takes two descriptors, header and data, so a ring of 8 holds four frames and the fifth
  // is refused.
  d.queues[1].max_size = 8;
  // The device ignores notifications, which keeps all four frames in the ring until process_tx()
  // is called.
  d.tx_on_notify = false;
  ASSERT_EQ(probe(), 0);
  ASSERT_EQ(net_device_open(netdev), 0);
  for (int i = 0; i < 4; i++) ASSERT_EQ(send(frame(60, static_cast<uint8_t>(i))), 0);
  EXPECT_EQ(what(send(frame(60, 9))), err(ZENOBUFS, 0x5c));
  // The refused frame is counted as an error at once and the four in the ring are left alone.
  EXPECT_EQ(netdev->tx_stats.bad, 1u);
  d.process_tx();
  // The descriptors come back only when the poll takes the used entries, and after that a send
  // succeeds again.
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 4u);
  EXPECT_EQ(send(frame(60, 10)), 0);
}

TEST_F(VirtioNet, DeviceReportedLengthsAndIdsAreBounded) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  ASSERT_EQ(net_device_open(netdev), 0);
  ASSERT_TRUE(d.deliver(frame(60, 1), 5));       // shorter than the header
  ASSERT_TRUE(d.deliver(frame(60, 2), 100000));  // longer than the buffer
  ASSERT_TRUE(d.deliver(frame(60, 3), -1, 4000));  // names no descriptor
  ASSERT_TRUE(d.deliver(frame(60, 4)));
  net_device_poll(netdev);
  auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], frame(60, 4));
  // The two bad lengths are charged to their buffers. The id 4000 is past the ring, so it leads to
  // no buffer and is passed over without being counted.
  EXPECT_EQ(netdev->rx_stats.bad, 2u);
  EXPECT_EQ(netdev->rx_stats.errors[0].rc, error(ZEIO, MC_DRIVER, 0x5c, 1));
}

// Runs the ring with no device: the test plays the device's part by writing the used ring itself.
TEST(VirtioRing, UsedIndexWrapsWhileSlotsTakeItModuloNum) {
  alignas(4096) static uint8_t block[3 * 4096 + 4096];
  virtqueue vq{};
  vring_lay_out(&vq.ring, 16, block);
  alignas(8) static uint8_t tokens[16 * 8];
  vq.tokens = tokens;
  // The available ring follows the descriptors directly: 16 descriptors of 16 bytes are 256 bytes.
  // The used ring then starts on the next page.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(vq.ring.avail), reinterpret_cast<uintptr_t>(vq.ring.desc) + 256);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(vq.ring.used) % 4096, 0u);
  // A fresh ring has all its descriptors linked into one free list through their next fields.
  for (uint32_t i = 0; i < 16; i++) EXPECT_EQ(vq.ring.desc[i].next, (i + 1) % 16);
  // Start just before the wrap.
  vq.ring.avail->idx = vq.ring.used->idx = vq.last_used_idx = 65530;
  virtio_modern_device none{};
  // No notification register, so vring_publish() can be given an empty device.
  vq.notification.mode = VIRTIO_REGION_NONE;
  int tokens_seen = 0;
  // The index passes 65535 in the sixth round. As 16 divides 65536, the slots run on in order from
  // 10 to 15 and then 0. Twenty chains of two also need 40 descriptors, so the ring lasts only if
  // each chain is given back.
  for (int round = 0; round < 20; round++) {
    int token_value = round + 1;
    vring_list_entry e[2] = {{0x1000, 10}, {0x2000, 60}};
    vring_add_buf(&vq, e, 1, 1, reinterpret_cast<void*>(static_cast<uintptr_t>(token_value)), 0);
    // Read before vring_publish() moves the index, so the slot at the current index is the one
    // just filled.
    uint16_t head = vq.ring.avail->ring[vq.ring.avail->idx % 16];
    // The outgoing entry comes first and is only read by the device. The incoming one is last, so
    // it carries the write flag and no next flag.
    EXPECT_EQ(vq.ring.desc[head].flags, VRING_DESC_F_NEXT);
    EXPECT_EQ(vq.ring.desc[vq.ring.desc[head].next].flags, VRING_DESC_F_WRITE);
    vring_publish(&none, 0, &vq, 1);
    // The device uses it.
    uint16_t slot = vq.ring.used->idx % 16;
    vq.ring.used->ring[slot] = {head, 70};
    vq.ring.used->idx++;
    ASSERT_TRUE(vring_has_used(&vq));
    uint32_t len = 0;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(vring_get_buf(&vq, &len)), static_cast<uintptr_t>(token_value));
    EXPECT_EQ(len, 70u);
    EXPECT_FALSE(vring_has_used(&vq));
    tokens_seen++;
  }
  EXPECT_EQ(tokens_seen, 20);
  // 65530 + 20 is 65550, which leaves 14 in 16 bits.
  EXPECT_EQ(vq.last_used_idx, static_cast<uint16_t>(65530 + 20));
}

TEST(VirtioRingDeath, EmptyChainOrNothingUsedHalts) {
  // The statement runs in a child process, so the halt ends that process and the pattern is
  // matched against what it printed.
  EXPECT_DEATH(
      {
        alignas(4096) static uint8_t block[4 * 4096];
        virtqueue vq{};
        vring_lay_out(&vq.ring, 16, block);
        vring_add_buf(&vq, nullptr, 0, 0, nullptr, 0);
      },
      "BUG: failure at drivers/bus/virtio_ring.cpp:[0-9]+/vring_add_buf\\(\\)!");
  // Both indices are zero on a new ring, so there is nothing to take and callers must ask
  // vring_has_used() first.
  EXPECT_DEATH(
      {
        alignas(4096) static uint8_t block[4 * 4096];
        virtqueue vq{};
        vring_lay_out(&vq.ring, 16, block);
        vring_get_buf(&vq, nullptr);
      },
      "BUG: failure at drivers/bus/virtio_ring.cpp:[0-9]+/vring_get_buf\\(\\)!");
}

}  // namespace
