// Low-latency multi-port adapter driver against a card model: probe with the
// MAC address read over I2C on either wiring and one net device per present
// port, frames through the transmit chunks and the chunked receive region
// across a lap of its generation count, the speed stepping of a port whose
// link stays down, and the faults: no EEPROM, error bits, counts past the
// chunk, frames longer than the buffer or overwritten while copied, feedback
// counts beyond what was sent, and a transmit area outside the region. Ends
// with the proof against real servers through the model.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/retry.h"
#include "drivers/ethernet/exanic.h"
#include "tests/host/fake_exanic.h"
#include "tests/host/host_timer.h"
#include "tests/host/netdev_errors.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

// The net device the driver bound, from its private record.
net_device* fake_exanic::bound_netdev(pci_device* pci) {
  auto* card = static_cast<exanic_card*>(pci_get_drvdata(pci));
  return card && card->ports[0] ? card->ports[0]->netdev : nullptr;
}

namespace {

int exanic_error(uint32_t base, uint32_t at) { return error(base, MC_DRIVER, EXANIC_MODULE, at); }


class Exanic : public pci_nic_test<fake_exanic> {
 protected:
  exanic_port* port() { return priv<exanic_port>(); }
  fake_exanic& up(unsigned int ports = 1) {
    auto& d = make(ports);
    EXPECT_EQ(probe(), 0);
    if (netdev) open();
    return d;
  }
  void tick() {
    fake_time_advance_ticks(1024);
    retry_timers_check();
  }
};

// Every id binds; cards without ports make no net device.
TEST_F(Exanic, ProbesEveryId) {
  struct {
    uint16_t vendor, device;
    const char* name;
  } ids[] = {{0x10ee, 0x2b00, "exanic-old"}, {0x1ce4, 1, "exanic-x4"},    {0x1ce4, 2, "exanic-x2"},
             {0x1ce4, 3, "exanic-x10"},      {0x1ce4, 4, "exanic-x10gm"}, {0x1ce4, 5, "exanic-x40"},
             {0x1ce4, 6, "exanic-x10hpt"},   {0x1ce4, 7, "exanic-x40g"}};
  for (auto& id : ids) {
    SCOPED_TRACE(id.name);
    make(0u, 0, id.vendor, id.device);
    ASSERT_EQ(probe(), 0);
    EXPECT_STREQ(pcidev.dev.driver_name, id.name);
    EXPECT_EQ(netdev, nullptr);
    EXPECT_EQ(net_device_find("net0"), nullptr);
    pci_remove(&pcidev);
  }
}

TEST_F(Exanic, EepromOnTheSecondWiring) {
  auto& d = make(1u, 1);
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6),
            bytes(d.eeprom.mem.begin(), d.eeprom.mem.begin() + 6));
}

TEST_F(Exanic, OneNetDevicePerPresentPort) {
  auto& d = make(2u);
  ASSERT_EQ(probe(), 0);
  net_device* second = net_device_find("net1");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(net_device_find("net2"), nullptr);
  EXPECT_EQ(netdev->hw_addr[5], 0x10);
  EXPECT_EQ(second->hw_addr[5], 0x11);
  ASSERT_EQ(net_device_open(second), 0);
  zuvo::io_buffer* iobuf = zuvo::io_buffer_alloc(60);
  memcpy(io_buffer_put(iobuf, 60), frame(60, 7).data(), 60);
  ASSERT_EQ(net_device_transmit(second, iobuf), 0);
  ASSERT_EQ(d.ports[1].sent.size(), 1u);
  EXPECT_EQ(d.ports[1].sent[0], frame(60, 7));
  EXPECT_TRUE(d.ports[0].sent.empty());
  remove();
  EXPECT_EQ(net_device_find("net1"), nullptr);
}

TEST_F(Exanic, NoEepromOnEitherWiring) {
  auto& d = make(1u, -1);
  EXPECT_EQ(probe(), exanic_error(ZENODEV, EXANIC_AT_EEPROM));
  EXPECT_EQ(net_device_find("net0"), nullptr);
  EXPECT_GE(d.resets, 2) << "reset at probe and again when it fails";
}

TEST_F(Exanic, TransmitAreaOutsideTheRegion) {
  auto& d = make(2u);
  d.ports[1].regs[0x24 / 4] = 0xc0000;  // 0x80000 bytes from here pass the 1 MiB region
  EXPECT_EQ(probe(), exanic_error(ZERANGE, EXANIC_AT_AREA));
  EXPECT_EQ(net_device_find("net0"), nullptr) << "the ports before it are removed";
}

TEST_F(Exanic, CarriesFramesInChunks) {
  auto& d = up();
  for (int i = 0; i < 40; i++) {
    SCOPED_TRACE(i);
    auto tag = static_cast<uint8_t>(i);
    ASSERT_EQ(send(frame(60 + i * 30, tag)), 0);
    EXPECT_EQ(d.ports[0].sent.back(), frame(60 + i * 30, tag));
    ASSERT_TRUE(d.deliver(0, frame(60 + i * 30, tag ^ 0x80)));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{frame(60 + i * 30, tag ^ 0x80)});
  }
  EXPECT_EQ(netdev->tx_stats.good, 40u);
  // 60 bytes on the wire (56 and the check sequence) fill one chunk.
  uint32_t at = port()->rx_index;
  ASSERT_TRUE(d.deliver(0, frame(56, 1)));
  EXPECT_EQ(port()->rx[(at % 16384) * 128 + 0x7d], 60);
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(56, 1)});
  // 200 bytes: a full chunk and a last one of 80.
  at = port()->rx_index;
  ASSERT_TRUE(d.deliver(0, frame(196, 2)));
  EXPECT_EQ(port()->rx[(at % 16384) * 128 + 0x7d], 0);
  EXPECT_EQ(port()->rx[(at % 16384) * 128 + 128 + 0x7d], 80);
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(196, 2)});
}

