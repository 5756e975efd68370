// Broadcom gigabit driver against a model of the chip across its
// generations: frames through the send, standard and return rings; what
// differs between generations (mailbox path, DMA boundary test, EEPROM
// MAC offset, ring control blocks, receive rules, PHY reset, fibre
// autonegotiation); and the faults: a buffer manager or firmware that never
// starts, blocks that never stop, a silent EEPROM or PHY, DMA engines that
// never complete or corrupt data, forged ring indices, lengths and cookies
// from the chip, a refill that runs out of memory, a full send ring and
// link loss. Ends with the proof
// against real servers through the model's rings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/ethernet/bcm_gige.h"
#include "net/ethernet.h"
#include "tests/host/fake_bcm_gige.h"
#include "tests/host/netdev_errors.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {


const bcm_chip* const all_chips[] = {&bcm_chips::b5701, &bcm_chips::b5703, &bcm_chips::b5705,
                                     &bcm_chips::b5751, &bcm_chips::b5906, &bcm_chips::b5761,
                                     &bcm_chips::b5717, &bcm_chips::b5700, &bcm_chips::b5755,
                                     &bcm_chips::b57766, &bcm_chips::b5719};

// The id table, once, against the family's list: 75 Broadcom ids, then the
// boards of other vendors, every row named vendor-device.
TEST(BcmGigeIds, TableAsListed) {
  const uint16_t broadcom[] = {
      0x1644, 0x1645, 0x1646, 0x1647, 0x1648, 0x164d, 0x1653, 0x1654, 0x165d, 0x165e, 0x16a6,
      0x16a7, 0x16a8, 0x16c6, 0x16c7, 0x1696, 0x169c, 0x169d, 0x170d, 0x170e, 0x1649, 0x166e,
      0x1659, 0x165a, 0x1677, 0x167d, 0x167e, 0x1600, 0x1601, 0x16f7, 0x16fd, 0x16fe, 0x167a,
      0x1672, 0x167b, 0x1673, 0x1674, 0x169a, 0x169b, 0x1693, 0x167f, 0x1668, 0x1669, 0x1678,
      0x1679, 0x166a, 0x166b, 0x16dd, 0x1712, 0x1713, 0x1698, 0x1684, 0x165b, 0x1681, 0x1682,
      0x1680, 0x1688, 0x1689, 0x1699, 0x16a0, 0x1692, 0x1690, 0x1694, 0x1691, 0x1655, 0x1656,
      0x16b1, 0x16b5, 0x16b0, 0x16b4, 0x16b2, 0x16b6, 0x1657, 0x165f, 0x1686};
  std::vector<std::pair<uint16_t, uint16_t>> want;
  for (uint16_t d : broadcom) want.emplace_back(0x14e4, d);
  for (auto p : {std::pair<uint16_t, uint16_t>{0x1148, 0x4400}, {0x1148, 0x4500}, {0x173b, 0x03e8},
                 {0x173b, 0x03e9}, {0x173b, 0x03eb}, {0x173b, 0x03ea}, {0x106b, 0x1645}})
    want.push_back(p);
  const pci_driver* drv = nullptr;
  for (const pci_driver* d : pci_drivers_table)
    if (d->id_count && std::string(d->ids[0].name) == "14e4-1644") drv = d;
  ASSERT_TRUE(drv);
  ASSERT_EQ(drv->id_count, want.size());
  EXPECT_EQ(drv->class_mask, 0u);
  for (size_t i = 0; i < want.size(); i++) {
    char name[16];
    std::snprintf(name, sizeof(name), "%04x-%04x", want[i].first, want[i].second);
    EXPECT_EQ(drv->ids[i].vendor, want[i].first) << i;
    EXPECT_EQ(drv->ids[i].device, want[i].second) << i;
    EXPECT_STREQ(drv->ids[i].name, name);
    EXPECT_EQ(drv->ids[i].driver_data, 0u);
  }
}

class BcmGige : public pci_nic_test<fake_bcm_gige> {
 protected:
  bcm_gige_nic* n() { return priv<bcm_gige_nic>(); }
  fake_bcm_gige& up(const bcm_chip& chip = bcm_chips::b5751) {
    auto& d = make(chip);
    EXPECT_EQ(probe(), 0);
    if (netdev) open();
    return d;
  }
  bytes padded(size_t len, uint8_t tag) {
    bytes f = frame(len, tag);
    f.resize(60, 0);
    return f;
  }
};

