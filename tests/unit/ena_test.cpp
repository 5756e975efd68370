// Elastic network adapter driver against a device model: probe through the
// admin queue (reset, device attributes), queue pairs created and destroyed
// by admin commands, frames round both rings over many phase laps, and the
// faults: resets that hang, admin commands answered with an error, never
// answered or answered out of step, grants and doorbells the driver cannot
// use, lengths past the buffer, stale completions, sixteen transmits
// outstanding, and a device that resets underneath the driver. Ends with
// the proof against real servers through the model's rings.
#include <gtest/gtest.h>

#include "core/byteorder.h"
#include "core/errors.h"
#include "drivers/ethernet/ena.h"
#include "net/vlan.h"
#include "tests/host/fake_ena.h"
#include "tests/host/host_timer.h"
#include "tests/host/netdev_errors.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

int ena_error(uint32_t base, uint32_t at) { return error(base, MC_DRIVER, ENA_MODULE, at); }


class Ena : public pci_nic_test<fake_ena> {
 protected:
  fake_ena& up() {
    auto& d = make();
    EXPECT_EQ(probe(), 0);
    if (netdev) open();
    return d;
  }
  // Every DMA allocation and mapping given back.
  void expect_all_returned(const fake_ena& d) {
    EXPECT_EQ(d.fn->allocs, d.fn->frees);
    EXPECT_EQ(d.fn->maps, d.fn->unmaps);
  }
  void carries(fake_ena& d, int count) {
    for (int i = 0; i < count; i++) {
      SCOPED_TRACE(i);
      auto tag = static_cast<uint8_t>(i);
      ASSERT_EQ(send(frame(60 + i, tag)), 0);
      EXPECT_EQ(d.sent.back(), frame(60 + i, tag));
      ASSERT_TRUE(d.deliver(frame(64 + i, tag ^ 0x80)));
      net_device_poll(netdev);
      EXPECT_EQ(received(), std::vector<bytes>{frame(64 + i, tag ^ 0x80)});
    }
  }
};

TEST_F(Ena, ProbeOpenCloseRemoveForBothIds) {
  for (uint16_t device : {0xec20, 0xec21}) {
    SCOPED_TRACE(device);
    auto& d = make(device);
    ASSERT_EQ(probe(), 0);
    EXPECT_STREQ(pcidev.dev.driver_name, device == 0xec20 ? "ena-vf" : "ena-vf-llq");
    EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(d.mac, d.mac + 6));
    EXPECT_EQ(netdev->mtu, 1500u);
    EXPECT_TRUE(net_device_link_ok(netdev));
    EXPECT_EQ(d.resets, 1);
    open();
    ASSERT_EQ(d.sqs.size(), 2u);
    ASSERT_EQ(d.cqs.size(), 2u);
    EXPECT_EQ(d.rx_posted(), 16u);
    for (auto& [id, c] : d.cqs) EXPECT_EQ(c.count, 16u);
    net_device_close(netdev);
    EXPECT_TRUE(d.sqs.empty());
    EXPECT_TRUE(d.cqs.empty());
    EXPECT_EQ(d.resets, 1) << "a clean close needs no reset";
    open();
    carries(d, 3);
    remove();
    EXPECT_EQ(d.resets, 2);
    EXPECT_EQ(d.phase_errors, 0);
    expect_all_returned(d);
  }
}

// Forty frames each way: every ring laps twice and the phases flip.
TEST_F(Ena, CarriesFramesRoundBothRings) {
  auto& d = up();
  carries(d, 40);
  EXPECT_EQ(netdev->tx_stats.good, 40u);
  EXPECT_EQ(d.phase_errors, 0);
}

// A device granting fewer completions than asked: the completion rings wrap
// at the granted count, and no more than that is outstanding.
TEST_F(Ena, SmallerGrantedCompletionQueue) {
  auto& d = make();
  d.grant = 8;
  ASSERT_EQ(probe(), 0);
  open();
  EXPECT_EQ(d.rx_posted(), 8u) << "no more outstanding than completions fit";
  carries(d, 20);
  EXPECT_EQ(d.phase_errors, 0);
  d.tx_hold = true;
  for (int i = 0; i < 8; i++) ASSERT_EQ(send(frame(60, static_cast<uint8_t>(i))), 0);
  EXPECT_EQ(send(frame(60, 8)), ena_error(ZENOBUFS, ENA_AT_TX));
}

