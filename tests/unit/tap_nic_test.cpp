// A NIC driver carrying the whole stack's traffic against real servers: the
// Intel gigabit driver bound to its register-level fake, the fake's wire
// joined to a tap interface, a DHCP lease from dnsmasq and a file from nginx
// through the fake's descriptor rings. tests/netns/tap_http.sh (scenario
// "nic") builds the namespace, starts the servers and runs these tests
// inside with ZUVO_TAP_IFNAME and ZUVO_PEER_DIR set; run any other way they
// skip.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "core/crypto/drbg.h"
#include "core/crypto/rbg.h"
#include "core/image/download.h"
#include "core/image/image.h"
#include "core/process.h"
#include "core/settings/settings_table.h"
#include "drivers/ethernet/intel.h"
#include "net/dhcp.h"
#include "net/ethernet.h"
#include "net/ifmgmt.h"
#include "net/ipv4.h"
#include "net/transfer/http.h"
#include "tests/host/fake_intel.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_fixture.h"
#include "tests/host/tap_netdev.h"
#include "tests/host/ticker.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

class PeerFakeNic : public pci_nic_test<fake_intel_gig> {
 protected:
  const char* ifname = getenv("ZUVO_TAP_IFNAME");
  const char* dir = getenv("ZUVO_PEER_DIR");
  std::unique_ptr<tap_wire> wire;
  std::unique_ptr<ticker> pump;

  void SetUp() override {
    if (!ifname || !dir) GTEST_SKIP() << "runs inside a network namespace: tests/netns/tap_http.sh nic";
    pci_nic_test::SetUp();
    real_clock_start();
    ASSERT_EQ(drbg_instantiate(&rbg_state, nullptr, 0), 0);
    auto& d = make();
    hw.logging = false;  // a whole transfer's register accesses
    ASSERT_EQ(probe(), 0);
    wire = std::make_unique<tap_wire>(ifname, &d.sent, [&d](const bytes& f) { return d.deliver(f); });
    ASSERT_TRUE(wire->ok()) << "cannot open tap " << ifname;
    pump = std::make_unique<ticker>([this] { wire->pump(); });
  }
  void TearDown() override {
    if (!wire) return;
    http_pool_reset_for_test();
    image_reset_for_test();
    ipv4_reset_for_test();
    pump.reset();
    drop();
    wire.reset();
    process_reset_for_test();
    fake_time_reset();
  }
  std::string file(const std::string& name) {
    std::ifstream in(std::string(dir) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

TEST_F(PeerFakeNic, DhcpLeaseAndHttpDownloadThroughTheRings) {
  const net_device_configurator* dhcp = net_device_configurator_find("dhcp");
  ASSERT_NE(dhcp, nullptr);
  open();
  int rc = net_interface_configure(netdev, dhcp, 15 * TICKS_PER_SEC);
  ASSERT_EQ(rc, 0) << error_message_text(rc);
  settings_block* lease = settings_find_child(&netdev->settings.block, "dhcp");
  ASSERT_NE(lease, nullptr);
  uint32_t ip = 0;
  setting_fetch_ipv4(lease, &ip_setting, &ip);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&ip);
  EXPECT_TRUE(b[0] == 10 && b[1] == 79 && b[2] == 0 && b[3] >= 100 && b[3] <= 150)
      << "leased " << int(b[0]) << "." << int(b[1]) << "." << int(b[2]) << "." << int(b[3]);

  std::string want = file("www/nic.bin");
  ASSERT_FALSE(want.empty());
  image* img = nullptr;
  rc = image_download_string("http://10.79.0.1/nic.bin", 30 * TICKS_PER_SEC, &img);
  ASSERT_EQ(rc, 0) << error_message_text(rc);
  ASSERT_NE(img, nullptr);
  ASSERT_EQ(img->len, want.size());
  EXPECT_EQ(memcmp(img->data, want.data(), want.size()), 0);
  // Every frame crossed the driver: its counters saw the transfer.
  EXPECT_GT(netdev->rx_stats.good, want.size() / ETH_FRAME_LEN);
  EXPECT_GT(netdev->tx_stats.good, 10u);
  EXPECT_GT(wire->frames_in, want.size() / ETH_FRAME_LEN);
}

}  // namespace