TEST_F(BcmGige, CarriesFramesOnEveryGeneration) {
  for (const bcm_chip* chip : all_chips) {
    SCOPED_TRACE(chip->name);
    auto& d = up(*chip);
    ASSERT_TRUE(netdev);
    EXPECT_TRUE(d.running());
    EXPECT_TRUE(net_device_link_ok(netdev));
    const uint8_t mac[6] = {0x00, 0x10, 0x18, 0xaa, 0xbb, 0xc0};
    EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(mac, mac + 6));
    // More frames than the rings hold, each way.
    for (int i = 0; i < 600; i++) {
      uint8_t tag = static_cast<uint8_t>(i);
      ASSERT_EQ(send(frame(60 + i % 1000, tag)), 0) << i;
      ASSERT_EQ(d.sent.back(), frame(60 + i % 1000, tag)) << i;
      ASSERT_TRUE(d.deliver(frame(64 + i % 1400, tag))) << i;
      net_device_poll(netdev);
      ASSERT_EQ(received(), std::vector<bytes>{frame(64 + i % 1400, tag)}) << i;
    }
    EXPECT_EQ(netdev->tx_stats.good, 600u);
    ASSERT_EQ(send(frame(42, 0x33)), 0);
    EXPECT_EQ(d.sent.back(), padded(42, 0x33));
    // Eight buffers are posted at a time.
    int taken = 0;
    while (d.deliver(frame(100, 0x44))) taken++;
    EXPECT_EQ(taken, 8);
    net_device_poll(netdev);
    EXPECT_EQ(received().size(), 8u);
    // A return descriptor of 64 bytes is a 60-byte frame.
    ASSERT_TRUE(d.deliver(frame(60, 0x45)));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{frame(60, 0x45)});
    EXPECT_EQ(d.direct_mbox_writes > 0, chip->chip_id >> 12 == 0xc) << "mailbox path";
    // The station address in every slot, and the back-off seed from it.
    uint32_t sum = 0;
    for (int i = 0; i < 6; i++) sum += mac[i];
    for (uint32_t slot = 0; slot < 4; slot++) {
      EXPECT_EQ(d.regs[0x410 + 8 * slot], 0x0010u);
      EXPECT_EQ(d.regs[0x414 + 8 * slot], 0x18aabbc0u);
    }
    EXPECT_EQ(d.regs[0x438], sum & 0x3ff);
    EXPECT_EQ(d.regs[0x470], 0xffffffffu);  // every multicast
    // Interrupts are only masked and unmasked.
    net_device_irq(netdev, 1);
    EXPECT_EQ(d.fn->get32(0x68) & 2, 0u);
    EXPECT_EQ(d.regs[0x5600 + 0x204], 0u);
    net_device_irq(netdev, 0);
    EXPECT_EQ(d.fn->get32(0x68) & 2, 2u);
    EXPECT_EQ(d.regs[0x5600 + 0x204], 1u);
    net_device_close(netdev);
    EXPECT_FALSE(d.running());
    EXPECT_TRUE(d.dma_mapped_everything());
    // Open again: halt, then a full initialisation with a PHY reset.
    int resets = d.resets;
    open();
    EXPECT_GT(d.resets, resets);
    ASSERT_TRUE(d.deliver(frame(70, 0x55)));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{frame(70, 0x55)});
  }
}

