// ISA, ISAPnP, EISA and MCA root devices against a fake machine: an empty
// machine finds nothing and ends, drivers are offered each position, PnP
// cards are isolated and enumerated by logical device, and identifiers
// match with the revision nibble ignored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "drivers/bus/eisa.h"
#include "drivers/bus/io.h"
#include "drivers/bus/isa.h"
#include "drivers/bus/isapnp.h"
#include "drivers/bus/mca.h"
#include "tests/host/fake_isa.h"
#include "tests/host/host_timer.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// The driver callbacks receive only the device, so they record into these globals; SetUp empties
// them for each test.
std::vector<std::string> probed, removed;

// Walks from the tail, which yields the names in the order the devices were found: the one at
// 0x300 sits at children.prev. T must hold its generic device in a member named dev.
template <typename T>
std::vector<std::string> children(root_device& root) {
  std::vector<std::string> names;
  list_for_each_entry_reverse(d, &root.dev.children, T, dev.siblings) names.push_back(d->dev.name);
  return names;
}

// Fixture around a fake machine and a bare root device. The driver tables are global, so they are
// copied when the fixture is built and put back in TearDown, whatever a test stored in them.
class IsaBuses : public ::testing::Test {
 protected:
  fake_bus hw;
  fake_isa_machine machine{hw};
  root_device root{};
  table_span<isa_driver> saved_isa = isa_drivers_table;
  table_span<isapnp_driver> saved_isapnp = isapnp_drivers_table;
  table_span<eisa_driver> saved_eisa = eisa_drivers_table;
  table_span<mca_driver> saved_mca = mca_drivers_table;
  void SetUp() override {
    fake_time_reset();
    hw.logging = false;
    // The root is a zeroed object that no bus code has set up, so its child list must be
    // initialised before a probe can add to it.
    list_init(&root.dev.children);
    // Zero means that no read port has been chosen, which makes the next ISAPnP probe search for
    // one.
    isapnp_read_port = 0;
    probed.clear();
    removed.clear();
  }
  void TearDown() override {
    isa_drivers_table = saved_isa;
    isapnp_drivers_table = saved_isapnp;
    eisa_drivers_table = saved_eisa;
    mca_drivers_table = saved_mca;
  }
};

// An ISA driver that finds a card where the port does not float.
int isa_probe(isa_device* isa) {
  // Recorded before the port is read, so refused addresses show up in the list as well. A port
  // with no card behind it reads 0xff.
  probed.push_back(isa->dev.name);
  return inb(isa->ioaddr) == 0xff ? error(ZENODEV, MC_DRIVER, 99) : 0;
}
void isa_remove(isa_device* isa) { removed.push_back(isa->dev.name); }
// Not in ascending order, so the tests can tell that addresses are offered in table order.
const uint16_t ne_addrs[] = {0x300, 0x280, 0x320};
isa_driver ne = {"ne", ne_addrs, 3, 0xd041, 0x0600, isa_probe, isa_remove};
isa_driver* const isa_rows[] = {&ne};

int pnp_probe(isapnp_device* d) {
  // Notes the driver name along with the device name, so the bus must have filled in driver_name
  // before it calls the probe.
  probed.push_back(std::string(d->dev.name) + "=" + d->dev.driver_name);
  return 0;
}
void pnp_remove(isapnp_device* d) { removed.push_back(d->dev.name); }
// Identifiers are compared without bits 8 to 11, the revision: a card reporting 0x5751 matches
// 0x5051.
const isapnp_device_id pnp_ids[] = {{"3c515 (ISAPnP)", 0x6d50, 0x5051}};
isapnp_driver pnp = {pnp_ids, 1, pnp_probe, pnp_remove};
isapnp_driver* const pnp_rows[] = {&pnp};

int eisa_probe(eisa_device* d) {
  probed.push_back(std::string(d->dev.name) + "=" + d->dev.driver_name);
  return 0;
}
void eisa_remove(eisa_device* d) { removed.push_back(d->dev.name); }
const eisa_device_id eisa_ids[] = {{"3Com 3c509 EtherLink III (EISA)", 0x6d50, 0x9150}};
eisa_driver eisa = {eisa_ids, 1, eisa_probe, eisa_remove};
eisa_driver* const eisa_rows[] = {&eisa};

int mca_probe(mca_device* d) {
  probed.push_back(std::string(d->dev.name) + "=" + d->dev.driver_name);
  return 0;
}
void mca_remove(mca_device* d) { removed.push_back(d->dev.name); }
// Two rows for one driver; the name of the row that matched becomes the device's driver name.
const mca_device_id mca_ids[] = {{"3Com 3c529 EtherLink III", 0x627c}, {"3c529-TP", 0x627d}};
mca_driver mca = {mca_ids, 2, mca_probe, mca_remove};
mca_driver* const mca_rows[] = {&mca};

