// 3c590/3c595/3c900 driver against a register-level EtherLink III adapter:
// the id table and its precedence over the bus-master driver, transceiver
// selection from the adapter's configuration, the FIFO data path, and the
// faults: a hung reset, a silent EEPROM, device-reported lengths past the
// buffer, frames that never complete, a transmitter that stops or never
// drains.
#include "drivers/ethernet/t595.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "drivers/bus/legacy.h"
#include "net/ethernet.h"
#include "tests/host/fake_etherlink.h"
#include "tests/host/host_console.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

using opts = fake_etherlink::options;

class T595 : public pci_nic_test<fake_etherlink> {
 protected:
  void SetUp() override {
    pci_nic_test::SetUp();
    legacy_nic_in_use = 0;
    t595 = {};
    console_clear();
  }
  fake_etherlink& up(opts o = {}) {
    auto& d = make(o);
    EXPECT_EQ(probe(), 0);
    if (netdev) open();
    return d;
  }
  bytes to_us(size_t len, uint8_t tag) {
    bytes f(len, tag);
    std::memcpy(f.data(), dev->opt.mac, 6);
    return f;
  }
  std::vector<bytes> poll_all() {
    for (int i = 0; i < 4; i++) net_device_poll(netdev);
    return received();
  }
};

TEST_F(T595, IdTableAndPrecedence) {
  const pci_driver* first = nullptr;
  for (pci_driver* d : pci_drivers_table)
    for (unsigned int i = 0; i < d->id_count && !first; i++)
      if (d->ids[i].vendor == 0x10b7 && d->ids[i].device == 0x9000) first = d;
  ASSERT_NE(first, nullptr);
  const char* names[] = {"3c590",        "3c595",       "3c595-1",   "3c595-2",
                         "3c900-tpo",    "3c900-t4",    "3c900b-tpo", "3c900b-combo",
                         "3c900b-tpb2",  "3c900b-fl",   "3c980-cyclone-1", "3c9805-1",
                         "3csoho100-tx-1", "3c450-1"};
  const uint16_t ids[] = {0x5900, 0x5950, 0x5951, 0x5952, 0x9000, 0x9001, 0x9004,
                          0x9005, 0x9006, 0x900a, 0x9800, 0x9805, 0x7646, 0x4500};
  ASSERT_EQ(first->id_count, 14u);
  for (unsigned int i = 0; i < 14; i++) {
    EXPECT_STREQ(first->ids[i].name, names[i]);
    EXPECT_EQ(first->ids[i].vendor, 0x10b7);
    EXPECT_EQ(first->ids[i].device, ids[i]);
  }
  // Bound through the table: the FIFO driver, not the bus-master one.
  opts o;
  o.device = 0x9000;
  up(o);
  ASSERT_NE(netdev, nullptr);
  EXPECT_EQ(netdev->priv, &legacy_nic_record);
}

TEST_F(T595, CarriesFramesThroughTheFifos) {
  auto& d = up();
  ASSERT_NE(netdev, nullptr);
  EXPECT_EQ(std::memcmp(netdev->hw_addr, d.opt.mac, 6), 0);
  EXPECT_EQ(std::memcmp(d.station, d.opt.mac, 6), 0);
  // An ARP-sized frame leaves padded to 60 bytes with our source address;
  // an odd one with its last byte written alone.
  bytes arp = frame(42, 0x11);
  arp[12] = 0x08, arp[13] = 0x06;
  ASSERT_EQ(send(arp), 0);
  ASSERT_EQ(send(frame(101, 0x12)), 0);
  ASSERT_EQ(d.sent.size(), 2u);
  bytes want = arp;
  std::memcpy(want.data() + 6, d.opt.mac, 6);
  want.resize(60, 0);
  EXPECT_EQ(d.sent[0], want);
  EXPECT_EQ(d.sent[1].size(), 101u);
  EXPECT_EQ(d.sent[1][100], 0x12);

  ASSERT_TRUE(d.deliver(to_us(64, 0x21)));
  ASSERT_TRUE(d.deliver(frame(1514, 0x22)));
  ASSERT_TRUE(d.deliver(to_us(61, 0x23)));
  EXPECT_EQ(poll_all(), (std::vector<bytes>{to_us(64, 0x21), frame(1514, 0x22), to_us(61, 0x23)}));
  bytes other(60, 0x24);
  other[0] = 0x02;  // another station's unicast
  EXPECT_TRUE(d.deliver(other));
  EXPECT_EQ(d.ignored, 1);
  EXPECT_TRUE(poll_all().empty());
}

