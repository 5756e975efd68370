// Net-device settings: device facts, the "mac" override, "mtu", "netX".
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/errors.h"
#include "core/settings/settings_table.h"
#include "net/netdev_settings.h"
#include "tests/host/fake_netdev.h"
#include "tests/host/state_guard.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Checks the settings a registered network device offers by fetching and storing them through its
// settings block. The fixture registers one fake PCI NIC per test, and each test works on the
// block embedded in that NIC's net_device. Stores are judged by their effect on the device as well
// as by their return code.
const uint8_t mac_a[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const uint8_t mac_b[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x57};

// A negative return becomes the text "error", so a failed fetch is compared like a value and buf
// is not read.
std::string formatted(settings_block* block, const setting* s) {
  char buf[64];
  int rc = setting_fetch_formatted(block, s, nullptr, nullptr, buf, sizeof(buf));
  return rc < 0 ? "error" : buf;
}

class NetdevSettings : public ::testing::Test {
 protected:
  zuvo_test::root_state_guard restore_;
  fake_nic* a = nullptr;
  settings_block* block;
  void SetUp() override {
    a = fake_nic_alloc(mac_a, BUS_TYPE_PCI);
    a->dev.desc.location = 0x300;
    // These two numbers come back in DeviceFacts as the last four busid bytes, high byte first: 80
    // 86, then 10 0e.
    a->dev.desc.vendor = 0x8086;
    a->dev.desc.device = 0x100e;
    ASSERT_EQ(net_device_register(a->netdev), 0);
    block = &a->netdev->settings.block;
  }
  void TearDown() override { fake_nic_free(a); }
};

TEST_F(NetdevSettings, DeviceFacts) {
  EXPECT_EQ(formatted(block, &mac_setting), "52:54:00:12:34:56");
  EXPECT_EQ(formatted(block, &hwaddr_setting), "52:54:00:12:34:56");
  EXPECT_EQ(formatted(block, &bustype_setting), "PCI");
  EXPECT_EQ(formatted(block, &busloc_setting), "0x300");
  uint8_t busid[8];
  EXPECT_EQ(setting_fetch_raw(block, &busid_setting, busid, sizeof(busid)), 5);
  EXPECT_EQ(std::vector<uint8_t>(busid, busid + 5),
            (std::vector<uint8_t>{0x01, 0x80, 0x86, 0x10, 0x0e}));
  EXPECT_EQ(formatted(block, &chip_setting), "fake");
  EXPECT_EQ(formatted(block, &ifname_setting), "net0");
  a->dev.desc.bus_type = 0;
  EXPECT_LT(setting_fetch_raw(block, &bustype_setting, nullptr, 0), 0);
}

TEST_F(NetdevSettings, MacOverrideAndReadOnlyRows) {
  ASSERT_EQ(setting_store(block, &mac_setting, mac_b, 6), 0);
  EXPECT_EQ(memcmp(a->netdev->ll_addr, mac_b, 6), 0);
  // The length must match the six-byte address, so five bytes are refused.
  EXPECT_EQ(setting_store(block, &mac_setting, mac_b, 5),
            error(ZEINVAL, MC_NET, NETDEV_SETTINGS_MODULE));
  // A null store of length 0 removes the override, and the hardware address mac_a returns.
  ASSERT_EQ(setting_store(block, &mac_setting, nullptr, 0), 0);
  EXPECT_EQ(memcmp(a->netdev->ll_addr, mac_a, 6), 0);
  EXPECT_EQ(setting_store(block, &chip_setting, "x", 1),
            error(ZENOTSUP, MC_NET, NETDEV_SETTINGS_MODULE));
  ASSERT_EQ(setting_store(block, &filename_setting, "boot.efi", 8), 0);
  EXPECT_EQ(formatted(block, &filename_setting), "boot.efi");
}

TEST_F(NetdevSettings, MtuIsCappedAndRaisingReopens) {
  ASSERT_EQ(net_device_open(a->netdev), 0);
  uint8_t mtu[2] = {0x05, 0x78};  // 1400
  // The value is read high byte first: 5 * 256 + 120 = 1400. Lowering the MTU leaves the open
  // count at 1.
  ASSERT_EQ(setting_store(block, &mtu_setting, mtu, 2), 0);
  EXPECT_EQ(a->netdev->mtu, 1400u);
  EXPECT_EQ(a->opens, 1);
  uint8_t jumbo[2] = {0x23, 0x28};  // 9000
  // The store succeeds although 9000 is cut to 1500. That is still above 1400, so the driver is
  // opened a second time.
  ASSERT_EQ(setting_store(block, &mtu_setting, jumbo, 2), 0);
  EXPECT_EQ(a->netdev->mtu, 1500u);
  EXPECT_EQ(a->opens, 2);
  EXPECT_TRUE(net_device_is_open(a->netdev));
}

TEST_F(NetdevSettings, NetXNamesTheLastOpenedDevice) {
  // Registered by its init function at start-up.
  ASSERT_EQ(settings_register(&netx_generic_settings.block, nullptr, "netX"), 0);
  EXPECT_EQ(settings_find_by_name("netX"), &netx_generic_settings.block);
  // No device has been opened yet, so netX has nothing to read from.
  EXPECT_EQ(formatted(&netx_generic_settings.block, &ifname_setting), "error");
  fake_nic* b = fake_nic_alloc(mac_b);
  ASSERT_EQ(net_device_register(b->netdev), 0);
  ASSERT_EQ(net_device_open(b->netdev), 0);
  EXPECT_EQ(formatted(&netx_generic_settings.block, &ifname_setting), "net1");
  ASSERT_EQ(net_device_open(a->netdev), 0);
  EXPECT_EQ(formatted(&netx_generic_settings.block, &ifname_setting), "net0");
  // TearDown frees only a, so b is released here.
  fake_nic_free(b);
}

}  // namespace
