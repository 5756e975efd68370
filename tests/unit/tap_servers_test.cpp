// The DHCP and TFTP clients against real servers: dnsmasq, ISC dhcpd and
// atftpd on the Linux side of a tap interface. tests/netns/tap_servers.sh
// builds the namespaces, starts the servers of one scenario and runs that
// scenario's tests inside with ZUVO_TAP_IFNAME and ZUVO_PEER_DIR set; run
// any other way they skip.
//
// Real servers keep real time, so these tests run the stack on a clock that
// follows the host's monotonic clock in place of the virtual one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/crypto/digest.h"
#include "core/image/download.h"
#include "core/image/image.h"
#include "core/job.h"
#include "core/process.h"
#include "core/settings/settings_table.h"
#include "core/timer.h"
#include "net/dhcp.h"
#include "net/dhcpopts.h"
#include "net/ifmgmt.h"
#include "net/ipv4.h"
#include "net/transfer/tftp.h"
#include "tests/host/host_timer.h"
#include "tests/host/net_packets.h"
#include "tests/host/tap_fixture.h"
#include "tests/host/tap_netdev.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

const uint8_t stack_mac[6] = {0x02, 0x5a, 0x75, 0x76, 0x6f, 0x03};

std::string text_of(uint32_t address) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&address);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// Last byte of an address in 10.79.0.0/24, or -1 outside it.
int host_part(uint32_t address) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&address);
  return b[0] == 10 && b[1] == 79 && b[2] == 0 ? b[3] : -1;
}

bytes sha256(const void* data, size_t len) {
  bytes out(32);
  digest_once(&sha256_algorithm, data, len, out.data());
  return out;
}

class PeerFixture : public ::testing::Test {
 protected:
  const char* ifname = getenv("ZUVO_TAP_IFNAME");
  const char* dir = getenv("ZUVO_PEER_DIR");
  net_device* netdev = nullptr;

  void SetUp() override {
    if (!ifname || !dir) GTEST_SKIP() << "runs inside a network namespace: tests/netns/tap_servers.sh";
    real_clock_start();
    netdev = tap_netdev_create(ifname, stack_mac);
    ASSERT_NE(netdev, nullptr) << "cannot open tap " << ifname;
    ASSERT_EQ(net_device_register(netdev), 0);
    ASSERT_EQ(net_device_open(netdev), 0);
    net_device_link_up(netdev);
  }
  void TearDown() override {
    if (!netdev) return;
    for (const char* name : {"proxydhcp", "pxebs"})
      if (settings_block* b = settings_find_child(nullptr, name)) settings_unregister(b);
    image_reset_for_test();
    ipv4_reset_for_test();
    tap_netdev_destroy(netdev);
    tftp_reset_for_test();
    process_reset_for_test();
    fake_time_reset();
  }