// What the generations do differently, seen on the chip.
TEST_F(BcmGige, GenerationDifferences) {
  struct {
    const bcm_chip* chip;
    bool boundary_test;     // only the two oldest generations
    bool extra_send_rcbs;   // send rings beyond the first disabled
    uint32_t ret_rcb_limit;  // return rings beyond the first disabled below this
    unsigned int rules;      // receive rules in use
  } cases[] = {
      {&bcm_chips::b5701, true, true, 0x300, 16},
      {&bcm_chips::b5703, false, true, 0x300, 16},
      {&bcm_chips::b5705, false, false, 0x210, 8},
      {&bcm_chips::b5751, false, false, 0x210, 8},
      {&bcm_chips::b5717, false, true, 0x310, 8},
      {&bcm_chips::b5755, false, false, 0x240, 8},
      {&bcm_chips::b5700, true, true, 0x300, 16},
  };
  // Rules the management firmware keeps: the last four.
  {
    auto& d = make(bcm_chips::b5701);
    d.set_firmware_config(0x180);
    for (uint32_t r = 0; r < 16; r++) d.regs[0x480 + 8 * r] = 0xabcd;
    ASSERT_EQ(probe(), 0);
    open();
    for (uint32_t r = 4; r < 16; r++)
      EXPECT_EQ(d.regs[0x480 + 8 * r], r < 12 ? 0u : 0xabcdu) << "rule " << r;
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.chip->name);
    auto& d = make(*c.chip);
    for (uint32_t a = 0x110; a < 0x400; a += 0x10) d.set_mem32(a + 8, 0x12345678);
    for (uint32_t r = 0; r < 16; r++) d.regs[0x480 + 8 * r] = 0xabcd;
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(d.dma_tests > 0, c.boundary_test);
    open();
    EXPECT_EQ(d.mem32(0x118), c.extra_send_rcbs ? 2u : 0x12345678u);
    EXPECT_EQ(d.mem32(0x218) == 2, c.ret_rcb_limit > 0x210);
    EXPECT_EQ(d.mem32(c.ret_rcb_limit - 0x10 + 8) == 2, c.ret_rcb_limit > 0x210);
    if (c.ret_rcb_limit < 0x300) EXPECT_EQ(d.mem32(c.ret_rcb_limit + 8), 0x12345678u);
    for (uint32_t r = 4; r < 16; r++)
      EXPECT_EQ(d.regs[0x480 + 8 * r], r < c.rules ? 0u : 0xabcdu) << "rule " << r;
    EXPECT_EQ(d.regs[0x480], 0x42000000u);
  }
}

TEST_F(BcmGige, MacAddressSources) {
  const uint8_t good[6] = {0x00, 0x10, 0x18, 0x01, 0x02, 0x03};
  const uint8_t other[6] = {0x00, 0x10, 0x18, 0x04, 0x05, 0x06};
  const uint8_t multicast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
  // The firmware mailbox comes first.
  auto& d = make(bcm_chips::b5751);
  d.set_mailbox_mac(good);
  d.set_eeprom_mac(0x7c, other);
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(good, good + 6));
  // An EEPROM that never answers: the MAC registers.
  auto& e = make(bcm_chips::b5751);
  e.eeprom_silent = true;
  e.set_register_mac(other);
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(other, other + 6));
  // A multicast address in the EEPROM fails the probe despite good registers.
  auto& m = make(bcm_chips::b5751);
  m.set_eeprom_mac(0x7c, multicast);
  m.set_register_mac(good);
  EXPECT_EQ(probe(), bcm_gige_err(ZEINVAL));
  EXPECT_EQ(net_device_find("net0"), nullptr);
  EXPECT_EQ(pci_get_drvdata(&pcidev), nullptr);
  // The second and third functions of a 5717 read their own EEPROM slots.
  for (unsigned int f : {1u, 2u, 3u}) {
    SCOPED_TRACE(f);
    make(bcm_chips::b5717, f);
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(netdev->hw_addr[5], 0xc0 + f);
    EXPECT_EQ(n()->phy_addr, f + 1);
  }
}

TEST_F(BcmGige, DmaBoundaryTestEndsAtSixteenBytes) {
  for (bool corrupt : {false, true}) {
    SCOPED_TRACE(corrupt);
    auto& d = make(bcm_chips::b5701);
    d.corrupt_wide_writes = corrupt;
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(d.fn->get32(0x6c) & 0x3800, 0x800u);
    EXPECT_EQ(d.dma_tests, corrupt ? 4 : 2);
  }
  auto& d = make(bcm_chips::b5701);
  d.dma_stuck = true;
  EXPECT_EQ(probe(), bcm_gige_err(ZENODEV));
  EXPECT_EQ(d.fn->get32(0x6c) & 0x3800, 0x800u);
}