// Each table is a begin and end pair around a single row. An empty table has both pointers equal,
// as in NoDriversNoPortAccess.
void use_test_drivers() {
  isa_drivers_table = {isa_rows, isa_rows + 1};
  isapnp_drivers_table = {pnp_rows, pnp_rows + 1};
  eisa_drivers_table = {eisa_rows, eisa_rows + 1};
  mca_drivers_table = {mca_rows, mca_rows + 1};
}

TEST_F(IsaBuses, EmptyMachineFindsNothing) {
  use_test_drivers();
  // Finding nothing is not an error, so each bus returns 0.
  EXPECT_EQ(isa_bus_probe(&root), 0);
  EXPECT_EQ(isapnp_bus_probe(&root), 0);
  EXPECT_EQ(eisa_bus_probe(&root), 0);
  EXPECT_EQ(mca_bus_probe(&root), 0);
  EXPECT_TRUE(list_empty(&root.dev.children));
  EXPECT_EQ(probed, (std::vector<std::string>{"ISA0300", "ISA0280", "ISA0320"}));
  // The read-port search ends at the first candidate: nothing answered.
  EXPECT_EQ(machine.read_ports_tried, (std::vector<uint16_t>{0x213}));
  EXPECT_EQ(isapnp_read_port, 0x213);
  // One isolation pass: 72 identifier bits, the last eight a checksum, with two reads for each
  // bit.
  EXPECT_EQ(machine.isolation_reads, 144);
  // A second probe keeps the port and searches no more.
  EXPECT_EQ(isapnp_bus_probe(&root), 0);
  EXPECT_EQ(machine.read_ports_tried.size(), 1u);
}

TEST_F(IsaBuses, NoDriversNoPortAccess) {
  isa_drivers_table = {isa_rows, isa_rows};
  isapnp_drivers_table = {pnp_rows, pnp_rows};
  eisa_drivers_table = {eisa_rows, eisa_rows};
  mca_drivers_table = {mca_rows, mca_rows};
  hw.logging = true;
  EXPECT_EQ(isa_bus_probe(&root), 0);
  EXPECT_EQ(isapnp_bus_probe(&root), 0);
  EXPECT_EQ(eisa_bus_probe(&root), 0);
  EXPECT_EQ(mca_bus_probe(&root), 0);
  // With no drivers a bus must leave the hardware alone: no port access is logged and no time
  // passes in delays.
  EXPECT_TRUE(hw.log.empty());
  EXPECT_EQ(fake_time_microseconds(), 0u);
}

TEST_F(IsaBuses, IsaDriverIsOfferedEveryAddress) {
  use_test_drivers();
  // Any value other than 0xff makes isa_probe accept. Port 0x280 is left floating and so is
  // refused between the two.
  machine.ports[0x300] = 0x21;
  machine.ports[0x320] = 0x21;
  ASSERT_EQ(isa_bus_probe(&root), 0);
  EXPECT_EQ(children<isa_device>(root), (std::vector<std::string>{"ISA0300", "ISA0320"}));
  isa_device* first = list_entry(root.dev.children.prev, isa_device, dev.siblings);
  EXPECT_EQ(first->ioaddr, 0x300);
  EXPECT_STREQ(first->dev.driver_name, "ne");
  EXPECT_EQ(first->dev.desc.bus_type, BUS_TYPE_ISA);
  // The ISA bus offers nothing to read an identifier from, so these two values come from the
  // driver's own row.
  EXPECT_EQ(first->dev.desc.vendor, 0xd041u);
  EXPECT_EQ(first->dev.desc.device, 0x0600u);
  EXPECT_EQ(first->dev.parent, &root.dev);
  isa_bus_remove(&root);
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_TRUE(list_empty(&root.dev.children));
}

// The bytes are in the order the card sends them, low byte first: 50 6d 51 57 is vendor 0x6d50 and
// product 0x5751.
fake_isapnp_logdev logdev(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t io, uint8_t irq) {
  fake_isapnp_logdev ld{};
  ld.identifier[0] = a, ld.identifier[1] = b, ld.identifier[2] = c, ld.identifier[3] = d;
  ld.ioaddr = io;
  ld.irq = irq;
  return ld;
}

