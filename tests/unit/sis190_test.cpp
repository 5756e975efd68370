// SiS 190/191 driver against a register-level controller: the station
// address from the EEPROM or from the south bridge's CMOS (on the bus scan
// and on the firmware's driver model), the PHY scan and choice, the MAC
// programmed from the negotiated mode, frames through both rings with
// padding and the check bytes taken off, and the faults: no
// address source, no PHY, a full transmit ring (also one the controller has
// finished but poll has not yet reaped), failed transmissions, received
// sizes out of range, link loss, a PHY reset that never ends and an
// interrupt mask that never reads back clear. Ends with the proof against
// real servers.
#include <gtest/gtest.h>

#include "core/device.h"
#include "core/errors.h"
#include "core/timer.h"
#include "drivers/ethernet/sis190.h"
#include "net/ethernet.h"
#include "platform/uefi/efi_driver.h"
#include "platform/uefi/efi_pci.h"
#include "tests/host/fake_firmware.h"
#include "tests/host/fake_pci.h"
#include "tests/host/fake_sis190.h"
#include "tests/host/netdev_errors.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

int sis_error(uint32_t base) { return error(base, MC_DRIVER, SIS190_MODULE); }

using model = fake_sis190::model;

fake_sis190_phy phy_of(unsigned int address, uint16_t id2, uint16_t id3, bool cable) {
  fake_sis190_phy p;
  p.address = address;
  p.id2 = id2;
  p.id3 = id3;
  p.cable = cable;
  return p;
}

class Sis190 : public pci_nic_test<fake_sis190> {
 protected:
  sis190_state* st() { return priv<sis190_state>(); }
  fake_sis190& up(model m = model{}) {
    auto& d = make(std::move(m));
    EXPECT_EQ(probe(), 0);
    if (netdev) open();
    return d;
  }
};

TEST_F(Sis190, ProbeOpenAndFramesRoundBothRings) {
  auto& d = up();
  EXPECT_STREQ(pcidev.dev.driver_name, "sis190");
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(d.mac, d.mac + 6));
  EXPECT_EQ(st()->phy_address, 1u);
  EXPECT_EQ(st()->features, uint32_t(SIS190_F_88E1111));
  EXPECT_EQ(d.phys[0].regs[0x1b], 0x808fu);
  EXPECT_EQ(d.phys[0].regs[0x14], 0x0c60u);
  EXPECT_TRUE(net_device_link_ok(netdev));
  EXPECT_EQ(d.r32(0x40) & 0x0f001c00, 0x07001c00u);  // 1000 full
  for (int i = 0; i < 20; i++) {
    bytes out = frame(60 + i, static_cast<uint8_t>(i));
    ASSERT_EQ(send(out), 0);
    EXPECT_EQ(d.sent.back(), out);
    bytes in = frame(64 + 60 * i, static_cast<uint8_t>(0x80 + i));
    ASSERT_TRUE(d.deliver(in));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{in});
  }
  EXPECT_EQ(netdev->tx_stats.good, 20u);
  ASSERT_EQ(send(frame(14, 0x33)), 0);
  bytes padded = frame(14, 0x33);
  padded.resize(60, 0);
  EXPECT_EQ(d.sent.back(), padded);
  bytes to_us = frame(1532, 0x44);  // the largest the buffer holds with its check bytes
  std::copy(netdev->ll_addr, netdev->ll_addr + 6, to_us.begin());
  ASSERT_TRUE(d.deliver(to_us));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{to_us});
  net_device_irq(netdev, 1);
  EXPECT_EQ(d.r32(0x24), 0x000100d7u);
  net_device_irq(netdev, 0);
  EXPECT_EQ(d.r32(0x24), 0u);
  net_device_close(netdev);
  EXPECT_FALSE(d.deliver(frame(60, 1)));
  int resets = d.resets;
  remove();
  EXPECT_EQ(d.resets, resets + 1);
}