TEST_F(BcmGige, ChipFaultsGiveClearErrors) {
  struct {
    const char* what;
    const bcm_chip* chip;
    bool fake_bcm_gige::*knob;
    int open_rc;
  } cases[] = {
      {"buffer manager never starts", &bcm_chips::b5751, &fake_bcm_gige::bufmgr_stuck,
       bcm_gige_err(ZENODEV)},
      {"firmware never ready after reset", &bcm_chips::b5906, &fake_bcm_gige::fw_silent,
       bcm_gige_err(ZENODEV)},
      {"firmware silent on an older chip", &bcm_chips::b5751, &fake_bcm_gige::fw_silent, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make(*c.chip);
    ASSERT_EQ(probe(), 0);
    d.*c.knob = true;
    uint64_t start = current_ticks();
    EXPECT_EQ(net_device_open(netdev), c.open_rc);
    EXPECT_LT(current_ticks() - start, 3u * 1024) << "bounded waiting";
    if (c.open_rc) {
      EXPECT_TRUE(d.dma_mapped_everything());
      EXPECT_FALSE(d.running());
    } else {
      EXPECT_TRUE(d.deliver(frame(80, 1)));
    }
  }
  // A block that never stops: close still ends and the chip is reset.
  auto& d = up(bcm_chips::b5701);
  d.stuck_block = 0x2c00;
  int resets = d.resets;
  net_device_close(netdev);
  EXPECT_GT(d.resets, resets);
  EXPECT_TRUE(d.dma_mapped_everything());
}

TEST_F(BcmGige, PhyFaultsAndIdentity) {
  // A PHY that never answers and no subsystem row to fall back on.
  auto& d = make(bcm_chips::b5751);
  d.mi_stuck = true;
  uint64_t start = current_ticks();
  EXPECT_EQ(probe(), bcm_gige_err(ZENODEV));
  EXPECT_LT(current_ticks() - start, 2u * 1024);
  // Management firmware: the identifier registers are never read; the id
  // comes from firmware memory.
  auto& m = make(bcm_chips::b5751);
  m.set_firmware_config(0x80 | 0x100, 0x00206100);
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(m.phy_id_reads, 0);
  EXPECT_EQ(n()->phy_id, 0x60008100u);
  EXPECT_TRUE(n()->flags & BCM_MANAGEMENT_FIRMWARE);
  // A PHY of no known model on a board the subsystem table names SerDes.
  static constexpr bcm_chip odd{"5751 odd PHY", 0x1677, 0x4001, bcm_bus::pcie, 0x12345670};
  auto& o = make(odd);
  o.fn->set16(0x2e, 0x0003);
  ASSERT_EQ(probe(), 0);
  EXPECT_TRUE(n()->phy_flags & BCM_PHY_TBI_SERDES);
  EXPECT_EQ(n()->phy_id, 0u);
  // The same PHY with a firmware id: the firmware's id replaces it.
  auto& f = make(odd);
  f.set_firmware_config(0x100, 0x00206100);
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(n()->phy_id, 0x60008100u);
  EXPECT_FALSE(n()->phy_flags & BCM_PHY_TBI_SERDES);
  // A firmware signature with configuration 0: a standalone NIC with a copper PHY.
  auto& s = make(bcm_chips::b5751);
  s.set_firmware_config(0);
  ASSERT_EQ(probe(), 0);
  EXPECT_TRUE(n()->flags & BCM_STANDALONE_NIC);
  EXPECT_FALSE(n()->flags & BCM_EEPROM_WRITE_PROTECT);
  EXPECT_FALSE(n()->phy_flags & (BCM_PHY_TBI_SERDES | BCM_PHY_MII_SERDES));
  EXPECT_EQ(n()->led_ctrl, 0u);
  // The copper PHY test-pattern reset of the older chips survives bad read-backs.
  for (int faults : {2, 12}) {
    SCOPED_TRACE(faults);
    auto& p = make(bcm_chips::b5703);
    p.link = false;
    p.pattern_faults = faults;
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(p.pattern_faults, faults > 10 ? faults - 10 : 0);
    p.link = true;
    open();
    EXPECT_TRUE(net_device_link_ok(netdev));
  }
}

TEST_F(BcmGige, ChipIdentity) {
  struct {
    bcm_chip chip;
    uint32_t chip_id;
  } cases[] = {
      {bcm_chips::b57766, 0x57766001},  // product id from configuration 0xfc
      {bcm_chips::b5717, 0x05717100},   // from 0xf4
      {bcm_chips::b5761, 0x05761100},   // from 0xbc
      {{"5000", 0x1668, 0x5000, bcm_bus::pcie, 0x60008100}, 0x6000},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.chip.name);
    make(c.chip);
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(n()->chip_id, c.chip_id);
  }
  // A chip of the oldest generation on a conventional PCI bus has neither
  // capability: identification fails.
  make(bcm_chip{"5701 plain", 0x1645, 0x0105, bcm_bus::pci, 0x60008110});
  EXPECT_EQ(probe(), bcm_gige_err(ZEIO));
  // One generation keeps NIC memory 0x300-0x3fff out of the window.
  auto& d = make(bcm_chips::b5906);
  ASSERT_EQ(probe(), 0);
  d.set_mem32(0x300, 0x11223344);
  d.set_mem32(0x4000, 0x55667788);
  EXPECT_EQ(bcm_gige_read_mem(n(), 0x300), 0u);
  EXPECT_EQ(bcm_gige_read_mem(n(), 0x4000), 0x55667788u);
  // The DSP initialisation of one PHY model: twice by the PHY probe, once
  // by the link set-up.
  auto& o = make(bcm_chips::b5700);
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(std::count(o.dsp_log.begin(), o.dsp_log.end(), std::pair<uint16_t, uint16_t>{0x201f, 0x0a20}), 3);
}

