// 88E80xx-family driver against a register-level controller: probe of every
// chip id with its refusals, one and two ports sharing the status ring,
// frames through the list rings past their wrap, autonegotiation and link
// loss through the PHY interrupt, flow control negotiated and forced,
// forced speed, packet RAM, and the faults:
// a management interface that never answers or reads all ones, a full
// transmit ring, received frames with error bits or lengths that disagree
// or overrun the buffer, completion and put indexes out of range, status
// elements of a port that is absent, and hardware errors. Ends with the
// proof against real servers through the model's rings.
#include <gtest/gtest.h>

#include <vector>

#include "core/errors.h"
#include "drivers/ethernet/g88e80xx.h"
#include "net/ethernet.h"
#include "tests/host/fake_g88e80xx.h"
#include "tests/host/netdev_errors.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

// The net device the driver bound, from its private record.
net_device* fake_g88e80xx::bound_netdev(pci_device* pci) {
  auto* ctl = static_cast<g88e80xx_hw*>(pci_get_drvdata(pci));
  return ctl ? ctl->netdev[0] : nullptr;
}

namespace {

int g88_error(uint32_t base) { return error(base, MC_DRIVER, G88E80XX_MODULE); }


class G88e80xx : public pci_nic_test<fake_g88e80xx> {
 protected:
  g88e80xx_hw* ctl() { return static_cast<g88e80xx_hw*>(pci_get_drvdata(&pcidev)); }
  g88e80xx_port* port(unsigned int p) { return static_cast<g88e80xx_port*>(ctl()->netdev[p]->priv); }
  // Probed, opened, and the link up after the PHY's interrupt.
  fake_g88e80xx& up(const g88e80xx_model& m = {}) {
    auto& d = make(m);
    EXPECT_EQ(probe(), 0);
    if (!netdev) return d;
    open();
    net_device_poll(netdev);
    EXPECT_TRUE(net_device_link_ok(netdev));
    return d;
  }
  void carry(fake_g88e80xx& d, net_device* via, unsigned int p, uint8_t tag) {
    net_device* nd = ctl()->netdev[p];
    bytes out = frame(60 + tag % 50, tag), in = frame(64 + tag % 70, static_cast<uint8_t>(~tag));
    io_buffer* iobuf = io_buffer_alloc(out.size());
    memcpy(io_buffer_put(iobuf, out.size()), out.data(), out.size());
    ASSERT_EQ(net_device_transmit(nd, iobuf), 0);
    EXPECT_EQ(d.sent.back(), out);
    ASSERT_TRUE(d.deliver(in, p));
    net_device_poll(via);
    io_buffer* got = net_device_receive_dequeue(nd);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(bytes(got->data, got->tail), in);
    io_buffer_free(got);
  }
};

TEST_F(G88e80xx, ProbeOpenClose) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  EXPECT_STREQ(pcidev.dev.driver_name, "m88e8053");
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(d.mac_addr[0], d.mac_addr[0] + 6));
  EXPECT_TRUE(d.status_ring_on());
  EXPECT_EQ(d.reg16(0xe84), 511u);
  EXPECT_EQ(d.reg32(0x0c), 0xc0000000u);
  EXPECT_EQ(d.reg32(0x14), 0x2e003f3fu) << "PCI Express error mask";
  EXPECT_EQ(ctl()->ports, 1);
  open();
  EXPECT_FALSE(net_device_link_ok(netdev)) << "down until the PHY reports";
  EXPECT_TRUE(d.queue_on(0x000) && d.queue_on(0x280));
  EXPECT_EQ(d.phy[0][0x12], 0x0800) << "autonegotiation-done interrupt";
  EXPECT_EQ(d.reg32(0x0c) & 0x1d, 0x1du);
  for (unsigned int i = 0; i < 3; i++) {
    EXPECT_EQ(d.mac16(0, 0x1c + 4 * i), load_le16(netdev->ll_addr + 2 * i));
    EXPECT_EQ(d.mac16(0, 0x28 + 4 * i), load_le16(netdev->ll_addr + 2 * i));
  }
  net_device_poll(netdev);
  EXPECT_TRUE(net_device_link_ok(netdev));
  EXPECT_EQ(port(0)->speed, 1000);
  EXPECT_EQ(port(0)->duplex, 1);
  EXPECT_EQ(port(0)->flow_status, 3u);
  EXPECT_EQ(d.mac16(0, 0x04) & 0x1800, 0x1800);
  net_device_irq(netdev, 0);
  EXPECT_EQ(d.reg32(0x0c) & 0x1d, 0u);
  net_device_irq(netdev, 1);
  EXPECT_EQ(d.reg32(0x0c) & 0x1d, 0x1du);
  net_device_close(netdev);
  EXPECT_FALSE(d.queue_on(0x000) || d.queue_on(0x280));
  EXPECT_EQ(port(0)->tx_ring, nullptr);
  EXPECT_EQ(d.phy[0][0], 0x0800) << "PHY powered down";
  EXPECT_EQ(d.reg32(0x1c40) & 0x04000000, 0x04000000u);
  open();  // again, from scratch
  net_device_poll(netdev);
  carry(d, netdev, 0, 1);
  remove();
  EXPECT_FALSE(d.status_ring_on()) << "controller held in reset";
  EXPECT_EQ(d.reg32(0x0c), 0u);
}