// The address from the south bridge's CMOS: the controller's probe finds the
// bridge among the devices of its bus, as the bus scan leaves them.
TEST_F(Sis190, StationAddressFromTheBridgeCmos) {
  model m;
  m.eeprom = false;
  m.bridge = true;
  m.cmos_enabled = true;
  m.cmos_rgmii = true;
  auto& d = make(std::move(m));
  const uint8_t cmos_mac[6] = {0x00, 0x0b, 0x6a, 0xc0, 0xff, 0xee};
  std::copy(cmos_mac, cmos_mac + 6, d.cmos + 0x09);
  root_device root = {{"PCI"}, nullptr, nullptr};
  list_init(&root.dev.children);
  uint32_t saved_limit = pci_scan_limit;
  pci_scan_limit = 0x100;  // bus 0, as the platform would set it
  int rc = pci_root_probe(&root);
  pci_scan_limit = saved_limit;
  ASSERT_EQ(rc, 0);
  net_device* nd = nullptr;
  list_for_each_entry(p, &root.dev.children, pci_device, dev.siblings)
    if (p->device == 0x0190) nd = static_cast<net_device*>(pci_get_drvdata(p));
  ASSERT_NE(nd, nullptr);
  EXPECT_EQ(bytes(nd->hw_addr, nd->hw_addr + 6), bytes(cmos_mac, cmos_mac + 6));
  EXPECT_EQ(d.bridge_fn->config[0x48], 0x02) << "the bridge's byte restored";
  auto* s = static_cast<sis190_state*>(nd->priv);
  EXPECT_EQ(s->features, uint32_t(SIS190_F_RGMII | SIS190_F_88E1111));
  EXPECT_EQ(d.phys[0].regs[0x1b], 0x808bu);
  EXPECT_EQ(d.phys[0].regs[0x14], 0x0ce1u);
  EXPECT_EQ(d.r32(0x58), 0x440u);
  pci_root_remove(&root);
}

// The same board as zuvo.efi meets it: every PCI function is a device of
// its own under the firmware's driver model, the south bridge too (its
// record claims it), so the controller has no sibling to find it among and
// looks for it in configuration space.
TEST(Sis190OverFirmware, StationAddressFromTheBridgeCmos) {
  fake_time_reset();
  net_device_reset_for_test();
  efi_driver_reset_for_test();
  fake_firmware fwr;
  ASSERT_EQ(fwr.init(), EFI_SUCCESS);
  fake_pci_bus bus{fwr};
  bus.add_bridge(0).end();
  fake_bus hw;
  table_span<efi_driver> saved = efi_drivers_table;
  efi_driver* rows[1] = {*efi_drivers_table.begin()};  // the "PCI" record
  ASSERT_STREQ(rows[0]->name, "PCI");
  efi_drivers_table = {rows, rows + 1};
  struct {
    const char* what;
    uint32_t bridge_dev;
  } cases[] = {{"bridge before the controller", 2}, {"bridge after the controller", 9}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    model m;
    m.eeprom = false;
    m.bridge = true;
    m.cmos_enabled = true;
    m.bridge_dev = c.bridge_dev;
    fake_sis190 d(bus, hw, std::move(m));
    const uint8_t cmos_mac[6] = {0x00, 0x0b, 0x6a, 0x12, 0x34, 0x56};
    std::copy(cmos_mac, cmos_mac + 6, d.cmos + 0x09);
    EXPECT_EQ(efi_driver_connect_all(), 0);
    efi_device* efidev = efi_device_find(d.fn->handle);
    ASSERT_NE(efidev, nullptr) << "the controller bound";
    auto* pci = &static_cast<efi_pci_device*>(efidev->priv)->pci;
    EXPECT_EQ(efidev->dev.children.next, &pci->dev.siblings);
    EXPECT_EQ(efidev->dev.children.prev, &pci->dev.siblings) << "alone under its firmware device";
    auto* nd = static_cast<net_device*>(pci_get_drvdata(pci));
    ASSERT_NE(nd, nullptr);
    EXPECT_EQ(bytes(nd->hw_addr, nd->hw_addr + 6), bytes(cmos_mac, cmos_mac + 6));
    EXPECT_EQ(d.bridge_fn->config[0x48], 0x02) << "the bridge's byte restored";
    efi_driver_disconnect_all();
    net_device_reset_for_test();
  }
  efi_drivers_table = saved;
  efi_driver_reset_for_test();
}

