// AoE against vblade: tests/netns/tap_aoe.sh exports a disk image as shelf 1
// slot 2 on the Linux side of a tap interface and runs these tests inside
// with ZUVO_TAP_IFNAME and ZUVO_PEER_DIR set; run any other way they skip.
// vblade keeps real time, so the stack runs on the host's monotonic clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/process.h"
#include "core/timer.h"
#include "core/uri.h"
#include "net/netdevice.h"
#include "net/storage/san.h"
#include "tests/host/host_timer.h"
#include "tests/host/tap_fixture.h"
#include "tests/host/tap_netdev.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

const uint8_t stack_mac[6] = {0x02, 0x5a, 0x75, 0x76, 0x6f, 0x0a};

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PeerAoe : public ::testing::Test {
 protected:
  const char* ifname = getenv("ZUVO_TAP_IFNAME");
  const char* dir = getenv("ZUVO_PEER_DIR");
  net_device* netdev = nullptr;
  uri* u = nullptr;
  san_device* sandev = nullptr;

  void SetUp() override {
    if (!ifname || !dir) GTEST_SKIP() << "runs inside a network namespace: tests/netns/tap_aoe.sh";
    real_clock_start();
    netdev = tap_netdev_create(ifname, stack_mac);
    ASSERT_NE(netdev, nullptr) << "cannot open tap " << ifname;
    ASSERT_EQ(net_device_register(netdev), 0);
    ASSERT_EQ(net_device_open(netdev), 0);
    net_device_link_up(netdev);
    u = uri_parse("aoe:e1.2");
    sandev = san_device_alloc(&u, 1, 0);
    ASSERT_NE(sandev, nullptr);
  }
  void TearDown() override {
    if (!netdev) return;
    if (sandev) {
      san_device_unregister(sandev);
      san_device_put(sandev);
    }
    if (u) uri_put(u);
    tap_netdev_destroy(netdev);
    process_reset_for_test();
    fake_time_reset();
  }
  std::string disk_path() const { return std::string(dir) + "/disk.img"; }
};

}  // namespace

TEST_F(PeerAoe, DiskIsSizedReadAndWritten) {
  ASSERT_EQ(san_device_register(sandev, 0x80, 0), 0);
  std::vector<uint8_t> disk = read_file(disk_path());
  ASSERT_EQ(disk.size(), 1048576u);
  EXPECT_EQ(sandev->capacity.blocks, disk.size() / 512);
  EXPECT_EQ(sandev->capacity.blksize, 512u);

  // Spans several two-sector commands, starting at an odd sector.
  std::vector<uint8_t> buf(37 * 512);
  ASSERT_EQ(san_device_read(sandev, 101, 37, buf.data()), 0);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), disk.begin() + 101 * 512));
  // The last sectors of the disk.
  ASSERT_EQ(san_device_read(sandev, 2045, 3, buf.data()), 0);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 3 * 512, disk.end() - 3 * 512));

  std::vector<uint8_t> data(5 * 512);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 13 + 1);
  ASSERT_EQ(san_device_write(sandev, 300, 5, data.data()), 0);
  disk = read_file(disk_path());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), disk.begin() + 300 * 512));
  // And back through the stack.
  std::vector<uint8_t> again(5 * 512);
  ASSERT_EQ(san_device_read(sandev, 300, 5, again.data()), 0);
  EXPECT_EQ(again, data);
}
