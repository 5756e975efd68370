// Intel 8255x driver against a register-level controller: the station
// address from the three-wire EEPROM, the set-up blocks at open, frames
// through the command unit's transmit ring and the receive unit's
// descriptor ring, PHY set-up, and the faults: a configure that never
// completes, a command byte never taken, a full transmit ring, received
// frames with errors or counts past the buffer, and a receive unit
// restarted while it works on its own.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "drivers/ethernet/eepro100.h"
#include "net/ethernet.h"
#include "tests/host/fake_eepro100.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

int e100_error(uint32_t base, uint32_t disc) { return error(base, MC_DRIVER, EEPRO100_MODULE, disc); }

class Eepro100 : public pci_nic_test<fake_eepro100> {
 protected:
  eepro100_nic* nic() { return priv<eepro100_nic>(); }
};

TEST_F(Eepro100, CarriesFramesOnEachModel) {
  static constexpr uint8_t config[22] = {0x16, 0x88, 0x00, 0x00, 0x00, 0x80, 0x32, 0x03,
                                         0x01, 0x00, 0x2e, 0x00, 0x60, 0x00, 0xf2, 0x48,
                                         0x00, 0x40, 0xf2, 0x80, 0x3f, 0x0d};
  struct {
    uint16_t device;
    const char* name;
    unsigned int address_bits;
  } cases[] = {{0x1229, "eepro100", 6}, {0x1209, "82559er", 6}, {0x2449, "82562em", 8}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& d = make(c.device, c.address_bits);
    ASSERT_EQ(probe(), 0);
    EXPECT_STREQ(pcidev.dev.driver_name, c.name);
    EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(d.mac, d.mac + 6));
    EXPECT_EQ(nic()->eeprom.nvs.size, c.address_bits == 8 ? 256u : 64u);
    EXPECT_TRUE(net_device_link_ok(netdev));
    EXPECT_EQ(netdev->rx_frames_held, EEPRO100_NUM_RX);
    open();
    EXPECT_EQ(bytes(d.ia, d.ia + 6), bytes(d.mac, d.mac + 6)) << "individual address set up";
    EXPECT_EQ(d.config, bytes(config, config + 22));
    for (int i = 0; i < 6; i++) {  // round the four-block ring and back
      ASSERT_EQ(send(frame(60 + i, static_cast<uint8_t>(0x10 + i))), 0);
      EXPECT_EQ(d.sent.back(), frame(60 + i, static_cast<uint8_t>(0x10 + i)));
      ASSERT_TRUE(d.deliver(frame(64 + i, static_cast<uint8_t>(0x20 + i))));
      net_device_poll(netdev);
      EXPECT_EQ(received(), std::vector<bytes>{frame(64 + i, static_cast<uint8_t>(0x20 + i))});
    }
    EXPECT_EQ(netdev->tx_stats.good, 6u);
    EXPECT_EQ(netdev->tx_stats.bad, 0u);
  }
}

// Four frames in flight fill the ring; a fifth waits for one to come back,
// and takes it back itself once the controller has sent it.
TEST_F(Eepro100, FullTransmitRing) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  d.cu_hold = true;
  for (int i = 0; i < 4; i++) ASSERT_EQ(send(frame(60, static_cast<uint8_t>(i))), 0);
  EXPECT_EQ(send(frame(60, 4)), e100_error(ZENOBUFS, 1));
  d.run_cu();
  ASSERT_EQ(d.sent.size(), 4u) << "each later block lifted the suspend of the one before";
  ASSERT_EQ(send(frame(60, 5)), 0);
  EXPECT_EQ(d.sent.size(), 5u);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 5u);
  EXPECT_EQ(d.cu_state(), 1u) << "suspended after the last block";
}

TEST_F(Eepro100, UnderrunCompletesWithAnError) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  d.underrun = true;
  ASSERT_EQ(send(frame(60, 1)), 0);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.bad, 1u);
}

