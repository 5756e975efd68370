// Boot sequence result rules with fake devices and the captured console.
#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "core/settings/settings_table.h"
#include "core/uri.h"
#include "net/dhcppkt.h"
#include "net/ipv4.h"
#include "net/netdevice.h"
#include "shell/autoboot.h"
#include "core/feature.h"
#include "tests/host/fake_netdev.h"
#include "tests/host/host_console.h"
#include "tests/host/host_timer.h"
#include "tests/host/state_guard.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class BootSequence : public ::testing::Test {
 protected:
  zuvo_test::root_state_guard restore_;
  void SetUp() override {
    fake_time_reset();
    console_clear();
    autoboot_reset_for_test();
  }
};

TEST_F(BootSequence, NoDeviceGivesNoSuchDeviceAfterTwoPrompts) {
  EXPECT_EQ(boot_sequence_run(nullptr), error(ZENODEV, MC_OTHER, AUTOBOOT_MODULE));
  const std::string& out = console_output();
  // The banner lists every row of the feature table, in order.
  std::string features = "Features:";
  for (auto* f : features_table) features += std::string(" ") + f->name;
  EXPECT_NE(out.find(features + "\n"), std::string::npos);
  EXPECT_NE(features.find(" EFI"), std::string::npos);
  EXPECT_NE(out.find("No more network devices\n"), std::string::npos);
  EXPECT_EQ(count_of(out, "Press Ctrl-B for the Zuvo command line..."), 2u);
}

// Ctrl-B at the sequence's own prompts: at the first, the shell runs at
// once (no scriptlet, no network boot); at the second, after the walk, the
// shell's status replaces the walk's.
TEST_F(BootSequence, CtrlBAtEitherPromptRunsTheShell) {
  ASSERT_EQ(setting_store(nullptr, &scriptlet_setting, "echo from-scriptlet", 19), 0);
  console_queue_keys("\x02", 100);
  console_queue_keys("exit\n", 200);
  EXPECT_EQ(boot_sequence_run(nullptr), 0);
  std::string out = console_output();
  EXPECT_EQ(count_of(out, "Press Ctrl-B"), 1u);
  EXPECT_EQ(out.find("from-scriptlet"), std::string::npos);
  EXPECT_EQ(out.find("No more network devices"), std::string::npos);
  setting_store(nullptr, &scriptlet_setting, nullptr, 0);

  // Past the first prompt's 4096 ticks, within the second's.
  console_clear();
  uint64_t now = fake_ticks();
  console_queue_keys("\x02", now + 5000);
  console_queue_keys("exit\n", now + 5100);
  EXPECT_EQ(boot_sequence_run(nullptr), 0);
  out = console_output();
  EXPECT_EQ(count_of(out, "Press Ctrl-B"), 2u);
  EXPECT_LT(out.find("No more network devices"), out.rfind("Press Ctrl-B"));
  EXPECT_EQ(console_input_pending(), 0u);
}

TEST_F(BootSequence, ScriptletRunsInsteadOfNetworkBoot) {
  ASSERT_EQ(setting_store(nullptr, &scriptlet_setting, "echo from-scriptlet", 19), 0);
  EXPECT_EQ(boot_sequence_run(nullptr), 0);
  const std::string& out = console_output();
  EXPECT_NE(out.find("from-scriptlet"), std::string::npos);
  EXPECT_EQ(out.find("No more network devices"), std::string::npos);
  EXPECT_EQ(count_of(out, "Press Ctrl-B"), 1u);
  setting_store(nullptr, &scriptlet_setting, nullptr, 0);
}

TEST_F(BootSequence, EveryDeviceIsTriedAndTheLastStatusReturned) {
  const uint8_t mac_a[6] = {2, 0, 0, 0, 0, 0xa};
  const uint8_t mac_b[6] = {2, 0, 0, 0, 0, 0xb};
  fake_nic* a = fake_nic_alloc(mac_a);
  fake_nic* b = fake_nic_alloc(mac_b);
  ASSERT_EQ(net_device_register(a->netdev), 0);
  ASSERT_EQ(net_device_register(b->netdev), 0);
  int refused = error(ZEIO, MC_DRIVER, 99);
  a->open_rc = refused;
  b->open_rc = error(ZENOMEM, MC_DRIVER, 99);
  EXPECT_EQ(boot_sequence_run(nullptr), b->open_rc);
  std::string out = console_output();
  EXPECT_NE(out.find(std::string("Could not open ") + a->netdev->name), std::string::npos);
  EXPECT_NE(out.find(std::string("Could not open ") + b->netdev->name), std::string::npos);

  // With the loading device known, only that device is tried, silently
  // skipping the other.
  console_clear();
  autoboot_device_set_link_address(mac_a, 6);
  EXPECT_EQ(boot_sequence_run(nullptr), refused);
  out = console_output();
  EXPECT_NE(out.find(std::string("Could not open ") + a->netdev->name), std::string::npos);
  EXPECT_EQ(out.find(std::string("Could not open ") + b->netdev->name), std::string::npos);
  fake_nic_free(a);
  fake_nic_free(b);
}