TEST_F(BcmGige, HalfDuplexLinkCorrectsThePauseAdvertisement) {
  auto& d = up();
  d.phy[4] = 0x01e1;  // no pause bits
  d.set_link(true, 100, false);
  net_device_poll(netdev);
  EXPECT_TRUE(net_device_link_ok(netdev));
  EXPECT_EQ(d.phy[4] & 0xc00, 0x400u);
  // At full duplex a disagreeing advertisement is rewritten through a new
  // autonegotiation before the link is taken.
  d.phy[4] = 0x01e1;
  d.set_link(true, 100, true);
  net_device_poll(netdev);
  EXPECT_EQ(d.phy[4] & 0xc00, 0x400u);
  EXPECT_EQ(d.phy[0], 0x1200);
}

TEST_F(BcmGige, FlowControlResolution) {
  struct {
    bool serdes;
    uint32_t local, remote;
    uint8_t flow;  // bit 0 transmit pause, bit 1 receive pause
  } cases[] = {
      // 1000BASE-X bits: 0x80 pause, 0x100 asymmetric.
      {true, 0x180, 0x80, 3}, {true, 0x180, 0x100, 2}, {true, 0x180, 0, 0},
      {true, 0x80, 0x80, 3},  {true, 0x80, 0x100, 0},  {true, 0x100, 0x180, 1},
      {true, 0x100, 0x80, 0}, {true, 0, 0x180, 0},
      // MII bits: 0x400 pause, 0x800 asymmetric.
      {false, 0x400, 0x400, 3}, {false, 0xc00, 0x800, 2}, {false, 0x800, 0xc00, 1},
      {false, 0x800, 0x800, 0}, {false, 0x400, 0x800, 0}, {false, 0, 0xc00, 0},
  };
  auto& d = up();
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.serdes << " " << c.local << " " << c.remote);
    n()->phy_flags = c.serdes ? (n()->phy_flags | BCM_PHY_MII_SERDES) : (n()->phy_flags & ~BCM_PHY_MII_SERDES);
    bcm_gige_resolve_pause(n(), c.local, c.remote);
    EXPECT_EQ(n()->link.active_flow_control, c.flow);
    EXPECT_EQ((d.regs[0x468] & 0x4) != 0, (c.flow & 2) != 0) << "receive pause";
    EXPECT_EQ((d.regs[0x45c] & 0x10) != 0, (c.flow & 1) != 0) << "transmit pause";
  }
  // Without pause autonegotiation the configured setting holds.
  n()->flags &= ~BCM_PAUSE_AUTONEG;
  n()->link.flow_control = 1;
  bcm_gige_resolve_pause(n(), 0, 0);
  EXPECT_EQ(n()->link.active_flow_control, 1);
}

