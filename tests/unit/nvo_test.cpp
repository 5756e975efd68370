// Non-volatile option blocks: regions read, checked and shown as "nvo",
// stores written through with the checksum, growth and device failures.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "core/errors.h"
#include "core/settings/settings_table.h"
#include "drivers/bus/nvo.h"
#include "drivers/bus/spi_bit.h"
#include "tests/host/fake_lines.h"
#include "tests/host/host_timer.h"
#include "tests/host/state_guard.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Byte-addressed storage with 16-byte blocks that can refuse or corrupt.
struct mem_nvs {
  // Must stay the first member: mem_read and mem_write get a pointer to it and cast that back to
  // the whole mem_nvs.
  nvs_device nvs;
  std::vector<uint8_t> mem;
  // When nonzero, mem_write returns this and leaves the memory as it was.
  int write_rc = 0;
  // Flips the lowest bit of the first byte written while the write still reports success, so only
  // reading back reveals it.
  bool corrupt = false;
  // Counts attempts, refused ones included, so zero proves that the device was never asked to
  // write.
  int writes = 0;
};

int mem_read(nvs_device* nvs, uint32_t a, void* data, size_t len) {
  auto* m = reinterpret_cast<mem_nvs*>(nvs);
  if (a + len > m->mem.size()) return error(ZEINVAL, MC_CORE, 99);
  memcpy(data, &m->mem[a], len);
  return 0;
}
int mem_write(nvs_device* nvs, uint32_t a, const void* data, size_t len) {
  auto* m = reinterpret_cast<mem_nvs*>(nvs);
  m->writes++;
  if (m->write_rc) return m->write_rc;
  memcpy(&m->mem[a], data, len);
  if (m->corrupt) m->mem[a] ^= 1;
  return 0;
}

// Adds the bytes modulo 256. A region with a good checksum gives 0, since its checksum byte
// cancels the rest.
uint8_t sum(const uint8_t* p, size_t n) {
  return static_cast<uint8_t>(std::accumulate(p, p + n, 0u));
}

// Holds one option block over a 256-byte zeroed memory device. Tests choose the region through
// nvo_init and register the block under the settings root.
struct Nvo : ::testing::Test {
  zuvo_test::root_state_guard restore_;
  mem_nvs dev;
  nvo_block nvo{};
  // The release callback does nothing, because the fixture itself owns the block.
  reference_count refcnt{0, [](reference_count*) {}};
  void SetUp() override {
    dev.nvs = {0, 256, 16, mem_read, mem_write};
    dev.mem.assign(256, 0);
  }
  void TearDown() override {
    // A parent marks a block that is still registered. Tests that unregister it themselves, or
    // whose registration is refused, leave nothing to do here.
    if (nvo.settings.parent) nvo_unregister(&nvo);
  }
  // Gives an empty string on a failed fetch, so an absent hostname and an empty one look the same.
  std::string fetch_hostname() {
    char buf[64] = {};
    int rc = setting_fetch_string(&nvo.settings, &hostname_setting, buf, sizeof(buf));
    return rc < 0 ? "" : buf;
  }
};

TEST_F(Nvo, EmptyRegionStoresHostnameWithChecksum) {
  nvo_init(&nvo, &dev.nvs, 0x40, 64, nullptr, &refcnt);
  ASSERT_EQ(nvo_register(&nvo, settings_root()), 0);
  EXPECT_EQ(settings_find_child(settings_root(), "nvo"), &nvo.settings);
  EXPECT_EQ(fetch_hostname(), "");
  ASSERT_EQ(setting_store(&nvo.settings, &hostname_setting, "pxe1", 4), 0);
  EXPECT_EQ(sum(&dev.mem[0x40], 64), 0);
  // The byte at 0x40 is the checksum and the options start at 0x41: DHCP option 12 (host name),
  // length 4, then the text.
  const uint8_t head[] = {12, 4, 'p', 'x', 'e', '1'};
  EXPECT_EQ(memcmp(&dev.mem[0x41], head, sizeof(head)), 0);
  EXPECT_EQ(fetch_hostname(), "pxe1");
  // It comes back after a re-read.
  nvo_unregister(&nvo);
  // Starting over from the device means the name can only come from the stored bytes.
  nvo_init(&nvo, &dev.nvs, 0x40, 64, nullptr, &refcnt);
  ASSERT_EQ(nvo_register(&nvo, settings_root()), 0);
  EXPECT_EQ(fetch_hostname(), "pxe1");
}