  void static_address() {
    uint32_t ip = ip4(10, 79, 0, 2), mask = ip4(255, 255, 255, 0);
    ASSERT_EQ(setting_store(&netdev->settings.block, &ip_setting, &ip, 4), 0);
    ASSERT_EQ(setting_store(&netdev->settings.block, &netmask_setting, &mask, 4), 0);
  }
  // DHCP through interface management, as the "dhcp" command does it.
  settings_block* configure_by_dhcp() {
    const net_device_configurator* dhcp = net_device_configurator_find("dhcp");
    EXPECT_NE(dhcp, nullptr);
    if (!dhcp) return nullptr;
    int rc = net_interface_configure(netdev, dhcp, 8 * TICKS_PER_SEC);
    EXPECT_EQ(rc, 0) << error_message_text(rc);
    return settings_find_child(&netdev->settings.block, "dhcp");
  }
  static uint32_t ipv4_of(settings_block* block, const setting* s) {
    uint32_t a = 0;
    setting_fetch_ipv4(block, s, &a);
    return a;
  }
  static std::string string_of(settings_block* block, const setting* s) {
    char buf[256] = {};
    int len = setting_fetch_string(block, s, buf, sizeof(buf));
    return len > 0 ? std::string(buf) : std::string();
  }
  std::string file(const std::string& name) {
    std::ifstream in(std::string(dir) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Downloads `uri` into a registered image and checks it against the
  // served file byte for byte; `timeout` bounds a stall, not the transfer.
  void download_exact(const std::string& uri, const std::string& served,
                      uint64_t timeout = 15 * TICKS_PER_SEC) {
    std::string want = file(served);
    ASSERT_FALSE(want.empty()) << "no served file " << served;
    image* img = nullptr;
    int rc = image_download_string(uri.c_str(), timeout, &img);
    ASSERT_EQ(rc, 0) << uri << ": " << error_message_text(rc);
    ASSERT_NE(img, nullptr);
    ASSERT_EQ(img->len, want.size());
    EXPECT_EQ(sha256(img->data, img->len), sha256(want.data(), want.size()));
    EXPECT_EQ(memcmp(img->data, want.data(), want.size()), 0);
  }
};

// ---- DHCP --------------------------------------------------------------------

class PeerDhcp : public PeerFixture {};

TEST_F(PeerDhcp, NormalServerGivesTheDhcpBlock) {
  settings_block* dhcp = configure_by_dhcp();
  ASSERT_NE(dhcp, nullptr);
  int host = host_part(ipv4_of(dhcp, &ip_setting));
  EXPECT_GE(host, 100);
  EXPECT_LE(host, 150);
  EXPECT_EQ(text_of(ipv4_of(dhcp, &netmask_setting)), "255.255.255.0");
  EXPECT_EQ(text_of(ipv4_of(dhcp, &gateway_setting)), "10.79.0.1");
  EXPECT_EQ(text_of(ipv4_of(dhcp, &dns_setting)), "10.79.0.53");
  EXPECT_EQ(string_of(dhcp, &filename_setting), "boot.efi");
  EXPECT_EQ(text_of(ipv4_of(dhcp, &next_server_setting)), "10.79.0.1");
  // The address is in use: the route to the server's network is there.
  EXPECT_TRUE(ipv4_has_address(netdev, ipv4_of(dhcp, &ip_setting)));
}

class PeerProxyDhcp : public PeerFixture {};

TEST_F(PeerProxyDhcp, ProxyOfferAndBootServerGiveTheirBlocks) {
  settings_block* dhcp = configure_by_dhcp();
  ASSERT_NE(dhcp, nullptr);
  int host = host_part(ipv4_of(dhcp, &ip_setting));
  EXPECT_GE(host, 100);
  EXPECT_LE(host, 150);

  settings_block* proxy = settings_find_child(nullptr, "proxydhcp");
  ASSERT_NE(proxy, nullptr) << "no ProxyDHCP block";
  // The boot menu: type (2), description length (1), description.
  uint8_t menu[256];
  int len = setting_fetch(proxy, &pxe_boot_menu_setting, nullptr, nullptr, menu, sizeof(menu));
  ASSERT_GE(len, 3) << "no boot menu in the ProxyDHCP offer";
  uint16_t type = static_cast<uint16_t>(menu[0] << 8 | menu[1]);
  ASSERT_LE(3 + menu[2], len);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(menu + 3), menu[2]), "Zuvo test boot");

  int rc = pxe_boot_server_discovery_start(&job_monitor, netdev, type);
  ASSERT_EQ(rc, 0) << error_message_text(rc);
  rc = job_monitor_wait(nullptr, 15 * TICKS_PER_SEC);
  ASSERT_EQ(rc, 0) << error_message_text(rc);
  settings_block* pxebs = settings_find_child(nullptr, "pxebs");
  ASSERT_NE(pxebs, nullptr) << "no boot-server block";
  EXPECT_EQ(string_of(pxebs, &filename_setting), "zuvo/boot.efi");
  EXPECT_EQ(text_of(ipv4_of(pxebs, &next_server_setting)), "10.79.0.1");
}

class PeerDhcpNak : public PeerFixture {};