// Takes every byte of the system heap but what `keep` receive buffers need,
// and gives it all back when it goes.
class heap_squeeze {
 public:
  explicit heap_squeeze(size_t keep) {
    while (io_buffer* b = io_buffer_alloc(BCM_RX_BUF_LEN)) big_.push_back(b);
    while (void* p = heap_malloc(1)) small_.push_back(p);
    for (size_t i = 0; i < keep && !big_.empty(); i++) {
      io_buffer_free(big_.back());
      big_.pop_back();
    }
  }
  ~heap_squeeze() {
    for (io_buffer* b : big_) io_buffer_free(b);
    for (void* p : small_) heap_free(p);
  }
  heap_squeeze(const heap_squeeze&) = delete;
  heap_squeeze& operator=(const heap_squeeze&) = delete;

 private:
  std::vector<io_buffer*> big_;
  std::vector<void*> small_;
};

// A refill that runs out of memory posts what it could: the chip is told
// the producer index the last buffer allocated reached (and nothing when
// none was), and the next poll with memory posts the rest.
TEST_F(BcmGige, RefillWithoutMemoryStopsAtTheLastGoodBuffer) {
  struct {
    size_t buffers;  // the refill can allocate this many
    uint32_t producer;
  } cases[] = {{0, 8}, {1, 9}, {2, 10}, {5, 13}};
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.buffers << " buffers to be had");
    auto& d = up();
    ASSERT_EQ(d.std_producer(), 8u);
    std::vector<bytes> in;
    for (int i = 0; i < 5; i++) {
      in.push_back(frame(100 + i, static_cast<uint8_t>(0x30 + i)));
      ASSERT_TRUE(d.deliver(in.back()));
    }
    {
      heap_squeeze squeeze(c.buffers);
      net_device_poll(netdev);
      EXPECT_EQ(d.std_producer(), c.producer);
      EXPECT_EQ(n()->std.prod, c.producer);
      EXPECT_EQ(n()->std.posted, 3 + c.buffers);
    }
    EXPECT_EQ(received(), in) << "what arrived goes up";
    // The chip fills exactly the buffers it was given, then has none.
    size_t taken = 0;
    while (d.deliver(frame(64, static_cast<uint8_t>(taken)))) taken++;
    EXPECT_EQ(taken, 3 + c.buffers);
    // Memory back: the next poll posts all eight again.
    net_device_poll(netdev);
    EXPECT_EQ(received().size(), taken);
    EXPECT_EQ(n()->std.posted, 8u);
    EXPECT_EQ(d.std_producer(), (d.std_consumer() + 8) % 512);
    ASSERT_TRUE(d.deliver(frame(1514, 0x99)));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{frame(1514, 0x99)});
  }
}

TEST_F(BcmGige, SendRingFull) {
  auto& d = up();
  d.hold_tx = true;
  for (int i = 0; i < 511; i++) ASSERT_EQ(send(frame(60, static_cast<uint8_t>(i))), 0) << i;
  EXPECT_EQ(send(frame(60, 0xee)), bcm_gige_err(ZENOBUFS));
  d.release_tx();
  ASSERT_EQ(d.sent.size(), 511u);
  EXPECT_EQ(d.sent[510], frame(60, static_cast<uint8_t>(510)));
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 511u);
  ASSERT_EQ(send(frame(60, 0xef)), 0);
  EXPECT_EQ(d.sent.back(), frame(60, 0xef));
}

TEST_F(BcmGige, BadReturnDescriptorsAreDroppedAndRefilled) {
  using forge = fake_bcm_gige::rx_forgery;
  struct {
    const char* what;
    forge f;
    int rc;
  } cases[] = {
      {"error bits", {-1, 0x00040000, -1}, bcm_gige_err(ZEINVAL)},
      {"tolerated bit with another", {-1, 0x00140000, -1}, bcm_gige_err(ZEINVAL)},
      {"length past the buffer offered", {1537, -1, -1}, bcm_gige_err(ZEINVAL)},
      {"largest length field", {0xffff, -1, -1}, bcm_gige_err(ZEINVAL)},
      {"only the check sequence", {4, -1, -1}, bcm_gige_err(ZEINVAL)},
      {"zero length", {0, -1, -1}, bcm_gige_err(ZEINVAL)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = up();
    expect_bad_frames_recycled(
        20, [&] { return d.deliver(frame(100, 0x55), c.f); }, frame(1514, 0x66),
        [&](const bytes& g) { return d.deliver(g); });
    EXPECT_EQ(errors_of(netdev->rx_stats, c.rc), 20u);
  }
  // One tolerated error bit alone is a good frame.
  auto& d = up();
  ASSERT_TRUE(d.deliver(frame(64, 0x77), forge{-1, 0x00100000, -1}));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(64, 0x77)});
}

