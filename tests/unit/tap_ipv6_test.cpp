// IPv6 against real peers on the Linux side of a tap interface: radvd's
// router advertisements configure the stack, the kernel pings it, socat
// carries TCP and dnsmasq answers AAAA queries over IPv6, and dnsmasq's
// DHCPv6 leases an address. tests/netns/tap_ipv6.sh creates the namespace
// and runs these tests inside it with ZUVO_TAP_IFNAME set; run any other
// way they skip.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/process.h"
#include "core/crypto/rbg.h"
#include "core/retry.h"
#include "core/settings/settings_table.h"
#include "net/ipv6.h"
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

// The advertised address tested below derives from this MAC. Modified EUI-64 flips the 0x02 bit of
// the first byte, giving 00, and puts ff:fe in the middle, so 02:5a:75:76:6f:06 becomes
// 005a:75ff:fe76:6f06. Changing a byte here means changing the expected fd00:78::5a:75ff:fe76:6f06
// too.
const uint8_t stack_mac[6] = {0x02, 0x5a, 0x75, 0x76, 0x6f, 0x06};
const uint8_t uuid[16] = {0x5a, 0x75, 0x76, 0x6f, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Joins the stack in this process to servers running as child processes on the kernel's end of the
// tap. The stack moves only while a test steps it through run_until, so a test must keep stepping
// while it waits for a peer. A null netdev marks a setup that was skipped or stopped before the
// tap existed, and TearDown then has nothing to undo.
class TapIpv6 : public ::testing::Test {
 protected:
  zuvo_test::system_rbg_guard rbg_guard_;
  zuvo_test::root_state_guard restore_;
  const char* ifname = getenv("ZUVO_TAP_IFNAME");
  net_device* netdev = nullptr;
  const net_device_configurator* ipv6 = net_device_configurator_find("ipv6");
  std::string dir;

  void SetUp() override {
    if (!ifname) GTEST_SKIP() << "runs inside a network namespace: tests/netns/tap_ipv6.sh";
    fake_time_reset();
    ASSERT_EQ(drbg_instantiate(&rbg_state, nullptr, 0), 0);
    netdev = tap_netdev_create(ifname, stack_mac);
    ASSERT_NE(netdev, nullptr) << "cannot create tap " << ifname;
    std::string i = ifname;
    // The tap has to exist before these commands can name it. They are joined with &&, so the
    // first failure makes system() return nonzero. Turning off duplicate address detection makes
    // fd00:78::1 usable at once, where a tentative address would refuse the servers' binds.
    // Forwarding is on because radvd expects to run on a router.
    std::string up = "ip link set lo up && sysctl -qw net.ipv6.conf.all.forwarding=1 && "
                     "sysctl -qw net.ipv6.conf." + i + ".accept_dad=0 && "
                     "sysctl -qw net.ipv6.conf." + i + ".disable_ipv6=0 && "
                     "ip addr add fd00:78::1/64 dev " + i + " nodad && ip link set " + i + " up";
    ASSERT_EQ(system(up.c_str()), 0);
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zuvo-ipv6-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(net_device_register(netdev), 0);
    ASSERT_EQ(net_device_open(netdev), 0);
    net_device_link_up(netdev);
    ASSERT_EQ(setting_store(nullptr, &uuid_setting, uuid, 16), 0);
  }
  // Runs even after a failed or skipped SetUp. If SetUp stopped before mkdtemp, dir is still empty
  // and rm -rf gets no operand.
  void TearDown() override {
    if (!netdev) return;
    setting_store(nullptr, &uuid_setting, nullptr, 0);
    tap_netdev_destroy(netdev);
    ipv6_reset_for_test();
    system(("rm -rf " + dir).c_str());
  }
  static void step() { tap_step(4); }
  // Returns whether done() came true within the limit. With a condition that is always false it
  // serves as a pause that keeps the stack running, which a plain sleep would not do.
  template <typename F>
  static bool run_until(F done, int seconds) {
    return run_steps_until(done, seconds, step);
  }
  // Starts the ipv6 configurator and steps until its result is in. After 30 seconds without one it
  // returns NETDEV_CONFIG_INCOMPLETE, so callers compare the result with 0. EXPECT is used because
  // ASSERT cannot return from a function that has a value.
  int configure() {
    net_device_configuration* config = net_device_configuration_of(netdev, ipv6);
    EXPECT_EQ(net_device_configure(netdev, ipv6), 0);
    run_until([&] { return config->rc != NETDEV_CONFIG_INCOMPLETE; }, 30);
    return config->rc;
  }
  // A failed fetch becomes the word "error", so a comparison in a test fails with readable text.
  std::string fetch_text(settings_block* block, const setting* s) {
    char text[128] = {};
    int rc = setting_fetch_formatted(block, s, nullptr, nullptr, text, sizeof(text));
    return rc < 0 ? "error" : text;
  }
  // Walks down from the device's own settings block, one dotted part at a time. For "ndp.1" the
  // first pass finds "ndp" and moves to offset 4, and the second finds "1" and stops. A missing
  // part ends the walk with null.
  settings_block* child_block(const char* path) {
    settings_block* b = &netdev->settings.block;
    std::string p = path;
    size_t at = 0;
    while (b && at <= p.size()) {
      size_t dot = p.find('.', at);
      std::string part = p.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
      b = settings_find_child(b, part.c_str());
      if (dot == std::string::npos) break;
      at = dot + 1;
    }
    return b;
  }
  std::string write_file(const char* name, const std::string& text) {
    std::string path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    return path;
  }
};

TEST_F(TapIpv6, RadvdAddressKernelPingTcpAndDns) {
  // Advertisements at most 10 seconds apart fit well inside the 30 seconds configure() waits.
  // radvd accepts a minimum interval of 3 seconds or more, up to three quarters of the maximum,
  // here 7.5.
  std::string conf = write_file(
      "radvd.conf", std::string("interface ") + ifname +
                        " {\n AdvSendAdvert on;\n MinRtrAdvInterval 3;\n MaxRtrAdvInterval 10;\n"
                        " prefix fd00:78::/64 { AdvOnLink on; AdvAutonomous on; };\n"
                        " RDNSS fd00:78::1 { };\n};\n");
  // Staying in the foreground keeps radvd as the child itself, so running() reports on the daemon
  // and not on a parent that has already exited.
  piped_child radvd({"radvd", "--nodaemon", "-C", conf, "-p", dir + "/radvd.pid", "-m", "stderr"});
  ASSERT_GT(radvd.pid, 0);
  ASSERT_EQ(configure(), 0) << "no router advertisement taken";
  ASSERT_TRUE(radvd.running());

  // The address from the prefix and our interface identifier, on-link.
  ip6addr ours = ip6("fd00:78::5a:75ff:fe76:6f06");
  EXPECT_EQ(fetch_text(child_block("ndp.1"), &ip6_setting), "fd00:78::5a:75ff:fe76:6f06");
  EXPECT_EQ(fetch_text(nullptr, &ndp_dns6_setting), "fd00:78::1");
  EXPECT_TRUE(ipv6_has_address(netdev, ours.data()));

  // The kernel finds us by neighbour discovery and pings us.
  piped_child ping({"ping", "-6", "-c", "3", "-i", "0.2", "-W", "2", "fd00:78::5a:75ff:fe76:6f06"});
  ASSERT_TRUE(run_until([&] { return !ping.running(); }, 20));
  EXPECT_TRUE(ping.exited_ok()) << "the kernel's pings went unanswered";

  // TCP over IPv6 to socat on the kernel's side, both ways.
  piped_child socat({"socat", "-T", "20", "TCP6-LISTEN:7006,bind=[fd00:78::1],reuseaddr", "STDIO"});
  ASSERT_GT(socat.pid, 0);
  // Gives socat a second to start listening, since a connection attempt before that would be
  // refused.
  run_until([] { return false; }, 1);
  xfer_app a;
  socket_address peer = sockaddr_ipv6(ip6("fd00:78::1"), 7006);
  ASSERT_EQ(tcp_open(&a.xfer, &peer, nullptr), 0);
  // tcp_open returns before the handshake is done, so an open window is what shows the connection
  // is up.
  ASSERT_TRUE(run_until([&] { return data_transfer_window(&a.xfer) > 0; }, 10)) << "no connection";
  bytes outbound(5000);
  // Multiplying by an odd number makes the bytes repeat only every 256, so lost or swapped data
  // shows up in the comparison.
  for (size_t i = 0; i < outbound.size(); i++) outbound[i] = static_cast<uint8_t>(i * 7 + 1);
  ASSERT_EQ(data_transfer_deliver_raw(&a.xfer, outbound.data(), 1000), 0);
  bytes got;
  size_t pos = 1000;
  ASSERT_TRUE(run_until(
      [&] {
        size_t w = data_transfer_window(&a.xfer);
        if (w && pos < outbound.size()) {
          size_t n = std::min(w, outbound.size() - pos);
          EXPECT_EQ(data_transfer_deliver_raw(&a.xfer, outbound.data() + pos, n), 0);
          pos += n;
        }
        socat.drain(&got);
        return got.size() >= outbound.size();
      },
      20));
  EXPECT_EQ(got, outbound);
  bytes inbound(3000, 0x5a);
  // End of input makes socat shut down its sending side once the data is through, which reaches
  // the stack as a FIN. closed_rc stays 1 until the transfer closes, so the data is compared only
  // when complete.
  socat.write_and_close(inbound);
  ASSERT_TRUE(run_until([&] { return a.closed_rc != 1; }, 20)) << "no FIN";
  EXPECT_EQ(a.data, inbound);

  // Names resolve over IPv6 through the advertised DNS server.
  piped_child dnsmasq({"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--pid-file=",
                 "--listen-address=fd00:78::1", "--bind-interfaces", "--no-resolv", "--no-hosts",
                 "--user=root", "--port=53", "--host-record=boot.example.com,fd00:78::80"});
  ASSERT_GT(dnsmasq.pid, 0);
  run_until([] { return false; }, 1);
  ASSERT_TRUE(dnsmasq.running()) << "dnsmasq did not start";
  resolv_requester r;
  socket_address tmpl = {};
  ASSERT_EQ(resolve_name_start(&r.resolv, "boot.example.com", &tmpl), 0);
  ASSERT_TRUE(run_until([&] { return r.rc != 1; }, 10));
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.sa.family, AF_IPV6);
  EXPECT_EQ(ipv6_address_to_text(r.sa.address), std::string("fd00:78::80"));
}

