// Intel 40-gigabit virtual-function driver against a register-level
// virtual function and the physical function's side of the virtual
// channel: probe through a function-level reset, the VF reset and the
// resources message; open through the queue, interrupt, enable and
// promiscuous messages; frames through both rings; and the faults: a PF
// that refuses, never answers or answers another message, a reset that
// never ends, link events between a request and its reply, a close the
// PF refuses. Ends with the proof against real servers through the
// model's rings.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "drivers/ethernet/fortygigvf.h"
#include "net/ethernet.h"
#include "tests/host/fake_fortygigvf.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

int vf_error(uint32_t base) { return error(base, MC_DRIVER, FORTYGIGVF_MODULE); }
int aq_error(uint32_t base) { return error(base, MC_DRIVER, FORTYGIG_MODULE); }

using msgs = std::vector<uint32_t>;

class FortyGigVf : public pci_nic_test<fake_fortygigvf> {
 protected:
  fortygig_nic* n() { return priv<fortygig_nic>(); }
  fake_fortygigvf& up() {
    auto& d = make();
    EXPECT_EQ(probe(), 0);
    if (netdev) open();
    return d;
  }
  void expect_released(fake_fortygigvf& d) {
    EXPECT_EQ(d.reg(0x6800), 0u);
    EXPECT_EQ(d.reg(0x8000), 0u);
    EXPECT_EQ(d.fn->allocs, d.fn->frees);
    EXPECT_EQ(d.fn->maps, d.fn->unmaps);
    EXPECT_EQ(d.msix.table[3] & 1, 1u);
  }
};

TEST_F(FortyGigVf, ProbeOpenClose) {
  auto& d = make(uint16_t{0x37cd});
  ASSERT_EQ(probe(), 0);
  EXPECT_STREQ(pcidev.dev.driver_name, "x722-vf");
  EXPECT_EQ(d.flrs, 1);
  EXPECT_EQ(d.vf_resets, 1);
  EXPECT_EQ(d.messages, (msgs{2, 3}));
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(d.mac, d.mac + 6));
  EXPECT_EQ(n()->vsi, 19u);
  EXPECT_EQ(d.reg(0x8000), 0x80000004u) << "the admin queue back after the reset";
  EXPECT_EQ(d.msix.table[3] & 1, 0u);

  open();
  EXPECT_EQ(d.messages, (msgs{2, 3, 6, 7, 8, 14}));
  EXPECT_TRUE(d.rings.running);
  EXPECT_TRUE(d.irq_mapped);
  EXPECT_EQ(d.promisc, 3u);
  EXPECT_EQ(d.rings.rx_buf_len, 1536u);
  EXPECT_EQ(d.max_packet, 1536u);
  // Transmit works before the first poll has posted a receive buffer.
  EXPECT_FALSE(d.deliver(frame(60, 0x01)));
  ASSERT_EQ(send(frame(60, 0x02)), 0);
  EXPECT_EQ(d.sent.back(), frame(60, 0x02));
  net_device_poll(netdev);
  EXPECT_EQ(d.reg(0x2000), 16u);
  EXPECT_EQ(d.reg(0x5c00), 1u);
  for (int i = 0; i < 100; i++) {
    ASSERT_EQ(send(frame(61 + i, static_cast<uint8_t>(i))), 0);
    EXPECT_EQ(d.sent.back(), frame(61 + i, static_cast<uint8_t>(i)));
    ASSERT_TRUE(d.deliver(frame(64 + i, static_cast<uint8_t>(0x80 + i))));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{frame(64 + i, static_cast<uint8_t>(0x80 + i))});
  }
  EXPECT_EQ(netdev->tx_stats.good, 101u);

  net_device_close(netdev);
  EXPECT_EQ(d.messages.back(), 9u);
  EXPECT_FALSE(d.rings.running);
  remove();
  EXPECT_EQ(d.vf_resets, 2);
  EXPECT_EQ(d.flrs, 2);
  expect_released(d);
}

TEST_F(FortyGigVf, BadReceivesGiveTheirSlotsBack) {
  auto& d = up();
  net_device_poll(netdev);
  int i = 0;
  expect_bad_frames_recycled(
      40,
      [&] {
        return ++i % 2 ? d.deliver(frame(60, 0x11), {.error = true})
                       : d.deliver(frame(60, 0x12), {.length = 0x3fff});
      },
      frame(90, 0x33), [&](const bytes& f) { return d.deliver(f); });
  EXPECT_EQ(netdev->rx_stats.bad, 40u);
  EXPECT_EQ(netdev->rx_stats.errors[0].rc, aq_error(ZEIO));
}

