// Intel 40-gigabit physical-function driver against a register-level
// controller and its firmware: the admin queue (cookies and slots, events,
// the firmware's version check and error answers, a command never
// completed), probe through the switch configuration and the VSI, queue
// contexts and enables, frames through both rings with VLAN tags, and the
// faults: stuck context writes and queue enables, receive errors and
// lengths past the buffer, a full transmit ring, link changes. Ends with
// the proof against real servers through the model's rings.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "core/errors.h"
#include "drivers/ethernet/fortygig.h"
#include "net/ethernet.h"
#include "net/vlan.h"
#include "tests/host/fake_fortygig.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

int fortygig_error(uint32_t base) { return error(base, MC_DRIVER, FORTYGIG_MODULE); }

constexpr uint32_t SEND_LEN = 0x80200, RECV_LEN = 0x80280, RECV_TAIL = 0x80480;

class FortyGig : public pci_nic_test<fake_fortygig> {
 protected:
  fortygig_nic* n() { return priv<fortygig_nic>(); }
  fake_fortygig& up() {
    auto& d = make();
    EXPECT_EQ(probe(), 0);
    if (netdev) open();
    return d;
  }
  long count(const fake_fortygig& d, uint16_t opcode) {
    return std::count(d.fw.opcodes.begin(), d.fw.opcodes.end(), opcode);
  }
  // Both admin queues off and all DMA memory given back.
  void expect_released(fake_fortygig& d) {
    EXPECT_EQ(d.reg(SEND_LEN), 0u);
    EXPECT_EQ(d.reg(RECV_LEN), 0u);
    EXPECT_EQ(d.fn->allocs, d.fn->frees);
    EXPECT_EQ(d.fn->maps, d.fn->unmaps);
  }
};

TEST_F(FortyGig, ProbeOpenClose) {
  auto& d = make(uint16_t{0x37d0});
  ASSERT_EQ(probe(), 0);
  EXPECT_STREQ(pcidev.dev.driver_name, "x722-sfp");
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(d.mac, d.mac + 6));
  EXPECT_EQ(netdev->max_pkt_len, 9724u);
  EXPECT_EQ(d.resets, 1);
  EXPECT_EQ(d.driver_name, "Zuvo");
  EXPECT_EQ(d.reg(0x12a500) & 1, 0u) << "PXE mode cleared";
  EXPECT_EQ(d.fw.opcodes, (std::vector<uint16_t>{0x0001, 0x0002, 0x0110, 0x0200, 0x0200, 0x0200,
                                                 0x0212, 0x0254, 0x0607}));
  EXPECT_EQ(n()->vsi, 512u);
  EXPECT_EQ(n()->pf, 1u);
  EXPECT_EQ(n()->base, 64u);
  EXPECT_EQ(d.promisc, 0x17u);
  EXPECT_EQ(d.reg(0x03c000 + 4 * 3), 0x47ff0000u);
  EXPECT_EQ(d.reg(0x03a000 + 4 * 3), 0x48030000u);
  EXPECT_EQ(d.reg(0x038500), 3u);
  EXPECT_EQ(d.reg(0x038800), 0x40000000u);
  // The dummy vector points at the driver's target word, unmasked.
  uint64_t target = dma_address(&n()->msix_map, &n()->msix_target);
  EXPECT_EQ(uint64_t{d.msix.table[1]} << 32 | d.msix.table[0], target);
  EXPECT_EQ(d.msix.table[3] & 1, 0u);
  EXPECT_TRUE(net_device_link_ok(netdev));

  open();
  EXPECT_EQ(d.reg(0x1e2120), load_le32(netdev->ll_addr));
  EXPECT_EQ(d.reg(0x1e2140), (1536u << 16) | load_le16(netdev->ll_addr + 4));
  EXPECT_EQ(d.reg(0x0e6500 + 4 * (67 >> 7)), 67u | 0x80000000);
  EXPECT_TRUE(d.rings.running);
  EXPECT_EQ(d.rings.rx_buf_len, 1536u);
  EXPECT_EQ(fake_context_bits(d.rx_context[67], 174, 14), 1536u);
  EXPECT_EQ(d.rings.tx.count, 64u);
  EXPECT_EQ(d.rings.rx.count, 32u);
  EXPECT_EQ(d.reg(0x128000 + 4 * 3), 16u) << "16 receive buffers posted";
  EXPECT_EQ(count(d, 0x0605), 1);

  net_device_close(netdev);
  EXPECT_FALSE(d.rings.running);
  EXPECT_EQ(d.reg(0x0e6500), 67u | 0x40000000);
  remove();
  EXPECT_EQ(d.fw.opcodes.back(), 0x0003);
  EXPECT_EQ(d.resets, 2);
  expect_released(d);
  EXPECT_EQ(d.msix.table[3] & 1, 1u);
}

