// 3C940-family driver against a register-level controller of each
// generation and PHY kind: identification and refusals, one and two ports,
// frames through both rings, flow control from both ends' pause abilities,
// seven transmissions outstanding, received frames with bad status or
// lengths out of range, a descriptor block out of the chip's reach, link loss and return, a PHY interface that never
// finishes, forced speed set-up. Ends with the proof against real servers.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/malloc.h"
#include "drivers/ethernet/g3c940.h"
#include "net/ethernet.h"
#include "tests/host/fake_g3c940.h"
#include "tests/host/fake_netdev.h"
#include "tests/host/host_heap.h"
#include "tests/host/netdev_errors.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

// The net device the driver bound, from its private record.
net_device* fake_g3c940::bound_netdev(pci_device* pci) const {
  auto* hwrec = static_cast<g3c940_hw*>(pci_get_drvdata(pci));
  return hwrec ? hwrec->netdev[0] : nullptr;
}

namespace {

int g_error(uint32_t base) { return error(base, MC_DRIVER, G3C940_MODULE); }

using model = fake_g3c940::model;

class G3c940 : public pci_nic_test<fake_g3c940> {
 protected:
  g3c940_port* port() { return priv<g3c940_port>(); }
  g3c940_hw* hwrec() { return port()->hw; }
  // Probed, opened and polled until the link is up.
  fake_g3c940& up(model m = fake_g3c940::yu_copper()) {
    auto& d = make(m);
    EXPECT_EQ(probe(), 0);
    if (!netdev) return d;
    open();
    net_device_poll(netdev);
    EXPECT_TRUE(net_device_link_ok(netdev));
    return d;
  }
};

struct named_model {
  const char* what;
  model m;
};
const named_model models[] = {
    {"YU copper", fake_g3c940::yu_copper()},
    {"GE external copper PHY", fake_g3c940::ge_copper()},
    {"GE internal fibre PHY", fake_g3c940::ge_fibre()},
};

TEST_F(G3c940, EveryGenerationCarriesFramesRoundBothRings) {
  for (const auto& c : models) {
    SCOPED_TRACE(c.what);
    auto& d = make(c.m);
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(d.mac[0], d.mac[0] + 6));
    EXPECT_EQ(hwrec()->ports, 1u);
    EXPECT_GE(d.resets, 1);
    open();
    net_device_poll(netdev);
    ASSERT_TRUE(net_device_link_ok(netdev));
    EXPECT_EQ(port()->speed, 1000u);
    EXPECT_EQ(port()->duplex, 1u);
    for (int i = 0; i < 20; i++) {
      bytes out = frame(60 + i, static_cast<uint8_t>(i));
      ASSERT_EQ(send(out), 0);
      EXPECT_EQ(d.sent.back(), out);
      bytes in = frame(64 + 70 * i, static_cast<uint8_t>(0x80 + i));
      ASSERT_TRUE(d.deliver(in));
      net_device_poll(netdev);
      EXPECT_EQ(received(), std::vector<bytes>{in});
    }
    EXPECT_EQ(netdev->tx_stats.good, 20u);
    // A unicast frame reaches the station address the MAC was given.
    bytes to_us = frame(80, 0x5a);
    std::copy(netdev->ll_addr, netdev->ll_addr + 6, to_us.begin());
    ASSERT_TRUE(d.deliver(to_us));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{to_us});
    net_device_close(netdev);
    EXPECT_FALSE(d.deliver(frame(60, 1)));
    EXPECT_EQ(d.port1_writes, 0) << "a single-port board's second port touched";
    remove();
    EXPECT_EQ(pci_get_drvdata(&pcidev), nullptr);
  }
}

