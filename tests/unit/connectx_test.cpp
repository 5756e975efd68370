// ConnectX-class adapters in NODNIC mode through the PCI driver table, on
// the adapter model of tests/host/fake_connectx.h: probe through the vendor
// gateway, frames through the rings in host memory, link state, the faults
// of the firmware and of its completions, and (run inside a network
// namespace) a DHCP lease and an HTTP download through the driver.
#include <gtest/gtest.h>

#include "core/byteorder.h"
#include "drivers/infiniband_hca/connectx.h"
#include "drivers/infiniband_hca/kavrel_nodnic.h"
#include "tests/host/fake_connectx.h"
#include "tests/host/host_console.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

// The net device the driver bound, from its private record.
net_device* fake_connectx::bound_netdev(pci_device* pci) {
  auto* a = static_cast<kavrel_nodnic*>(pci_get_drvdata(pci));
  return a ? a->ports[0].netdev : nullptr;
}

namespace {

class ConnectxNodnic : public pci_nic_test<fake_connectx> {
 protected:
  fake_connectx& with(void (*change)(fake_connectx::options&)) {
    fake_connectx::options o;
    change(o);
    return make(o);
  }
  void carries_frames(fake_connectx& d, int rounds) {
    for (int i = 0; i < rounds; i++) {
      bytes out = own_frame(60 + i % 200, static_cast<uint8_t>(i));
      ASSERT_EQ(send(out), 0) << i;
      ASSERT_FALSE(d.sent.empty());
      EXPECT_EQ(d.sent.back(), out) << i;
      net_device_poll(netdev);
      bytes in = frame(64 + i % 300, static_cast<uint8_t>(0x80 + i));
      ASSERT_TRUE(d.deliver(in)) << i;
      net_device_poll(netdev);
      EXPECT_EQ(received(), std::vector<bytes>{in}) << i;
    }
    EXPECT_EQ(netdev->tx_stats.bad, 0u);
    EXPECT_EQ(netdev->rx_stats.bad, 0u);
  }
};

TEST_F(ConnectxNodnic, ProbeOpensTheNodnicInterfaceAndCarriesFrames) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  EXPECT_TRUE(d.nodnic_on);
  EXPECT_NE(d.gw->semaphore, 0u) << "the gateway semaphore is held while bound";
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6),
            bytes(d.opt.mac.begin(), d.opt.mac.end()));
  EXPECT_EQ(d.gw->registers[0x5003u << 8 | 1][2], 1522u << 16) << "port 1 MTU";
  EXPECT_EQ(std::count(d.gw->icmd_opcodes.begin(), d.gw->icmd_opcodes.end(), 0x9003), 1);
  open();
  EXPECT_TRUE(net_device_link_ok(netdev));
  EXPECT_EQ(d.port_word(0, 0x04) >> 29, 0x7u) << "network, DMA and promiscuous on";
  // Around both rings and the completion queue several times.
  carries_frames(d, 300);
  EXPECT_EQ(d.uar_send_doorbells, 300);
  // Opening again touches nothing.
  size_t selects = d.gw->space_selects;
  EXPECT_EQ(net_device_open(netdev), 0);
  EXPECT_EQ(d.gw->space_selects, selects);
  net_device_close(netdev);
  EXPECT_EQ(d.port_word(0, 0x04) >> 30, 0u) << "network and DMA off";
  remove();
  EXPECT_FALSE(d.nodnic_on);
  EXPECT_TRUE(d.gw->semaphores_free());
}

// TCP bounds its window by the frames the port holds before it drops one:
// as many as the adapter finds posted in the receive ring.
TEST_F(ConnectxNodnic, FramesHeldAreTheReceiveEntriesPosted) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  uint32_t posted = 0;
  while (posted < 4096 && d.deliver(frame(64, static_cast<uint8_t>(posted)))) posted++;
  EXPECT_GT(posted, 0u);
  EXPECT_EQ(netdev->rx_frames_held, posted);
  net_device_poll(netdev);
  EXPECT_EQ(received().size(), posted);
}

TEST_F(ConnectxNodnic, EachFeatureSetCarriesFrames) {
  struct variant {
    bool rx_pi_dma, uar_send_db, cq_dbr, promisc;
  } variants[] = {
      {false, false, false, false}, {true, false, false, true},
      {false, true, true, false},   {true, true, false, true},
  };
  for (const variant& v : variants) {
    SCOPED_TRACE(testing::Message() << v.rx_pi_dma << v.uar_send_db << v.cq_dbr << v.promisc);
    fake_connectx::options o;
    o.rx_pi_dma = v.rx_pi_dma;
    o.uar_send_db = v.uar_send_db;
    o.cq_dbr = v.cq_dbr;
    o.promisc = v.promisc;
    auto& d = make(o);
    ASSERT_EQ(probe(), 0);
    open();
    carries_frames(d, 70);
    EXPECT_EQ(d.uar_send_doorbells, v.uar_send_db ? 70 : 0);
    EXPECT_EQ(d.send_doorbells, v.uar_send_db ? 0 : 70);
    EXPECT_EQ((d.port_word(0, 0x04) >> 29) & 1, v.promisc ? 1u : 0u);
    // Arming the completion queue, by register or by the user-access page.
    int arms = d.arms;
    net_device_irq(netdev, 1);
    EXPECT_EQ(d.arms, arms + 1);
    if (!v.cq_dbr) EXPECT_EQ(d.port_word(0, 0x78) >> 8, 140u) << "consumer index";
    net_device_irq(netdev, 0);
    EXPECT_TRUE(d.interrupts_off);
    drop();
  }
}