TEST_F(FortyGigVf, OpenFaults) {
  struct fault {
    const char* what;
    std::function<void(fake_fortygigvf&)> set;
    int rc;
    msgs sent;
  };
  const fault faults[] = {
      {"queues refused", [](auto& d) { d.refuse = {6}; }, vf_error(ZEIO), {6}},
      {"interrupt map unanswered", [](auto& d) { d.silent = {7}; }, vf_error(ZETIMEDOUT), {6, 7}},
      {"enable refused", [](auto& d) { d.refuse = {8}; }, vf_error(ZEIO), {6, 7, 8}},
      {"promiscuous refused", [](auto& d) { d.refuse = {14}; }, vf_error(ZEIO), {6, 7, 8, 14, 9}},
      {"reply to another message", [](auto& d) { d.misreply = {6}; }, vf_error(ZETIMEDOUT), {6}},
      {"admin command unanswered", [](auto& d) { d.aq.hang_opcode = 0x0801; }, aq_error(ZETIMEDOUT),
       {}},
  };
  for (const fault& f : faults) {
    SCOPED_TRACE(f.what);
    auto& d = make();
    ASSERT_EQ(probe(), 0);
    int held = d.fn->allocs - d.fn->frees;
    d.messages.clear();
    f.set(d);
    uint64_t before = fake_time_microseconds();
    EXPECT_EQ(net_device_open(netdev), f.rc);
    if (f.rc == vf_error(ZETIMEDOUT)) EXPECT_GE(fake_time_microseconds() - before, 2000000u);
    EXPECT_EQ(d.messages, f.sent);
    EXPECT_EQ(d.fn->allocs - d.fn->frees, held) << "both rings freed";
    EXPECT_FALSE(d.rings.running);
  }
}

TEST_F(FortyGigVf, ProbeFaults) {
  struct fault {
    const char* what;
    std::function<void(fake_fortygigvf&)> set;
    int rc;
  };
  const fault faults[] = {
      {"reset never ends", [](auto& d) { d.reset_stuck = true; }, vf_error(ZETIMEDOUT)},
      {"admin queue kept at reset", [](auto& d) { d.arq_stays = true; }, vf_error(ZETIMEDOUT)},
      {"resources unanswered", [](auto& d) { d.silent = {3}; }, vf_error(ZETIMEDOUT)},
      {"resources refused", [](auto& d) { d.refuse = {3}; }, vf_error(ZEIO)},
      {"get version never completes", [](auto& d) { d.aq.hang_opcode = 0x0001; },
       aq_error(ZETIMEDOUT)},
      {"reset message refused by the firmware", [](auto& d) { d.aq.error_opcode = 0x0801; },
       aq_error(ZEIO)},
  };
  for (const fault& f : faults) {
    SCOPED_TRACE(f.what);
    auto& d = make();
    f.set(d);
    EXPECT_EQ(probe(), f.rc);
    netdev = nullptr;
    EXPECT_EQ(d.flrs, 2) << "a function-level reset again";
    expect_released(d);
  }
  // Without a PCI Express capability there is no function-level reset.
  auto& d = make(uint16_t{0x154c}, false);
  EXPECT_EQ(probe(), vf_error(ZENXIO));
  netdev = nullptr;
  EXPECT_EQ(d.flrs, 0);
  EXPECT_EQ(d.fn->allocs, d.fn->frees);
}

TEST_F(FortyGigVf, LinkEvents) {
  auto& d = up();
  // The event that followed the enable, taken while waiting for the next reply.
  EXPECT_TRUE(net_device_link_ok(netdev));
  d.set_link(false);
  net_device_poll(netdev);
  EXPECT_FALSE(net_device_link_ok(netdev));
  // A link event ahead of a reply: the link follows it and the request
  // still gets its own reply.
  d.link_event_first = true;
  d.link_up = true;
  EXPECT_EQ(fortygigvf_queues(netdev, true), 0);
  EXPECT_TRUE(net_device_link_ok(netdev));
  d.link_event_first = false;
  d.set_link(false);
  net_device_poll(netdev);
  EXPECT_FALSE(net_device_link_ok(netdev));
}

TEST_F(FortyGigVf, RefusedCloseKeepsTheRingsUntilTheReset) {
  auto& d = up();
  net_device_poll(netdev);
  int held = d.fn->allocs - d.fn->frees;
  d.refuse = {9};
  net_device_close(netdev);
  EXPECT_EQ(d.fn->allocs - d.fn->frees, held) << "queues still running keep their memory";
  EXPECT_TRUE(d.rings.running);
  d.refuse.clear();
  remove();
  expect_released(d);
}

class PeerFakeNicFortyGigVf : public tap_nic_test<fake_fortygigvf> {
 protected:
  fake_fortygigvf& make_device() override { return make(); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicFortyGigVf, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
