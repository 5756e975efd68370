// The "pci" settings block over fake configuration spaces.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/init.h"
#include "core/lib/stdio.h"
#include "core/malloc.h"
#include "core/settings/settings.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/pci_settings.h"
#include "tests/host/fake_pci.h"
#include "tests/host/state_guard.h"

using namespace zuvo;

namespace {

class PciSettings : public ::testing::Test {
 protected:
  zuvo_test::root_state_guard restore_;
  zuvo_test::fake_pci_bus bus;
  void SetUp() override {
    auto& nic = bus.add_config_only(0, 3, 0, 0, 0x8086, 0x100e);
    nic.set8(0x0e, 0x80);
    for_each_table_entry(fn, init_fns) {
      if (strcmp(fn->name, "pci_settings_init") == 0) fn->initialise();
    }
    ASSERT_NE(settings_find_by_name("pci"), nullptr);
  }
  std::string expand(const char* text) {
    char* out = settings_expand_references(text);
    std::string s = out ? out : "<failed>";
    heap_free(out);
    return s;
  }
  // Raw fetch of a numeric name in the "pci" block.
  int fetch(const char* name, uint8_t* buf, size_t len) {
    char text[64];
    zuvo::snprintf(text, sizeof(text), "pci/%s", name);
    settings_block* block;
    setting request{};
    if (setting_name_parse(text, settings_find_child, &block, &request) != 0) return -1;
    return setting_fetch_raw(block, &request, buf, len);
  }
};

TEST_F(PciSettings, ConfigurationBytesAsBigEndianValues) {
  // 768.4.2 would be the command register: bus 3, device 0, function 0.
  EXPECT_EQ(expand("${pci/768.0.4}"), "100e8086");   // device id, then vendor id
  EXPECT_EQ(expand("${pci/768.14.1}"), "80");        // header type
  EXPECT_EQ(expand("${pci/768.0.2:uint16}"), "0x8086");
  EXPECT_EQ(expand("${pci/776.0.2}"), "ffff");       // absent function (device 1)

  // A short buffer gets the most significant bytes; the length is whole.
  uint8_t buf[2] = {};
  EXPECT_EQ(fetch("768.0.4", buf, sizeof(buf)), 4);
  EXPECT_EQ(buf[0], 0x10);
  EXPECT_EQ(buf[1], 0x0e);
}

TEST_F(PciSettings, AppliesOnlyToItsScopeAndIsReadOnly) {
  settings_block* pci = settings_find_by_name("pci");
  setting numeric{nullptr, nullptr, nullptr, 0x030000000004ull, &pci_settings_scope};
  setting dhcp{nullptr, nullptr, nullptr, 12, nullptr};
  EXPECT_TRUE(setting_applies_to(pci, &numeric));
  EXPECT_FALSE(setting_applies_to(pci, &dhcp));
  uint8_t value = 1;
  EXPECT_NE(setting_store(pci, &numeric, &value, 1), 0);
  // Named settings of other blocks do not reach it.
  EXPECT_EQ(expand("${pci/hostname}"), "");
}

}  // namespace
