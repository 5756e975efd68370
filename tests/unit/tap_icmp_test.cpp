// Ping and NTP against real peers: the Linux kernel answers our echo
// requests and pings us, chronyd serves the time. tests/netns/tap_icmp.sh
// runs these inside a network namespace of their own with ZUVO_TAP_IFNAME
// set; run any other way they skip.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/process.h"
#include "core/crypto/rbg.h"
#include "core/retry.h"
#include "core/settings/settings_table.h"
#include "core/wall_clock.h"
#include "net/ipv4.h"
#include "shell/command.h"
#include "tests/host/host_console.h"
#include "tests/host/host_platform_settings.h"
#include "tests/host/host_timer.h"
#include "tests/host/net_packets.h"
#include "tests/host/state_guard.h"
#include "tests/host/tap_netdev.h"
#include "tests/host/ticker.h"

extern char** environ;

using namespace zuvo;
using namespace zuvo_test;

namespace {

const uint8_t stack_mac[6] = {0x02, 0x5a, 0x75, 0x76, 0x6f, 0x02};

// A child process, killed if still running when it goes.
struct child {
  pid_t pid = -1;
  int status = -1;
  explicit child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
  }
  ~child() {
    if (running()) {
      kill(pid, SIGTERM);
      waitpid(pid, &status, 0);
    }
  }
  bool running() {
    if (pid < 0 || status != -1) return false;
    return waitpid(pid, &status, WNOHANG) == 0;
  }
  bool exited_ok() { return !running() && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs the stack for about a millisecond of real and virtual time at each
// scheduler step, as the firmware's timer would.
void tick() {
  net_poll();
  retry_step();
  fake_time_advance_ticks(1);
  usleep(1000);
}

class TapIcmp : public ::testing::Test {
 protected:
  zuvo_test::system_rbg_guard rbg_guard_;
  zuvo_test::root_state_guard restore_;
  const char* ifname = getenv("ZUVO_TAP_IFNAME");
  net_device* netdev = nullptr;
  uint32_t stack_ip = ip4(10, 77, 2, 2);
  ticker ticker_{tick, false};

  void SetUp() override {
    if (!ifname) GTEST_SKIP() << "runs inside a network namespace: tests/netns/tap_icmp.sh";
    fake_time_reset();
    console_clear();
    ASSERT_EQ(drbg_instantiate(&rbg_state, nullptr, 0), 0);
    netdev = tap_netdev_create(ifname, stack_mac);
    ASSERT_NE(netdev, nullptr) << "cannot create tap " << ifname;
    std::string up = std::string("ip link set lo up && ip addr add 10.77.2.1/24 dev ") + ifname +
                     " && ip link set " + ifname + " up";
    ASSERT_EQ(system(up.c_str()), 0);
    ASSERT_EQ(net_device_register(netdev), 0);
    ASSERT_EQ(net_device_open(netdev), 0);
    net_device_link_up(netdev);
    ASSERT_EQ(setting_store(&netdev->settings.block, &ip_setting, &stack_ip, 4), 0);
    ticker_.start();
  }
  void TearDown() override {
    if (!netdev) return;
    ticker_.stop();
    wall_clock_offset = 0;
    ipv4_reset_for_test();
    tap_netdev_destroy(netdev);
  }
  std::string run(const char* line, int* rc) {
    console_clear();
    *rc = command_line_run(line);
    return console_output();
  }
  template <typename F>
  static bool step_until(F done, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end && !done()) scheduler_step();
    return done();
  }
};

TEST_F(TapIcmp, KernelAnswersOurPing) {
  int rc;
  std::string out = run("ping -c 3 -t 300 -s 1000 10.77.2.1", &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out,
            "1000 bytes from 10.77.2.1: seq=1\n"
            "1000 bytes from 10.77.2.1: seq=2\n"
            "1000 bytes from 10.77.2.1: seq=3\n");
}

TEST_F(TapIcmp, KernelPingsUs) {
  child ping({"ping", "-n", "-q", "-c", "3", "-i", "0.2", "-W", "2", "-s", "1200", "10.77.2.2"});
  ASSERT_GT(ping.pid, 0);
  step_until([&] { return !ping.running(); }, 15);
  EXPECT_TRUE(ping.exited_ok()) << "the kernel's ping got no answers";
}

TEST_F(TapIcmp, ChronydServesTheTime) {
  if (system("command -v chronyd >/dev/null") != 0) GTEST_SKIP() << "chronyd is not installed";
  char dir_template[] = "/tmp/zuvo-chrony-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  {
    std::ofstream conf(dir + "/chrony.conf");
    conf << "port 123\ncmdport 0\nbindaddress 10.77.2.1\nallow 10.77.2.0/24\n"
            "local stratum 8\npidfile " << dir << "/chronyd.pid\ndriftfile " << dir
         << "/drift\n";
  }
  {
    // -x: serve time without touching this machine's clock.
    child chronyd({"chronyd", "-x", "-d", "-u", "root", "-f", dir + "/chrony.conf"});
    ASSERT_GT(chronyd.pid, 0);

    // Our clock is far behind: the answer moves it to the machine's time.
    wall_clock_set(1000000000);
    int rc = -1;
    std::string out;
    for (int attempt = 0; attempt < 3 && rc != 0 && chronyd.running(); attempt++)
      out = run("ntp 10.77.2.1", &rc);  // chronyd may still be starting
    EXPECT_EQ(rc, 0) << out;
    int64_t expect = static_cast<int64_t>(::time(nullptr)) - 1000000000;
    EXPECT_LE(std::llabs(wall_clock_offset - expect), 5) << wall_clock_offset;
    EXPECT_TRUE(chronyd.running());
  }
  std::string cleanup = "rm -rf " + dir;
  EXPECT_EQ(system(cleanup.c_str()), 0);
}

}  // namespace