TEST_F(G3c940, RefusesUnsupportedChips) {
  struct {
    const char* what;
    uint8_t chip, phy_type;
  } cases[] = {{"GE with PHY type 2", 0x0a, 2}, {"GE with PHY type 15", 0x0a, 15},
               {"chip below the GE generation", 0x09, 0}, {"chip past the YU generation", 0xb3, 0},
               {"no chip", 0x00, 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    model m = fake_g3c940::yu_copper();
    m.chip_id = c.chip;
    m.phy_type = c.phy_type;
    make(m);
    EXPECT_EQ(probe(), g_error(ZEOPNOTSUPP));
    EXPECT_EQ(net_device_find("net0"), nullptr);
    EXPECT_EQ(pci_get_drvdata(&pcidev), nullptr);
  }
}

TEST_F(G3c940, DualPortBoardRunsEachPortOnItsOwnWire) {
  for (const auto& m : {fake_g3c940::yu_copper(true), fake_g3c940::ge_copper(true)}) {
    SCOPED_TRACE(m.chip_id);
    auto& d = make(m);
    ASSERT_EQ(probe(), 0);
    net_device* second = hwrec()->netdev[1];
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(bytes(second->hw_addr, second->hw_addr + 6), bytes(d.mac[1], d.mac[1] + 6));
    ASSERT_EQ(net_device_open(second), 0);
    net_device_poll(second);
    ASSERT_TRUE(net_device_link_ok(second));
    EXPECT_FALSE(d.deliver(frame(60, 1), 0)) << "port 0 is not open";
    io_buffer* iobuf = io_buffer_alloc(70);
    memcpy(io_buffer_put(iobuf, 70), frame(70, 0x71).data(), 70);
    ASSERT_EQ(net_device_transmit(second, iobuf), 0);
    EXPECT_EQ(d.sent1, std::vector<bytes>{frame(70, 0x71)});
    EXPECT_TRUE(d.sent.empty());
    ASSERT_TRUE(d.deliver(frame(90, 0x72), 1));
    net_device_poll(second);
    io_buffer* in = net_device_receive_dequeue(second);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(bytes(in->data, in->tail), frame(90, 0x72));
    io_buffer_free(in);
    open();
    net_device_poll(netdev);
    EXPECT_TRUE(net_device_link_ok(netdev));
    ASSERT_EQ(send(frame(61, 0x70)), 0);
    EXPECT_EQ(d.sent, std::vector<bytes>{frame(61, 0x70)});
    // Each port's interrupt bits come and go on their own.
    EXPECT_EQ(d.r32(0x0c) & 0x3c292082, 0x3c292082u);
    net_device_close(second);
    EXPECT_EQ(d.r32(0x0c) & 0x3c292082, 0x28210080u);
  }
}

TEST_F(G3c940, SecondPortThatCannotRegisterLeavesTheFirstWorking) {
  auto& d = make(fake_g3c940::yu_copper(true));
  fake_nic* other = fake_nic_alloc(d.mac[1]);  // already holds port 1's address
  ASSERT_EQ(net_device_register(other->netdev), 0);
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(hwrec()->netdev[1], nullptr);
  open();
  net_device_poll(netdev);
  ASSERT_EQ(send(frame(60, 3)), 0);
  EXPECT_EQ(d.sent.back(), frame(60, 3));
  remove();
  fake_nic_free(other);
}

TEST_F(G3c940, SevenTransmissionsOutstanding) {
  auto& d = up();
  d.tx_hold = true;
  for (int i = 0; i < 7; i++) ASSERT_EQ(send(frame(60, static_cast<uint8_t>(i))), 0);
  EXPECT_EQ(send(frame(60, 7)), g_error(ZEBUSY));
  EXPECT_EQ(errors_of(netdev->tx_stats, g_error(ZEBUSY)), 1u);
  d.send_held();
  ASSERT_EQ(d.sent.size(), 7u);
  for (int i = 0; i < 7; i++) EXPECT_EQ(d.sent[i], frame(60, static_cast<uint8_t>(i)));
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 7u);
  for (int i = 0; i < 10; i++) {
    ASSERT_EQ(send(frame(60, static_cast<uint8_t>(0x40 + i))), 0);
    EXPECT_EQ(d.sent.back(), frame(60, static_cast<uint8_t>(0x40 + i)));
    net_device_poll(netdev);
  }
  EXPECT_EQ(netdev->tx_stats.good, 17u);
}

TEST_F(G3c940, BadReceivedFramesAreErrorsAndTheirSlotsComeBack) {
  struct {
    const char* what;
    int length, status_length;
    bool bad;
  } cases[] = {
      {"error bits in the status", -1, -1, true},
      {"status length differs from the control word", 100, 99, false},
      {"length past the buffer", 1600, 1600, false},
      {"largest length", 0xffff, 0xffff, false},
  };
  for (const auto& mm : {fake_g3c940::yu_copper(), fake_g3c940::ge_copper()}) {
    for (auto& c : cases) {
      SCOPED_TRACE(c.what);
      auto& d = up(mm);
      uint32_t before = errors_of(netdev->rx_stats, g_error(ZEIO));
      expect_bad_frames_recycled(
          20, [&] { return d.deliver(frame(100, 0x55), 0, c.length, c.status_length, c.bad); },
          frame(1536, 0x66), [&](const bytes& f) { return d.deliver(f); });
      EXPECT_EQ(errors_of(netdev->rx_stats, g_error(ZEIO)) - before, 20u);
    }
  }
}

