// PCI VPD: the address/flag handshake against a device model on the fake
// clock, resource and field lookup, field resizing against "RW", and the
// NVS face over a field.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/errors.h"
#include "core/settings/settings_table.h"
#include "drivers/bus/nvsvpd.h"
#include "drivers/bus/pcicap.h"
#include "tests/host/fake_hw.h"
#include "tests/host/host_timer.h"
#include "tests/host/state_guard.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// A VPD capability: the address word starts a read (flag clear) or a write
// (flag set); the flag flips after `latency` polls of the address word.
struct fake_vpd {
  std::vector<uint8_t> rom = std::vector<uint8_t>(512, 0xff);
  uint32_t cap = 0;
  int latency = 2;     // polls until done; negative: never
  int reads = 0, writes = 0;
  uint16_t addr = 0;
  uint32_t data = 0;
  int pending = 0;
  bool writing = false;

  void attach(fake_pci_function& f) {
    cap = fake_pci_add_capability(f, PCI_CAP_ID_VPD, {0, 0, 0, 0, 0, 0});
    f.config_read_hook = [this](uint32_t reg, uint32_t, uint32_t* v, efi_status*) {
      if (reg == cap + 2) {
        if (pending > 0 && --pending == 0) finish();
        bool flag = writing ? pending != 0 : pending == 0;
        *v = (addr & 0x7fffu) | (flag ? 0x8000u : 0);
        return true;
      }
      if (reg == cap + 4) return *v = data, true;
      return false;
    };
    f.config_write_hook = [this](uint32_t reg, uint32_t, uint32_t v, efi_status*) {
      if (reg == cap + 4) return data = v, true;
      if (reg != cap + 2) return false;
      addr = static_cast<uint16_t>(v);
      writing = v & 0x8000;
      writing ? writes++ : reads++;
      pending = latency < 0 ? -1 : latency + 1;
      if (pending == 0) finish();
      return true;
    };
  }
  void finish() {
    uint32_t a = addr & 0x7ffc;
    for (uint32_t i = 0; i < 4; i++) {
      if (a + i >= rom.size()) continue;
      if (writing) rom[a + i] = static_cast<uint8_t>(data >> (8 * i));
      else data = (data & ~(0xffu << (8 * i))) | static_cast<uint32_t>(rom[a + i]) << (8 * i);
    }
    if (!writing && a >= rom.size()) data = 0xffffffff;
  }
};

// A VPD image: identifier string, read-only "PN", read-write "V1" then "RW".
std::vector<uint8_t> sample_image() {
  std::vector<uint8_t> v = {0x82, 4, 0, 'N', 'I', 'C', '!'};
  v.insert(v.end(), {0x90, 9, 0, 'P', 'N', 3, 'A', 'B', 'C', 'R', 'V', 0});
  v.insert(v.end(), {0x91, 40, 0, 'V', '1', 2, 'x', 'y'});
  v.insert(v.end(), {'R', 'W', 32});
  v.insert(v.end(), 32, 0);
  v.push_back(0x78);
  return v;
}

class PciVpd : public ::testing::Test {
 protected:
  zuvo_test::root_state_guard restore_;
  fake_pci_bus bus;
  fake_pci_function* fn = nullptr;
  fake_vpd dev;
  pci_device pci{};
  pci_vpd vpd{};
  void SetUp() override {
    fake_time_reset();
    fn = &bus.add_config_only(0, 0, 4, 0, 0x14e4, 0x1639);
    pci.busdevfn = pci_busdevfn(0, 0, 4, 0);
  }
  void with_image(const std::vector<uint8_t>& image) {
    dev.attach(*fn);
    std::copy(image.begin(), image.end(), dev.rom.begin());
    ASSERT_EQ(pci_vpd_init(&vpd, &pci), 0);
  }
  uint32_t field(const char* kw, uint32_t tag = PCI_VPD_TAG_RW) {
    return pci_vpd_field(tag, pci_vpd_keyword(kw[0], kw[1]));
  }
  // (address, length) of a field, or (-1, 0) when missing.
  std::pair<int, size_t> find(uint32_t id) {
    uint32_t a;
    size_t l;
    if (pci_vpd_find(&vpd, id, &a, &l)) return {-1, 0};
    return {static_cast<int>(a), l};
  }
};

