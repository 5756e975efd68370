// Device paths of SAN targets: a network device's firmware path, then the
// AoE (SATA) or iSCSI node; or a lone URI node. Built from the targets'
// neutral descriptions.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/device.h"
#include "core/list.h"
#include "core/malloc.h"
#include "core/uri.h"
#include "net/ethernet.h"
#include "net/ipv4.h"
#include "net/netdevice.h"
#include "net/storage/san_target.h"
#include "platform/uefi/efi_driver.h"
#include "platform/uefi/efi_path.h"
#include "tests/host/fake_sockets.h"

using namespace zuvo;

namespace {

uint8_t parent_path[] = {1, 1, 6, 0, 0, 2, 0x7f, 0xff, 4, 0};
const uint8_t mac[] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

struct EfiSanPath : ::testing::Test {
  efi_device efidev = {};
  device_node nic = {};
  net_device* netdev = nullptr;

  void SetUp() override {
    ipv4_reset_for_test();
    efidev.path = reinterpret_cast<efi_device_path_protocol*>(parent_path);
    list_insert_before(&efidev.dev.siblings, &efi_devices);
    nic.parent = &efidev.dev;
    netdev = ethernet_device_alloc(0);
    ASSERT_NE(netdev, nullptr);
    netdev->dev = &nic;
    std::memcpy(netdev->ll_addr, mac, sizeof(mac));
    netdev->state |= NETDEV_OPEN;
  }
  void TearDown() override {
    ipv4_reset_for_test();
    list_del(&efidev.dev.siblings);
    netdev_put(netdev);
  }
  // Checks the firmware device's node and the MAC node; returns what follows.
  static const uint8_t* after_mac(efi_device_path_protocol* path) {
    auto* p = reinterpret_cast<const uint8_t*>(path);
    EXPECT_EQ(std::memcmp(p, parent_path, 6), 0);
    EXPECT_EQ(p[6], 3);
    EXPECT_EQ(p[7], 11);
    EXPECT_EQ(std::memcmp(p + 10, mac, 6), 0);
    return p + 6 + 37;
  }
};

}  // namespace

TEST_F(EfiSanPath, AoeTargetGetsASataNode) {
  auto* path = efi_aoe_path(netdev, 0x1234, 7);
  ASSERT_NE(path, nullptr);
  const uint8_t* n = after_mac(path);
  const uint8_t want[] = {3, 18, 10, 0, 0x34, 0x12, 7, 0, 0, 0, 0x7f, 0xff, 4, 0};
  EXPECT_EQ(std::memcmp(n, want, sizeof(want)), 0);
  heap_free(path);

  // A device on a bus of the system's own is rooted at its bus-device
  // node; a net device without a device has no path.
  device_node isa = {};
  isa.desc.bus_type = BUS_TYPE_ISA;
  netdev->dev = &isa;
  path = efi_aoe_path(netdev, 1, 1);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->type, EFI_DEVICE_PATH_HARDWARE);
  EXPECT_EQ(efi_path_len(path), sizeof(efi_bus_device_path) + 37 + 10);
  heap_free(path);
  netdev->dev = nullptr;
  EXPECT_EQ(efi_netdev_path(netdev), nullptr);
  netdev->dev = &nic;
}

TEST_F(EfiSanPath, IscsiTargetGetsTheRoutingDeviceAndAnIscsiNode) {
  socket_address portal = fake_ipv4(192, 0, 2, 1, 3260);
  const uint8_t lun[8] = {0, 2, 0, 0, 0, 0, 0, 0};
  // No route to the portal: no path.
  EXPECT_EQ(efi_iscsi_path(&portal, lun, "iqn.x"), nullptr);

  uint32_t addr, mask = 0x00ffffff;  // 255.255.255.0 in network order
  const uint8_t a[] = {192, 0, 2, 100};
  std::memcpy(&addr, a, 4);
  ASSERT_EQ(ipv4_add_miniroute(netdev, addr, mask, 0), 0);
  auto* path = efi_iscsi_path(&portal, lun, "iqn.x");
  ASSERT_NE(path, nullptr);
  const uint8_t* n = after_mac(path);
  const uint8_t want[] = {3,    19, 24, 0, 0, 0, 0x00, 0x10, 0, 2, 0, 0, 0,   0,    0, 0,
                          0,    0,  'i', 'q', 'n', '.', 'x', 0,  0x7f, 0xff, 4, 0};
  EXPECT_EQ(std::memcmp(n, want, sizeof(want)), 0);
  heap_free(path);
}

