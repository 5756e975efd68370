// The stack against the Linux kernel as a real peer, over a tap interface in
// a network namespace of its own. tests/netns/tap_peer.sh creates the
// namespace and runs these tests inside it with ZUVO_TAP_IFNAME set; run
// any other way they skip.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/retry.h"
#include "core/settings/settings_table.h"
#include "net/ipv4.h"
#include "net/udp.h"
#include "tests/host/host_timer.h"
#include "tests/host/net_packets.h"
#include "tests/host/tap_fixture.h"
#include "tests/host/tap_netdev.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

const uint8_t stack_mac[6] = {0x02, 0x5a, 0x75, 0x76, 0x6f, 0x01};

class TapPeer : public ::testing::Test {
 protected:
  const char* ifname = getenv("ZUVO_TAP_IFNAME");
  net_device* netdev = nullptr;
  uint32_t stack_ip = ip4(10, 77, 0, 2);
  uint32_t kernel_ip = ip4(10, 77, 0, 1);

  void SetUp() override {
    if (!ifname) GTEST_SKIP() << "runs inside a network namespace: tests/netns/tap_peer.sh";
    fake_time_reset();
    netdev = tap_netdev_create(ifname, stack_mac);
    ASSERT_NE(netdev, nullptr) << "cannot create tap " << ifname;
    std::string up = std::string("ip link set lo up && ip addr add 10.77.0.1/24 dev ") + ifname +
                     " && ip link set " + ifname + " up";
    ASSERT_EQ(system(up.c_str()), 0);
    ASSERT_EQ(net_device_register(netdev), 0);
    ASSERT_EQ(net_device_open(netdev), 0);
    net_device_link_up(netdev);
    ASSERT_EQ(setting_store(&netdev->settings.block, &ip_setting, &stack_ip, 4), 0);
  }
  void TearDown() override {
    if (!netdev) return;
    ipv4_reset_for_test();
    tap_netdev_destroy(netdev);
  }
  // Runs the stack for about a millisecond of real and virtual time.
  static void step() { tap_step(0); }
  // Steps until done() or `seconds` of real time pass.
  template <typename F>
  static bool run_until(F done, int seconds) {
    return run_steps_until(done, seconds, step);
  }
  static bytes pattern(size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
  }
};

TEST_F(TapPeer, KernelResolvesTheStackByArp) {
  piped_child arping({"arping", "-c", "2", "-w", "5", "-I", ifname, "10.77.0.2"});
  ASSERT_GT(arping.pid, 0);
  run_until([&] { return !arping.running(); }, 10);
  EXPECT_TRUE(arping.exited_ok()) << "arping got no answer";
}

TEST_F(TapPeer, UdpDatagramsCrossBothWaysByteExact) {
  xfer_sink sink;
  socket_address peer = sockaddr_ipv4(kernel_ip, 6000);
  socket_address local = sockaddr_ipv4(0, 5000);
  ASSERT_EQ(udp_open_socket(&sink.xfer, &peer, &local), 0);

  // Kernel to stack.
  bytes inbound = pattern(700);
  piped_child sender({"socat", "-u", "-", "UDP4-SENDTO:10.77.0.2:5000,bind=10.77.0.1"});
  ASSERT_GT(sender.pid, 0);
  sender.write_and_close(inbound);
  ASSERT_TRUE(run_until([&] { return !sink.got.empty(); }, 10)) << "nothing arrived";
  EXPECT_EQ(sink.got[0], inbound);
  EXPECT_EQ(memcmp(sink.from[0].address, &kernel_ip, 4), 0);
  run_until([&] { return !sender.running(); }, 5);

  // Stack to kernel.
  bytes outbound = pattern(1472);  // a full 1500-byte IP datagram
  piped_child receiver({"socat", "-u", "-T", "3", "UDP4-RECVFROM:6000,bind=10.77.0.1", "-"});
  ASSERT_GT(receiver.pid, 0);
  bytes got;
  run_until([] { return false; }, 0);
  for (int attempt = 0; attempt < 3 && got.empty() && receiver.running(); attempt++) {
    run_until([] { return false; }, 1);  // let socat bind first
    ASSERT_EQ(sink.send(outbound), 0);
    run_until([&] { receiver.drain(&got); return got.size() >= outbound.size(); }, 2);
  }
  run_until([&] { return !receiver.running(); }, 6);
  receiver.drain(&got);
  EXPECT_EQ(got, outbound);
  interface_close(&sink.xfer, 0);
}

}  // namespace
