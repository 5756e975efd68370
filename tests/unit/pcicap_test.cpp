// PCI capabilities: list search over damaged lists, MSI-X set-up and the
// vector table, Enhanced Allocation lookup and the configuration backup.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/errors.h"
#include "drivers/bus/pcicap.h"
#include "tests/host/fake_hw.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Plain memory behind an MMIO window.
struct fake_memory : fake_io {
  std::vector<uint8_t> bytes;
  explicit fake_memory(size_t len) : bytes(len) {}
  uint64_t read(uint64_t offset, unsigned int size) override {
    uint64_t v = 0;
    memcpy(&v, &bytes[offset], size);
    return v;
  }
  void write(uint64_t offset, unsigned int size, uint64_t value) override {
    memcpy(&bytes[offset], &value, size);
  }
  uint32_t at32(uint64_t offset) const {
    uint32_t v;
    memcpy(&v, &bytes[offset], 4);
    return v;
  }
};

class PciCap : public ::testing::Test {
 protected:
  fake_pci_bus bus;
  fake_pci_function* fn = nullptr;
  pci_device pci{};
  void SetUp() override {
    fn = &bus.add_config_only(0, 0, 3, 0, 0x8086, 0x10d3);
    pci.busdevfn = pci_busdevfn(0, 0, 3, 0);
  }
};

