// ThunderLAN driver, through the legacy NIC wrapper, against a port-level
// adapter with a line-level two-wire EEPROM and MDIO PHYs: the station
// address, PHY discovery and autonegotiation, the unmanaged board, the
// fall-back to the internal PHY, frames through both list sets past their
// wrap with end of channel and its restart, and the faults: a silent
// EEPROM, no PHY, a PHY reset, autonegotiation or link that never ends, a
// transmit channel that never completes, and frame sizes past the buffers.
// Ends with the proof against real servers through the model's lists.
#include <gtest/gtest.h>

#include <cstring>

#include "drivers/ethernet/tlan.h"
#include "net/ethernet.h"
#include "tests/host/fake_tlan.h"
#include "tests/host/host_console.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

bool printed(const std::string& text) { return console_output().find(text) != std::string::npos; }

class Tlan : public pci_nic_test<fake_tlan> {
 protected:
  void SetUp() override {
    pci_nic_test::SetUp();
    console_clear();
  }
  uint16_t dio16(fake_tlan& d, unsigned int reg) { return load_le16(d.dio + reg); }
};

TEST_F(Tlan, ProbeFindsAddressAndPhyAndStartsReceiving) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  EXPECT_STREQ(pcidev.dev.driver_name, "netel100");
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(d.mac, d.mac + 6));
  EXPECT_TRUE(printed("revision: 0x30\n"));
  EXPECT_TRUE(printed("PHY found at 1F 3000 4000 5014\n"));
  EXPECT_TRUE(printed("Full Duplex\n"));
  EXPECT_EQ(d.phy(0x1f).regs[4], ((0x782d >> 11) << 5) | 1);
  EXPECT_EQ(dio16(d, 0x04), 0x0680) << "internal PHY in use";
  EXPECT_EQ(d.dio[0x00], 0xc4);
  EXPECT_EQ(d.dio[0x03], 0xb0);
  EXPECT_EQ(dio16(d, 0x46), 0x0600);
  EXPECT_EQ(bytes(d.dio + 0x10, d.dio + 0x16), bytes(d.mac, d.mac + 6));
  EXPECT_EQ(load_le32(d.dio + 0x28), 0xffffffffu);
  EXPECT_EQ(load_le32(d.dio + 0x2c), 0xffffffffu);
  EXPECT_TRUE(d.rx_running());
  EXPECT_GT(d.delay_writes, 0);
  EXPECT_EQ(d.bad_delays, 0) << "each serial access followed by the same byte to the delay port";
  remove();
  EXPECT_EQ(d.resets, 2) << "probe, then disable";
}

TEST_F(Tlan, CarriesFramesRoundBothListSets) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  for (int i = 0; i < 9; i++) {  // the transmit tail 0, 1, 0, ...; the receive head round four
    ASSERT_EQ(send(own_frame(100 + 50 * i, static_cast<uint8_t>(i))), 0);
    EXPECT_EQ(d.sent.back(), own_frame(100 + 50 * i, static_cast<uint8_t>(i)));
    ASSERT_TRUE(d.deliver(frame(64 + i, static_cast<uint8_t>(0x80 + i))));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{frame(64 + i, static_cast<uint8_t>(0x80 + i))});
    EXPECT_EQ(d.rx_statuses(5), std::vector<uint16_t>(5, 0x3000)) << "a closed circle, all ready";
  }
  ASSERT_EQ(d.sent_from.size(), 9u);
  for (size_t i = 2; i < 9; i++) EXPECT_EQ(d.sent_from[i], d.sent_from[i - 2]);
  EXPECT_NE(d.sent_from[0], d.sent_from[1]);
  EXPECT_FALSE(printed("Incomplete TX Frame"));
  // A 10-byte payload leaves as 60 bytes, 24-59 zero.
  bytes shortf = own_frame(24, 0x11);
  ASSERT_EQ(send(shortf), 0);
  shortf.resize(60, 0);
  EXPECT_EQ(d.sent.back(), shortf);
  // Four at once fill every list: the channel stops at the end and the
  // polls that take them hand the lists back and restart it.
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 4; i++) ASSERT_TRUE(d.deliver(frame(1514, static_cast<uint8_t>(i)))) << i;
    EXPECT_FALSE(d.deliver(frame(60, 9))) << "no list ready";
    EXPECT_FALSE(d.rx_running());
    for (int i = 0; i < 4; i++) net_device_poll(netdev);
    EXPECT_EQ(received().size(), 4u);
    EXPECT_TRUE(d.rx_running()) << "restarted";
    ASSERT_TRUE(d.deliver(frame(70, 0x42)));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{frame(70, 0x42)});
  }
}

TEST_F(Tlan, OldRevisionRestartsTheTransmitChannelItself) {
  tlan_model m;
  m.revision = 0x20;
  auto& d = make(m);
  ASSERT_EQ(probe(), 0);
  open();
  for (int i = 0; i < 5; i++) {
    ASSERT_EQ(send(own_frame(80, static_cast<uint8_t>(i))), 0);
    EXPECT_EQ(d.sent.back(), own_frame(80, static_cast<uint8_t>(i)));
  }
  EXPECT_EQ(d.sent.size(), 5u);
}