// The chain holds 32-bit addresses: a block from memory above 4 GiB is
// refused and nothing is left behind.
TEST_F(G3c940, DescriptorBlockOutOfReach) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  size_t len = 1 << 20;
  void* high = std::aligned_alloc(4096, len);
  if (reinterpret_cast<uintptr_t>(high) >> 32 == 0) {
    std::free(high);
    GTEST_SKIP() << "the host heap lies below 4 GiB";
  }
  {
    fresh_heap heap;
    heap_init_empty(&system_heap, nullptr);  // nothing but the high memory
    heap_add_region(high, len);
    EXPECT_EQ(net_device_open(netdev), g_error(ZEINVAL));
    EXPECT_EQ(port()->desc, nullptr);
    EXPECT_EQ(port()->rx.elements, nullptr);
  }
  std::free(high);
  open();  // from the usual heap
  net_device_poll(netdev);
  ASSERT_TRUE(d.deliver(frame(64, 9)));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(64, 9)});
}

// Without memory for new receive buffers the descriptors still go back to
// the chip, empty, and the ring moves on; reception resumes once memory
// returns.
TEST_F(G3c940, ReceiveRefillWithoutMemory) {
  auto& d = up();
  std::vector<bytes> ring_full;
  for (int i = 0; i < 8; i++) {
    ring_full.push_back(frame(70, static_cast<uint8_t>(i)));
    ASSERT_TRUE(d.deliver(ring_full.back()));
  }
  {
    fresh_heap heap;
    heap_init_empty(&system_heap, nullptr);  // every allocation fails
    net_device_poll(netdev);
  }
  EXPECT_EQ(received(), ring_full);
  for (int i = 0; i < 8; i++) {
    g3c940_element* e = &port()->rx.elements[i];
    EXPECT_EQ(load_le32(e->desc), 0xc8560000u) << i;
    EXPECT_EQ(e->iobuf, nullptr);
  }
  EXPECT_EQ(port()->rx.oldest, &port()->rx.elements[0]);
  EXPECT_FALSE(d.deliver(frame(70, 9))) << "the chip had nowhere to put it";
  net_device_poll(netdev);
  for (int i = 0; i < 20; i++) {
    bytes f = frame(80, static_cast<uint8_t>(0x10 + i));
    ASSERT_TRUE(d.deliver(f)) << i;
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{f});
  }
}

TEST_F(G3c940, LinkLossAndReturn) {
  for (const auto& c : models) {
    SCOPED_TRACE(c.what);
    auto& d = up(c.m);
    d.set_cable(0, false);
    net_device_poll(netdev);
    EXPECT_FALSE(net_device_link_ok(netdev));
    EXPECT_FALSE(d.deliver(frame(60, 1)));
    d.set_cable(0, true);
    net_device_poll(netdev);
    ASSERT_TRUE(net_device_link_ok(netdev));
    ASSERT_TRUE(d.deliver(frame(60, 2)));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{frame(60, 2)});
    ASSERT_EQ(send(frame(60, 3)), 0);
    EXPECT_EQ(d.sent.back(), frame(60, 3));
  }
}

// A PHY interface that stays busy: every wait is bounded, writes report it,
// reads give what the interface's data register holds, and the port opens
// without link.
TEST_F(G3c940, PhyInterfaceThatNeverFinishes) {
  for (const auto& mm : {fake_g3c940::yu_copper(), fake_g3c940::ge_copper()}) {
    SCOPED_TRACE(mm.chip_id);
    auto& d = make(mm);
    d.phy_stuck = true;
    ASSERT_EQ(probe(), 0);
    open();
    net_device_poll(netdev);
    EXPECT_FALSE(net_device_link_ok(netdev));
    if (mm.chip_id == 0x0a) {
      EXPECT_EQ(g3c940_ge_phy_write(hwrec(), 0, 0, 0x1200), g_error(ZEIO));
      EXPECT_EQ(g3c940_ge_phy_read(hwrec(), 0, 2), d.ge_mac(0, 0x38));  // the first value read
    } else {
      EXPECT_EQ(g3c940_yu_phy_write(hwrec(), 0, 0, 0x1200), g_error(ZEIO));
      EXPECT_EQ(g3c940_yu_phy_read(hwrec(), 0, 2), 0);
    }
  }
}