TEST_F(Nvo, InvalidRegionsComeUpEmptyAndUnwritten) {
  // Each case fails for its own reason. The first has a well-formed option but sums to 464, which
  // is 208 modulo 256. The third has a correct checksum: 12 + 200 + 97 is 309, the first byte
  // becomes 203, and the total of 512 wraps to 0, so only the length of 200 in a 16-byte region is
  // wrong.
  struct {
    const char* what;
    std::vector<uint8_t> region;  // written at 0, the rest zero
  } cases[] = {
      {"bad checksum", {0x00, 12, 2, 'a', 'b', 255}},
      {"sums to zero, first option byte 0", {0x00, 0x00, 0x00}},
      {"option runs past the region", {static_cast<uint8_t>(-(12 + 200 + 'a')), 12, 200, 'a'}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    dev.mem.assign(256, 0);
    std::copy(c.region.begin(), c.region.end(), dev.mem.begin());
    auto before = dev.mem;
    nvo_init(&nvo, &dev.nvs, 0, 16, nullptr, &refcnt);
    ASSERT_EQ(nvo_register(&nvo, settings_root()), 0);
    EXPECT_EQ(fetch_hostname(), "");
    EXPECT_EQ(nvo.dhcpopts.used_len, 0u);
    EXPECT_EQ(dev.mem, before);  // nothing written back
    EXPECT_EQ(dev.writes, 0);
    nvo_unregister(&nvo);
  }
}

TEST_F(Nvo, StoreFailures) {
  nvo_init(&nvo, &dev.nvs, 0, 16, nullptr, &refcnt);
  ASSERT_EQ(nvo_register(&nvo, settings_root()), 0);
  // Growth beyond a fixed region.
  EXPECT_EQ(setting_store(&nvo.settings, &hostname_setting, "a-very-long-hostname", 20),
            error(ZENOSPC, MC_NET, DHCPOPTS_MODULE));
  // The option needs 22 bytes, 2 of header and 20 of text, and the region has 16, so the store
  // fails before the device is touched.
  EXPECT_EQ(dev.writes, 0);
  // A write that does not verify: EIO, the copy keeps the value.
  dev.corrupt = true;
  EXPECT_EQ(setting_store(&nvo.settings, &hostname_setting, "x", 1),
            error(ZEIO, MC_CORE, NVS_MODULE));
  EXPECT_EQ(fetch_hostname(), "x");
  // The device's own status.
  dev.corrupt = false;
  // The device's code must come back from the store unchanged.
  dev.write_rc = error(ZEIO, MC_DRIVER, 0x42);
  EXPECT_EQ(setting_store(&nvo.settings, &hostname_setting, "y", 1), dev.write_rc);
}

TEST_F(Nvo, RegionPastTheDeviceIsRefused) {
  // 250 + 16 is 266, past the device's 256 bytes.
  nvo_init(&nvo, &dev.nvs, 250, 16, nullptr, &refcnt);
  EXPECT_EQ(nvo_register(&nvo, settings_root()), error(ZEINVAL, MC_CORE, NVO_MODULE));
  EXPECT_EQ(settings_find_child(settings_root(), "nvo"), nullptr);
  EXPECT_EQ(dev.writes, 0);
}

TEST_F(Nvo, ResizeHookGrowsTheRegion) {
  // Static, so the hook can use it without a capture; it therefore has to be cleared before use.
  static std::vector<size_t> sizes;
  sizes.clear();
  // The region starts with no length at all, and the hook grants whatever size it is asked for.
  nvo_init(&nvo, &dev.nvs, 0, 0, [](nvo_block*, size_t len) {
    sizes.push_back(len);
    return 0;
  }, &refcnt);
  ASSERT_EQ(nvo_register(&nvo, settings_root()), 0);
  ASSERT_EQ(setting_store(&nvo.settings, &hostname_setting, "grow", 4), 0);
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(nvo.len, sizes.back());
  EXPECT_EQ(sum(dev.mem.data(), nvo.len), 0);
  EXPECT_EQ(fetch_hostname(), "grow");
}

TEST_F(Nvo, OverAThreeWireEeprom) {
  fake_time_reset();
  threewire_eeprom part(6, 64);
  std::fill(part.mem.begin(), part.mem.end(), 0);
  line_rig rig(&part);
  spi_bit_basher spibit{};
  spibit.bus.mode = SPI_MODE_SSPOL;
  spibit.basher.op = &line_rig_operations;
  spi_bit_basher_init(&spibit);
  spi_device eeprom{};
  // Addresses here count 16-bit words, 64 of them, which matches the 6 address bits set below.
  eeprom.nvs = {1, 64, 1, threewire_read, threewire_write};
  eeprom.bus = &spibit.bus;
  eeprom.command_len = 3;
  eeprom.address_len = 6;
  // The start is a word address but the length is in bytes: 32 bytes from word 0x20 cover words
  // 0x20 to 0x2f, the range summed below.
  nvo_init(&nvo, &eeprom.nvs, 0x20, 32, nullptr, &refcnt);
  ASSERT_EQ(nvo_register(&nvo, settings_root()), 0);
  ASSERT_EQ(setting_store(&nvo.settings, &hostname_setting, "eeprom", 6), 0);
  uint8_t s = 0;
  // Adds both halves of each word, so the result does not depend on the byte order within a word.
  for (int w = 0x20; w < 0x30; w++) s = static_cast<uint8_t>(s + part.mem[w] + (part.mem[w] >> 8));
  EXPECT_EQ(s, 0);
  nvo_unregister(&nvo);
  nvo_init(&nvo, &eeprom.nvs, 0x20, 32, nullptr, &refcnt);
  ASSERT_EQ(nvo_register(&nvo, settings_root()), 0);
  EXPECT_EQ(fetch_hostname(), "eeprom");
}

}  // namespace
