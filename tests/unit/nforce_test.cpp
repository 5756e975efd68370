// nForce driver against a register-level controller: the id table and the
// feature words the driver acts on (window size, address order, the
// management unit), PHY search and per-PHY set-up over the MII registers,
// link tracking through the link-change event, the data path through both
// rings, and the faults: no PHY, a bad station address, a management unit
// that never answers, an MII interface that never finishes, lengths and
// error bits from the controller, a full transmit ring.
#include "drivers/ethernet/nforce.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/errors.h"
#include "net/ethernet.h"
#include "tests/host/fake_nforce.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

using opts = fake_nforce::options;

class Nforce : public pci_nic_test<fake_nforce> {
 protected:
  fake_nforce& up(opts o = {}) {
    auto& d = make(o);
    d.set_link(true);
    EXPECT_EQ(probe(), 0);
    if (netdev) open();
    return d;
  }
  std::vector<bytes> poll_all() {
    for (int i = 0; i < 4; i++) net_device_poll(netdev);
    return received();
  }
};

TEST_F(Nforce, IdTable) {
  const pci_driver* rec = nullptr;
  for (pci_driver* d : pci_drivers_table)
    if (!std::strcmp(d->ids[0].name, "nForce")) rec = d;
  ASSERT_NE(rec, nullptr);
  struct group {
    const char* name;
    std::vector<uint16_t> ids;
    uintptr_t data;
  } groups[] = {
      {"nForce", {0x01c3}, 0x3},
      {"nForce2", {0x0066}, 0x3},
      {"nForce3", {0x00d6}, 0x3},
      {"nForce3", {0x0086, 0x008c, 0x00e6, 0x00df}, 0x17},
      {"CK804", {0x0056, 0x0057}, 0x8021e},
      {"MCP04", {0x0037, 0x0038}, 0x8021e},
      {"MCP51", {0x0268, 0x0269}, 0x80030a},
      {"MCP55", {0x0372, 0x0373}, 0x10937fe},
      {"MCP61", {0x03e5, 0x03e6, 0x03ee, 0x03ef}, 0x101774a},
      {"MCP65", {0x0450, 0x0451, 0x0452, 0x0453}, 0x129774e},
      {"MCP67", {0x054c, 0x054d, 0x054e, 0x054f}, 0x121774a},
      {"MCP73", {0x07dc, 0x07dd, 0x07de, 0x07df}, 0x121f74a},
      {"MCP77", {0x0760, 0x0761, 0x0762, 0x0763}, 0x17aff5a},
      {"MCP79", {0x0ab0, 0x0ab1, 0x0ab2, 0x0ab3}, 0x17cdf5e},
      {"MCP89", {0x0d7d}, 0x64df5e},
  };
  unsigned int i = 0;
  for (const group& g : groups)
    for (uint16_t id : g.ids) {
      ASSERT_LT(i, rec->id_count);
      EXPECT_STREQ(rec->ids[i].name, g.name);
      EXPECT_EQ(rec->ids[i].vendor, 0x10de);
      EXPECT_EQ(rec->ids[i].device, id);
      EXPECT_EQ(rec->ids[i].driver_data, g.data);
      i++;
    }
  EXPECT_EQ(rec->id_count, 40u);
}

TEST_F(Nforce, CarriesFramesAndPadsShortOnes) {
  auto& d = up();
  ASSERT_NE(netdev, nullptr);
  EXPECT_EQ(std::memcmp(netdev->hw_addr, d.opt.mac, 6), 0);
  EXPECT_TRUE(net_device_link_ok(netdev));
  EXPECT_EQ(d.reg(0x110), 0x10064u);  // 100 Mb/s full duplex from the partner
  EXPECT_EQ(d.reg(0x108), 0xf001fu);
  ASSERT_EQ(send(frame(42, 0x11)), 0);
  ASSERT_EQ(d.sent.size(), 1u);
  EXPECT_EQ(d.tx_flags[0], 59u | 0x80010000u);
  bytes padded = frame(42, 0x11);
  padded.resize(60, 0);
  EXPECT_EQ(d.sent[0], padded);
  // Round the transmit ring twice, and the receive ring.
  for (int i = 0; i < 70; i++) {
    ASSERT_EQ(send(frame(100, static_cast<uint8_t>(i))), 0);
    if (i % 10 == 9) poll_all();
  }
  poll_all();
  EXPECT_EQ(d.sent.size(), 71u);
  EXPECT_EQ(netdev->tx_stats.good, 71u);
  std::vector<bytes> want;
  for (int i = 0; i < 40; i++) {
    want.push_back(frame(60 + 35 * i, static_cast<uint8_t>(0x40 + i)));
    ASSERT_TRUE(d.deliver(want.back()));
    if (i % 8 == 7) EXPECT_EQ(poll_all(), std::vector<bytes>(want.end() - 8, want.end()));
  }
}

