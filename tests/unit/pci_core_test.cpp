// PCI core: driver matching, configuration header, BARs, enable and the
// root scan, over the fake PCI bus's configuration spaces.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "drivers/bus/pci.h"
#include "tests/host/fake_pci.h"

using namespace zuvo;
using zuvo_test::fake_pci_function;

namespace {

// Checks the PCI code against a fake bus whose registers the tests set by hand. The fixture
// replaces the global driver table with four small drivers and restores it afterwards. A test adds
// functions to the bus, builds a device record that holds little more than an address or ids, and
// then checks what was read into the record or written to the registers. The scan tests also set
// the global pci_scan_limit, which bounds how far the scan goes.
int probes = 0;
// The comma expression counts the call and then returns 0, which reports a successful probe.
int probe_ok(pci_device*) { return ++probes, 0; }
void remove_dev(pci_device*) {}

const pci_device_id early_ids[] = {{"early", 0x8086, 0x100e, 1}};
const pci_device_id wild_device_ids[] = {{"any-device", 0x1737, PCI_ANY_ID, 2}};
const pci_device_id wild_vendor_ids[] = {{"any-vendor", PCI_ANY_ID, 0x8139, 3}};
const pci_device_id late_ids[] = {{"late", 0x8086, 0x100e, 4}, {"late2", 0x10ec, 0x8168, 5}};
// A class and mask of 0 let any class code match, so these drivers are chosen by their ids alone.
pci_driver early = {early_ids, 1, 0, 0, probe_ok, remove_dev};
pci_driver wild_device = {wild_device_ids, 1, 0, 0, probe_ok, remove_dev};
pci_driver wild_vendor = {wild_vendor_ids, 1, 0, 0, probe_ok, remove_dev};
pci_driver late = {late_ids, 2, 0, 0, probe_ok, remove_dev};
// The order matters: early stands before late, which lists the same 0x8086, 0x100e pair, and the
// first match wins.
pci_driver* const test_drivers[] = {&early, &wild_device, &wild_vendor, &late};

class PciCore : public ::testing::Test {
 protected:
  zuvo_test::fake_pci_bus bus;
  // The initialiser runs when the fixture is built, before SetUp replaces the table.
  table_span<pci_driver> saved = pci_drivers_table;
  void SetUp() override {
    pci_drivers_table = {test_drivers, test_drivers + 4};
    probes = 0;
  }
  void TearDown() override { pci_drivers_table = saved; }
  // Only the address is filled in and the rest is zero, as pci_read_config reads the other fields
  // from the bus.
  pci_device at(uint32_t bdf) {
    pci_device pci{};
    pci.busdevfn = bdf;
    return pci;
  }
};

TEST_F(PciCore, DriverMatchingIsFirstRecordFirstEntry) {
  struct {
    uint16_t vendor, device;
    const char* name;  // null: no driver
  } cases[] = {
      {0x8086, 0x100e, "early"},       // shadows the later record with the same ids
      {0x1737, 0x1234, "any-device"},  // device wildcard
      {0xabcd, 0x8139, "any-vendor"},  // vendor wildcard
      {0x10ec, 0x8168, "late2"},       // second entry of a record
      {0x10ec, 0x8169, nullptr},
  };
  for (auto& c : cases) {
    pci_device pci{};
    pci.vendor = c.vendor;
    pci.device = c.device;
    int rc = pci_find_driver(&pci);
    if (!c.name) {
      EXPECT_EQ(rc, error(ZENOENT, MC_DRIVER, 4, 3));
      continue;
    }
    ASSERT_EQ(rc, 0) << c.name;
    EXPECT_STREQ(pci.dev.driver_name, c.name);
    // The id points at the matching entry, not at the driver's first one, so the second entry of
    // late yields "late2".
    EXPECT_STREQ(pci.id->name, c.name);
  }
}

TEST_F(PciCore, ClassMaskSelectsRecords) {
  const pci_device_id any[] = {{"xhci", PCI_ANY_ID, PCI_ANY_ID, 0}};
  // The ids are wildcards and the mask covers all 24 bits, so the class code alone decides the
  // match.
  pci_driver xhci = {any, 1, 0x0c0330, 0xffffff, probe_ok, remove_dev};
  pci_driver* const rows[] = {&xhci};
  // The table now points at locals of this test, so it relies on TearDown to put the saved table
  // back.
  pci_drivers_table = {rows, rows + 1};
  pci_device pci{};
  pci.class_code = 0x020000;
  EXPECT_NE(pci_find_driver(&pci), 0);
  pci.class_code = 0x0c0330;
  EXPECT_EQ(pci_find_driver(&pci), 0);
}

TEST_F(PciCore, ReadConfigFillsTheRecord) {
  fake_pci_function& f = bus.add_config_only(0, 3, 0x1f, 0, 0x8086, 0x100e);
  // The low byte is the revision and the upper three are the class code, so 0x02000003 gives
  // 0x020000.
  f.set32(0x08, 0x02000003);
  f.set8(0x3c, 11);
  f.set32(0x10, 0xfebc000c);  // 64-bit memory BAR, upper half 0
  f.set32(0x14, 0);
  f.set32(0x18, 0xc001);      // I/O BAR
  f.set32(0x1c, 0xfeb00000);  // a second memory BAR does not replace the first
  pci_device pci = at(pci_busdevfn(0, 3, 0x1f, 0));
  ASSERT_EQ(pci_read_config(&pci), 0);
  EXPECT_EQ(pci.vendor, 0x8086);
  EXPECT_EQ(pci.device, 0x100e);
  EXPECT_EQ(pci.class_code, 0x020000u);
  EXPECT_EQ(pci.irq, 11);
  // The low four bits of a memory BAR are flags, so 0xfebc000c becomes 0xfebc0000. An I/O BAR has
  // two flag bits, and 0xc001 becomes 0xc000.
  EXPECT_EQ(pci.membase, 0xfebc0000u);
  EXPECT_EQ(pci.ioaddr, 0xc000u);
  EXPECT_STREQ(pci.dev.name, "0000:03:1f.0");
  EXPECT_EQ(pci.dev.desc.bus_type, BUS_TYPE_PCI);
  EXPECT_EQ(pci.dev.desc.location, pci_busdevfn(0, 3, 0x1f, 0));
  EXPECT_EQ(pci.dev.desc.ioaddr, 0xc000u);
  // pci_read_bar keeps the flag bits that membase drops.
  EXPECT_EQ(pci_read_bar(&pci, 0x10), 0xfebc000cu);  // upper dword 0: low dword only
}

TEST_F(PciCore, AbsentFunctions) {
  pci_device pci = at(pci_busdevfn(0, 0, 5, 0));
  EXPECT_EQ(pci_read_config(&pci), error(ZENODEV, MC_DRIVER, 4, 2));  // reads all ones
  bus.add_config_only(0, 0, 6, 0, 0, 0);
  pci = at(pci_busdevfn(0, 0, 6, 0));
  EXPECT_EQ(pci_read_config(&pci), error(ZENODEV, MC_DRIVER, 4, 2));  // vendor dword 0
  // Function 3 of a single-function device is absent even with valid ids.
  bus.add_config_only(0, 0, 7, 0, 0x8086, 0x1234).set8(0x0e, 0x00);
  bus.add_config_only(0, 0, 7, 3, 0x8086, 0x1235);
  pci = at(pci_busdevfn(0, 0, 7, 3));
  EXPECT_EQ(pci_read_config(&pci), error(ZENODEV, MC_DRIVER, 4, 1));
  EXPECT_EQ(pci.busdevfn, pci_busdevfn(0, 0, 7, 3));
  // Bit 7 of function 0's header type marks a multi-function device; once it is set, the same
  // record for function 3 reads successfully.
  bus.at(0, 0, 7, 0)->set8(0x0e, 0x80);
  EXPECT_EQ(pci_read_config(&pci), 0);
}

TEST_F(PciCore, BarStartAndSize) {
  fake_pci_function& f = bus.add_config_only(0, 0, 2, 0, 0x8086, 0x100e);
  f.set16(0x04, 0x0007);
  f.set32(0x10, 0xfebc0000);
  // The bar_size index counts from register 0x10, so 0, 1 and 2 stand for 0x10, 0x14 and 0x18.
  f.bar_size[0] = 0x20000;
  f.set32(0x14, 0xc001);
  f.bar_size[1] = 0x40;
  f.set32(0x18, 0x0000000c);  // 64-bit BAR with an upper half
  f.set32(0x1c, 0x00000001);
  f.bar_size[2] = 0x4000;
  pci_device pci = at(pci_busdevfn(0, 0, 2, 0));
  EXPECT_EQ(pci_bar_start(&pci, 0x10), 0xfebc0000u);
  EXPECT_EQ(pci_bar_start(&pci, 0x14), 0xc000u);
  // The upper half 1 and the lower half 0, with its flags removed, join to 0x100000000.
  EXPECT_EQ(pci_bar_start(&pci, 0x18), 0x100000000u);
  EXPECT_EQ(pci_bar_size(&pci, 0x10), 0x20000u);
  EXPECT_EQ(pci_bar_size(&pci, 0x14), 0x40u);
  EXPECT_EQ(pci_bar_size(&pci, 0x18), 0x4000u);
  EXPECT_EQ(pci_bar_size(&pci, 0x20), 0u);  // unimplemented BAR
  // Sizing restores the BARs and the command word.
  EXPECT_EQ(f.get32(0x10), 0xfebc0000u);
  EXPECT_EQ(f.get32(0x14), 0xc001u);
  EXPECT_EQ(f.get16(0x04), 0x0007);
}

TEST_F(PciCore, EnableSetsCommandBitsAndLatency) {
  // The low three command bits are added and others kept, so 0x0407 stays as it is. Latency is
  // only raised: 0x1f becomes 0x20, but 0x40 stays.
  struct {
    uint16_t cmd;
    uint8_t latency;
    uint16_t want_cmd;
    uint8_t want_latency;
  } cases[] = {{0x0000, 0x1f, 0x0007, 0x20}, {0x0407, 0x20, 0x0407, 0x20}, {0x0002, 0x40, 0x0007, 0x40}};
  for (auto& c : cases) {
    fake_pci_function& f = bus.add_config_only(0, 0, 9, 0, 0x8086, 0x100e);
    f.set16(0x04, c.cmd);
    f.set8(0x0d, c.latency);
    pci_device pci = at(pci_busdevfn(0, 0, 9, 0));
    pci_enable_device(&pci);
    EXPECT_EQ(f.get16(0x04), c.want_cmd);
    EXPECT_EQ(f.get8(0x0d), c.want_latency);
    // The function is removed so that the next case can add a fresh one at the same address; f
    // must not be used after this.
    bus.functions.pop_back();
  }
}

TEST_F(PciCore, RootScanFindsNothingWithoutABusRange) {
  bus.add_config_only(0, 0, 3, 0, 0x8086, 0x100e);
  root_device root{{"PCI"}, nullptr, nullptr};
  // The root is built by hand, so its child list must be initialised before the scan or list_empty
  // uses it.
  list_init(&root.dev.children);
  // A limit of 0 leaves no addresses to scan, so the function added above is not found, yet the
  // probe still succeeds.
  pci_scan_limit = 0;
  EXPECT_EQ(pci_root_probe(&root), 0);
  EXPECT_TRUE(list_empty(&root.dev.children));
  EXPECT_EQ(probes, 0);
}

TEST_F(PciCore, RootScanBindsAndFollowsBridges) {
  bus.add_config_only(0, 0, 1, 0, 0x8086, 0x100e);                 // early
  bus.add_config_only(0, 0, 2, 0, 0x1234, 0x5678);                 // no driver
  bus.add_config_only(0, 0, 3, 0, 0x1011, 0x0001).set8(0x0e, 1);   // bridge to bus 1
  // Register 0x1a holds the highest bus number behind the bridge.
  bus.at(0, 0, 3, 0)->set8(0x1a, 1);
  bus.add_config_only(0, 1, 0, 0, 0x10ec, 0x8168);                 // late2, behind the bridge
  root_device root{{"PCI"}, nullptr, nullptr};
  list_init(&root.dev.children);
  // Each bus takes 0x100 addresses, so this covers bus 0 only. The bridge to bus 1 raises the
  // limit to 0x200 during the scan.
  pci_scan_limit = 0x100;
  EXPECT_EQ(pci_root_probe(&root), 0);
  EXPECT_EQ(pci_scan_limit, 0x200u);
  std::vector<std::string> names;
  list_for_each_entry(pci, &root.dev.children, pci_device, dev.siblings)
    names.push_back(pci->dev.name);
  // The device found last comes first in the list. The function without a driver and the bridge
  // itself are not in it.
  EXPECT_EQ(names, (std::vector<std::string>{"0000:01:00.0", "0000:00:01.0"}));
  pci_root_remove(&root);
  EXPECT_TRUE(list_empty(&root.dev.children));
  // The limit is a global, so it is set back to 0 for whatever runs next.
  pci_scan_limit = 0;
}

}  // namespace