TEST_F(PciVpd, NoCapability) {
  EXPECT_EQ(pci_vpd_init(&vpd, &pci), error(ZENOTTY, MC_DRIVER, PCI_VPD_MODULE, 1));
  uint8_t b;
  EXPECT_EQ(error_base_of(pci_vpd_read(&vpd, 0, &b, 1)), error_base_of(error(ZENOTTY, 0, 0)));
  EXPECT_EQ(error_base_of(pci_vpd_write(&vpd, 0, &b, 1)), error_base_of(error(ZENOTTY, 0, 0)));
}

TEST_F(PciVpd, ReadsDwordsThroughTheCache) {
  with_image({0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19});
  uint8_t buf[8] = {};
  ASSERT_EQ(pci_vpd_read(&vpd, 5, buf, 3), 0);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 3), (std::vector<uint8_t>{0x15, 0x16, 0x17}));
  EXPECT_EQ(dev.reads, 1);
  EXPECT_EQ(dev.addr, 4);
  ASSERT_EQ(pci_vpd_read(&vpd, 4, buf, 2), 0);  // same dword: from the cache
  EXPECT_EQ(dev.reads, 1);
  ASSERT_EQ(pci_vpd_read(&vpd, 7, buf, 3), 0);  // spans two dwords
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 3), (std::vector<uint8_t>{0x17, 0x18, 0x19}));
  EXPECT_EQ(dev.reads, 2);
  // Past the 15-bit address space: refused, nothing accessed.
  EXPECT_NE(pci_vpd_read(&vpd, 0x7ffe, buf, 4), 0);
  EXPECT_EQ(dev.reads, 2);
}

TEST_F(PciVpd, WritesMergePartialDwordsAndInvalidateTheCache) {
  with_image({0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b});
  uint8_t b;
  ASSERT_EQ(pci_vpd_read(&vpd, 2, &b, 1), 0);
  const uint8_t data[] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5};
  ASSERT_EQ(pci_vpd_write(&vpd, 2, data, 6), 0);
  EXPECT_EQ(std::vector<uint8_t>(dev.rom.begin(), dev.rom.begin() + 12),
            (std::vector<uint8_t>{0x10, 0x11, 0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0x18, 0x19,
                                  0x1a, 0x1b}));
  EXPECT_EQ(dev.writes, 2);
  ASSERT_EQ(pci_vpd_read(&vpd, 7, &b, 1), 0);
  EXPECT_EQ(b, 0xa5);
}

TEST_F(PciVpd, HandshakeTimesOutAfterAHundredMilliseconds) {
  with_image({1, 2, 3, 4});
  dev.latency = -1;
  uint8_t b;
  uint64_t start = fake_time_microseconds();
  EXPECT_EQ(pci_vpd_read(&vpd, 0, &b, 1), error(ZETIMEDOUT, MC_DRIVER, PCI_VPD_MODULE, 3));
  EXPECT_EQ(fake_time_microseconds() - start, 100000u);
  EXPECT_EQ(error_base_of(pci_vpd_write(&vpd, 0, "abcd", 4)),
            error_base_of(error(ZETIMEDOUT, 0, 0)));
  // A slow but live device is waited for.
  dev.latency = 50;
  EXPECT_EQ(pci_vpd_read(&vpd, 0, &b, 1), 0);
  EXPECT_EQ(b, 1);
}