TEST_F(TapIpv6, DnsmasqDhcpv6GivesADhcpv6Block) {
  // Port 0 turns dnsmasq's DNS off, leaving DHCPv6 and router advertisements. The advertisements
  // tell the stack that addresses are managed, which leads it to DHCPv6, and --ra-param shortens
  // their interval.
  piped_child dnsmasq({"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--pid-file=",
                 std::string("--interface=") + ifname, "--bind-interfaces", "--no-resolv",
                 "--no-hosts", "--user=root", "--port=0", "--enable-ra",
                 "--dhcp-range=fd00:78::100,fd00:78::1ff,64,1h",
                 "--dhcp-option=option6:dns-server,[fd00:78::1]", "--ra-param=" + std::string(ifname) + ",3"});
  ASSERT_GT(dnsmasq.pid, 0);
  run_until([] { return false; }, 1);
  ASSERT_TRUE(dnsmasq.running()) << "dnsmasq did not start";
  ASSERT_EQ(configure(), 0) << "no lease";
  settings_block* block = child_block("dhcpv6");
  ASSERT_NE(block, nullptr);
  std::string leased = fetch_text(block, &ip6_setting);
  // The pool runs from ::100 to ::1ff, so the text of each lease begins this way. An address built
  // from the MAC, fd00:78::5a:..., would fail, and so would "error".
  EXPECT_EQ(leased.rfind("fd00:78::1", 0), 0u) << leased;
  EXPECT_EQ(fetch_text(block, &dns6_setting), "fd00:78::1");
  ip6addr a = ip6(leased.c_str());
  EXPECT_TRUE(ipv6_has_address(netdev, a.data()));

  // The kernel reaches the leased address.
  piped_child ping({"ping", "-6", "-c", "2", "-i", "0.2", "-W", "2", leased});
  ASSERT_TRUE(run_until([&] { return !ping.running(); }, 20));
  EXPECT_TRUE(ping.exited_ok());
}

}  // namespace