TEST_F(ConnectxNodnic, ProbeFaults) {
  struct fault {
    const char* what;
    void (*change)(fake_connectx::options&);
    int32_t rc;
    const char* printed;
  } faults[] = {
      {"revision 2", [](fake_connectx::options& o) { o.revision = 2; }, MLX_UNSUPPORTED,
       "nodnic_device_init: nodnic_device_get_nodnic_data failed (Status = -3)\n"},
      {"never ready", [](fake_connectx::options& o) { o.never_ready = true; }, MLX_FAILED,
       "nodnic_device_start_nodnic: failed to initialize device (Status = -5)\n"},
      {"not Ethernet", [](fake_connectx::options& o) { o.link_type = 0; }, MLX_UNSUPPORTED, ""},
  };
  for (const fault& f : faults) {
    SCOPED_TRACE(f.what);
    auto& d = with(f.change);
    console_clear();
    EXPECT_EQ(probe(), f.rc);
    EXPECT_NE(console_output().find(f.printed), std::string::npos) << console_output();
    EXPECT_FALSE(d.nodnic_on) << "the interface is off again";
    EXPECT_TRUE(d.gw->semaphores_free());
    netdev = nullptr;
    drop();
  }
}

TEST_F(ConnectxNodnic, LinkComesUpWhenThePortDoes) {
  auto& d = make();
  d.link_up = false;
  ASSERT_EQ(probe(), 0);
  open();
  EXPECT_FALSE(net_device_link_ok(netdev));
  for (int i = 0; i < 5; i++) net_device_poll(netdev);
  EXPECT_FALSE(net_device_link_ok(netdev)) << "a port that never comes up";
  EXPECT_FALSE(d.deliver(frame(64, 1))) << "no frames while the port is down";
  d.link_up = true;
  net_device_poll(netdev);
  EXPECT_TRUE(net_device_link_ok(netdev));
  ASSERT_TRUE(d.deliver(frame(64, 2)));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(64, 2)});
}

TEST_F(ConnectxNodnic, BadCompletionsAreDroppedAndTheirSlotsReused) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  // A byte count beyond the posted buffer, and error completions.
  d.rx.byte_count = 4000;
  expect_bad_frames_recycled(
      100, [&] { return d.deliver(frame(64, 3)); }, frame(70, 4),
      [&](const bytes& f) {
        d.rx.byte_count = -1;
        return d.deliver(f);
      });
  EXPECT_EQ(netdev->rx_stats.bad, 100u);
  d.rx.opcode = 0xe;
  expect_bad_frames_recycled(
      100, [&] { return d.deliver(frame(64, 5)); }, frame(80, 6),
      [&](const bytes& f) {
        d.rx.opcode = 0x2;
        return d.deliver(f);
      });
  EXPECT_EQ(netdev->rx_stats.bad, 200u);
  auto seen = [&](int32_t rc) {
    for (const auto& slot : netdev->rx_stats.errors)
      if (slot.rc == rc) return slot.count;
    return 0u;
  };
  EXPECT_EQ(seen(kavrel_nodnic_error(ZEIO)), 100u) << "error completions";
  EXPECT_EQ(seen(kavrel_nodnic_error(ZEOVERFLOW)), 100u) << "lengths beyond the buffer";
  // A counter beyond the ring names a slot inside it.
  d.rx.wqe_counter = 0xffff;
  ASSERT_TRUE(d.deliver(frame(64, 7)));
  net_device_poll(netdev);
  d.rx.wqe_counter = -1;
  received();
  // A send error completes the frame with an error.
  d.tx_opcode = 0xd;
  ASSERT_EQ(send(own_frame(60, 8)), 0);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.bad, 1u);
  d.tx_opcode = 0;
  ASSERT_EQ(send(own_frame(60, 9)), 0);
  EXPECT_EQ(d.sent.back(), own_frame(60, 9));
}