TEST_F(FortyGig, CarriesFramesRoundBothRings) {
  auto& d = up();
  for (int i = 0; i < 100; i++) {
    ASSERT_EQ(send(frame(60 + i, static_cast<uint8_t>(i))), 0);
    EXPECT_EQ(d.sent.back(), frame(60 + i, static_cast<uint8_t>(i)));
    ASSERT_TRUE(d.deliver(frame(64 + i, static_cast<uint8_t>(0x80 + i))));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{frame(64 + i, static_cast<uint8_t>(0x80 + i))});
    EXPECT_EQ(d.reg(0x038480), 1u);
  }
  EXPECT_EQ(netdev->tx_stats.good, 100u);
  EXPECT_EQ(netdev->rx_stats.good, 100u);
  remove();
  expect_released(d);
}

TEST_F(FortyGig, StrippedTagReachesItsVlan) {
  auto& d = up();
  ASSERT_EQ(vlan_create(netdev, 100, 0), 0);
  net_device* vlan = vlan_find(netdev, 100);
  ASSERT_NE(vlan, nullptr);
  ASSERT_EQ(net_device_open(vlan), 0);
  ASSERT_TRUE(d.deliver(frame(70, 0x64), {.tag = 0x0064}));
  ASSERT_TRUE(d.deliver(frame(71, 0x65), {.tag = 0x0064, .error = true}));
  net_device_poll(netdev);
  EXPECT_TRUE(received().empty());
  io_buffer* iobuf = net_device_receive_dequeue(vlan);
  ASSERT_NE(iobuf, nullptr);
  EXPECT_EQ(bytes(iobuf->data, iobuf->tail), frame(70, 0x64));
  io_buffer_free(iobuf);
  EXPECT_EQ(vlan->rx_stats.bad, 1u);
  EXPECT_EQ(vlan->rx_stats.errors[0].rc, fortygig_error(ZEIO));
}

TEST_F(FortyGig, BadReceivesGiveTheirSlotsBack) {
  auto& d = up();
  // Receive errors and lengths past the buffer: dropped with EIO, never
  // read beyond the buffer, each slot posted again.
  int i = 0;
  expect_bad_frames_recycled(
      40,
      [&] {
        return ++i % 2 ? d.deliver(frame(60, 0x11), {.error = true})
                       : d.deliver(frame(60, 0x12), {.length = 1537});
      },
      frame(90, 0x33), [&](const bytes& f) { return d.deliver(f); });
  EXPECT_EQ(netdev->rx_stats.bad, 40u);
  EXPECT_EQ(netdev->rx_stats.errors[0].rc, fortygig_error(ZEIO));
  EXPECT_EQ(netdev->rx_stats.errors[0].count, 40u);
}

TEST_F(FortyGig, FullTransmitRing) {
  auto& d = up();
  d.rings.tx_hold = true;
  for (int i = 0; i < 63; i++) ASSERT_EQ(send(frame(60, static_cast<uint8_t>(i))), 0) << i;
  EXPECT_EQ(send(frame(60, 0xee)), fortygig_error(ZENOBUFS));
  d.rings.tx_hold = false;
  d.rings.transmit(d.reg(0x108000 + 4 * 3));
  EXPECT_EQ(d.sent.size(), 63u);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 63u);
  ASSERT_EQ(send(frame(60, 0xef)), 0);
  EXPECT_EQ(d.sent.back(), frame(60, 0xef));
}

TEST_F(FortyGig, AdminQueueSlotsCookiesAndEvents) {
  auto& d = up();
  for (int i = 0; i < 6; i++) EXPECT_EQ(fortygig_link_check(netdev), 0);
  std::vector<uint32_t> expected(d.fw.cookies.size());
  std::iota(expected.begin(), expected.end(), 0u);
  EXPECT_EQ(d.fw.cookies, expected) << "every command carries its sequence number";
  // Events of no interest are consumed and their slots posted again, more
  // of them than the ring holds; the tail stays one slot behind.
  size_t commands = d.fw.opcodes.size();
  for (int i = 0; i < 10; i++) {
    ASSERT_TRUE(d.fw.post(0x0999, 0, 0)) << i;
    net_device_poll(netdev);
  }
  EXPECT_EQ(d.fw.opcodes.size(), commands);
  EXPECT_EQ(d.reg(RECV_TAIL), (10u + 3) % 4);
  // A link change arrives as an event and is answered by a fresh query.
  d.set_link(false);
  net_device_poll(netdev);
  EXPECT_FALSE(net_device_link_ok(netdev));
  d.set_link(true);
  net_device_poll(netdev);
  EXPECT_TRUE(net_device_link_ok(netdev));
  // A query the firmware refuses leaves the link as it was.
  d.fw.error_opcode = 0x0607;
  d.link_up = false;
  EXPECT_EQ(fortygig_link_check(netdev), fortygig_error(ZEIO));
  EXPECT_TRUE(net_device_link_ok(netdev));
}

