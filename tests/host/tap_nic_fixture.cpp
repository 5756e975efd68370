// The fake-independent half of the tap NIC fixture.
#include "tests/host/tap_nic_fixture.h"

#include <fstream>
#include <iterator>

#include "core/crypto/drbg.h"
#include "core/crypto/rbg.h"
#include "core/image/download.h"
#include "core/image/image.h"
#include "core/settings/settings_table.h"
#include "net/ethernet.h"
#include "net/ifmgmt.h"
#include "net/ipv4.h"
#include "net/transfer/http.h"
#include "tests/host/tap_fixture.h"

using namespace zuvo;

namespace zuvo_test {

// Needs a system_rbg_guard in the fixture, which uninstantiates the generator afterwards.
void tap_nic_peer::start() {
  real_clock_start();
  ASSERT_EQ(drbg_instantiate(&rbg_state, nullptr, 0), 0);
}

// tap_nic_test calls this before its base tear-down, so the pools and routes are cleared while the
// net device still exists.
void tap_nic_peer::finish() {
  http_pool_reset_for_test();
  image_reset_for_test();
  ipv4_reset_for_test();
}

// A file that cannot be opened reads as an empty string, which lease_and_download() rejects.
std::string tap_nic_peer::file(const std::string& name) const {
  std::ifstream in(std::string(dir) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void tap_nic_peer::lease_and_download(net_device* netdev, const tap_wire& wire) {
  const net_device_configurator* dhcp = net_device_configurator_find("dhcp");
  ASSERT_NE(dhcp, nullptr);
  int rc = net_interface_configure(netdev, dhcp, 15 * TICKS_PER_SEC);
  ASSERT_EQ(rc, 0) << error_message_text(rc);
  settings_block* lease = settings_find_child(&netdev->settings.block, "dhcp");
  ASSERT_NE(lease, nullptr);
  uint32_t ip = 0;
  setting_fetch_ipv4(lease, &ip_setting, &ip);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&ip);
  EXPECT_TRUE(b[0] == 10 && b[1] == 79 && b[2] == 0 && b[3] >= 20 && b[3] <= 250)
      << "leased " << int(b[0]) << "." << int(b[1]) << "." << int(b[2]) << "." << int(b[3]);

  std::string want = file("www/nic.bin");
  ASSERT_FALSE(want.empty());
  image* img = nullptr;
  rc = image_download_string("http://10.79.0.1/nic.bin", 30 * TICKS_PER_SEC, &img);
  ASSERT_EQ(rc, 0) << error_message_text(rc);
  ASSERT_NE(img, nullptr);
  // Fatal on a mismatch, because the memcmp below reads want.size() bytes from the image.
  ASSERT_EQ(img->len, want.size());
  EXPECT_EQ(memcmp(img->data, want.data(), want.size()), 0);
  // The frames crossed the driver and the fake's wire.
  EXPECT_GT(netdev->rx_stats.good, want.size() / ETH_FRAME_LEN);
  EXPECT_GT(netdev->tx_stats.good, 10u);
  // A frame carries less file data than its full length, so the transfer needs more frames than
  // this quotient.
  EXPECT_GT(wire.frames_in, want.size() / ETH_FRAME_LEN);
}

}  // namespace zuvo_test
