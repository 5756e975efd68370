// iSCSI against tgtd: tests/netns/tap_iscsi.sh exports a disk image as LUN 1
// of a target demanding mutual CHAP on the Linux side of a tap interface and
// runs these tests inside with ZUVO_TAP_IFNAME and ZUVO_PEER_DIR set; run any
// other way they skip. The stack runs on the host's monotonic clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/process.h"
#include "core/crypto/rbg.h"
#include "core/settings/settings.h"
#include "core/settings/settings_table.h"
#include "core/timer.h"
#include "core/uri.h"
#include "net/ipv4.h"
#include "net/netdevice.h"
#include "net/protocol.h"
#include "net/storage/san.h"
#include "tests/host/host_timer.h"
#include "tests/host/state_guard.h"
#include "tests/host/tap_netdev.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Divides by the nanoseconds in one tick; at 1000 ticks a second that would be 1000000. The steady
// clock does not jump when the wall clock is set, so timeouts stay correct.
uint64_t real_ticks() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
  return static_cast<uint64_t>(ns) / (1000000000 / TICKS_PER_SEC);
}
// Sleeps instead of spinning, and may take longer than asked.
void real_udelay(uint64_t us) { usleep(static_cast<useconds_t>(us)); }
const timer_source real_clock = {"real", nullptr, real_ticks, real_udelay};

const uint8_t stack_mac[6] = {0x02, 0x5a, 0x75, 0x76, 0x6f, 0x0b};

// A file that cannot be opened gives an empty vector, which the caller's size check catches.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A failed ASSERT here returns from this helper only. The test is marked as failed but its next
// statements still run.
void store(const setting& s, const char* value) {
  ASSERT_GE(setting_store(nullptr, &s, value, value ? strlen(value) : 0), 0);
}

// Holds one iSCSI disk attached through the stack. A test stores its credentials, calls attach()
// and then registers the device, which is when the login result comes back. The pointers start
// null so that TearDown releases just what a test got as far as creating.
class PeerIscsi : public ::testing::Test {
 protected:
  zuvo_test::root_state_guard restore_;
  const char* ifname = getenv("ZUVO_TAP_IFNAME");
  const char* dir = getenv("ZUVO_PEER_DIR");
  net_device* netdev = nullptr;
  uri* u = nullptr;
  san_device* sandev = nullptr;

  void SetUp() override {
    if (!ifname || !dir) GTEST_SKIP() << "runs inside a network namespace: tests/netns/tap_iscsi.sh";
    fake_time_reset();
    // Set after fake_time_reset so that the real clock is the one left in place. tgtd runs in real
    // time, and the stack's timeouts must keep pace with it.
    timer_current = &real_clock;
    ASSERT_EQ(drbg_instantiate(&rbg_state, nullptr, 0), 0);
    process_start_permanent();  // the network and retry-timer steps
    netdev = tap_netdev_create(ifname, stack_mac);
    ASSERT_NE(netdev, nullptr) << "cannot open tap " << ifname;
    ASSERT_EQ(net_device_register(netdev), 0);
    ASSERT_EQ(net_device_open(netdev), 0);
    net_device_link_up(netdev);
    uint32_t ip = to_be32(0x0a4f0002), mask = to_be32(0xffffff00);
    ASSERT_EQ(setting_store(&netdev->settings.block, &ip_setting, &ip, 4), 0);
    ASSERT_EQ(setting_store(&netdev->settings.block, &netmask_setting, &mask, 4), 0);
    store(initiator_iqn_setting, "iqn.2026-01.test.zuvo:initiator");
  }
  // The disk goes first, while the network device its session uses still exists. Unregistering
  // also runs for a device whose registration failed, as in the wrong-secret test.
  void TearDown() override {
    if (!netdev) return;
    if (sandev) {
      san_device_unregister(sandev);
      san_device_put(sandev);
    }
    if (u) uri_put(u);
    // Storing null clears each name and secret, so one test's credentials do not carry over into
    // the next.
    for (const setting* s : {&initiator_iqn_setting, &username_setting, &password_setting,
                             &reverse_username_setting, &reverse_password_setting})
      setting_store(nullptr, s, nullptr, 0);
    ipv4_reset_for_test();
    tap_netdev_destroy(netdev);
    drbg_uninstantiate(&rbg_state);
    process_reset_for_test();
    fake_time_reset();
  }
  void attach() {
    // The fields after the scheme are server, protocol, port, LUN and target name. The protocol is
    // left empty, the port is 3260 and the LUN is 1. The target name is last, so it may contain a
    // colon itself.
    u = uri_parse("iscsi:10.79.0.1::3260:1:iqn.2026-01.test.zuvo:disk");
    sandev = san_device_alloc(&u, 1, 0);
    ASSERT_NE(sandev, nullptr);
  }
  std::string disk_path() const { return std::string(dir) + "/disk.img"; }
};

}  // namespace

TEST_F(PeerIscsi, MutualChapDiskIsSizedReadAndWritten) {
  // The first pair proves the initiator to the target, and the reverse pair proves the target to
  // the initiator. Both must be in place before the device is registered.
  store(username_setting, "zuvo-init");
  store(password_setting, "init-secret-123");
  store(reverse_username_setting, "zuvo-target");
  store(reverse_password_setting, "targ-secret-456");
  attach();
  ASSERT_EQ(san_device_register(sandev, 0x80, 0), 0);
  std::vector<uint8_t> disk = read_file(disk_path());
  ASSERT_EQ(disk.size(), 1048576u);
  // 1048576 bytes in 512-byte blocks make 2048 blocks.
  EXPECT_EQ(sandev->capacity.blocks, disk.size() / 512);
  EXPECT_EQ(sandev->capacity.blksize, 512u);

  std::vector<uint8_t> buf(37 * 512);
  // Covers bytes 51712 up to 70656 of the image. Starting away from block 0 exposes a wrong
  // offset.
  ASSERT_EQ(san_device_read(sandev, 101, 37, buf.data()), 0);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), disk.begin() + 101 * 512));

  std::vector<uint8_t> data(9 * 512);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 13 + 1);
  ASSERT_EQ(san_device_write(sandev, 300, 9, data.data()), 0);
  // Reading the image file again shows that the write reached the target's storage at byte 153600.
  // The read through the stack afterwards checks the return path.
  disk = read_file(disk_path());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), disk.begin() + 300 * 512));
  std::vector<uint8_t> again(9 * 512);
  ASSERT_EQ(san_device_read(sandev, 300, 9, again.data()), 0);
  EXPECT_EQ(again, data);
}

// Only the reverse secret differs from the working test, so the target accepts the initiator and
// the refusal comes from the initiator's own check of the target.
TEST_F(PeerIscsi, WrongTargetSecretIsRefused) {
  store(username_setting, "zuvo-init");
  store(password_setting, "init-secret-123");
  store(reverse_username_setting, "zuvo-target");
  store(reverse_password_setting, "not-the-secret");
  // No retries, so the first refusal is returned at once. TearDown does not clear this setting, so
  // the test does it right after registering.
  setting_store_number(nullptr, &san_retries_setting, 0);
  attach();
  int rc = san_device_register(sandev, 0x80, 0);
  setting_store(nullptr, &san_retries_setting, nullptr, 0);
  // Compares the base error alone, as rc may carry more detail than the general code.
  EXPECT_EQ(error_base_of(rc), ZEACCES);
}