TEST_F(BootSequence, BootFileNameAndNextServerComeFromOneBlock) {
  const uint8_t mac[6] = {2, 0, 0, 0, 0, 0xc};
  fake_nic* nic = fake_nic_alloc(mac);
  ASSERT_EQ(net_device_register(nic->netdev), 0);
  ASSERT_EQ(net_device_open(nic->netdev), 0);
  settings_block* block = &nic->netdev->settings.block;
  ASSERT_EQ(setting_store(block, &filename_setting, "boot.efi", 8), 0);
  uint32_t server = 0x0900000a;  // 10.0.0.9
  ASSERT_EQ(setting_store(block, &next_server_setting, &server, 4), 0);
  // A server address elsewhere in the tree is not paired with the name.
  uint32_t elsewhere = 0x0700000a;
  ASSERT_EQ(setting_store(nullptr, &next_server_setting, &elsewhere, 4), 0);
  uri* u = boot_filename_fetch(nullptr);
  ASSERT_NE(u, nullptr);
  EXPECT_STREQ(u->scheme, "tftp");
  EXPECT_STREQ(u->host, "10.0.0.9");
  EXPECT_STREQ(u->path, "/boot.efi");
  uri_put(u);
  EXPECT_NE(console_output().find("Next server: 10.0.0.9\nFilename: boot.efi\n"),
            std::string::npos);
  // Once the device is closed its answers are no one else's boot file.
  net_device_close(nic->netdev);
  EXPECT_EQ(boot_filename_fetch(nullptr), nullptr);
  setting_store(nullptr, &next_server_setting, nullptr, 0);
  fake_nic_free(nic);
}

// A reply naming its TFTP server only in option 66 (an address or a host
// name, next-server 0) boots from that server; a next-server wins over it,
// and a text that is no host name is not put into the URI.
TEST_F(BootSequence, Option66NamesTheServerWithoutANextServer) {
  const uint8_t mac[6] = {2, 0, 0, 0, 0, 0xd};
  fake_nic* nic = fake_nic_alloc(mac);
  ASSERT_EQ(net_device_register(nic->netdev), 0);
  ASSERT_EQ(net_device_open(nic->netdev), 0);
  struct {
    uint32_t siaddr;
    std::string option66;
    const char* host;  // none: no URI
  } cases[] = {
      {0, "10.0.0.7", "10.0.0.7"},
      {0, "tftp.lab", "tftp.lab"},
      {0x0900000a, "10.0.0.7", "10.0.0.9"},
      {0, "evil/x?y", nullptr},
      {0, "", nullptr},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> p(240, 0);
    p[0] = 2;
    memcpy(&p[20], &c.siaddr, 4);
    p[236] = 99, p[237] = 130, p[238] = 83, p[239] = 99;
    p.insert(p.end(), {67, 8, 'b', 'o', 'o', 't', '.', 'e', 'f', 'i'});
    if (!c.option66.empty()) {
      p.push_back(66);
      p.push_back(static_cast<uint8_t>(c.option66.size()));
      p.insert(p.end(), c.option66.begin(), c.option66.end());
    }
    p.push_back(255);
    dhcp_packet* pkt = dhcp_packet_alloc_copy(p.data(), p.size());
    ASSERT_NE(pkt, nullptr);
    ASSERT_EQ(settings_register(&pkt->settings, &nic->netdev->settings.block, "dhcp"), 0);
    console_clear();
    uri* u = boot_filename_fetch(nullptr);
    settings_unregister(&pkt->settings);
    dhcppkt_put(pkt);
    if (!c.host) {
      EXPECT_EQ(u, nullptr) << c.option66;
      uri_put(u);
      continue;
    }
    ASSERT_NE(u, nullptr) << c.option66;
    EXPECT_STREQ(u->scheme, "tftp");
    EXPECT_STREQ(u->host, c.host);
    EXPECT_STREQ(u->path, "/boot.efi");
    EXPECT_NE(console_output().find(std::string("Next server: ") + c.host + "\n"),
              std::string::npos);
    uri_put(u);
  }
  fake_nic_free(nic);
}

}  // namespace