TEST_F(T595, TransceiverFromTheConfiguration) {
  struct row {
    uint16_t device;
    uint32_t config;
    uint16_t media;
    unsigned int xcvr;
    uint16_t media_status;
    bool coax;
    const char* printed;
  } rows[] = {
      // Automatic selection on: the stored transceiver, with the warning.
      {0x9005, 3u << 20 | 0x1000000, 0x38, 3, 0, true,
       "utp/aui/bnc[*bnc*]: disable 'auto select' with DOS util!\nselected bnc. (default)\n"},
      {0x5950, 0, 0x08, 0, 0xc0, false, "utp[*utp*]\nselected utp. (default)\n"},
      {0x9004, 4u << 20, 0x0a, 4, 0x80, false, "utp/tx[*tx*]\nselected tx. (default)\n"},
      {0x9000, 6u << 20, 0x08, 0, 0xc0, false,
       "utp[*mii*]\nwarning: strange connector type in EEPROM.\nselected utp. (forced)\n"},
      {0x5900, 1u << 20, 0x00, 0, 0xc0, false,
       "no connectors!\nwarning: strange connector type in EEPROM.\nselected utp. (forced)\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.printed);
    console_clear();
    legacy_nic_in_use = 0;
    t595 = {};
    opts o;
    o.device = r.device;
    o.internal_config = r.config;
    o.media = r.media;
    o.connected = static_cast<int>(r.xcvr);
    auto& d = up(o);
    ASSERT_NE(netdev, nullptr);
    EXPECT_EQ(d.transceiver(), r.xcvr);
    EXPECT_EQ(d.internal_config & 0x1000000, 0u);
    EXPECT_EQ(d.media_status, r.media_status);
    EXPECT_EQ(d.coax_started, r.coax);
    EXPECT_NE(console_output().find(r.printed), std::string::npos) << console_output();
    // Traffic crosses only on the wired transceiver.
    EXPECT_TRUE(d.deliver(frame(60, 0x31)));
    EXPECT_EQ(poll_all().size(), 1u);
    EXPECT_EQ(d.ignored, 0);
    drop();
  }
}

TEST_F(T595, ProbeFailures) {
  // No I/O BAR: nothing bound.
  opts o;
  o.io_bar = false;
  make(o);
  EXPECT_EQ(probe(), error(ZENODEV, MC_DRIVER, LEGACY_MODULE, 3));
  EXPECT_EQ(legacy_nic_in_use, 0);
  // A reset that never finishes: not bound, within a bounded wait.
  auto& d = make();
  d.reset_stuck = true;
  uint64_t t0 = fake_time_microseconds();
  EXPECT_LT(probe(), 0);
  EXPECT_EQ(legacy_nic_in_use, 0);
  EXPECT_LT(fake_time_microseconds() - t0, 1000000u);
  EXPECT_NE(console_output().find("3c595: reset does not complete"), std::string::npos);
}

TEST_F(T595, SilentEepromTimesOut) {
  auto& d = make();
  d.eeprom_stuck = true;
  uint64_t t0 = fake_time_microseconds();
  ASSERT_EQ(probe(), 0);
  // Six waits of 1000 polls 1 ms apart, then the all-ones words.
  EXPECT_LT(fake_time_microseconds() - t0, 7000000u);
  EXPECT_NE(console_output().find("3c595: eeprom is busy.\n"), std::string::npos);
  EXPECT_EQ(std::memcmp(netdev->hw_addr, "\xff\xff\xff\xff\xff\xff", 6), 0);
}

TEST_F(T595, DeviceLengthsAndIncompleteFrames) {
  auto& d = up();
  // A reported length past the packet buffer: discarded, nothing written
  // past it (ASan watches the wrapper's buffer).
  d.rx_length = 0x7ff;
  ASSERT_TRUE(d.deliver(frame(100, 0x41)));
  EXPECT_TRUE(poll_all().empty());
  d.rx_length = -1;
  // A frame whose tail never arrives: a bounded wait, then discarded.
  d.rx_hold = 40;
  ASSERT_TRUE(d.deliver(frame(200, 0x42)));
  uint64_t t0 = fake_time_microseconds();
  EXPECT_TRUE(poll_all().empty());
  EXPECT_LT(fake_time_microseconds() - t0, 1000000u);
  // An error frame is discarded; the next good one follows.
  ASSERT_TRUE(d.deliver(frame(80, 0x43), true));
  ASSERT_TRUE(d.deliver(frame(90, 0x44)));
  EXPECT_EQ(poll_all(), std::vector<bytes>{frame(90, 0x44)});
}

TEST_F(T595, TransmitterFaults) {
  auto& d = up();
  // An underrun stops the transmitter: the next transmit resets and
  // re-enables it.
  d.tx_errors = 1;
  ASSERT_EQ(send(frame(60, 0x51)), 0);
  EXPECT_TRUE(d.sent.empty());
  ASSERT_EQ(send(frame(60, 0x52)), 0);
  ASSERT_EQ(d.sent.size(), 1u);
  EXPECT_EQ(d.sent[0][59], 0x52);
  // A FIFO that never drains: each transmit gives up after a bounded wait.
  d.tx_stuck = true;
  uint64_t t0 = fake_time_microseconds();
  for (int i = 0; i < 40; i++) ASSERT_EQ(send(frame(1000, 0x53)), 0);
  EXPECT_LT(fake_time_microseconds() - t0, 2000000u);
  EXPECT_EQ(d.sent.size(), 1u);
}

TEST_F(T595, RemoveDisablesAndFreesTheWrapper) {
  auto& d = up();
  remove();
  EXPECT_EQ(legacy_nic_in_use, 0);
  EXPECT_EQ(d.media_status, 0);
  EXPECT_FALSE(d.coax_started);
  ASSERT_EQ(probe(), 0);
  open();
  ASSERT_TRUE(d.deliver(frame(60, 0x61)));
  EXPECT_EQ(poll_all().size(), 1u);
}

class PeerFakeNicT595 : public tap_nic_test<fake_etherlink> {
 protected:
  void SetUp() override {
    legacy_nic_in_use = 0;
    t595 = {};
    tap_nic_test::SetUp();
  }
  fake_etherlink& make_device() override {
    opts o;
    o.device = 0x9005;
    o.internal_config = 3u << 20;
    o.media = 0x38;
    o.connected = 3;
    return make(o);
  }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicT595, DhcpLeaseAndHttpDownloadThroughTheFifos) { lease_and_download(); }

}  // namespace