TEST_F(BcmGige, ForgedIndicesAndCookiesReadNothingOutOfBounds) {
  using forge = fake_bcm_gige::rx_forgery;
  auto& d = up();
  // Cookies that name another ring or no posted buffer.
  for (int64_t cookie : {int64_t(0x20000), int64_t(0x10000 | 0x1ff), int64_t(0xffffffff)}) {
    SCOPED_TRACE(cookie);
    ASSERT_TRUE(d.deliver(frame(80, 1), forge{-1, -1, cookie}));
    net_device_poll(netdev);
    EXPECT_TRUE(received().empty());
  }
  // A return-ring producer outside the ring, a send consumer past the producer.
  d.forge_rx_producer(0x200);
  net_device_poll(netdev);
  d.forge_rx_producer(0xffff);
  net_device_poll(netdev);
  EXPECT_TRUE(received().empty());
  d.hold_tx = true;
  ASSERT_EQ(send(frame(60, 2)), 0);
  d.forge_tx_consumer(300);
  net_device_poll(netdev);
  d.forge_tx_consumer(0x8000);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 0u);
  d.release_tx();
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 1u);
}

TEST_F(BcmGige, LinkLossAndSpeeds) {
  struct {
    uint16_t speed;
    bool full;
    uint32_t port;     // MAC-mode port field
    uint32_t slot;     // transmit-lengths slot time
  } cases[] = {{1000, true, 0x8, 0x20}, {1000, false, 0x8, 0xff}, {100, true, 0x4, 0x20},
               {10, false, 0x4, 0x20}};
  auto& d = up();
  for (auto& c : cases) {
    SCOPED_TRACE(c.speed);
    d.set_link(false);
    net_device_poll(netdev);
    EXPECT_FALSE(net_device_link_ok(netdev));
    d.set_link(true, c.speed, c.full);
    net_device_poll(netdev);
    EXPECT_TRUE(net_device_link_ok(netdev));
    EXPECT_EQ(n()->link.active_speed, c.speed);
    EXPECT_EQ(d.regs[0x400] & 0xc, c.port);
    EXPECT_EQ((d.regs[0x400] & 0x2) != 0, !c.full);
    EXPECT_EQ(d.regs[0x464] & 0xff, c.slot);
    ASSERT_TRUE(d.deliver(frame(80, 3)));
    net_device_poll(netdev);
    EXPECT_EQ(received().size(), 1u);
  }
}

TEST_F(BcmGige, FastEthernetOnlyChipStopsAdvertisingGigabit) {
  auto& d = make(bcm_chips::b5906);
  d.link = false;
  ASSERT_EQ(probe(), 0);
  open();
  EXPECT_FALSE(net_device_link_ok(netdev));
  EXPECT_EQ(n()->link.advertising & 0x30, 0u);
  EXPECT_EQ(d.phy[4] & 0x1e0, 0x1e0u);
}