TEST_F(Sis190, ProbeFailures) {
  struct {
    const char* what;
    bool eeprom, bridge, cmos_enabled, phy;
    bool fake_sis190::*knob;
    int rc;
  } cases[] = {
      {"no EEPROM and the CMOS not enabled", false, true, false, true, nullptr, sis_error(ZEIO)},
      {"no EEPROM and no bridge", false, false, true, true, nullptr, sis_error(ZEIO)},
      // Read as 0xffff, an unprogrammed EEPROM: the CMOS is not enabled.
      {"EEPROM that never answers", true, true, false, true, &fake_sis190::eeprom_stuck,
       sis_error(ZEIO)},
      {"no PHY answers", true, false, false, false, nullptr, sis_error(ZEIO)},
      {"MII interface that never finishes", true, false, false, true, &fake_sis190::mii_stuck,
       sis_error(ZEIO)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    model m;
    m.eeprom = c.eeprom;
    m.bridge = c.bridge;
    m.cmos_enabled = c.cmos_enabled;
    if (!c.phy) m.phys.clear();
    auto& d = make(std::move(m));
    if (c.knob) d.*c.knob = true;
    uint64_t start = current_ticks();
    EXPECT_EQ(probe(), c.rc);
    EXPECT_LT(current_ticks() - start, 10 * TICKS_PER_SEC) << "waits without bound";
    EXPECT_EQ(net_device_find("net0"), nullptr);
    EXPECT_EQ(pci_get_drvdata(&pcidev), nullptr);
  }
}

TEST_F(Sis190, PhyChoice) {
  struct {
    const char* what;
    std::vector<fake_sis190_phy> phys;
    unsigned int chosen;
  } cases[] = {
      {"a known PHY with link over a known one without",
       {phy_of(3, 0x0000, 0x8201, true), phy_of(7, 0x0143, 0xbc71, false)}, 3},
      {"the first known with link, from the highest address",
       {phy_of(3, 0x0141, 0x0cc2, true), phy_of(7, 0x004d, 0xd012, true)}, 7},
      {"a known PHY without link over an unknown one with it",
       {phy_of(1, 0x1234, 0x5678, true), phy_of(5, 0x0000, 0x8201, false)}, 5},
      {"an unknown PHY alone", {phy_of(9, 0x1234, 0x5678, true)}, 9},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    model m;
    m.phys = c.phys;
    auto& d = make(std::move(m));
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(st()->phy_address, c.chosen);
    for (auto& p : d.phys) EXPECT_EQ(p.isolated(), p.address != c.chosen) << p.address;
  }
}

TEST_F(Sis190, MacFollowsTheNegotiatedMode) {
  struct {
    const char* what;
    uint16_t partner, gig_partner, expansion;
    uint32_t station;
  } cases[] = {
      {"1000 full", 0xcde1, 0x3c00, 1, 0x07001c00},
      {"partner without next page: 100 full", 0x45e1, 0x3c00, 1, 0x04001800},
      {"partner not negotiating 1000: 100 full", 0xcde1, 0x3c00, 0, 0x04001800},
      {"10 half only", 0x0021, 0, 0, 0x04000400},
      {"no common mode", 0x0001, 0, 0, 0x04000400},
      {"gigabit partner without 1000 full", 0xcde1, 0x0400, 1, 0x04000400},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    model m;
    m.phys[0].partner = c.partner;
    m.phys[0].gig_partner = c.gig_partner;
    m.phys[0].expansion = c.expansion;
    auto& d = make(std::move(m));
    ASSERT_EQ(probe(), 0);
    EXPECT_TRUE(net_device_link_ok(netdev));
    EXPECT_EQ(d.r32(0x40) & ~0xf0ffe3ffu, c.station);
  }
}

TEST_F(Sis190, TransmitRingFull) {
  auto& d = up();
  d.tx_hold = true;
  for (int i = 0; i < 8; i++) ASSERT_EQ(send(frame(60, static_cast<uint8_t>(i))), 0);
  EXPECT_EQ(send(frame(60, 8)), sis_error(ZEINVAL));
  d.send_held();
  ASSERT_EQ(d.sent.size(), 8u);
  // Finished by the controller, not yet reaped by poll: still full, and no
  // buffer is lost.
  EXPECT_EQ(send(frame(60, 9)), sis_error(ZEINVAL));
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 8u);
  ASSERT_EQ(send(frame(60, 10)), 0);
  EXPECT_EQ(d.sent.back(), frame(60, 10));
  d.tx_status = 0x00020000;  // the controller reports the frame failed
  ASSERT_EQ(send(frame(60, 11)), 0);
  net_device_poll(netdev);
  EXPECT_EQ(errors_of(netdev->tx_stats, sis_error(ZEINVAL)), 3u);  // two refusals, one failure
  EXPECT_EQ(netdev->tx_stats.good, 9u);
}