// The ring is known only once the controller grants it at the open; a VLAN
// device made on the closed trunk bounds TCP windows by it all the same.
TEST_F(Ena, VlanMadeBeforeTheOpenHoldsTheGrantedRing) {
  auto& d = make();
  d.grant = 8;
  ASSERT_EQ(probe(), 0);
  ASSERT_EQ(vlan_create(netdev, 5, 0), 0);
  net_device* vlan = vlan_find(netdev, 5);
  ASSERT_NE(vlan, nullptr);
  EXPECT_EQ(vlan_rx_frames_held(vlan), 0u) << "no ring before the open";
  open();
  EXPECT_TRUE(net_device_is_open(vlan));
  EXPECT_EQ(d.rx_posted(), 8u);
  EXPECT_EQ(vlan_rx_frames_held(vlan), d.rx_posted());
  EXPECT_EQ(vlan_rx_frames_held(netdev), d.rx_posted());
  vlan_destroy(vlan);
}

TEST_F(Ena, AdminRequestsAlternatePhasePerLap) {
  auto& d = up();
  // Get feature at probe, then two completion and two submission queues.
  ASSERT_EQ(d.admin_log.size(), 5u);
  const uint8_t phases[] = {1, 1, 0, 0, 1};
  const uint8_t opcodes[] = {8, 3, 1, 3, 1};
  for (size_t i = 0; i < 5; i++) {
    EXPECT_EQ(d.admin_log[i].phase, phases[i]) << i;
    EXPECT_EQ(d.admin_log[i].opcode, opcodes[i]) << i;
  }
  EXPECT_EQ(d.phase_errors, 0);
}

TEST_F(Ena, SeventeenthOutstandingTransmitRefused) {
  auto& d = up();
  d.tx_hold = true;
  for (int i = 0; i < 16; i++) ASSERT_EQ(send(frame(60, static_cast<uint8_t>(i))), 0);
  EXPECT_EQ(send(frame(60, 16)), ena_error(ZENOBUFS, ENA_AT_TX));
  d.send_held();
  ASSERT_EQ(d.sent.size(), 16u);
  for (int i = 0; i < 16; i++) EXPECT_EQ(d.sent[i], frame(60, static_cast<uint8_t>(i)));
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 16u);
  ASSERT_EQ(send(frame(60, 17)), 0);
  EXPECT_EQ(d.sent.back(), frame(60, 17));
}

TEST_F(Ena, LargeMaximumFrame) {
  auto& d = make();
  d.max_frame = 9216;
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(netdev->mtu, 9202u);
  open();
  ASSERT_TRUE(d.deliver(frame(9216, 0x5a)));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(9216, 0x5a)});
  fake_ena::sq* rx = d.queue(0x40);
  ASSERT_NE(rx, nullptr);
  EXPECT_EQ(load_le16(d.dma.at(rx->address)), 9216u) << "receive buffer length";
}

TEST_F(Ena, StaleReceiveCompletionEndsThePoll) {
  auto& d = up();
  ASSERT_TRUE(d.deliver(frame(70, 1)));
  ASSERT_TRUE(d.deliver(frame(70, 2), -1, true));
  ASSERT_TRUE(d.deliver(frame(70, 3)));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(70, 1)});
  d.complete_stale();
  net_device_poll(netdev);
  EXPECT_EQ(received(), (std::vector<bytes>{frame(70, 2), frame(70, 3)}));
}

TEST_F(Ena, ReceiveLengthPastTheBufferIsDropped) {
  for (int length : {1515, 0xffff}) {
    SCOPED_TRACE(length);
    auto& d = up();
    expect_bad_frames_recycled(
        20, [&] { return d.deliver(frame(100, 0x55), length); }, frame(1514, 0x66),
        [&](const bytes& f) { return d.deliver(f); });
    EXPECT_EQ(errors_of(netdev->rx_stats, ena_error(ZEIO, ENA_AT_RX)), 20u);
  }
}

