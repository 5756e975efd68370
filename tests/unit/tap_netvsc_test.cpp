// The netvsc driver carrying the whole stack's traffic against real
// servers: VMBus channel, NVSP and RNDIS through the Hyper-V host model,
// whose synthetic NIC's wire is joined to a tap. A DHCP lease from dnsmasq
// and a file from nginx (tests/host/tap_nic_fixture.h); tests/netns/
// tap_http.sh nic runs it, run any other way it skips.
#include <gtest/gtest.h>

#include <memory>

#include "core/process.h"
#include "drivers/bus/hyperv.h"
#include "drivers/bus/vmbus.h"
#include "drivers/ethernet/rndis.h"
#include "tests/host/fake_hyperv.h"
#include "tests/host/host_timer.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

class PeerFakeNicNetvsc : public ::testing::Test {
 protected:
  system_rbg_guard rbg_guard_;
  root_state_guard restore_;
  tap_nic_peer peer;
  std::unique_ptr<fake_hyperv> host;
  std::unique_ptr<tap_wire> wire;
  std::unique_ptr<ticker> pump;
  net_device* netdev = nullptr;

  void SetUp() override {
    if (!peer.present()) GTEST_SKIP() << "runs inside a network namespace: tests/netns/tap_http.sh nic";
    fake_time_reset();
    net_device_reset_for_test();
    vmbus_reset_for_test();
    peer.start();
    host = std::make_unique<fake_hyperv>();
    host->add_nic(14);
    list_init(&hv_root_device.dev.children);
    ASSERT_EQ(hv_probe(&hv_root_device), 0);
    ASSERT_FALSE(list_empty(&hv_root_device.dev.children));
    auto* vmdev = list_entry(hv_root_device.dev.children.next, vmbus_device, dev.siblings);
    netdev = static_cast<rndis_device*>(vmbus_get_drvdata(vmdev))->netdev;
    wire = std::make_unique<tap_wire>(peer.ifname, &host->sent,
                                      [this](const bytes& f) { return host->deliver(f); });
    ASSERT_TRUE(wire->ok()) << "cannot open tap " << peer.ifname;
    pump = std::make_unique<ticker>([this] {
      host->service();
      wire->pump();
    });
  }
  void TearDown() override {
    if (!wire) return;
    pump.reset();
    peer.finish();
    hv_remove(&hv_root_device);
    EXPECT_TRUE(host->faults.empty()) << host->faults.front();
    EXPECT_FALSE(host->connected);
    EXPECT_TRUE(host->gpadls.empty());
    wire.reset();
    host.reset();
    net_device_reset_for_test();
    process_reset_for_test();
    fake_time_reset();
  }
};

TEST_F(PeerFakeNicNetvsc, DhcpLeaseAndHttpDownloadThroughTheRings) {
  ASSERT_EQ(net_device_open(netdev), 0);
  peer.lease_and_download(netdev, *wire);
  EXPECT_GT(host->channels.at(14).tx_completed, 10);
}

}  // namespace