TEST_F(Nforce, NothingWithoutAnEvent) {
  auto& d = up();
  ASSERT_EQ(send(frame(60, 0x21)), 0);
  ASSERT_TRUE(d.deliver(frame(60, 0x22)));
  // Done descriptors, but an interrupt status without events.
  net_device_poll(netdev);
  received();
  ASSERT_EQ(send(frame(60, 0x23)), 0);
  ASSERT_TRUE(d.deliver(frame(60, 0x24)));
  d.write(0x000, 4, 0x83ff);
  net_device_poll(netdev);
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(netdev->tx_stats.good, 1u);
  d.raise(0x2);
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(60, 0x24)});
  EXPECT_EQ(netdev->tx_stats.good, 2u);
}

TEST_F(Nforce, LinkFollowsThePhy) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  EXPECT_FALSE(net_device_link_ok(netdev));
  open();
  d.set_link(true);
  net_device_poll(netdev);
  EXPECT_TRUE(net_device_link_ok(netdev));
  EXPECT_EQ(d.reg(0x110), 0x10064u);
  EXPECT_EQ(d.reg(0x0c0) & 0x103, 1u);  // 100 Mb/s, full duplex
  d.set_link(false);
  net_device_poll(netdev);
  EXPECT_FALSE(net_device_link_ok(netdev));
  EXPECT_EQ(d.reg(0x0c0) & 0x103, 0x100u);  // 10 Mb/s, half duplex
  // Unchanged speed and duplex: the update touches no register.
  d.set_link(true);
  net_device_poll(netdev);
  d.raise(0x40);
  hw.log.clear();
  net_device_poll(netdev);
  for (const fake_access& a : hw.log)
    if (a.kind == 'w')
      EXPECT_TRUE(a.addr == fake_nforce::BAR_ADDR + 0x000 || a.addr == fake_nforce::BAR_ADDR + 0x180 ||
                  a.addr == fake_nforce::BAR_ADDR + 0x190 || a.addr == fake_nforce::BAR_ADDR + 0x194)
          << std::hex << a.addr;
}

TEST_F(Nforce, StationAddressAndWindow) {
  // Reversed order, transmission order by the register bit, and by the
  // feature word (MCP61 carries bit 14).
  for (bool in_order : {false, true}) {
    opts o;
    o.mac_in_order = in_order;
    make(o);
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(std::memcmp(netdev->hw_addr, o.mac, 6), 0);
    drop();
  }
  // A window smaller than the feature word asks for: not bound.
  opts o;
  o.window = 0x400;
  make(o);
  EXPECT_EQ(probe(), error(ZEINVAL, MC_DRIVER, NFORCE_MODULE, 4));
  opts nf;
  nf.device = 0x01c3;  // nForce: 0x270 bytes
  nf.window = 0x400;
  make(nf);
  EXPECT_EQ(probe(), 0);
  drop();
  for (const uint8_t* bad : {reinterpret_cast<const uint8_t*>("\x01\x02\x03\x04\x05\x06"),
                             reinterpret_cast<const uint8_t*>("\0\0\0\0\0\0")}) {
    opts b;
    std::memcpy(b.mac, bad, 6);
    make(b);
    EXPECT_EQ(probe(), error(ZEADDRNOTAVAIL, MC_DRIVER, NFORCE_MODULE, 1));
  }
}

TEST_F(Nforce, PhySearchAndSetUp) {
  // Only address 0 answers: found after 1-31.
  opts o;
  o.phy_addr = 0;
  auto& d = make(o);
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(priv<nforce_nic>()->phy_addr, 0u);
  EXPECT_EQ(d.phy[4] & 0xde0, 0xde0);  // advertisement
  drop();
  // OUI 0x20 is taken as 0x732: model 0x110 revision 0 gets its fix-up.
  opts r;
  r.phy_id1 = 0x0000;
  r.phy_id2 = (0x20 << 10) | 0x110;
  auto& e = make(r);
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(priv<nforce_nic>()->phy_oui, 0x732u);
  EXPECT_EQ(std::count(e.phy_writes.begin(), e.phy_writes.end(), std::make_pair(0x19u, uint16_t{0x8e00})), 2);
  drop();
  // No PHY: ENODEV, adapter-control bit 20 restored.
  opts n;
  n.phy_addr = -1;
  auto& f = make(n);
  f.write(0x188, 4, 0x100000);
  EXPECT_EQ(probe(), error(ZENODEV, MC_DRIVER, NFORCE_MODULE, 1));
  EXPECT_EQ(f.reg(0x188) & 0x100000, 0x100000u);
}