TEST_F(G88e80xx, EveryChipCarriesFramesAndOthersAreRefused) {
  struct {
    uint8_t id, rev;
    char media;
    int rc;
  } cases[] = {
      {0xb3, 0, 'T', 0},   {0xb3, 2, 'T', 0}, {0xb3, 1, 'L', 0}, {0xb3, 1, 'P', 0},
      {0xb4, 1, 'T', 0},   {0xb5, 2, 'T', 0}, {0xb6, 1, 'T', 0}, {0xb7, 0, 'T', 0},
      {0xb8, 0, 'T', 0},   {0xb8, 1, 'T', 0}, {0xb9, 0, 'T', 0}, {0xba, 0, 'S', 0},
      {0xb6, 0, 'T', g88_error(ZEOPNOTSUPP)}, {0xb2, 0, 'T', g88_error(ZEOPNOTSUPP)},
      {0xbb, 0, 'T', g88_error(ZEOPNOTSUPP)}, {0x00, 0, 'T', g88_error(ZEOPNOTSUPP)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.id) << " rev " << int(c.rev) << " " << c.media);
    g88e80xx_model m;
    m.chip_id = c.id;
    m.chip_rev = c.rev;
    m.media = c.media;
    auto& d = make(m);
    ASSERT_EQ(probe(), c.rc);
    if (c.rc) {
      EXPECT_EQ(pci_get_drvdata(&pcidev), nullptr);
      EXPECT_EQ(net_device_find("net0"), nullptr);
      EXPECT_EQ(d.regs[0x04], 1) << "left in reset";
      continue;
    }
    open();
    net_device_poll(netdev);
    EXPECT_TRUE(net_device_link_ok(netdev));
    EXPECT_EQ(bool(ctl()->flags & G88_F_FIBRE), c.media != 'T');
    for (uint8_t i = 0; i < 3; i++) carry(d, netdev, 0, i);
  }
}

TEST_F(G88e80xx, FramesRoundBothRingsPastTheirWrap) {
  auto& d = up();
  for (int i = 0; i < 300; i++) carry(d, netdev, 0, static_cast<uint8_t>(i));
  EXPECT_EQ(netdev->tx_stats.good, 300u);
  EXPECT_EQ(netdev->rx_stats.good, 300u);
  ASSERT_TRUE(d.deliver(frame(G88_RX_DATA, 0x5a)));  // the largest the buffer takes
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(G88_RX_DATA, 0x5a)});
}