TEST_F(Eepro100, BadFramesAreDroppedAndTheirSlotsRefilled) {
  struct {
    const char* what;
    uint16_t error_bits;
    int count;
  } cases[] = {{"CRC error", 0x0800, -1},
               {"count past the room told", 0, 1519},
               {"count past the buffer", 0, 0x3fff}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    ASSERT_EQ(probe(), 0);
    open();
    expect_bad_frames_recycled(
        5, [&] { return d.deliver(frame(80, 0x33), c.error_bits, c.count); }, frame(80, 0x44),
        [&](const bytes& f) { return d.deliver(f); });
    EXPECT_EQ(netdev->rx_stats.bad, 5u);
  }
}

// A receive unit that ran out of descriptors starts again once they are
// given back, at the first one not yet written.
TEST_F(Eepro100, ReceiveUnitRestartsAfterRunningOut) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  for (int i = 0; i < 4; i++) ASSERT_TRUE(d.deliver(frame(70, static_cast<uint8_t>(i))));
  EXPECT_FALSE(d.deliver(frame(70, 9))) << "no resources";
  net_device_poll(netdev);
  EXPECT_EQ(received().size(), 4u);
  EXPECT_EQ(d.ru_state(), 4u);
  ASSERT_TRUE(d.deliver(frame(70, 5)));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(70, 5)});
}

// A frame the unit writes while the poll restarts it stays where it is: the
// unit is not started a second time onto that descriptor (the fake fails
// the test on any descriptor written over before the driver took it).
TEST_F(Eepro100, FrameWrittenDuringRestartIsKept) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  for (int i = 0; i < 4; i++) ASSERT_TRUE(d.deliver(frame(70, static_cast<uint8_t>(i))));
  bool sent_one = false;
  d.on_command_read = [&] {
    if (!sent_one && d.ru_state() == 4) sent_one = d.deliver(frame(70, 0xf0));
  };
  net_device_poll(netdev);
  d.on_command_read = nullptr;
  ASSERT_TRUE(sent_one);
  ASSERT_TRUE(d.deliver(frame(70, 0xf1)));
  net_device_poll(netdev);
  std::vector<bytes> got = received();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[4], frame(70, 0xf0));
  EXPECT_EQ(got[5], frame(70, 0xf1));
}

TEST_F(Eepro100, PhyTypesThatNeedRegister23) {
  for (uint16_t type : {4, 10, 0, 5}) {
    SCOPED_TRACE(type);
    auto& d = make();
    d.eeprom.mem[6] = static_cast<uint16_t>(type << 8 | 3);  // PHY 3
    d.phy[3][23] = 0x1000;
    ASSERT_EQ(probe(), 0);
    open();
    if (type == 4 || type == 10) {
      ASSERT_EQ(d.mdi_writes.size(), 1u);
      EXPECT_EQ(d.phy[3][23], 0x1422);
    } else {
      EXPECT_TRUE(d.mdi_writes.empty());
    }
  }
}

TEST_F(Eepro100, OpenFailsCleanlyWhenConfigureNeverCompletes) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  d.configure_stuck = true;
  int resets = d.resets;
  EXPECT_EQ(net_device_open(netdev), e100_error(ZETIMEDOUT, 1));
  EXPECT_GT(d.resets, resets) << "stopped before its blocks go back to the heap";
  EXPECT_EQ(nic()->tcbs, nullptr);
  for (unsigned int i = 0; i < EEPRO100_NUM_RX; i++) EXPECT_EQ(nic()->rx_iobuf[i], nullptr);
  d.configure_stuck = false;
  open();  // and opens once the controller behaves
}

// A controller that never takes a command leaves a frame unsent: the
// transmit fails rather than reporting a frame that will never go out.
TEST_F(Eepro100, TransmitFailsWhenCommandsAreNotTaken) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  d.command_stuck = true;
  ASSERT_EQ(send(frame(60, 1)), 0);  // taken, then the byte sticks
  EXPECT_EQ(send(frame(60, 2)), e100_error(ZETIMEDOUT, 2));
  EXPECT_EQ(netdev->tx_stats.bad, 1u);
}

// The stack over the driver and its fake, against real servers (skipped
// outside tests/netns/tap_http.sh nic).
class PeerFakeNicEepro100 : public tap_nic_test<fake_eepro100> {
 protected:
  fake_eepro100& make_device() override { return make(); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicEepro100, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