TEST_F(Ena, ProbeFailures) {
  struct {
    const char* what;
    void (*fault)(fake_ena&);
    int rc;
  } cases[] = {
      {"reset never starts", [](fake_ena& d) { d.reset_never_starts = true; },
       ena_error(ZETIMEDOUT, ENA_AT_RESET)},
      {"reset never ends", [](fake_ena& d) { d.reset_never_ends = true; },
       ena_error(ZETIMEDOUT, ENA_AT_RESET)},
      {"get feature answered with an error", [](fake_ena& d) { d.fail_opcode = 8; },
       ena_error(ZEIO, ENA_AT_ADMIN)},
      {"admin queue never answers", [](fake_ena& d) { d.admin_silent = true; },
       ena_error(ZETIMEDOUT, ENA_AT_ADMIN)},
      {"answer to another command", [](fake_ena& d) { d.admin_wrong_id = true; },
       ena_error(ZEILSEQ, ENA_AT_ADMIN)},
      {"maximum frame below the minimum", [](fake_ena& d) { d.max_frame = 13; },
       ena_error(ZEPROTO, ENA_AT_ATTRIBUTES)},
      {"maximum frame past the length field", [](fake_ena& d) { d.max_frame = 0x10000; },
       ena_error(ZEPROTO, ENA_AT_ATTRIBUTES)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    c.fault(d);
    uint64_t start = fake_time_microseconds();
    EXPECT_EQ(probe(), c.rc);
    EXPECT_LE(fake_time_microseconds() - start, 6'000'000u) << "bounded waiting";
    EXPECT_EQ(net_device_find("net0"), nullptr);
    expect_all_returned(d);
  }
}

TEST_F(Ena, OpenFailuresLeaveNoQueueAndOpenLater) {
  struct {
    const char* what;
    void (*fault)(fake_ena&);
    int rc;
  } cases[] = {
      {"create completion queue refused", [](fake_ena& d) { d.fail_opcode = 3; },
       ena_error(ZEIO, ENA_AT_ADMIN)},
      {"create submission queue refused", [](fake_ena& d) { d.fail_opcode = 1; },
       ena_error(ZEIO, ENA_AT_ADMIN)},
      {"more completions granted than asked", [](fake_ena& d) { d.grant = 32; },
       ena_error(ZEPROTO, ENA_AT_QUEUE)},
      {"a grant that is no power of two", [](fake_ena& d) { d.grant = 12; },
       ena_error(ZEPROTO, ENA_AT_QUEUE)},
      {"doorbell outside the register window", [](fake_ena& d) { d.doorbell_base = 0x3ffc; },
       ena_error(ZEPROTO, ENA_AT_QUEUE)},
      {"admin queue stops answering", [](fake_ena& d) { d.admin_silent = true; },
       ena_error(ZETIMEDOUT, ENA_AT_ADMIN)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    ASSERT_EQ(probe(), 0);
    c.fault(d);
    EXPECT_EQ(net_device_open(netdev), c.rc);
    EXPECT_TRUE(d.sqs.empty());
    EXPECT_TRUE(d.cqs.empty());
    // The device mended, the next open works.
    d.fail_opcode = 0;
    d.grant = 0;
    d.doorbell_base = 0x2000;
    d.admin_silent = false;
    open();
    carries(d, 2);
    remove();
    expect_all_returned(d);
  }
}

// The device resets itself: the queues and the admin queue are gone, nothing
// completes and admin commands go unanswered. Close waits a bounded time,
// resets the device before giving its memory back, and the next open brings
// the device up again.
TEST_F(Ena, DeviceResetsUnderneathTheDriver) {
  auto& d = up();
  carries(d, 2);
  d.reset_underneath();
  ASSERT_EQ(send(frame(60, 9)), 0);
  net_device_poll(netdev);
  EXPECT_EQ(d.sent.size(), 2u);
  EXPECT_FALSE(d.deliver(frame(60, 10)));
  uint64_t start = fake_time_microseconds();
  net_device_close(netdev);
  EXPECT_LE(fake_time_microseconds() - start, 6'000'000u) << "one admin timeout, not four";
  EXPECT_EQ(d.resets, 3) << "the device's own reset and the driver's";
  open();
  carries(d, 20);
  remove();
  expect_all_returned(d);
  EXPECT_EQ(d.phase_errors, 0);
}

TEST_F(Ena, RemoveWhileOpen) {
  auto& d = up();
  carries(d, 3);
  d.tx_hold = true;
  ASSERT_EQ(send(frame(60, 1)), 0);
  remove();
  EXPECT_TRUE(d.sqs.empty());
  expect_all_returned(d);
}

class PeerFakeNicEna : public tap_nic_test<fake_ena> {
 protected:
  fake_ena& make_device() override { return make(); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicEna, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