TEST_F(PciCap, SearchFollowsTheListAndStopsOnDamage) {
  uint8_t a = fake_pci_add_capability(*fn, 0x01, {0, 0});
  uint8_t b = fake_pci_add_capability(*fn, PCI_CAP_ID_MSIX, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  uint8_t c = fake_pci_add_capability(*fn, PCI_CAP_ID_MSIX, {0, 0});
  EXPECT_EQ(pci_find_capability(&pci, 0x01), a);
  EXPECT_EQ(pci_find_capability(&pci, PCI_CAP_ID_MSIX), b);
  EXPECT_EQ(pci_find_next_capability(&pci, b, PCI_CAP_ID_MSIX), c);
  EXPECT_EQ(pci_find_next_capability(&pci, c, PCI_CAP_ID_MSIX), 0u);
  EXPECT_EQ(pci_find_capability(&pci, PCI_CAP_ID_EA), 0u);

  // A loop back to the head ends after a bounded walk.
  fn->set8(c + 1, a);
  EXPECT_EQ(pci_find_capability(&pci, PCI_CAP_ID_EA), 0u);
  // A pointer into the header (0x3c) ends the search at once.
  fn->set8(a + 1, 0x3c);
  EXPECT_EQ(pci_find_capability(&pci, PCI_CAP_ID_MSIX), 0u);
  // Low pointer bits are ignored; an id of 0xff ends the list.
  fn->set8(a + 1, static_cast<uint8_t>(b | 3));
  EXPECT_EQ(pci_find_capability(&pci, PCI_CAP_ID_MSIX), b);
  fn->set8(b, 0xff);
  EXPECT_EQ(pci_find_capability(&pci, PCI_CAP_ID_MSIX), 0u);
  // No capability-list status bit: nothing is searched.
  fn->set16(0x06, 0);
  EXPECT_EQ(pci_find_capability(&pci, 0x01), 0u);
}

TEST_F(PciCap, CardBusHeadIsAt0x14) {
  fn->set8(0x0e, 0x82);
  fn->set16(0x06, 0x10);
  fn->set8(0x14, 0x80);
  fn->set8(0x34, 0x40);
  fn->set8(0x40, PCI_CAP_ID_VPD);
  fn->set8(0x80, PCI_CAP_ID_MSIX);
  EXPECT_EQ(pci_find_capability(&pci, PCI_CAP_ID_MSIX), 0x80u);
  EXPECT_EQ(pci_find_capability(&pci, PCI_CAP_ID_VPD), 0u);
}

TEST_F(PciCap, MsixEnableMapsTableAndPba) {
  fake_bus hw;
  fake_memory bar(0x4000);
  hw.map_mmio(0xfe000000, 0x4000, &bar);
  fn->set32(0x14, 0xfe000000);  // BAR1
  // Control 0x4007 (8 vectors, function masked), table at BAR1+0x1000, PBA at BAR1+0x3000.
  uint8_t cap = fake_pci_add_capability(*fn, PCI_CAP_ID_MSIX,
                                        {0x07, 0x40, 0x01, 0x10, 0, 0, 0x01, 0x30, 0, 0});
  pci_msix msix{};
  ASSERT_EQ(pci_msix_enable(&pci, &msix), 0);
  EXPECT_EQ(msix.cap, cap);
  EXPECT_EQ(msix.count, 8u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(msix.table), 0xfe001000u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(msix.pba), 0xfe003000u);
  EXPECT_EQ(fn->get16(cap + 2), 0x8007);

  bar.write(0x1000 + 2 * 16 + 12, 4, 0xa5a5a5a1);  // vector 2 control, masked
  pci_msix_map_vector(&msix, 2, 0x00000001fee00000ull, 0x4041);
  EXPECT_EQ(bar.at32(0x1020), 0xfee00000u);
  EXPECT_EQ(bar.at32(0x1024), 1u);
  EXPECT_EQ(bar.at32(0x1028), 0x4041u);
  EXPECT_EQ(bar.at32(0x102c), 0xa5a5a5a1u);  // control left alone
  pci_msix_unmask(&msix, 2);
  EXPECT_EQ(bar.at32(0x102c), 0xa5a5a5a0u);
  pci_msix_mask(&msix, 2);
  EXPECT_EQ(bar.at32(0x102c), 0xa5a5a5a1u);
  // A vector past the table is ignored rather than written beyond it.
  size_t writes = hw.log.size();
  pci_msix_map_vector(&msix, 8, 0, 0);
  pci_msix_control_vector(&msix, 100, 1);
  EXPECT_EQ(hw.log.size(), writes);

  pci_msix_disable(&pci, &msix);
  EXPECT_EQ(fn->get16(cap + 2), 0x0007);
}

TEST_F(PciCap, MsixFailures) {
  pci_msix msix{};
  EXPECT_EQ(pci_msix_enable(&pci, &msix), error(ZENOENT, MC_DRIVER, PCI_MSIX_MODULE, 1));
  // The table BAR is assigned, the PBA's is not: the enable bit stays clear.
  fn->set32(0x10, 0xfe000000);
  uint8_t cap = fake_pci_add_capability(*fn, PCI_CAP_ID_MSIX,
                                        {0x03, 0x00, 0x00, 0, 0, 0, 0x02, 0, 0, 0});
  int rc = pci_msix_enable(&pci, &msix);
  EXPECT_EQ(error_base_of(rc), error_base_of(error(ZENOENT, MC_DRIVER, PCI_MSIX_MODULE)));
  EXPECT_NE(msix.table, nullptr);
  EXPECT_EQ(fn->get16(cap + 2), 0x0003);
}

TEST_F(PciCap, EnhancedAllocation) {
  EXPECT_EQ(pci_ea_bar_start(&pci, 0), 0u);
  EXPECT_EQ(pci_ea_bar_size(&pci, 0), 0u);
  // Three entries: BEI 0 disabled, BEI 2 32-bit (size 3 dwords), BEI 0 64-bit (5 dwords).
  std::vector<uint8_t> body = {3, 0};
  auto dw = [&](uint32_t v) {
    for (int i = 0; i < 4; i++) body.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  dw(0x00000003); dw(0x11111111); dw(0x22222222); dw(0x33333333);  // BEI 0, not enabled
  dw(0x80000022); dw(0xfd000000); dw(0x00000ffc);                   // BEI 2
  dw(0x80000004); dw(0xc0000002); dw(0x0000fffe); dw(0x00000004); dw(0x00000001);  // BEI 0
  fake_pci_add_capability(*fn, PCI_CAP_ID_EA, body);
  EXPECT_EQ(pci_ea_bar_start(&pci, 2), 0xfd000000u);
  EXPECT_EQ(pci_ea_bar_size(&pci, 2), 0x1000u);
  EXPECT_EQ(pci_ea_bar_start(&pci, 0), 0x4c0000000ull);
  EXPECT_EQ(pci_ea_bar_size(&pci, 0), 0x100010000ull);
  EXPECT_EQ(pci_ea_bar_start(&pci, 4), 0u);
}

TEST_F(PciCap, BackupAndRestoreHonourExclusions) {
  auto expected = [](uint32_t r) {
    return r >= 0x10 && r <= 0x24 ? 0xf0000000u + r * 0x10000 : 0x01010101u * (r / 4 + 1);
  };
  for (int i = 0; i < 6; i++) fn->bar_size[i] = 0x1000;
  for (uint32_t r = 0; r < 256; r += 4) fn->set32(r, expected(r));
  pci_config_backup_data saved;
  for (auto& d : saved.dwords) d = 0xdeadbeef;
  static const uint8_t exclude[] = {0x58, 0x5c, PCI_CONFIG_BACKUP_END};
  pci_config_backup(&pci, &saved, exclude);
  EXPECT_EQ(saved.dwords[0x58 / 4], 0xdeadbeefu);
  EXPECT_EQ(saved.dwords[0x5c / 4], 0xdeadbeefu);
  EXPECT_EQ(saved.dwords[0x60 / 4], 0x19191919u);
  // A reset clears the header; restore writes back all but the excluded dwords.
  memset(fn->config, 0, 256);
  fn->set32(0x58, 0x12345678);
  pci_config_restore(&pci, &saved, exclude);
  for (uint32_t r = 0; r < 256; r += 4) {
    if (r == 0x58) EXPECT_EQ(fn->get32(r), 0x12345678u);
    else if (r == 0x5c) EXPECT_EQ(fn->get32(r), 0u);
    else EXPECT_EQ(fn->get32(r), expected(r)) << r;
  }
  // A null list excludes nothing.
  pci_config_backup(&pci, &saved, nullptr);
  EXPECT_EQ(saved.dwords[0x58 / 4], 0x12345678u);
}

}  // namespace