// Past the end of the region the generation count moves to the next lap.
TEST_F(Exanic, ReceiveAcrossALap) {
  auto& d = up();
  for (int i = 0; i < 16384 + 20; i++) {
    ASSERT_TRUE(d.deliver(0, frame(60, static_cast<uint8_t>(i))));
    net_device_poll(netdev);
    ASSERT_EQ(received(), std::vector<bytes>{frame(60, static_cast<uint8_t>(i))}) << i;
  }
  EXPECT_EQ(port()->rx_index, 16384u + 20);
  EXPECT_EQ(netdev->rx_stats.bad, 0u);
}

TEST_F(Exanic, TransmitLimits) {
  auto& d = make();
  d.ports[0].regs[0x28 / 4] = 0x100000;  // capped at 0x80000: 256 chunks
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(port()->tx_count, 256u);
  open();
  EXPECT_EQ(send(frame(2039, 1)), exanic_error(ZENOTSUP, EXANIC_AT_TX));
  ASSERT_EQ(send(frame(2038, 2)), 0);
  EXPECT_EQ(d.ports[0].sent.back(), frame(2038, 2));
  net_device_poll(netdev);
  d.tx_hold = true;
  for (int i = 0; i < 256; i++) ASSERT_EQ(send(frame(60, static_cast<uint8_t>(i))), 0) << i;
  EXPECT_EQ(send(frame(60, 0)), exanic_error(ZENOBUFS, EXANIC_AT_TX));
  d.send_held(0);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 257u);
  ASSERT_EQ(send(frame(60, 9)), 0);
}

// Area sizes that are no power of two of chunks use the largest that is.
TEST_F(Exanic, OddAreaSize) {
  auto& d = make();
  d.ports[0].regs[0x28 / 4] = 96 * 2048;
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(port()->tx_count, 64u);
}

TEST_F(Exanic, FeedbackBeyondWhatWasSent) {
  auto& d = up();
  d.tx_hold = true;
  ASSERT_EQ(send(frame(60, 1)), 0);
  d.bump_feedback(0, 500);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 1u);
  EXPECT_EQ(port()->tx_cons, port()->tx_prod);
  d.tx_hold = false;
  ASSERT_EQ(send(frame(60, 2)), 0) << "the ring is not taken as full";
}

TEST_F(Exanic, BadReceivedFrames) {
  struct {
    const char* what;
    size_t len;
    uint8_t error_bits;
    int last_count;
    bool lapped;
    int rc;
  } cases[] = {
      {"error bits", 100, 0x5, -1, false, error(ZEIO, MC_DRIVER, EXANIC_MODULE, 5)},
      {"count past the chunk", 100, 0, 200, false, exanic_error(ZEPROTO, EXANIC_AT_RX)},
      {"longer than the buffer", 1600, 0, -1, false, exanic_error(ZERANGE, EXANIC_AT_RX)},
      {"overwritten while copied", 196, 0, -1, true, exanic_error(ZENOBUFS, EXANIC_AT_RX)},
      {"shorter than the check sequence", 1, 0, 3, false, exanic_error(ZEPROTO, EXANIC_AT_RX)},
  };
  auto& d = up();
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t before = errors_of(netdev->rx_stats, c.rc);
    for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(d.deliver(0, frame(c.len, 0x55), c.error_bits, c.last_count, c.lapped));
      net_device_poll(netdev);
    }
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(errors_of(netdev->rx_stats, c.rc) - before, 3u);
    ASSERT_TRUE(d.deliver(0, frame(1518, 0x66)));  // the largest that fits
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{frame(1518, 0x66)});
  }
}

TEST_F(Exanic, LinkDownStepsThroughSupportedSpeeds) {
  auto& d = make();
  d.set_link(0, false);
  ASSERT_EQ(probe(), 0);
  EXPECT_FALSE(net_device_link_ok(netdev));
  open();
  for (int i = 0; i < 4; i++) tick();
  EXPECT_EQ(d.ports[0].speeds, (std::vector<uint32_t>{10000, 10000, 1000, 10000, 1000}));
  d.set_link(0, true);
  tick();
  EXPECT_TRUE(net_device_link_ok(netdev));
  EXPECT_EQ(d.ports[0].speeds.size(), 5u) << "no stepping once the link is up";
  d.set_link(0, false);
  tick();
  EXPECT_FALSE(net_device_link_ok(netdev));
  net_device_close(netdev);
  size_t writes = d.ports[0].speeds.size();
  tick();
  EXPECT_EQ(d.ports[0].speeds.size(), writes) << "the timer stops at close";
}

TEST_F(Exanic, CloseCancelsAPartialFrame) {
  auto& d = up();
  ASSERT_TRUE(d.deliver(0, frame(300, 1)));
  port()->rx[((port()->rx_index + 2) % 16384) * 128 + 0x7f] = 0xff;  // the last chunk not yet there
  net_device_poll(netdev);
  ASSERT_NE(port()->rx_partial, nullptr);
  net_device_close(netdev);
  EXPECT_EQ(errors_of(netdev->rx_stats, exanic_error(ZECANCELED, EXANIC_AT_RX)), 1u);
  EXPECT_FALSE(d.enabled(0));
}

class PeerFakeNicExanic : public tap_nic_test<fake_exanic> {
 protected:
  fake_exanic& make_device() override { return make(1u); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(0, f); }
};

TEST_F(PeerFakeNicExanic, DhcpLeaseAndHttpDownloadThroughTheChunks) { lease_and_download(); }

}  // namespace