TEST_F(Nforce, ManagementUnit) {
  // One that answers owns the MAC; one that never answers costs about 5 s
  // and leaves it to the driver.
  opts o;
  o.device = 0x0372;  // MCP55: management unit
  o.mgmt = true;
  auto& d = make(o);
  d.set_link(true);
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(priv<nforce_nic>()->mac_in_use, 1u);
  EXPECT_EQ(d.reg(0x084) & 0xff00, 0xf000u);  // the host holds the semaphore
  remove();
  EXPECT_EQ(d.reg(0x084) & 0xf000, 0u);  // released
  ASSERT_EQ(probe(), 0);
  open();
  ASSERT_TRUE(d.deliver(frame(60, 0x31)));
  EXPECT_EQ(poll_all().size(), 1u);
  drop();
  o.mgmt_silent = true;
  make(o);
  uint64_t t0 = fake_time_microseconds();
  ASSERT_EQ(probe(), 0);
  uint64_t took = fake_time_microseconds() - t0;
  EXPECT_GE(took, 4500000u);
  EXPECT_LT(took, 8000000u);
  EXPECT_EQ(priv<nforce_nic>()->mac_in_use, 0u);
}

TEST_F(Nforce, Faults) {
  auto& d = up();
  // Lengths past the buffer and error descriptors are receive errors.
  d.rx_length = 0xffff;
  ASSERT_TRUE(d.deliver(frame(100, 0x41)));
  d.rx_length = -1;
  ASSERT_TRUE(d.deliver(frame(100, 0x42), true));
  ASSERT_TRUE(d.deliver(frame(100, 0x43)));
  EXPECT_EQ(poll_all(), std::vector<bytes>{frame(100, 0x43)});
  EXPECT_EQ(netdev->rx_stats.bad, 2u);
  // A full ring: the 33rd is refused; with every descriptor outstanding
  // the completions are still collected.
  d.write(0x084, 4, d.reg(0x084) & ~1u);  // transmitter stopped
  for (int i = 0; i < 32; i++) ASSERT_EQ(send(frame(60, static_cast<uint8_t>(i))), 0);
  EXPECT_EQ(send(frame(60, 0x55)), error(ZENOBUFS, MC_DRIVER, NFORCE_MODULE, 1));
  d.write(0x084, 4, d.reg(0x084) | 1u);
  poll_all();
  EXPECT_EQ(d.sent.size(), 32u);
  EXPECT_EQ(priv<nforce_nic>()->tx_fill, 0u);
  ASSERT_EQ(send(frame(60, 0x56)), 0);
  EXPECT_EQ(d.sent.back(), frame(60, 0x56));
  // An MII interface that never finishes: bounded, and the link reads down.
  d.mii_stuck = true;
  uint64_t t0 = fake_time_microseconds();
  d.raise(0x40);
  net_device_poll(netdev);
  EXPECT_FALSE(net_device_link_ok(netdev));
  EXPECT_LT(fake_time_microseconds() - t0, 200000u);
}

// Values written to one register of the window, in order.
std::vector<uint32_t> writes_to(const fake_bus& hw, uint32_t off) {
  std::vector<uint32_t> out;
  for (const fake_access& a : hw.log)
    if (a.kind == 'w' && !a.port && a.addr == fake_nforce::BAR_ADDR + off)
      out.push_back(static_cast<uint32_t>(a.value));
  return out;
}