TEST_F(BcmGige, FibreAutonegotiation) {
  // Hardware autonegotiation comes up once the port has been told to run it.
  auto& h = make(bcm_chips::b5704s);
  ASSERT_EQ(probe(), 0);
  open();
  EXPECT_TRUE(n()->flags & BCM_HW_AUTONEG);
  EXPECT_FALSE(net_device_link_ok(netdev));
  h.autoneg_complete();
  net_device_poll(netdev);
  EXPECT_TRUE(net_device_link_ok(netdev));
  EXPECT_EQ(n()->link.active_speed, 1000);
  ASSERT_TRUE(h.deliver(frame(90, 4)));
  net_device_poll(netdev);
  EXPECT_EQ(received().size(), 1u);
  // A partner that sends no configuration words: parallel detection, kept
  // for one more set-up while the counter runs down.
  auto& p = make(bcm_chips::b5704s);
  p.partner_autoneg = false;
  ASSERT_EQ(probe(), 0);
  open();
  for (int i = 0; i < 4 && !net_device_link_ok(netdev); i++) bcm_gige_link_setup(n(), false);
  EXPECT_TRUE(net_device_link_ok(netdev));
  EXPECT_TRUE(n()->phy_flags & BCM_PHY_PARALLEL_DETECT);
  EXPECT_EQ(n()->link.serdes_counter, 1u);
  bcm_gige_link_setup(n(), false);  // one more set-up while the counter runs down
  EXPECT_TRUE(net_device_link_ok(netdev));
  EXPECT_EQ(n()->link.serdes_counter, 0u);
  bcm_gige_link_setup(n(), false);  // then autonegotiation is tried again
  EXPECT_FALSE(net_device_link_ok(netdev));
  EXPECT_EQ(n()->link.serdes_counter, 2u);
  // Software autonegotiation (the arbitration in the driver) on an older chip.
  auto& s = make(bcm_chips::b5701s);
  ASSERT_EQ(probe(), 0);
  open();
  EXPECT_FALSE(n()->flags & BCM_HW_AUTONEG);
  EXPECT_TRUE(net_device_link_ok(netdev));
  EXPECT_EQ(n()->link.active_flow_control, 3);
  s.set_link(false);
  net_device_poll(netdev);
  EXPECT_FALSE(net_device_link_ok(netdev));
}

TEST_F(BcmGige, SerdesBehindMiiRegisters) {
  static constexpr bcm_chip serdes{"5751 SerDes", 0x1677, 0x4001, bcm_bus::pcie, 0x60008100,
                                   bcm_port::serdes};
  auto& d = make(serdes);
  d.set_firmware_config(0x100 | 0x20);  // the firmware names a fibre port
  ASSERT_EQ(probe(), 0);
  EXPECT_TRUE(n()->phy_flags & BCM_PHY_MII_SERDES);
  open();
  // The first set-up only advertises 1000BASE-X abilities and restarts.
  EXPECT_FALSE(net_device_link_ok(netdev));
  EXPECT_EQ(d.phy[4] & 0x1ff, 0xe0u);
  d.autoneg_complete();
  net_device_poll(netdev);
  EXPECT_TRUE(net_device_link_ok(netdev));
  EXPECT_EQ(n()->link.active_speed, 1000);
  EXPECT_EQ(n()->link.active_duplex, BCM_DUPLEX_FULL);
  EXPECT_EQ(n()->link.active_flow_control, 3);
  EXPECT_EQ(d.regs[0x400] & 0xe, 0x8u);  // GMII port, full duplex
  ASSERT_TRUE(d.deliver(frame(90, 5)));
  net_device_poll(netdev);
  EXPECT_EQ(received().size(), 1u);
  d.set_link(false);
  net_device_poll(netdev);
  EXPECT_FALSE(net_device_link_ok(netdev));
  // A half-duplex partner: the MAC runs half duplex from this set-up on.
  d.set_link(true, 1000, false);
  net_device_poll(netdev);
  EXPECT_TRUE(net_device_link_ok(netdev));
  EXPECT_EQ(n()->link.active_duplex, BCM_DUPLEX_HALF);
  EXPECT_EQ(d.regs[0x400] & 0x2, 0x2u);
}

// The multi-port parts report their SerDes link in a status register.
TEST_F(BcmGige, SerdesStatusOfMultiPortParts) {
  auto& d = make(bcm_chips::b5719s);
  d.set_firmware_config(0x100 | 0x20);
  ASSERT_EQ(probe(), 0);
  EXPECT_TRUE(n()->phy_flags & BCM_PHY_MII_SERDES);
  open();
  EXPECT_TRUE(net_device_link_ok(netdev));
  EXPECT_EQ(n()->link.active_speed, 1000);
  EXPECT_EQ(n()->link.active_duplex, BCM_DUPLEX_FULL);
  EXPECT_EQ(d.regs[0x400] & 0xe, 0x8u);
  d.set_link(false);
  net_device_poll(netdev);
  EXPECT_FALSE(net_device_link_ok(netdev));
  EXPECT_EQ(n()->link.active_speed, BCM_SPEED_NONE);
}

class PeerFakeNicBcmGige : public tap_nic_test<fake_bcm_gige> {
 protected:
  fake_bcm_gige& make_device() override { return make(bcm_chips::b5751); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicBcmGige, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