TEST_F(PciVpd, FindsResourcesAndFields) {
  with_image(sample_image());
  EXPECT_EQ(find(pci_vpd_field(PCI_VPD_TAG_ID, 0)), (std::pair<int, size_t>{3, 4}));
  EXPECT_EQ(find(field("PN", PCI_VPD_TAG_RO)), (std::pair<int, size_t>{13, 3}));
  EXPECT_EQ(find(field("V1")), (std::pair<int, size_t>{25, 2}));
  EXPECT_EQ(find(PCI_VPD_RW_FIELD), (std::pair<int, size_t>{30, 32}));
  EXPECT_EQ(find(field("V2")).first, -1);
  EXPECT_EQ(find(field("PN")).first, -1);  // keyword in another resource
  EXPECT_EQ(find(pci_vpd_field(0x0e, 0)).first, -1);

  // A field length running past its resource.
  auto bad = sample_image();
  bad[24] = 60;  // V1's length
  std::copy(bad.begin(), bad.end(), dev.rom.begin());
  pci_vpd_invalidate_cache(&vpd);
  EXPECT_EQ(find(PCI_VPD_RW_FIELD).first, -1);
  // Blank VPD (all ones, no end tag): the walk ends at the top of the space.
  std::fill(dev.rom.begin(), dev.rom.end(), 0xff);
  pci_vpd_invalidate_cache(&vpd);
  EXPECT_EQ(find(field("V1")).first, -1);
}

TEST_F(PciVpd, ResizeMovesRoomBetweenAFieldAndRw) {
  with_image(sample_image());
  uint32_t address = 0;
  // A missing field is inserted just before "RW", which shrinks by 13.
  ASSERT_EQ(pci_vpd_resize(&vpd, field("V2"), 10, &address), 0);
  EXPECT_EQ(address, 30u);
  EXPECT_EQ(find(field("V2")), (std::pair<int, size_t>{30, 10}));
  EXPECT_EQ(find(PCI_VPD_RW_FIELD), (std::pair<int, size_t>{43, 19}));
  EXPECT_EQ(find(field("V1")), (std::pair<int, size_t>{25, 2}));

  // Growing V1 moves V2 along (its data with it) and takes from "RW".
  const uint8_t v2[10] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  ASSERT_EQ(pci_vpd_write(&vpd, 30, v2, 10), 0);
  ASSERT_EQ(pci_vpd_resize(&vpd, field("V1"), 6, &address), 0);
  EXPECT_EQ(address, 25u);
  EXPECT_EQ(find(field("V2")), (std::pair<int, size_t>{34, 10}));
  EXPECT_EQ(std::vector<uint8_t>(dev.rom.begin() + 34, dev.rom.begin() + 44),
            std::vector<uint8_t>(v2, v2 + 10));
  EXPECT_EQ(find(PCI_VPD_RW_FIELD), (std::pair<int, size_t>{47, 15}));

  // Removing a field gives its bytes and header back to "RW".
  ASSERT_EQ(pci_vpd_resize(&vpd, field("V1"), 0, &address), 0);
  EXPECT_EQ(find(field("V1")).first, -1);
  EXPECT_EQ(find(field("V2")), (std::pair<int, size_t>{25, 10}));
  EXPECT_EQ(find(PCI_VPD_RW_FIELD), (std::pair<int, size_t>{38, 24}));
  EXPECT_EQ(dev.rom[62], 0x78);  // the end tag is untouched
}

TEST_F(PciVpd, ResizeThatDoesNotFitChangesNothing) {
  with_image(sample_image());
  auto before = dev.rom;
  uint32_t address;
  EXPECT_EQ(pci_vpd_resize(&vpd, field("V2"), 30, &address),
            error(ZENOSPC, MC_DRIVER, PCI_VPD_MODULE, 13));
  EXPECT_EQ(error_base_of(pci_vpd_resize(&vpd, field("V1"), 35, &address)),
            error_base_of(error(ZENOSPC, 0, 0)));
  EXPECT_EQ(error_base_of(pci_vpd_resize(&vpd, field("V1"), 300, &address)),
            error_base_of(error(ZENOSPC, 0, 0)));
  EXPECT_EQ(dev.rom, before);
  EXPECT_EQ(dev.writes, 0);
  // "RW" itself cannot be resized as a field.
  EXPECT_NE(pci_vpd_resize(&vpd, PCI_VPD_RW_FIELD, 4, &address), 0);
  EXPECT_EQ(dev.rom, before);
}