// Speed, duplex and the timing values by PHY interface: an RGMII port
// advertises gigabit in register 9 and runs at 1000 Mb/s when the partner
// has it; other ports clear the gigabit advertisement. The transmit timing
// follows the interface, the speed and, in half duplex, the half-duplex
// variant of the feature word unless the partner autonegotiated.
TEST_F(Nforce, SpeedAndTiming) {
  struct {
    const char* what;
    uint16_t device;
    bool rgmii;
    uint16_t partner, partner_1000, expansion;
    uint16_t reg9;
    uint32_t speed, iface, timing, tx_timing;
  } cases[] = {
      {"RGMII, gigabit partner", 0x0056, true, 0x45e1, 0x0800, 0, 0x0200, 0x10032, 0x10000002, 0x3ff00,
       0x14050f},
      {"MII, gigabit partner", 0x0056, false, 0x45e1, 0x0800, 0, 0x0000, 0x10064, 0x00000001, 0x7f00,
       0x15050f},
      {"RGMII, 100 full", 0x0056, true, 0x45e1, 0, 0, 0x0200, 0x10064, 0x10000001, 0x7f00, 0x16070f},
      {"RGMII, 100 half, half-duplex timing", 0x0760, true, 0x0081, 0, 0, 0x0200, 0x10064, 0x10000101,
       0x7f00, 0x16300f},
      {"RGMII, 10 half, half-duplex timing", 0x0760, true, 0x0021, 0, 0, 0x0200, 0x103e8, 0x10000100,
       0x7f00, 0x16190f},
      {"RGMII, 10 half, partner autonegotiated", 0x0760, true, 0x0021, 0, 1, 0x0200, 0x103e8,
       0x10000100, 0x7f00, 0x16070f},
      {"MII, 10 half, half-duplex timing", 0x0760, false, 0x0021, 0, 0, 0x0000, 0x103e8, 0x00000100,
       0x7f00, 0x152000},
      {"MII, 10 half, no half-duplex timing", 0x0056, false, 0x0021, 0, 0, 0x0000, 0x103e8, 0x00000100,
       0x7f00, 0x15050f},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    opts o;
    o.device = c.device;
    o.rgmii = c.rgmii;
    o.mac_in_order = true;  // what every feature word reads
    auto& d = make(o);
    d.phy[9] = 0x0300;
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(d.phy[9], c.reg9);
    EXPECT_EQ(priv<nforce_nic>()->gigabit, 0x100);
    d.phy[6] = c.expansion;
    open();
    d.set_link(true);
    d.phy[5] = c.partner;
    d.phy[10] = c.partner_1000;
    net_device_poll(netdev);  // the link-change event
    EXPECT_TRUE(net_device_link_ok(netdev));
    EXPECT_EQ(d.reg(0x110), c.speed);
    EXPECT_EQ(d.reg(0x0c0) & 0x10000103, c.iface);
    EXPECT_EQ(d.reg(0x09c) & 0x3ff00, c.timing);
    EXPECT_EQ(d.reg(0x0a0), c.tx_timing);
    EXPECT_EQ(d.reg(0x080) & ~1u, (c.iface & 0x100) ? 0x3b0f3eu : 0x3b0f3cu);
    EXPECT_EQ(d.reg(0x13c), 0x200010u);
  }
}

// Pause resolution from our advertisement (the pause bits the PHY keeps)
// and the partner's, written to the receive-pause bit, the transmit-pause
// settings of the feature word's variant and the miscellaneous bit 0.
TEST_F(Nforce, PauseResolution) {
  struct {
    const char* what;
    uint16_t device, ours, partner;
    bool rx_pause;
    uint32_t pause, misc0, limit, flags;
  } cases[] = {
      {"both, partner symmetric", 0x0372, 0xc00, 0x400, true, 0x01800010, 1, 0, 0x7f},
      {"both, partner symmetric and asymmetric", 0x0372, 0xc00, 0xc00, true, 0x01800010, 1, 0, 0x7f},
      {"both, partner asymmetric", 0x0372, 0xc00, 0x800, true, 0x0fff0080, 0, 0, 0x77},
      {"both, partner none", 0x0372, 0xc00, 0x000, false, 0x0fff0080, 0, 0, 0x73},
      {"asymmetric, partner both", 0x0372, 0x800, 0xc00, false, 0x01800010, 1, 0, 0x7b},
      {"asymmetric, partner symmetric", 0x0372, 0x800, 0x400, false, 0x0fff0080, 0, 0, 0x73},
      {"symmetric, partner symmetric", 0x0372, 0x400, 0x400, true, 0x01800010, 1, 0, 0x7f},
      {"symmetric, partner asymmetric", 0x0372, 0x400, 0x800, false, 0x0fff0080, 0, 0, 0x73},
      {"none, partner both", 0x0372, 0x000, 0xc00, false, 0x0fff0080, 0, 0, 0x73},
      {"second variant", 0x0760, 0xc00, 0x400, true, 0x056003f0, 1, 0, 0x7f},
      {"third variant", 0x0ab0, 0xc00, 0x400, true, 0x09f00880, 1, 0x10000, 0x7f},
      {"receive pause only", 0x0056, 0xc00, 0x400, true, 0, 0, 0, 0x55},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    opts o;
    o.device = c.device;
    o.pause_bits = c.ours;
    o.mac_in_order = true;
    auto& d = make(o);
    ASSERT_EQ(probe(), 0);
    d.set_link(true);
    d.phy[5] = static_cast<uint16_t>(0x01e1 | c.partner);  // 100 Mb/s full duplex
    open();
    EXPECT_EQ(d.reg(0x110), 0x10064u);
    EXPECT_EQ((d.reg(0x08c) & 8) != 0, c.rx_pause);
    EXPECT_EQ(d.reg(0x170), c.pause);
    EXPECT_EQ(d.reg(0x080) & 1, c.misc0);
    EXPECT_EQ(d.reg(0x174) & 0x10000, c.limit);
    EXPECT_EQ(priv<nforce_nic>()->pause_flags, c.flags);
  }
  // Half duplex: no pause, whatever both sides offer.
  opts o;
  o.device = 0x0372;
  auto& d = make(o);
  ASSERT_EQ(probe(), 0);
  d.set_link(true);
  d.phy[5] = 0x0c81;  // 100 Mb/s half duplex, both pause bits
  open();
  EXPECT_EQ(d.reg(0x08c) & 8, 0u);
  EXPECT_EQ(d.reg(0x170), 0x0fff0080u);
  EXPECT_EQ(d.reg(0x080) & 1, 0u);
  EXPECT_EQ(priv<nforce_nic>()->pause_flags, 0x73u);
}