TEST_F(ConnectxNodnic, CloseWaitsForSendsABoundedTime) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  // The adapter stops completing: close waits a bounded time, then stops DMA.
  d.tx_stalled = true;
  ASSERT_EQ(send(own_frame(60, 1)), 0);
  uint64_t t0 = fake_time_microseconds();
  net_device_close(netdev);
  EXPECT_LE(fake_time_microseconds() - t0, 6000000u);
  EXPECT_GE(fake_time_microseconds() - t0, 4000000u);
  EXPECT_EQ((d.port_word(0, 0x04) >> 30) & 1, 0u);
  EXPECT_EQ(netdev->tx_stats.bad, 1u) << "the stuck frame is completed as cancelled";
}

TEST_F(ConnectxNodnic, PortFieldsFiltersAndQueueTypes) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  auto* a = static_cast<kavrel_nodnic*>(pci_get_drvdata(&pcidev));
  nodnic_port* port = &a->ports[0].port;
  // A value above the field's mask is refused with its message.
  console_clear();
  EXPECT_EQ(nodnic_port_set(port, NODNIC_PORT_MAC_FILTER_EN, 32), MLX_INVALID_PARAMETER);
  EXPECT_EQ(console_output(), "nodnic_port_set: in > data_entry->mask (32 > 31)\n");
  EXPECT_EQ(nodnic_port_set(nullptr, NODNIC_PORT_PROMISC, 1), MLX_INVALID_PARAMETER);
  // Five filters, the sixth refused; removal clears the enable bit only.
  for (uint64_t i = 1; i <= 5; i++) {
    EXPECT_EQ(nodnic_port_add_mac_filter(port, 0x01005e000000ull + i), MLX_SUCCESS) << i;
    EXPECT_EQ(d.port_word(0, 0x10 + 8 * (i - 1) + 4), 0x5e000000u + i);
  }
  EXPECT_EQ(d.port_word(0, 0x04) & 0x1f, 0x1fu);
  EXPECT_EQ(nodnic_port_add_mac_filter(port, 0x01005e0000ffull), MLX_FAILED);
  EXPECT_EQ(nodnic_port_add_mac_filter(port, 0x01005e000002ull), MLX_FAILED) << "already there";
  EXPECT_EQ(nodnic_port_remove_mac_filter(port, 0x01005e000002ull), MLX_SUCCESS);
  EXPECT_EQ(d.port_word(0, 0x04) & 0x1f, 0x1du);
  EXPECT_EQ(nodnic_port_remove_mac_filter(port, 0x01005e000002ull), MLX_FAILED);
  EXPECT_EQ(nodnic_port_add_mac_filter(port, 0x01005e0000ffull), MLX_SUCCESS) << "the freed entry";
  // Only the Ethernet queue-pair type has queue blocks: nothing allocated.
  int allocs = d.fn->allocs;
  nodnic_qp* qp = nullptr;
  EXPECT_EQ(nodnic_port_create_qp(port, 2, 4096, 64, 1024, 64, &qp), MLX_INVALID_PARAMETER);
  EXPECT_EQ(qp, nullptr);
  EXPECT_EQ(d.fn->allocs, allocs);
  // Rings beyond the adapter's largest ring are refused.
  EXPECT_EQ(nodnic_port_create_qp(port, 4, 8192, 128, 1024, 64, &qp), MLX_INVALID_PARAMETER);
}

TEST_F(ConnectxNodnic, SendEntryFormat) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  EXPECT_EQ(connectx_cqe_size(), 64u);
  d.tx_stalled = true;
  bytes f = own_frame(60, 0x42);
  ASSERT_EQ(send(f), 0);
  auto* a = static_cast<kavrel_nodnic*>(pci_get_drvdata(&pcidev));
  const uint8_t* e = kavrel_nodnic_qp_of(a->ports[0].eth_qp)->send.ring;
  EXPECT_EQ(load_be32(e), 0x0000000au);
  EXPECT_EQ(load_be32(e + 4), fake_connectx::QPN << 8 | 4);
  EXPECT_EQ(e[0x0b], 0x0c);
  EXPECT_EQ(load_be16(e + 0x1c), 18);
  EXPECT_EQ(bytes(e + 0x1e, e + 0x30), bytes(f.begin(), f.begin() + 18));
  EXPECT_EQ(load_be32(e + 0x30), 42u);
  EXPECT_EQ(load_be32(e + 0x34), fake_connectx::LKEY);
  EXPECT_EQ(bytes(d.dma.at(load_be64(e + 0x38)), d.dma.at(load_be64(e + 0x38)) + 42),
            bytes(f.begin() + 18, f.end()));
  // A frame shorter than the inline header is refused, nothing posted.
  EXPECT_NE(send(bytes(10, 1)), 0);
  EXPECT_EQ(load_be32(e + 64), 0xffffffffu) << "the next entry is untouched";
}

// The NODNIC Ethernet path against dnsmasq and nginx through a tap.
class PeerFakeNicConnectx : public tap_nic_test<fake_connectx> {
 protected:
  fake_connectx& make_device() override { return make(); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicConnectx, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