// Both ports report through one status ring: the poll of either net
// device serves the other's frames and completions.
TEST_F(G88e80xx, TwoPortsShareTheStatusRing) {
  g88e80xx_model m;
  m.ports = 2;
  auto& d = make(m);
  ASSERT_EQ(probe(), 0);
  ASSERT_NE(ctl()->netdev[1], nullptr);
  net_device* other = ctl()->netdev[1];
  EXPECT_EQ(bytes(other->hw_addr, other->hw_addr + 6), bytes(d.mac_addr[1], d.mac_addr[1] + 6));
  open();
  ASSERT_EQ(net_device_open(other), 0);
  net_device_poll(netdev);
  EXPECT_TRUE(net_device_link_ok(netdev));
  EXPECT_TRUE(net_device_link_ok(other)) << "port 1's PHY served by port 0's poll";
  for (int i = 0; i < 150; i++) {
    carry(d, i % 2 ? netdev : other, 1, static_cast<uint8_t>(i));
    carry(d, i % 2 ? other : netdev, 0, static_cast<uint8_t>(i + 7));
  }
  EXPECT_EQ(other->tx_stats.good, 150u);
  EXPECT_EQ(netdev->tx_stats.good, 150u);
  // Port 1 closed: its status elements find no rings and are passed over.
  net_device_close(other);
  ASSERT_TRUE(d.post_status(0x01000100 | (64u << 16), 64, 1, 0x60));
  carry(d, netdev, 0, 0x33);
  remove();
  EXPECT_EQ(net_device_find("net1"), nullptr);
}

TEST_F(G88e80xx, SecondPortThatCannotRegister) {
  g88e80xx_model m;
  m.ports = 2;
  auto& d = make(m);
  // Another device already holds port 1's address.
  device_node elsewhere{};
  net_device* squatter = ethernet_device_alloc(0);
  memcpy(squatter->hw_addr, d.mac_addr[1], 6);
  squatter->dev = &elsewhere;
  ASSERT_EQ(net_device_register(squatter), 0);
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(ctl()->netdev[1], nullptr);
  open();
  net_device_poll(netdev);
  carry(d, netdev, 0, 5);
  // Its elements are ignored, whatever the status ring says.
  ASSERT_TRUE(d.post_status(0x100 | (64u << 16), 64, 1, 0x60));
  net_device_poll(netdev);
  remove();
  net_device_unregister(squatter);
  net_device_release(squatter);
}

TEST_F(G88e80xx, OneHundredTwentySeventhFrameRefused) {
  auto& d = up();
  d.tx_hold = true;
  for (int i = 0; i < 126; i++) ASSERT_EQ(send(frame(60, static_cast<uint8_t>(i))), 0) << i;
  EXPECT_EQ(send(frame(60, 0xff)), g88_error(ZEBUSY));
  d.send_held();
  ASSERT_EQ(d.sent.size(), 126u);
  EXPECT_EQ(d.sent.back(), frame(60, 125));
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 126u);
  ASSERT_EQ(send(frame(60, 0xfe)), 0);
  EXPECT_EQ(d.sent.back(), frame(60, 0xfe));
}

// A completion index outside the frames in flight completes nothing; the
// next true one completes them all.
TEST_F(G88e80xx, CompletionIndexOutOfRange) {
  for (int bad : {0xfff, 128, 100}) {
    SCOPED_TRACE(bad);
    auto& d = up();
    d.tx_done_override = bad;
    ASSERT_EQ(send(frame(60, 1)), 0);
    ASSERT_EQ(send(frame(60, 2)), 0);
    net_device_poll(netdev);
    EXPECT_EQ(netdev->tx_stats.good, 0u);
    EXPECT_EQ(port(0)->tx_cons, 0u);
    d.tx_done_override = -1;
    ASSERT_EQ(send(frame(60, 3)), 0);
    net_device_poll(netdev);
    EXPECT_EQ(netdev->tx_stats.good, 3u);
  }
}