TEST_F(PciVpd, ResizeRefusesAnRwLengthAboveAByte) {
  // V1 holds 200 bytes, "RW" 100: removing V1 would need an "RW" of 303.
  std::vector<uint8_t> v = {0x91, 0x33, 0x01, 'V', '1', 200};
  v.insert(v.end(), 200, 0x55);
  v.insert(v.end(), {'R', 'W', 100});
  v.insert(v.end(), 100, 0);
  v.push_back(0x78);
  with_image(v);
  auto before = dev.rom;
  uint32_t address;
  EXPECT_EQ(error_base_of(pci_vpd_resize(&vpd, field("V1"), 0, &address)),
            error_base_of(error(ZENOSPC, 0, 0)));
  EXPECT_EQ(dev.rom, before);
  EXPECT_EQ(pci_vpd_resize(&vpd, field("V1"), 150, &address), 0);
  EXPECT_EQ(find(PCI_VPD_RW_FIELD), (std::pair<int, size_t>{159, 150}));
}

TEST_F(PciVpd, NvsOverAField) {
  nvs_vpd_device nvsvpd{};
  EXPECT_NE(nvs_vpd_init(&nvsvpd, &pci), 0);
  dev.attach(*fn);
  auto image = sample_image();
  std::copy(image.begin(), image.end(), dev.rom.begin());
  ASSERT_EQ(nvs_vpd_init(&nvsvpd, &pci), 0);
  nvs_device* nvs = &nvsvpd.nvs;
  uint8_t buf[4] = {};
  ASSERT_EQ(nvs_read(nvs, field("V1"), buf, 2), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "xy");
  ASSERT_EQ(nvs_write(nvs, field("V1"), "AB", 2), 0);
  EXPECT_EQ(dev.rom[25], 'A');
  EXPECT_EQ(nvs_read(nvs, field("V1"), buf, 3), error(ZENXIO, MC_DRIVER, NVS_VPD_MODULE, 1));
  EXPECT_EQ(nvs_write(nvs, field("V1"), "ABC", 3), error(ZENXIO, MC_DRIVER, NVS_VPD_MODULE, 1));
  EXPECT_EQ(nvs_vpd_read(nvs, field("ZZ"), buf, 0), 0);  // nothing asked, nothing found
  EXPECT_NE(nvs_vpd_write(nvs, field("ZZ"), buf, 0), 0);
  EXPECT_EQ(nvs_vpd_field_len(&nvsvpd, field("ZZ")), 0u);
  ASSERT_EQ(nvs_vpd_resize_field(&nvsvpd, field("ZZ"), 4), 0);
  EXPECT_EQ(nvs_vpd_field_len(&nvsvpd, field("ZZ")), 4u);
}

// Options stored through an option block over a VPD field: the field
// grows inside the read-write resource, shrinks back, and the options come
// back when the block is read again.
class VpdNvo : public PciVpd {
 protected:
  nvs_vpd_device nvsvpd{};
  nvo_block nvo{};
  reference_count refcnt{0, [](reference_count*) {}};
  void SetUp() override {
    PciVpd::SetUp();
    dev.attach(*fn);
    auto image = sample_image();
    std::copy(image.begin(), image.end(), dev.rom.begin());
    ASSERT_EQ(nvs_vpd_init(&nvsvpd, &pci), 0);
    vpd = nvsvpd.vpd;  // a second reader for find(), its cache invalidated per look
  }
  void TearDown() override {
    if (nvo.settings.parent) nvo_unregister(&nvo);
  }
  void open(uint32_t id) {
    if (nvo.settings.parent) nvo_unregister(&nvo);
    pci_vpd_invalidate_cache(&nvsvpd.vpd);
    nvs_vpd_nvo_init(&nvsvpd, id, &nvo, &refcnt);
    ASSERT_EQ(nvo_register(&nvo, settings_root()), 0);
  }
  std::string hostname() {
    char buf[300] = {};
    int rc = setting_fetch_string(&nvo.settings, &hostname_setting, buf, sizeof(buf));
    return rc < 0 ? "" : buf;
  }
  std::pair<int, size_t> find_now(uint32_t id) {
    pci_vpd_invalidate_cache(&vpd);
    return find(id);
  }
  uint8_t field_sum(uint32_t id) {
    auto [a, l] = find_now(id);
    uint8_t s = 0;
    for (size_t i = 0; i < l; i++) s = static_cast<uint8_t>(s + dev.rom[a + i]);
    return s;
  }
};

