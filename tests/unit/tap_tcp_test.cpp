// TCP and DNS against real peers: a socat listener and dnsmasq on the Linux
// side of a tap interface, in a network namespace of their own.
// tests/netns/tap_tcp.sh creates the namespace and runs these tests inside
// it with ZUVO_TAP_IFNAME set; run any other way they skip.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/job.h"
#include "core/process.h"
#include "core/crypto/rbg.h"
#include "core/retry.h"
#include "core/settings/settings_table.h"
#include "net/ipv4.h"
#include "net/resolv.h"
#include "net/tcp.h"
#include "tests/host/host_timer.h"
#include "tests/host/net_packets.h"
#include "tests/host/state_guard.h"
#include "tests/host/tap_fixture.h"
#include "tests/host/tap_netdev.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

const uint8_t stack_mac[6] = {0x02, 0x5a, 0x75, 0x76, 0x6f, 0x02};

class TapTcp : public ::testing::Test {
 protected:
  // As members, both guards are destroyed only after TearDown has dismantled the device.
  zuvo_test::system_rbg_guard rbg_guard_;
  zuvo_test::root_state_guard restore_;
  const char* ifname = getenv("ZUVO_TAP_IFNAME");
  net_device* netdev = nullptr;
  // Both addresses are repeated as text in the ip command and the children's arguments, so they
  // must change together.
  uint32_t stack_ip = ip4(10, 78, 0, 2);
  uint32_t kernel_ip = ip4(10, 78, 0, 1);

  void SetUp() override {
    if (!ifname) GTEST_SKIP() << "runs inside a network namespace: tests/netns/tap_tcp.sh";
    fake_time_reset();
    ASSERT_EQ(drbg_instantiate(&rbg_state, nullptr, 0), 0);
    netdev = tap_netdev_create(ifname, stack_mac);
    ASSERT_NE(netdev, nullptr) << "cannot create tap " << ifname;
    // The tap must exist before ip can configure it. Joined by &&, the first failing command makes
    // the whole result nonzero.
    std::string up = std::string("ip link set lo up && ip addr add 10.78.0.1/24 dev ") + ifname +
                     " && ip link set " + ifname + " up";
    ASSERT_EQ(system(up.c_str()), 0);
    ASSERT_EQ(net_device_register(netdev), 0);
    ASSERT_EQ(net_device_open(netdev), 0);
    net_device_link_up(netdev);
    ASSERT_EQ(setting_store(&netdev->settings.block, &ip_setting, &stack_ip, 4), 0);
  }
  void TearDown() override {
    // TearDown also runs after a skip or a failed assertion in SetUp, when there may be no device
    // to undo.
    if (!netdev) return;
    ipv4_reset_for_test();
    tap_netdev_destroy(netdev);
  }
  // About a millisecond of real and virtual time.
  static void step() { tap_step(4); }
  // Returns whether done came true in time. A predicate that is constantly false turns the call
  // into a delay, and its result is then ignored.
  template <typename F>
  static bool run_until(F done, int seconds) {
    return run_steps_until(done, seconds, step);
  }
  // An odd k makes the bytes repeat only every 256 positions, so shifted or swapped chunks show
  // up. With k = 7 they run 3, 10, 17, and byte 37 wraps from 262 to 6.
  static bytes pattern(size_t n, uint8_t k) {
    bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * k + 3);
    return b;
  }
};

TEST_F(TapTcp, BytesBothWaysWithSocat) {
  piped_child socat({"socat", "-T", "20", "TCP-LISTEN:7000,bind=10.78.0.1,reuseaddr", "STDIO"});
  ASSERT_GT(socat.pid, 0);
  run_until([] { return false; }, 1);  // let it listen

  xfer_app a;
  socket_address peer = sockaddr_ipv4(kernel_ip, 7000);
  ASSERT_EQ(tcp_open(&a.xfer, &peer, nullptr), 0);
  // The window is zero until the handshake completes, so a positive one means connected.
  ASSERT_TRUE(run_until([&] { return data_transfer_window(&a.xfer) > 0; }, 10)) << "no connection";

  // Stack to kernel, as fast as the window allows.
  bytes outbound = pattern(20000, 7);
  size_t pos = 0;
  bytes got;
  ASSERT_TRUE(run_until(
      [&] {
        size_t w = data_transfer_window(&a.xfer);
        if (w && pos < outbound.size()) {
          // Never offers more than the window just read. With a window of 1208, 20000 bytes take
          // 17 rounds, the last of 672.
          size_t n = std::min(w, outbound.size() - pos);
          EXPECT_EQ(data_transfer_deliver_raw(&a.xfer, outbound.data() + pos, n), 0);
          pos += n;
        }
        // Drained in rounds that send nothing too, because the last bytes come back after pos has
        // reached the end.
        socat.drain(&got);
        return got.size() >= outbound.size();
      },
      30));
  EXPECT_EQ(got, outbound);

  // Kernel to stack, then the kernel's FIN closes our side.
  bytes inbound = pattern(30000, 11);
  socat.write_and_close(inbound);
  ASSERT_TRUE(run_until([&] { return a.closed_rc != 1; }, 20)) << "no FIN";
  EXPECT_EQ(a.closed_rc, 0);
  EXPECT_EQ(a.data, inbound);
  run_until([&] { return !socat.running(); }, 10);
  EXPECT_TRUE(socat.exited_ok());
  // Our FIN was acknowledged: only TIME_WAIT remains.
  ASSERT_FALSE(list_empty(&tcp_connections));
  // One connection was opened, so the first entry is ours; on an empty list this would not point
  // at a connection, hence the assertion before it.
  tcp_connection* conn = list_entry(tcp_connections.next, tcp_connection, list);
  EXPECT_TRUE(run_until([&] { return retry_timer_running(&conn->wait); }, 5));
}

TEST_F(TapTcp, NamesResolvedByDnsmasq) {
  piped_child dnsmasq({"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--pid-file=",
                 "--listen-address=10.78.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
                 "--user=root", "--host-record=boot.example.com,10.78.0.80",
                 "--cname=www.example.com,alias.example.com",
                 "--cname=alias.example.com,boot.example.com"});
  ASSERT_GT(dnsmasq.pid, 0);
  run_until([] { return false; }, 1);
  ASSERT_TRUE(dnsmasq.running()) << "dnsmasq did not start";
  ASSERT_EQ(setting_store(nullptr, &dns_setting, &kernel_ip, 4), 0);
  // 11 is the length without the terminating null.
  ASSERT_EQ(setting_store(nullptr, &domain_setting, "example.com", 11), 0);

  struct {
    const char* name;
    int rc;
  } cases[] = {
      {"boot.example.com", 0},
      {"www.example.com", 0},  // two aliases, then the address
      {"boot", 0},             // completed from the search domain
      {"missing.example.com", error(ZENXIO, MC_NET, 17, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resolv_requester r;
    socket_address tmpl = {};
    // Zero here means only that the lookup started; its outcome reaches r.rc during the steps
    // below.
    ASSERT_EQ(resolve_name_start(&r.resolv, c.name, &tmpl), 0);
    ASSERT_TRUE(run_until([&] { return r.rc != 1; }, 10));
    EXPECT_EQ(r.rc, c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(r.sa.family, AF_IPV4);
      EXPECT_EQ(sa_ipv4(&r.sa), ip4(10, 78, 0, 80));
    }
  }
}

}  // namespace
