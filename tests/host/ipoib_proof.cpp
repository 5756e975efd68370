// IP over Infiniband proofs through an adapter driver.
#include "tests/host/ipoib_proof.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/image/download.h"
#include "core/image/image.h"
#include "core/process.h"
#include "core/retry.h"
#include "core/settings/settings.h"
#include "core/settings/settings_table.h"
#include "core/timer.h"
#include "infiniband/ib_pathrec.h"
#include "net/ifmgmt.h"
#include "net/ipv4.h"
#include "net/transfer/tftp.h"
#include "tests/host/net_packets.h"

using namespace zuvo;

namespace zuvo_test {

// Runs the stack's own DHCP configurator and image downloader against the peer node, then checks
// both ends: the settings or image that came out, and the counters and client details the node
// kept. The constructor builds the ticker before it starts the permanent processes. The lease
// proof unregisters its settings block at the end and the download proof stores the same address
// by hand, so the download needs no lease first.
ipoib_background::ipoib_background(std::function<void()> step) : tick(std::move(step)) {
  process_start_permanent();
}

void ipoib_expect_dhcp_lease(net_device* netdev, const ipoib_node& peer) {
  const net_device_configurator* dhcp = net_device_configurator_find("dhcp");
  ASSERT_NE(dhcp, nullptr);
  int rc = net_interface_configure(netdev, dhcp, 8 * TICKS_PER_SEC);
  ASSERT_EQ(rc, 0) << error_message_text(rc);
  settings_block* block = settings_find_child(&netdev->settings.block, "dhcp");
  ASSERT_NE(block, nullptr);
  uint32_t ip = 0;
  setting_fetch_ipv4(block, &ip_setting, &ip);
  EXPECT_EQ(ip, ip4(10, 0, 0, 50));
  // A lower bound, since a lease takes a discover and a request and resends may add more.
  EXPECT_GE(peer.dhcp_messages, 2);
  // The expected identifier is seven bytes: the type byte 1, then the first six bytes of the
  // device's link-layer address.
  ib_bytes want_id = {1};
  want_id.insert(want_id.end(), netdev->ll_addr, netdev->ll_addr + 6);
  EXPECT_EQ(peer.client_id, want_id);
  settings_unregister(block);
}

void ipoib_expect_tftp_download(net_device* netdev, ipoib_node& peer) {
  std::string content;
  // With TFTP's default 512-byte blocks this makes 512 + 512 + 276 bytes. As 512 is not a multiple
  // of 26, each block starts at a different letter, so a repeated or swapped block fails the
  // comparison.
  for (int i = 0; i < 1300; i++) content.push_back(static_cast<char>('a' + i % 26));
  peer.files["hello.txt"] = content;
  uint32_t ip = ip4(10, 0, 0, 50), mask = ip4(255, 255, 255, 0);
  ASSERT_EQ(setting_store(&netdev->settings.block, &ip_setting, &ip, 4), 0);
  ASSERT_EQ(setting_store(&netdev->settings.block, &netmask_setting, &mask, 4), 0);
  image* img = nullptr;
  int rc = image_download_string("tftp://10.0.0.1/hello.txt", 10 * TICKS_PER_SEC, &img);
  ASSERT_EQ(rc, 0) << error_message_text(rc);
  ASSERT_NE(img, nullptr);
  ASSERT_EQ(img->len, content.size());
  EXPECT_EQ(0, std::memcmp(img->data, content.data(), content.size()));
  // Exact, so the whole transfer has to reuse the first resolution, and the node must not have
  // counted a request before this call.
  EXPECT_EQ(peer.arp_requests_seen, 1);
}

void ipoib_proof_reset() {
  image_reset_for_test();
  tftp_reset_for_test();
  ib_path_cache_reset_for_test();
  ipv4_reset_for_test();
  process_reset_for_test();
  retry_reset_for_test();
}

}  // namespace zuvo_test
