// The emulator pseudo-NIC driver against a model of its three-port command
// interface (tests/host/fake_pnic): the installation check and version
// warnings, frames both ways, receive faults (a failed command, a frame
// longer than the buffer), interrupt masking and remove; and a DHCP lease
// and a download against real servers through the model.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/malloc.h"
#include "drivers/ethernet/pnic.h"
#include "tests/host/fake_pnic.h"
#include "tests/host/host_console.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

class Pnic : public pci_nic_test<fake_pnic> {
 protected:
  void SetUp() override {
    pci_nic_test::SetUp();
    console_clear();
  }
};

TEST_F(Pnic, InstallationCheckAndVersionWarnings) {
  const std::string mismatch = "Warning: API version mismatch! (NIC's is ";
  const std::string bochs = "** You may need to update your copy of Bochs **\n";
  struct {
    uint16_t version;
    bool fail;
    std::string out;
  } cases[] = {
      {0x0101, false, ""},
      {0x0102, false, mismatch + "1.2, ours is 1.1)\n"},
      {0x0100, false, mismatch + "1.0, ours is 1.1)\n" + bochs},
      {0x0101, true,
       "pnic_command 0x1: wrong data length returned (expected 2, got 0)\n"
       "PNIC command 0x1 (len 0x0) failed with status 0x4552\n"
       "PNIC failed installation check, code 0x4552\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto& d = make();
    d.api_version = c.version;
    if (c.fail) d.fail[PNIC_CMD_API_VER] = fake_pnic::FAILED;
    console_clear();
    size_t used = system_heap.used_bytes;
    int rc = probe();
    EXPECT_EQ(console_output(), c.out);
    if (c.fail) {
      EXPECT_EQ(rc, error(ZEIO, MC_DRIVER, PNIC_MODULE, 1));
      EXPECT_EQ(net_device_find("net0"), nullptr);
      EXPECT_EQ(system_heap.used_bytes, used) << "the net device is released";
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_STREQ(pcidev.dev.driver_name, "pnic");
    EXPECT_EQ(std::memcmp(netdev->hw_addr, d.mac, 6), 0);
    EXPECT_EQ(netdev->link_rc, 0);
    EXPECT_EQ(d.width_faults, 0);
    EXPECT_EQ(d.input_mismatches, 0);
  }
}

TEST_F(Pnic, NoIoWindowIsRefusedWithoutTouchingPorts) {
  make(fake_pnic::options{.io_bar = false});
  hw.log.clear();
  EXPECT_EQ(probe(), error(ZENODEV, MC_DRIVER, PNIC_MODULE, 1));
  for (auto& a : hw.log) EXPECT_FALSE(a.port) << std::hex << a.addr;
}

TEST_F(Pnic, FramesBothWays) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  bytes small = frame(20, 0x11);
  ASSERT_EQ(send(small), 0);
  bytes padded = small;
  padded.resize(60, 0);
  EXPECT_EQ(d.sent, std::vector<bytes>{padded});
  EXPECT_EQ(netdev->tx_stats.good, 1u);

  // Three frames queued: one poll delivers them all, in order.
  std::vector<bytes> three = {frame(60, 1), frame(1514, 2), frame(333, 3)};
  for (auto& f : three) ASSERT_TRUE(d.deliver(f));
  net_device_poll(netdev);
  EXPECT_EQ(received(), three);
  EXPECT_TRUE(d.rx.empty());
  EXPECT_EQ(d.width_faults, 0);
  EXPECT_EQ(d.input_mismatches, 0);
}

TEST_F(Pnic, ReceiveFaults) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  // A frame longer than any buffer: read only as far as the buffer goes and
  // counted as an error, not handed up; the next one still arrives.
  d.oversize = 2000;
  ASSERT_TRUE(d.deliver(frame(60, 1)));
  ASSERT_TRUE(d.deliver(frame(70, 2)));
  console_clear();
  net_device_poll(netdev);
  EXPECT_EQ(console_output(), "pnic_command 0x5: output buffer too small (have 1514, need 2000)\n");
  EXPECT_EQ(received(), std::vector<bytes>{frame(70, 2)});
  EXPECT_EQ(netdev->rx_stats.bad, 1u);
  EXPECT_EQ(netdev->rx_stats.errors[0].rc, error(ZEOVERFLOW, MC_DRIVER, PNIC_MODULE, 1));

  // A failing receive command ends the poll with an error; the frame behind
  // it waits for the next poll.
  d.fail[PNIC_CMD_RECV] = fake_pnic::FAILED;
  ASSERT_TRUE(d.deliver(frame(80, 3)));
  net_device_poll(netdev);
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(netdev->rx_stats.bad, 2u);
  EXPECT_EQ(netdev->rx_stats.errors[1].rc, error(ZEIO, MC_DRIVER, PNIC_MODULE, 2));
  d.fail.clear();
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(80, 3)});
}

TEST_F(Pnic, InterruptMaskAndRemove) {
  auto& d = make();
  size_t used = system_heap.used_bytes;
  ASSERT_EQ(probe(), 0);
  open();
  net_device_irq(netdev, 1);
  EXPECT_EQ(d.irq_enabled, 1);
  net_device_irq(netdev, 0);
  EXPECT_EQ(d.irq_enabled, 0);
  remove();
  EXPECT_EQ(d.commands.back(), PNIC_CMD_RESET);
  EXPECT_EQ(d.resets, 1);
  EXPECT_EQ(net_device_find("net0"), nullptr);
  EXPECT_EQ(system_heap.used_bytes, used);
}

class PeerFakeNicPnic : public tap_nic_test<fake_pnic> {
 protected:
  fake_pnic& make_device() override { return make(); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicPnic, DhcpLeaseAndHttpDownloadThroughTheCommandPorts) { lease_and_download(); }

}  // namespace