// A bad frame counts its own error and then, as every frame not handed
// up, ENOMEM; its slot goes back to the controller with its buffer.
TEST_F(G88e80xx, BadFramesAreCountedAndTheirSlotsReused) {
  struct {
    const char* what;
    uint32_t status;
    int status_len, element_len;
    int rc;
  } cases[] = {
      {"overrun", 0x0001, -1, -1, g88_error(ZEBUSY)},
      {"CRC error", 0x0002, -1, -1, g88_error(ZEIO)},
      {"too long", 0x1000, -1, -1, g88_error(ZEIO)},
      {"lengths disagree", 0, 90, -1, g88_error(ZEINVAL)},
      {"length past the buffer", 0, 4000, 4000, g88_error(ZEINVAL)},
      {"largest length field", 0, 0x7fff, 0x7fff, g88_error(ZEINVAL)},
      {"not received whole", 0x0400, -1, -1, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = up();
    bytes bad = frame(100, 0x55);
    expect_bad_frames_recycled(
        40, [&] { return d.deliver(bad, 0, c.status, c.status_len, c.element_len); },
        frame(200, 0x66), [&](const bytes& f) { return d.deliver(f); });
    if (c.rc) EXPECT_EQ(errors_of(netdev->rx_stats, c.rc), 40u);
    EXPECT_EQ(errors_of(netdev->rx_stats, g88_error(ZENOMEM)), 40u);
    EXPECT_EQ(netdev->rx_stats.bad, c.rc ? 80u : 40u);
  }
}

TEST_F(G88e80xx, ReceiveBufferPlacementFollowsPacketRam) {
  for (uint8_t ram : {0, 4, 2}) {
    SCOPED_TRACE(int(ram));
    g88e80xx_model m;
    m.ram_4k = ram;
    hw.log.clear();
    auto& d = up(m);
    bool windows = hw.last_write(fake_g88e80xx::MMIO_BASE + 0x804) >= 0;
    EXPECT_EQ(windows, ram != 0);
    EXPECT_EQ(bool(ctl()->flags & G88_F_RAM), ram != 0);
    if (ram == 4) {  // 16 KiB: 8 for receiving, 8 for sending, in 8-byte units
      EXPECT_EQ(d.reg32(0x804), 1023u);
      EXPECT_EQ(d.reg32(0x280 + 0x800), 1024u);
      EXPECT_EQ(d.reg32(0x280 + 0x804), 2047u);
    }
    carry(d, netdev, 0, 9);
    EXPECT_EQ(d.rx_addresses.back() % 4, ram ? 0u : 2u);
  }
}

TEST_F(G88e80xx, LinkLossAndReturn) {
  auto& d = up();
  d.set_link(0, false);
  net_device_poll(netdev);
  EXPECT_FALSE(net_device_link_ok(netdev));
  EXPECT_EQ(d.mac16(0, 0x04) & 0x1800, 0) << "MAC stopped";
  EXPECT_FALSE(d.deliver(frame(60, 1)));
  d.set_link(0, true);
  net_device_poll(netdev);
  EXPECT_TRUE(net_device_link_ok(netdev));
  carry(d, netdev, 0, 2);
}

TEST_F(G88e80xx, ForcedHalfDuplexDropsFlowControl) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  port(0)->autoneg = 0;
  port(0)->speed = 100;
  port(0)->duplex = 0;
  open();
  EXPECT_EQ(port(0)->flow_request, 0u);
  EXPECT_EQ(d.phy[0][0], 0x2000) << "100 Mb/s half duplex";
  EXPECT_EQ(d.regs[0x0f00], 4) << "pause off";
  EXPECT_EQ(d.mac16(0, 0x04) & 0x7fff, 0x2010 | 0xf);
  net_device_poll(netdev);
  EXPECT_TRUE(net_device_link_ok(netdev));
  carry(d, netdev, 0, 3);
}

// Flow control as negotiated: the mode resolved from the driver's
// advertisement and the partner's abilities, and the pause setting it
// gives the MAC.
TEST_F(G88e80xx, FlowControlFromTheNegotiation) {
  struct {
    uint32_t requested;
    uint8_t partner;  // bit 0 pause, bit 1 asymmetric
    uint32_t resolved;
  } cases[] = {
      {3, 1, 3}, {3, 3, 3}, {3, 2, 2}, {3, 0, 2},  // offering both
      {2, 1, 3}, {2, 3, 3}, {2, 2, 0}, {2, 0, 0},  // pause only
      {1, 3, 1}, {1, 1, 0}, {1, 2, 0},             // asymmetric only
      {0, 3, 0},                                   // none
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "requested " << c.requested << " partner " << int(c.partner));
    auto& d = make();
    d.partner_pause[0] = c.partner;
    ASSERT_EQ(probe(), 0);
    port(0)->flow_request = c.requested;
    open();
    net_device_poll(netdev);
    ASSERT_TRUE(net_device_link_ok(netdev));
    EXPECT_EQ(port(0)->flow_status, c.resolved);
    EXPECT_EQ(d.regs[0x0f00], (c.resolved == 1 || c.resolved == 3) ? 8 : 4);
    carry(d, netdev, 0, static_cast<uint8_t>(c.requested * 4 + c.partner));
  }
}