TEST_F(IsaBuses, IsapnpCardsAreIsolatedAndEnumerated) {
  use_test_drivers();
  const uint8_t card_id[4] = {0x50, 0x6d, 0x50, 0x51};
  fake_isapnp_card a, b;
  // Card a: the adapter (a later revision) and a second logical device.
  a.logdevs = {logdev(0x50, 0x6d, 0x51, 0x57, 0x300, 10), logdev(0x41, 0xd0, 0x00, 0x06, 0x340, 5)};
  a.finish(card_id, 0x11111111);
  b.logdevs = {logdev(0x50, 0x6d, 0x51, 0x50, 0x220, 11)};
  b.finish(card_id, 0x22222222);
  // The machine holds copies, so later checks read machine.cards and not a or b.
  machine.cards = {a, b};
  ASSERT_EQ(isapnp_bus_probe(&root), 0);
  EXPECT_EQ(isapnp_read_port, 0x213);
  // The test does not fix which card wins isolation first, only that the numbers 1 and 2 are both
  // given out; the names below are chosen to fit.
  uint8_t csn_a = machine.cards[0].csn, csn_b = machine.cards[1].csn;
  EXPECT_EQ(std::min(csn_a, csn_b), 1);
  EXPECT_EQ(std::max(csn_a, csn_b), 2);
  // Each logical device was offered; the other vendor's was not bound.
  auto kids = children<isapnp_device>(root);
  // Card a has two logical devices, but 0xd041 with 0x0600 is not in pnp_ids, so one child remains
  // for each card.
  ASSERT_EQ(kids.size(), 2u);
  std::string a_name = csn_a == 1 ? "ISAPnP01:00" : "ISAPnP02:00";
  std::string b_name = csn_b == 1 ? "ISAPnP01:00" : "ISAPnP02:00";
  EXPECT_NE(std::find(kids.begin(), kids.end(), a_name), kids.end());
  EXPECT_NE(std::find(kids.begin(), kids.end(), b_name), kids.end());
  list_for_each_entry(d, &root.dev.children, isapnp_device, dev.siblings) {
    EXPECT_EQ(d->vendor_id, 0x6d50);
    EXPECT_STREQ(d->dev.driver_name, "3c515 (ISAPnP)");
    EXPECT_EQ(d->dev.desc.bus_type, BUS_TYPE_ISAPNP);
    bool is_a = d->csn == csn_a;
    EXPECT_EQ(d->ioaddr, is_a ? 0x300 : 0x220);
    EXPECT_EQ(d->irqno, is_a ? 10 : 11);
    EXPECT_EQ(d->dev.desc.irq, is_a ? 10u : 11u);
  }
  // Activation reaches the selected logical device only.
  isapnp_device* d = list_entry(root.dev.children.next, isapnp_device, dev.siblings);
  isapnp_device_activation(d, 1);
  fake_isapnp_card& card = d->csn == csn_a ? machine.cards[0] : machine.cards[1];
  fake_isapnp_card& other = d->csn == csn_a ? machine.cards[1] : machine.cards[0];
  EXPECT_EQ(card.logdevs[0].activation, 1);
  // Both cards have a logical device 0, so activating without selecting the right card would
  // change this value from its untouched -1.
  EXPECT_EQ(other.logdevs[0].activation, -1);
  isapnp_bus_remove(&root);
  EXPECT_EQ(removed.size(), 2u);
}

TEST_F(IsaBuses, IsapnpSecondLogicalDeviceIsNamedByItsNumber) {
  static const isapnp_device_id ne_ids[] = {{"ne (ISAPnP)", 0xd041, 0x0600}};
  // This driver and its row array live on the stack. The devices are removed at the end of the
  // test, and TearDown then restores the table that points here.
  isapnp_driver ne_pnp = {ne_ids, 1, pnp_probe, pnp_remove};
  isapnp_driver* const rows[] = {&pnp, &ne_pnp};
  isapnp_drivers_table = {rows, rows + 2};
  const uint8_t card_id[4] = {0x50, 0x6d, 0x50, 0x51};
  fake_isapnp_card a;
  a.logdevs = {logdev(0x50, 0x6d, 0x51, 0x50, 0x300, 10), logdev(0x41, 0xd0, 0x00, 0x06, 0x340, 5)};
  a.finish(card_id, 0x11111111);
  machine.cards = {a};
  ASSERT_EQ(isapnp_bus_probe(&root), 0);
  // The number after the colon is the logical device's position on the card, starting at 0.
  EXPECT_EQ(probed, (std::vector<std::string>{"ISAPnP01:00=3c515 (ISAPnP)",
                                              "ISAPnP01:01=ne (ISAPnP)"}));
  isapnp_bus_remove(&root);
}