TEST_F(Sis190, BadReceivedFramesReuseTheirBuffers) {
  struct {
    const char* what;
    int size;
    unsigned int count;
  } cases[] = {{"size below the check bytes", 3, 1}, {"size zero", 0, 1},
               {"size past the buffer", 1541, 1}, {"largest size", 0xffff, 1},
               {"more than one descriptor", -1, 2}, {"no descriptor count", -1, 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = up();
    expect_bad_frames_recycled(
        20, [&] { return d.deliver(frame(100, 0x55), c.size, c.count); }, frame(1532, 0x66),
        [&](const bytes& f) { return d.deliver(f); });
    EXPECT_EQ(errors_of(netdev->rx_stats, sis_error(ZEIO)), 20u);
  }
}

TEST_F(Sis190, LinkLossAndReturn) {
  auto& d = up();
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
}

// A PHY reset that never ends: the link check gives up after its bounded
// wait and changes nothing; a mask that never reads back clear ends close
// after a bounded number of tries.
TEST_F(Sis190, BoundedWaits) {
  auto& d = make();
  d.phy_reset_stuck = true;
  ASSERT_EQ(probe(), 0);
  EXPECT_FALSE(net_device_link_ok(netdev));
  EXPECT_EQ(d.r32(0x40), 0u) << "the MAC programmed without a finished PHY reset";
  d.phy_reset_stuck = false;
  open();
  d.set_cable(0, true);
  net_device_poll(netdev);
  EXPECT_TRUE(net_device_link_ok(netdev));
  d.mask_stuck = true;
  d.mask_reads = 0;
  net_device_close(netdev);
  EXPECT_EQ(d.mask_reads, int(SIS190_CLOSE_TRIES));
}

TEST_F(Sis190, IdTable) {
  for (auto [device, name] : {std::pair<uint16_t, const char*>{0x0190, "sis190"}, {0x0191, "sis191"}}) {
    model m;
    m.device = device;
    make(std::move(m));
    ASSERT_EQ(probe(), 0);
    EXPECT_STREQ(pcidev.dev.driver_name, name);
  }
  // The south bridges: claimed by a record of their own whose probe and
  // remove do nothing.
  for (uint16_t device : {0x0965, 0x0966, 0x0968}) {
    SCOPED_TRACE(device);
    fake_pci_function& f = pci.add(0, 0, 2, 0, 0x1039, device, 0x060100);
    pci_device bridge{};
    bridge.busdevfn = pci_busdevfn(0, 0, 2, 0);
    ASSERT_EQ(pci_read_config(&bridge), 0);
    ASSERT_EQ(pci_find_driver(&bridge), 0);
    EXPECT_STREQ(bridge.dev.driver_name, "");
    EXPECT_EQ(pci_probe(&bridge), 0);
    pci_remove(&bridge);
    f.bus = 0xfe;
  }
}

class PeerFakeNicSis190 : public tap_nic_test<fake_sis190> {
 protected:
  fake_sis190& make_device() override { return make(model{}); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicSis190, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