// The PHY set-up by model: every MII write of the probe, in order, and the
// 0x732 model 0x200 fix undone at remove.
TEST_F(Nforce, PhyFixUps) {
  using w = std::vector<std::pair<uint32_t, uint16_t>>;
  const w start = {{4, 0x0de1}, {9, 0x0000}, {0, 0x9140}};  // advertisement, gigabit, reset
  const w rgmii_start = {{4, 0x0de1}, {9, 0x0200}, {0, 0x9140}};
  const w finish = {{4, 0x0de1}, {0, 0x1340}};  // advertisement again, restart
  const w rev0 = {{0x1f, 0}, {0x19, 0x8e00}, {0x1f, 1}, {0x13, 0xad17}, {0x14, 0xfb54}, {0x18, 0xf5c7}, {0x1f, 0}};
  auto cat = [](std::initializer_list<w> parts) {
    w out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct {
    const char* what;
    uint16_t device, id1, id2;
    bool rgmii;
    w preset, writes;
    bool power2_pulse;
  } cases[] = {
      {"no fix-up", 0x0056, 0x0141, 0x0cc2, false, {}, cat({start, finish}), false},
      {"model 0x220", 0x0056, 0x0141, 0x0e20, false, {{0x1c, 0x0f00}},
       cat({{{0x1c, 0x0c00}}, start, finish}), false},
      {"0x732 model 0x110 revision 0", 0x0056, 0x001c, 0xc910, false, {{0x17, 0}},
       cat({rev0, start, rev0, finish}), false},
      {"0x732 model 0x110 revision 1", 0x0372, 0x001c, 0xc910, false, {{0x17, 1}, {0x11, 0x0100}},
       {{0x11, 0x0108}, {0x1f, 5}, {1, 0x7b49}, {0x1f, 0}, {4, 0x0de1}, {9, 0}, {0, 0x1340}, {4, 0x0de1},
        {0, 0x1340}},
       true},
      {"0x732 model 0x200 with the fix", 0x0d7d, 0x001c, 0xca00, false, {{0x11, 0x0001}, {0x19, 0x00f2}},
       cat({{{0x11, 0x1001}}, start, {{0x11, 0x1001}, {0x1f, 1}, {0x19, 0x00f1}, {0x1f, 0}}, finish}),
       false},
      {"0x732 model 0x200", 0x0056, 0x001c, 0xca00, false, {{0x19, 0x00f2}},
       cat({start, {{0x1f, 1}, {0x19, 0x00f1}, {0x1f, 0}}, finish}), false},
      {"0x3f1 on RGMII", 0x0056, 0x000f, 0xc4e0, true, {{0x17, 0xfe05}, {0x1c, 0x0010}, {0x16, 0x0001}},
       cat({rgmii_start, {{0x17, 0x1205}, {0x1c, 0x0014}, {0x16, 0x2001}}, finish}), false},
      {"0x3f1", 0x0056, 0x000f, 0xc4e0, false, {{0x16, 0x0001}},
       cat({start, {{0x16, 0x2001}}, finish}), false},
      {"0x1c1", 0x0056, 0x0007, 0x04f0, false, {{0x11, 0x00f5}, {0x12, 0x0003}},
       cat({start,
            {{0x1f, 0x52b5}, {0x10, 0xaf8a}, {0x12, 0x0003}, {0x11, 0x00f9}, {0x10, 0x8f8a}, {0x10, 0xaf86},
             {0x12, 0x000b}, {0x11, 0x00f9}, {0x10, 0x8f86}, {0x10, 0xaf82}, {0x12, 0x000b}, {0x11, 0x0179},
             {0x10, 0x8f82}, {0x1f, 0}},
            finish}),
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    opts o;
    o.device = c.device;
    o.phy_id1 = c.id1;
    o.phy_id2 = c.id2;
    o.rgmii = c.rgmii;
    o.mac_in_order = true;
    auto& d = make(o);
    for (auto& [r, v] : c.preset) d.phy[r] = v;
    hw.log.clear();
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(d.phy_writes, c.writes);
    auto power2 = writes_to(hw, 0x600);
    if (c.power2_pulse) {
      ASSERT_EQ(power2.size(), 3u);  // cleared at probe, then bit 2 set and cleared
      EXPECT_EQ(power2[1], power2[0] | 4);
      EXPECT_EQ(power2[2], power2[0]);
    } else {
      EXPECT_LE(power2.size(), 1u);
    }
    if (c.id2 == 0xca00) {
      d.phy_writes.clear();
      remove();
      EXPECT_EQ(d.phy_writes, (w{{0x1f, 1}, {0x19, 0x00f3}, {0x1f, 0}, {0, 0x1340}}));
    }
  }
}

// Open resets the MAC on models with the second power register; the reset
// clears the station address registers and their order bit, which open
// saves first and puts back after.
TEST_F(Nforce, MacResetKeepsTheStationAddress) {
  // MCP55 reads the address reversed, MCP61 (feature bit 14) in order.
  for (bool in_order : {false, true}) {
    SCOPED_TRACE(in_order ? "transmission order" : "reversed");
    opts o;
    o.device = in_order ? 0x03e5 : 0x0372;
    o.mac_in_order = in_order;
    auto& d = make(o);
    d.set_link(true);
    ASSERT_EQ(probe(), 0);
    uint32_t a = d.reg(0x0a8), b = d.reg(0x0ac), order = d.reg(0x10c);
    d.write(0x600, 4, d.reg(0x600) | 0xf00);
    hw.log.clear();
    open();
    EXPECT_EQ(writes_to(hw, 0x034), (std::vector<uint32_t>{0xf3, 0}));
    EXPECT_EQ(d.reg(0x0a8), a);
    EXPECT_EQ(d.reg(0x0ac), b);
    EXPECT_EQ(d.reg(0x10c), order);
    EXPECT_EQ(d.reg(0x600) & 0xf00, 0u);
    // The reset runs with both paths held (0x14) and they are let go after.
    int held = -1, asserted = -1, released = -1, restored = -1, let_go = -1;
    for (int i = 0; i < static_cast<int>(hw.log.size()); i++) {
      const fake_access& x = hw.log[static_cast<size_t>(i)];
      if (x.kind != 'w') continue;
      uint64_t off = x.addr - fake_nforce::BAR_ADDR;
      if (off == 0x144 && x.value == 0x14 && held < 0) held = i;
      if (off == 0x034 && x.value == 0xf3) asserted = i;
      if (off == 0x034 && x.value == 0) released = i;
      if (off == 0x10c && released >= 0 && restored < 0) restored = i;
      if (off == 0x144 && x.value == 4 && restored >= 0 && let_go < 0) let_go = i;
    }
    EXPECT_LT(held, asserted);
    EXPECT_LT(asserted, released);
    EXPECT_LT(released, restored);
    EXPECT_LT(restored, let_go);
    EXPECT_EQ(std::memcmp(netdev->hw_addr, o.mac, 6), 0);
    d.write(0x600, 4, d.reg(0x600) | 0xf00);
    net_device_close(netdev);
    EXPECT_EQ(d.reg(0x600) & 0xf00, 0u);
  }
}

class PeerFakeNicNforce : public tap_nic_test<fake_nforce> {
 protected:
  fake_nforce& make_device() override {
    fake_nforce& d = make();
    d.set_link(true);
    return d;
  }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicNforce, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