TEST_F(Tlan, SilentEepromKeepsTheAddressAndProbes) {
  auto& d = make();
  d.eeprom.present = false;
  ASSERT_EQ(probe(), 0);
  EXPECT_TRUE(printed("TLAN: netel100: Error reading MAC from eeprom: 1\n"));
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(6, 0));
}

TEST_F(Tlan, UnmanagedBoardNeverTouchesTheMii) {
  tlan_model m;
  m.vendor = 0x108d;
  m.device = 0x0012;  // OC-2325
  m.ee_offset = 0xf8;
  auto& d = make(m);
  ASSERT_EQ(probe(), 0);
  EXPECT_STREQ(pcidev.dev.driver_name, "oc2325");
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(d.mac, d.mac + 6));
  EXPECT_TRUE(d.mdio.frames.empty());
  EXPECT_EQ(dio16(d, 0x04), 0x0600);
  EXPECT_EQ(d.dio[0x03], 0x30);
  EXPECT_TRUE(d.rx_running()) << "link assumed";
  open();
  ASSERT_EQ(send(own_frame(90, 1)), 0);
  EXPECT_EQ(d.sent.back(), own_frame(90, 1));
}

// A board with the fall-back flag whose external PHY finds no 100 Mb/s
// partner goes over to the internal one.
TEST_F(Tlan, FallsBackToTheInternalPhy) {
  tlan_model m;
  m.vendor = 0x108d;
  m.device = 0x0013;  // OC-2183
  m.external_phy = 1;
  auto& d = make(m);
  d.phy(1).regs[5] = 0x0061;  // the partner: 10 Mb/s only
  ASSERT_EQ(probe(), 0);
  EXPECT_TRUE(printed("PHY found at 1 "));
  EXPECT_EQ(d.dio[0x03], 0xb0) << "internal PHY in use";
  EXPECT_TRUE(d.rx_running());
  tlan_model plain = m;
  plain.vendor = 0x0e11;
  plain.device = 0xae32;  // no fall-back: the external PHY stays
  auto& e = make(plain);
  e.phy(1).regs[5] = 0x0061;
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(e.dio[0x03], 0x30);
  EXPECT_EQ(dio16(e, 0x04), 0x0600);
}

TEST_F(Tlan, PhyWaitsAreBounded) {
  struct {
    const char* what;
    bool no_phy;
    int reset_reads;
    uint16_t status;
    const char* message;
    bool online;
  } cases[] = {
      {"no PHY", true, 2, 0x782d, "TLAN:  Cannot initialize device, no PHY was found!\n", false},
      {"reset never ends", false, -1, 0x782d, "Full Duplex\n", true},
      {"autonegotiation never ends", false, 2, 0x780d, "TLAN:  Giving autonegotiation more time.\n",
       true},
      {"no link", false, 2, 0x7829, "revision", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    console_clear();
    tlan_model m;
    m.internal_phy = !c.no_phy;
    auto& d = make(m);
    if (!c.no_phy) {
      d.phy(0x1f).reset_reads = c.reset_reads;
      d.phy(0x1f).regs[1] = c.status;
    }
    ASSERT_EQ(probe(), 0);
    EXPECT_TRUE(printed(c.message));
    EXPECT_EQ(d.rx_running(), c.online);
    open();
    console_clear();
    send(own_frame(60, 1));
    EXPECT_EQ(printed("TRANSMIT:  netel100 PHY is not ready\n"), !c.online);
    EXPECT_EQ(d.sent.size(), c.online ? 1u : 0u);
  }
}

// A transmit channel that never completes: each frame waits its bounded
// time, the third finds its list still given and is dropped, and the
// channel starts afresh with the next.
TEST_F(Tlan, TransmitChannelThatNeverCompletes) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  d.tx_hold = true;
  ASSERT_EQ(send(own_frame(60, 1)), 0);
  EXPECT_TRUE(printed("Incomplete TX Frame\n"));
  EXPECT_TRUE(printed("TX Time Out"));
  ASSERT_EQ(send(own_frame(60, 2)), 0);
  console_clear();
  ASSERT_EQ(send(own_frame(60, 3)), 0);
  EXPECT_TRUE(printed("TRANSMIT: netel100 is busy (Head="));
  EXPECT_TRUE(printed(" Tail=0)\n"));
  d.send_held();
  d.sent.clear();
  console_clear();
  for (uint8_t i = 4; i < 8; i++) {
    ASSERT_EQ(send(own_frame(60, i)), 0);
    EXPECT_EQ(d.sent.back(), own_frame(60, i));
  }
  EXPECT_FALSE(printed("TX Time Out"));
  EXPECT_FALSE(printed("Incomplete"));
}

TEST_F(Tlan, FrameSizesPastTheBuffersAreDropped) {
  for (int size : {1515, 1600, 1601, 0xffff}) {
    SCOPED_TRACE(size);
    auto& d = make();
    ASSERT_EQ(probe(), 0);
    open();
    expect_bad_frames_recycled(
        10, [&] { return d.deliver(frame(100, 0x55), size); }, frame(1514, 0x66),
        [&](const bytes& f) { return d.deliver(f); });
  }
}

class PeerFakeNicTlan : public tap_nic_test<fake_tlan> {
 protected:
  fake_tlan& make_device() override { return make(); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicTlan, DhcpLeaseAndHttpDownloadThroughTheLists) { lease_and_download(); }

}  // namespace