TEST_F(EfiSanPath, EveryDescribedKindBuildsItsPath) {
  uint32_t addr, mask = 0x00ffffff;
  const uint8_t a[] = {192, 0, 2, 100};
  std::memcpy(&addr, a, 4);
  ASSERT_EQ(ipv4_add_miniroute(netdev, addr, mask, 0), 0);
  socket_address portal = fake_ipv4(192, 0, 2, 1, 3260);
  uri* u = uri_parse("http://user:secret@192.0.2.1/disk.img");
  ASSERT_NE(u, nullptr);

  const uint8_t aoe[] = {3, 18, 10, 0, 0x34, 0x12, 7, 0, 0, 0, 0x7f, 0xff, 4, 0};
  const uint8_t iscsi[] = {3,   19,  24,  0,   0,   0,    0x00, 0x10, 0, 2, 0, 0, 0, 0,
                           0,   0,   0,   0,   'i', 'q',  'n',  '.',  'x', 0, 0x7f, 0xff, 4, 0};
  const char text[] = "http://192.0.2.1/disk.img";  // credentials never shown
  std::vector<uint8_t> uri_path = {3, 24, uint8_t(4 + sizeof(text)), 0};
  uri_path.insert(uri_path.end(), text, text + sizeof(text));
  uri_path.insert(uri_path.end(), {0x7f, 0xff, 4, 0});

  san_target aoe_target = {SAN_TARGET_AOE};
  aoe_target.netdev = netdev;
  aoe_target.shelf = 0x1234;
  aoe_target.slot = 7;
  san_target iscsi_target = {SAN_TARGET_ISCSI};
  iscsi_target.sockaddr = &portal;
  iscsi_target.lun[1] = 2;
  iscsi_target.target_name = "iqn.x";
  san_target uri_target = {SAN_TARGET_URI};
  uri_target.target_uri = u;
  san_target no_address = {SAN_TARGET_ISCSI};
  san_target no_uri = {SAN_TARGET_URI};
  san_target none = {};
  struct {
    const char* name;
    const san_target* target;
    bool below_nic;  // the firmware device's and the MAC node come first
    std::vector<uint8_t> want;  // empty: no path
  } cases[] = {
      {"aoe", &aoe_target, true, {aoe, aoe + sizeof(aoe)}},
      {"iscsi", &iscsi_target, true, {iscsi, iscsi + sizeof(iscsi)}},
      {"uri", &uri_target, false, uri_path},
      {"iscsi without address", &no_address, false, {}},
      {"uri without uri", &no_uri, false, {}},
      {"nothing", &none, false, {}},
  };
  for (auto& c : cases) {
    efi_device_path_protocol* path = efi_san_path(c.target);
    if (c.want.empty()) {
      EXPECT_EQ(path, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(path, nullptr) << c.name;
    const uint8_t* n = c.below_nic ? after_mac(path) : reinterpret_cast<const uint8_t*>(path);
    EXPECT_EQ(std::vector<uint8_t>(n, n + c.want.size()), c.want) << c.name;
    heap_free(path);
  }
  uri_put(u);
}

TEST_F(EfiSanPath, SrpTargetGetsAnInfinibandNodeBelowTheAdapter) {
  device_node hca = {};
  hca.parent = &efidev.dev;
  san_target target = {SAN_TARGET_SRP};
  target.device = &hca;
  for (int i = 0; i < 16; i++) target.port_gid[i] = uint8_t(0xf0 + i);
  for (int i = 0; i < 8; i++) {
    target.service_id[i] = uint8_t(0x10 + i);
    target.target_port_id[i] = uint8_t(0x20 + i);
    target.device_id[i] = uint8_t(0x30 + i);
  }
  std::vector<uint8_t> node = {3, 9, 48, 0, 8, 0, 0, 0};
  node.insert(node.end(), target.port_gid, target.port_gid + 16);
  node.insert(node.end(), target.service_id, target.service_id + 8);
  node.insert(node.end(), target.target_port_id, target.target_port_id + 8);
  node.insert(node.end(), target.device_id, target.device_id + 8);
  node.insert(node.end(), {0x7f, 0xff, 4, 0});

  efi_device_path_protocol* path = efi_san_path(&target);
  ASSERT_NE(path, nullptr);
  auto* p = reinterpret_cast<const uint8_t*>(path);
  EXPECT_EQ(std::memcmp(p, parent_path, 6), 0);
  EXPECT_EQ(std::vector<uint8_t>(p + 6, p + 6 + node.size()), node);
  heap_free(path);

  // An adapter the system found on a bus of its own is rooted at its
  // bus-device node; a target naming no adapter has no path.
  device_node isa = {};
  isa.desc.bus_type = BUS_TYPE_ISA;
  target.device = &isa;
  path = efi_san_path(&target);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->type, EFI_DEVICE_PATH_HARDWARE);
  EXPECT_EQ(efi_path_len(path), sizeof(efi_bus_device_path) + 48);
  heap_free(path);
  target.device = nullptr;
  EXPECT_EQ(efi_san_path(&target), nullptr);
}