TEST_F(PeerDhcpNak, RefusedRequestStartsOverAndEndsWithALease) {
  const char* log = getenv("ZUVO_PEER_LOG");
  ASSERT_NE(log, nullptr);
  settings_block* dhcp = configure_by_dhcp();
  ASSERT_NE(dhcp, nullptr);
  int host = host_part(ipv4_of(dhcp, &ip_setting));
  EXPECT_GE(host, 120);
  EXPECT_LE(host, 130);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("DHCPNAK"), std::string::npos) << "the server sent no NAK:\n" << text;
  EXPECT_NE(text.find("DHCPACK"), std::string::npos);
}

class PeerPriority : public PeerFixture {};

TEST_F(PeerPriority, HigherPriorityServerWins) {
  settings_block* dhcp = configure_by_dhcp();
  ASSERT_NE(dhcp, nullptr);
  int host = host_part(ipv4_of(dhcp, &ip_setting));
  EXPECT_GE(host, 200) << "took the lower-priority offer";
  EXPECT_LE(host, 250);
  // The winner's offer carried the priority as sent.
  const setting priority = {nullptr, nullptr, &setting_type_hex, dhcp_encap_tag(175, 1), nullptr};
  uint8_t value[4] = {};
  EXPECT_EQ(setting_fetch(dhcp, &priority, nullptr, nullptr, value, sizeof(value)), 1);
  EXPECT_EQ(value[0], 10);
}

// ---- TFTP --------------------------------------------------------------------

class PeerTftp : public PeerFixture {};

TEST_F(PeerTftp, MebibyteWithLargeBlocksArrivesExact) {
  static_address();
  uint32_t frames = netdev->rx_stats.good;
  download_exact("tftp://10.79.0.1/big.bin", "tftp/big.bin");
  // 1432-byte blocks: 733 data packets, where 512-byte ones would take 2049.
  EXPECT_LT(netdev->rx_stats.good - frames, 1000u);
}

TEST_F(PeerTftp, SmallFileArrivesExact) {
  static_address();
  download_exact("tftp://10.79.0.1/small.txt", "tftp/small.txt");
}

class PeerTftm : public PeerFixture {};

TEST_F(PeerTftm, MulticastTransferArrivesExact) {
  static_address();
  uint64_t mcast = ipv4_stats.in_mcast_pkts;
  download_exact("tftm://10.79.0.1/big.bin", "tftp/big.bin");
  EXPECT_GT(ipv4_stats.in_mcast_pkts - mcast, 700u) << "the data did not come by multicast";
}

class PeerTftpLoss : public PeerFixture {};

unsigned long nft_dropped() {
  FILE* nft = popen("nft list table inet zuvo_loss", "r");
  if (!nft) return 0;
  unsigned long dropped = 0, n;
  char line[256];
  while (fgets(line, sizeof(line), nft))
    if (const char* at = strstr(line, "packets "); at && sscanf(at, "packets %lu", &n) == 1)
      dropped += n;
  pclose(nft);
  return dropped;
}

// A fifth of the datagrams lost each way (tests/netns/tap_servers.sh: a
// fixed pattern, at most three in a row), with
// dnsmasq ("loss"), which resends a lost block only on its own timer after a
// second or two, and atftpd ("lossresend"), which also resends it when the
// client repeats its ACK. The file is small; the transfer must end
// complete, never in a timeout while the server still answers.
// ZUVO_LOSS_FILE names a larger file for runs by hand (ZUVO_LOSS_MIB).
TEST_F(PeerTftpLoss, TransferOverALossyLinkArrivesExact) {
  static_address();
  const char* name = getenv("ZUVO_LOSS_FILE") ? getenv("ZUVO_LOSS_FILE") : "medium.bin";
  auto start = std::chrono::steady_clock::now();
  download_exact(std::string("tftp://10.79.0.1/") + name, std::string("tftp/") + name,
                 60 * TICKS_PER_SEC);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  printf("%s: %.1f s, %lu datagrams dropped\n", name, took.count(), nft_dropped());
  EXPECT_GT(nft_dropped(), 0u) << "the link lost nothing";
}

}  // namespace