TEST_F(VpdNvo, StoredOptionsLandInTheFieldAndSurviveARead) {
  // "V1" holds "xy", which is no valid region: the block comes up empty.
  open(field("V1"));
  EXPECT_EQ(nvo.address, field("V1"));
  EXPECT_EQ(nvo.len, 2u);
  EXPECT_EQ(hostname(), "");
  ASSERT_EQ(setting_store(&nvo.settings, &hostname_setting, "pxe1", 4), 0);
  // Grown to checksum + option (6 bytes); "RW" still ends at the end tag.
  EXPECT_EQ(find_now(field("V1")), (std::pair<int, size_t>{25, 7}));
  EXPECT_EQ(find_now(PCI_VPD_RW_FIELD), (std::pair<int, size_t>{35, 27}));
  const uint8_t opt[] = {12, 4, 'p', 'x', 'e', '1'};
  EXPECT_EQ(memcmp(&dev.rom[26], opt, sizeof(opt)), 0);
  EXPECT_EQ(field_sum(field("V1")), 0);
  EXPECT_EQ(dev.rom[62], 0x78);

  open(field("V1"));
  EXPECT_EQ(nvo.len, 7u);
  EXPECT_EQ(hostname(), "pxe1");
  // Shrinking gives the room back to "RW"; removing the last option
  // removes the field.
  ASSERT_EQ(setting_store(&nvo.settings, &hostname_setting, "a", 1), 0);
  EXPECT_EQ(find_now(field("V1")), (std::pair<int, size_t>{25, 4}));
  EXPECT_EQ(find_now(PCI_VPD_RW_FIELD), (std::pair<int, size_t>{32, 30}));
  EXPECT_EQ(field_sum(field("V1")), 0);
  ASSERT_EQ(setting_store(&nvo.settings, &hostname_setting, nullptr, 0), 0);
  EXPECT_EQ(find_now(field("V1")).first, -1);
  EXPECT_EQ(find_now(PCI_VPD_RW_FIELD), (std::pair<int, size_t>{25, 37}));
  open(field("V1"));
  EXPECT_EQ(nvo.len, 0u);
  EXPECT_EQ(hostname(), "");
}

TEST_F(VpdNvo, MissingFieldIsCreatedAndOverflowChangesNothing) {
  open(field("V2"));
  EXPECT_EQ(nvo.len, 0u);
  ASSERT_EQ(setting_store(&nvo.settings, &hostname_setting, "boot", 4), 0);
  EXPECT_EQ(find_now(field("V2")), (std::pair<int, size_t>{30, 7}));
  EXPECT_EQ(find_now(PCI_VPD_RW_FIELD), (std::pair<int, size_t>{40, 22}));
  EXPECT_EQ(find_now(field("V1")), (std::pair<int, size_t>{25, 2}));  // untouched

  // More than "RW" can give: refused, VPD and block as they were.
  auto before = dev.rom;
  std::string big(40, 'h');
  EXPECT_EQ(error_base_of(setting_store(&nvo.settings, &hostname_setting, big.data(), big.size())),
            error_base_of(error(ZENOSPC, 0, 0)));
  EXPECT_EQ(dev.rom, before);
  EXPECT_EQ(hostname(), "boot");
  open(field("V2"));
  EXPECT_EQ(hostname(), "boot");
}

}  // namespace