// Flow control from what each end offers, on every generation: the copper
// PHYs resolve it from the advertisement the driver wrote and the
// partner's (the driver reads the result), the GE fibre port from the
// partner's page and the requested mode; each outcome programs the MAC.
TEST_F(G3c940, FlowControlFollowsBothEnds) {
  struct {
    uint32_t requested;
    uint8_t partner;  // bit 0 pause, bit 1 asymmetric
    uint32_t resolved;
  } cases[] = {
      {4, 3, 4}, {4, 1, 4}, {4, 2, 2}, {4, 0, 1},  // offering both
      {3, 3, 4}, {3, 2, 1}, {3, 0, 1},             // pause only
      {2, 3, 3}, {2, 1, 1}, {2, 2, 1},             // asymmetric only
      {1, 3, 1},                                   // none
  };
  for (const auto& g : models) {
    for (auto& c : cases) {
      SCOPED_TRACE(testing::Message() << g.what << ": requested " << c.requested << " partner "
                                      << int(c.partner));
      auto& d = make(g.m);
      ASSERT_EQ(probe(), 0);
      port()->flow_requested = c.requested;
      open();
      // The partner negotiates after the open, as a link takes its time.
      d.set_cable(0, false);
      net_device_poll(netdev);
      ASSERT_FALSE(net_device_link_ok(netdev));
      d.partner_pause[0] = c.partner;
      d.set_cable(0, true);
      net_device_poll(netdev);
      ASSERT_TRUE(net_device_link_ok(netdev));
      EXPECT_EQ(port()->flow_status, c.resolved);
      bool sends = c.resolved == G3C940_FLOW_ONE_WAY_3 || c.resolved == G3C940_FLOW_BOTH;
      if (g.m.chip_id == 0x0a) {
        bool bit10 = c.resolved == G3C940_FLOW_NONE || c.resolved == G3C940_FLOW_ONE_WAY_3;
        EXPECT_EQ((d.ge_mac(0, 0) & 0x400) != 0, bit10);
        uint32_t m124 = d.ge_mac(0, 0x124) | uint32_t(d.ge_mac(0, 0x126)) << 16;
        EXPECT_EQ(m124 & 0x2060000, sends ? 0x2060000u : 0u);
        EXPECT_EQ(d.r16(G3C940_RX_FIFO_CONTROL), sends ? 0x80 : 0x40);
        if (sends) EXPECT_EQ(d.ge_mac(0, 0x76), 0xffff);
      } else {
        EXPECT_EQ(d.regs[G3C940_MAC_CONTROL], c.resolved != G3C940_FLOW_NONE ? 8 : 4);
      }
      // Frames still cross whatever was agreed.
      ASSERT_TRUE(d.deliver(frame(60, 5)));
      net_device_poll(netdev);
      EXPECT_EQ(received(), std::vector<bytes>{frame(60, 5)});
    }
  }
}

TEST_F(G3c940, ForcedHundredFullOnYuCopper) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  port()->autoneg = 0;
  port()->speed = 100;
  port()->duplex = 1;
  open();
  EXPECT_EQ(d.yu_mac(0, 4), 0x2fu);
  EXPECT_EQ(d.phy_control_written[0], 0xa100u);
}

TEST_F(G3c940, IdTable) {
  struct {
    uint16_t vendor, device;
    const char* name;
  } rows[] = {{0x10b7, 0x1700, "3C940"},   {0x10b7, 0x80eb, "3C940B"}, {0x1148, 0x4300, "GE"},
              {0x1148, 0x4320, "YU"},      {0x1186, 0x4c00, "DGE510T"}, {0x1186, 0x4b01, "DGE530T"},
              {0x11ab, 0x4320, "id4320"},  {0x11ab, 0x5005, "id5005"}, {0x1371, 0x434e, "Gigacard"},
              {0x1737, 0x1064, "EG1064"},  {0x1737, 0x2345, "id_any"}, {0x1737, 0xfffe, "id_any"},
              // Also the ids a later record lists for this vendor.
              {0x1737, 0xab08, "id_any"}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    model m = fake_g3c940::yu_copper();
    m.vendor = r.vendor;
    m.device = r.device;
    make(m);
    ASSERT_EQ(probe(), 0);
    EXPECT_STREQ(pcidev.dev.driver_name, r.name);
  }
}

class PeerFakeNicG3c940 : public tap_nic_test<fake_g3c940> {
 protected:
  fake_g3c940& make_device() override { return make(fake_g3c940::yu_copper()); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicG3c940, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