TEST_F(FortyGig, ProbeFaults) {
  struct fault {
    const char* what;
    std::function<void(fake_fortygig&)> set;
    int rc;
  };
  const fault faults[] = {
      {"API major 2", [](auto& d) { d.api_major = 2; }, fortygig_error(ZENOTSUP)},
      {"get version never completes", [](auto& d) { d.fw.hang_opcode = 0x0001; },
       fortygig_error(ZETIMEDOUT)},
      {"another cookie", [](auto& d) { d.fw.bad_cookie_opcode = 0x0001; }, fortygig_error(ZEPROTO)},
      {"driver version refused", [](auto& d) { d.fw.error_opcode = 0x0002; }, fortygig_error(ZEIO)},
      {"switch configuration refused", [](auto& d) { d.fw.error_opcode = 0x0200; },
       fortygig_error(ZEIO)},
      {"no VSI", [](auto& d) { d.elements = {{0x10, 2}, {0x12, 3}}; }, fortygig_error(ZENOENT)},
      {"endless continuation", [](auto& d) { d.endless_switch = true; d.elements = {{0x10, 2}}; },
       fortygig_error(ZEPROTO)},
      {"VSI parameters never complete", [](auto& d) { d.fw.hang_opcode = 0x0212; },
       fortygig_error(ZETIMEDOUT)},
      {"promiscuous modes refused", [](auto& d) { d.fw.error_opcode = 0x0254; }, fortygig_error(ZEIO)},
      {"group address", [](auto& d) { d.mac[0] = 0x01; }, fortygig_error(ZENOENT)},
      {"zero address", [](auto& d) { std::fill(d.mac, d.mac + 6, 0); }, fortygig_error(ZENOENT)},
  };
  for (const fault& f : faults) {
    SCOPED_TRACE(f.what);
    auto& d = make();
    f.set(d);
    EXPECT_EQ(probe(), f.rc);
    netdev = nullptr;
    EXPECT_EQ(d.resets, 2) << "the PF reset again";
    expect_released(d);
    EXPECT_EQ(d.msix.table[3] & 1, 1u) << "the vector masked again";
  }
  // The firmware's version refused after both queues were enabled: they
  // are left disabled.
  auto& d = make();
  d.api_major = 2;
  ASSERT_EQ(probe(), fortygig_error(ZENOTSUP));
  netdev = nullptr;
  EXPECT_EQ(d.fw.opcodes, std::vector<uint16_t>{0x0001});
  expect_released(d);
}

TEST_F(FortyGig, SwitchConfigurationInOneReply) {
  auto& d = make();
  d.elements = {{0x13, 390}};
  d.pxe_mode = false;
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(count(d, 0x0200), 1);
  EXPECT_EQ(count(d, 0x0110), 0);
  EXPECT_EQ(n()->vsi, 390u);
}

TEST_F(FortyGig, QueueFaults) {
  // A context write that never completes, and queues that never report
  // themselves enabled: open fails and gives everything back.
  for (int stuck = 0; stuck < 2; stuck++) {
    SCOPED_TRACE(stuck ? "enable" : "context");
    auto& d = make();
    ASSERT_EQ(probe(), 0);
    int allocs = d.fn->allocs - d.fn->frees;
    (stuck ? d.enable_stuck : d.context_stuck) = true;
    EXPECT_EQ(net_device_open(netdev), fortygig_error(stuck ? ZEIO : ZETIMEDOUT));
    EXPECT_EQ(d.fn->allocs - d.fn->frees, allocs);
    // Fixed, the queues come up.
    d.enable_stuck = d.context_stuck = false;
    open();
    ASSERT_EQ(send(frame(60, 1)), 0);
    EXPECT_EQ(d.sent.size(), 1u);
  }
  // A queue that never reports itself disabled is freed after the bounded wait.
  auto& d = up();
  int allocs = d.fn->allocs - d.fn->frees;
  d.disable_stuck = true;
  uint64_t before = fake_time_microseconds();
  net_device_close(netdev);
  EXPECT_GE(fake_time_microseconds() - before, 2000000u);
  EXPECT_LT(d.fn->allocs - d.fn->frees, allocs);
}

class PeerFakeNicFortyGig : public tap_nic_test<fake_fortygig> {
 protected:
  fake_fortygig& make_device() override { return make(); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicFortyGig, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
