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