TEST_F(IsaBuses, IsapnpReadPortSearchSkipsConflictsAndBadChecksums) {
  use_test_drivers();
  // Marks 0x213 to 0x273 busy, seven ports 16 apart, so the eighth candidate, 0x383, is the first
  // usable one.
  for (uint16_t p = 0x213; p < 0x280; p += 16) machine.busy_ports.insert(p);
  const uint8_t card_id[4] = {0x50, 0x6d, 0x50, 0x51};
  fake_isapnp_card a;
  a.logdevs = {logdev(0x50, 0x6d, 0x51, 0x50, 0x300, 10)};
  a.finish(card_id, 0x11111111);
  machine.cards = {a};
  ASSERT_EQ(isapnp_bus_probe(&root), 0);
  EXPECT_EQ(machine.read_ports_tried,
            (std::vector<uint16_t>{0x213, 0x223, 0x233, 0x243, 0x253, 0x263, 0x273, 0x383}));
  EXPECT_EQ(isapnp_read_port, 0x383);
  EXPECT_EQ(children<isapnp_device>(root), (std::vector<std::string>{"ISAPnP01:00"}));
  isapnp_bus_remove(&root);

  // A card whose identifier fails its checksum makes every port unusable;
  // nothing is enumerated and the probe still ends.
  isapnp_read_port = 0;
  machine.busy_ports.clear();
  machine.read_ports_tried.clear();
  // The ninth byte of the identifier is its checksum; changing it makes isolation fail on
  // whichever port is tried.
  machine.cards[0].serial[8] ^= 0x5a;
  // The earlier probe gave the card a number. Clearing it lets the card take part in isolation
  // again.
  machine.cards[0].csn = 0;
  ASSERT_EQ(isapnp_bus_probe(&root), 0);
  // All candidates were tried: the seven low ports and eight more from 0x383 up. With none usable
  // the read port stays 0.
  EXPECT_EQ(machine.read_ports_tried.size(), 15u);
  EXPECT_EQ(isapnp_read_port, 0);
  EXPECT_TRUE(list_empty(&root.dev.children));
}

TEST_F(IsaBuses, EisaMatchesIgnoringTheRevisionNibble) {
  use_test_drivers();
  machine.eisa[3] = {0x6d50, 0x9350};  // revision 3 of the board
  machine.eisa[5] = {0x6d50, 0x9251};  // another product
  ASSERT_EQ(eisa_bus_probe(&root), 0);
  EXPECT_EQ(probed, (std::vector<std::string>{"EISA03=3Com 3c509 EtherLink III (EISA)"}));
  eisa_device* d = list_entry(root.dev.children.next, eisa_device, dev.siblings);
  EXPECT_EQ(d->slot, 3u);
  // A slot's ports start at its number times 0x1000.
  EXPECT_EQ(d->ioaddr, 0x3000);
  EXPECT_EQ(d->dev.desc.bus_type, BUS_TYPE_EISA);
  // The device keeps the identifier as read, revision included; the nibble is ignored only while
  // matching.
  EXPECT_EQ(d->dev.desc.device, 0x9350u);
  eisa_device_enabled(d, 1);
  eisa_device_enabled(d, 0);
  // The register is at 0xc84 within the slot. Each call writes 4 first and then the wanted state,
  // 1 for enabled and 0 for disabled.
  EXPECT_EQ(machine.eisa_config_writes,
            (std::vector<std::pair<uint16_t, uint8_t>>{{0x3c84, 4}, {0x3c84, 1}, {0x3c84, 4}, {0x3c84, 0}}));
  eisa_bus_remove(&root);
  EXPECT_EQ(removed, (std::vector<std::string>{"EISA03"}));
}

TEST_F(IsaBuses, McaReadsPosBytesAndSkipsEmptySlots) {
  use_test_drivers();
  // The first two bytes are the adapter identifier, low byte first: 7d 62 is 0x627d. Slot 6 below
  // holds an identifier that no driver row lists, so it is read but not bound.
  machine.mca[2] = {0x7d, 0x62, 0x01, 0, 0, 0, 0, 0};
  machine.mca[6] = {0x11, 0x22, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(mca_bus_probe(&root), 0);
  // Each of the eight slots is selected, occupied or not.
  EXPECT_EQ(machine.mca_selects, 8);
  EXPECT_EQ(probed, (std::vector<std::string>{"MCA02=3c529-TP"}));
  mca_device* d = list_entry(root.dev.children.next, mca_device, dev.siblings);
  EXPECT_EQ(d->pos[2], 0x01);
  EXPECT_EQ(d->dev.desc.vendor, MCA_VENDOR_ID);
  EXPECT_EQ(d->dev.desc.device, 0x627du);
  mca_bus_remove(&root);
  EXPECT_EQ(removed, (std::vector<std::string>{"MCA02"}));
}

}  // namespace