// Forced full duplex: the requested mode goes to the MAC as it is.
TEST_F(G88e80xx, FlowControlWhenForced) {
  const uint16_t gp_pause[4] = {0x2010, 0x0010, 0x2000, 0};
  for (uint32_t mode = 0; mode < 4; mode++) {
    SCOPED_TRACE(mode);
    auto& d = make();
    ASSERT_EQ(probe(), 0);
    port(0)->autoneg = 0;
    port(0)->speed = 1000;
    port(0)->duplex = 1;
    port(0)->flow_request = mode;
    open();
    EXPECT_EQ(port(0)->flow_request, mode);
    EXPECT_EQ(d.mac16(0, 0x04) & 0x2010, gp_pause[mode]);
    EXPECT_EQ(d.regs[0x0f00], (mode & 2) ? 8 : 4);
    net_device_poll(netdev);
    ASSERT_TRUE(net_device_link_ok(netdev));
    carry(d, netdev, 0, static_cast<uint8_t>(mode));
  }
}

TEST_F(G88e80xx, ManagementInterfaceFaults) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  d.smi_stuck = true;
  EXPECT_EQ(g88e80xx_phy_write(ctl(), 0, 4, 0x1e1), g88_error(ZETIMEDOUT));
  EXPECT_EQ(g88e80xx_phy_read(ctl(), 0, 2), 0);
  open();  // the link simply never comes
  net_device_poll(netdev);
  EXPECT_FALSE(net_device_link_ok(netdev));
  net_device_close(netdev);
  d.smi_stuck = false;
  d.gone = true;
  EXPECT_EQ(g88e80xx_phy_write(ctl(), 0, 4, 0x1e1), g88_error(ZEIO));
  EXPECT_EQ(g88e80xx_phy_read(ctl(), 0, 2), 0);
  d.gone = false;
  EXPECT_EQ(g88e80xx_phy_read(ctl(), 0, 2), 0x141);
}

// The second port of the first revision of chip 0xb3 is reset until its
// PHY shows its identity; a PHY that never does fails the open.
TEST_F(G88e80xx, SecondPortPhyThatNeverComesUp) {
  g88e80xx_model m;
  m.chip_id = 0xb3;
  m.chip_rev = 0;
  m.ports = 2;
  auto& d = make(m);
  ASSERT_EQ(probe(), 0);
  net_device* other = ctl()->netdev[1];
  d.phy_id_wrong = true;
  hw.logging = false;
  EXPECT_EQ(net_device_open(other), g88_error(ZETIMEDOUT));
  d.phy_id_wrong = false;
  ASSERT_EQ(net_device_open(other), 0);
  net_device_poll(other);
  EXPECT_TRUE(net_device_link_ok(other));
  open();
  carry(d, other, 1, 4);
}

TEST_F(G88e80xx, StatusRingFaults) {
  auto& d = up();
  // A put index the ring never reaches: the poll returns.
  d.put_override = 0xffff;
  net_device_poll(netdev);
  d.put_override = 700;
  ASSERT_TRUE(d.deliver(frame(64, 0x12)));  // still taken: the element itself is valid
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(64, 0x12)});
  d.put_override = -1;
  // Unknown opcodes are passed over.
  ASSERT_TRUE(d.post_status(0, 0, 0, 0x7f));
  carry(d, netdev, 0, 6);
}

TEST_F(G88e80xx, HardwareErrorsAreAcknowledged) {
  auto& d = up();
  d.hw_error = 0x20000000 | 0x04000000 | 0x02000000 | 0x04 | 0x01;
  net_device_poll(netdev);
  EXPECT_EQ(d.hw_error, 0u);
  carry(d, netdev, 0, 8);
}

class PeerFakeNicG88e80xx : public tap_nic_test<fake_g88e80xx> {
 protected:
  fake_g88e80xx& make_device() override { return make(); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicG88e80xx, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
