// 3c905 family driver against the EtherLink III adapter model in its
// bus-master form: the id table (and the ids the FIFO driver keeps), the
// EEPROM as storage (the 3c556's own read command), transceiver choice
// from the media options and the EEPROM hint, the download and upload
// lists walked by the engine, and the faults: a hung reset, a silent
// EEPROM, a full download list, device-reported lengths past the buffer,
// error frames, a receive list the driver has not given back.
#include "drivers/ethernet/t90x.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/errors.h"
#include "drivers/bus/legacy.h"
#include "drivers/ethernet/t595.h"
#include "net/ethernet.h"
#include "tests/host/fake_etherlink.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

using opts = fake_etherlink::options;

opts model(uint16_t device, uint16_t media = 0x0a) {
  opts o;
  o.device = device;
  o.dma = true;
  o.media = media;
  o.eeprom_8bit = device == 0x6055;
  return o;
}

class T90x : public pci_nic_test<fake_etherlink> {
 protected:
  fake_etherlink& up(opts o) {
    auto& d = make(o);
    EXPECT_EQ(probe(), 0);
    if (netdev) open();
    return d;
  }
  std::vector<bytes> poll_all() {
    for (int i = 0; i < 4; i++) net_device_poll(netdev);
    return received();
  }
};

TEST_F(T90x, IdTableAndTheIdsTheFifoDriverKeeps) {
  const pci_driver* rec = nullptr;
  for (pci_driver* d : pci_drivers_table)
    if (!std::strcmp(d->ids[0].name, "3c556")) rec = d;
  ASSERT_NE(rec, nullptr);
  struct row {
    const char* name;
    uint16_t device;
  } rows[] = {{"3c556", 0x6055},          {"3c905-tpo", 0x9000},      {"3c905-t4", 0x9001},
              {"3c905-tpo100", 0x9050},   {"3c905-combo", 0x9051},    {"3c905b-tpo", 0x9004},
              {"3c905b-combo", 0x9005},   {"3c905b-tpb2", 0x9006},    {"3c905b-fl", 0x900a},
              {"3c905b-tpo100", 0x9055},  {"3c905b-t4", 0x9056},      {"3c905b-9058", 0x9058},
              {"3c905b-fx", 0x905a},      {"3c905c-tpo", 0x9200},     {"3c920b-emb-ati", 0x9202},
              {"3c920b-emb-wnm", 0x9210}, {"3c980", 0x9800},          {"3c9805", 0x9805},
              {"3csoho100-tx", 0x7646},   {"3c450", 0x4500},          {"3c982a", 0x1201},
              {"3c982b", 0x1202}};
  ASSERT_EQ(rec->id_count, std::size(rows));
  for (size_t i = 0; i < std::size(rows); i++) {
    EXPECT_STREQ(rec->ids[i].name, rows[i].name);
    EXPECT_EQ(rec->ids[i].vendor, 0x10b7);
    EXPECT_EQ(rec->ids[i].device, rows[i].device);
  }
  // Bound through the table: 9055 here, 9004 by the FIFO driver first.
  up(model(0x9055));
  ASSERT_NE(netdev, nullptr);
  EXPECT_NE(netdev->priv, &legacy_nic_record);
  drop();
  legacy_nic_in_use = 0;
  t595 = {};
  opts o = model(0x9004);
  o.dma = false;
  up(o);
  ASSERT_NE(netdev, nullptr);
  EXPECT_EQ(netdev->priv, &legacy_nic_record);
  drop();
  legacy_nic_in_use = 0;
}

TEST_F(T90x, CarriesFramesThroughTheLists) {
  // Earlier generation (frame length in the header, the threshold
  // register) and later.
  for (uint16_t device : {uint16_t{0x9050}, uint16_t{0x9200}}) {
    SCOPED_TRACE(device);
    auto& d = up(model(device));
    ASSERT_NE(netdev, nullptr);
    EXPECT_EQ(std::memcmp(netdev->hw_addr, d.opt.mac, 6), 0);
    EXPECT_EQ(std::memcmp(d.station, d.opt.mac, 6), 0);
    EXPECT_EQ(d.max_packet, 1536u);
    EXPECT_EQ(d.tx_threshold, device == 0x9050 ? 1 : 0);
    for (int i = 0; i < 20; i++) {
      ASSERT_EQ(send(frame(60 + i, static_cast<uint8_t>(i))), 0);
      if (i % 3 == 2) poll_all();
    }
    poll_all();
    ASSERT_EQ(d.sent.size(), 20u);
    EXPECT_EQ(d.sent[19], frame(79, 19));
    poll_all();
    // Twice round the receive list.
    std::vector<bytes> want;
    for (int i = 0; i < 20; i++) {
      bytes f = frame(60 + 70 * i, static_cast<uint8_t>(0x40 + i));
      ASSERT_TRUE(d.deliver(f));
      want.push_back(f);
      if (i % 5 == 4) EXPECT_EQ(poll_all(), std::vector<bytes>(want.end() - 5, want.end()));
    }
    EXPECT_EQ(netdev->tx_stats.good, 20u);
    EXPECT_EQ(netdev->rx_stats.good, 20u);
    drop();
  }
}

TEST_F(T90x, FullDownloadListWaitsForCompletions) {
  auto& d = up(model(0x9200));
  d.tx_stuck = true;
  for (int i = 0; i < 9; i++) ASSERT_EQ(send(frame(60, static_cast<uint8_t>(i))), 0);
  EXPECT_TRUE(d.sent.empty());
  // The engine sends one and stops on the second descriptor: one completes.
  d.tx_stuck = false;
  d.tx_limit = 1;
  d.download();
  poll_all();
  EXPECT_EQ(netdev->tx_stats.good, 1u);
  // With the engine free, the deferred ninth follows the rest in order.
  d.tx_limit = -1;
  d.download();
  poll_all();
  poll_all();
  ASSERT_EQ(d.sent.size(), 9u);
  for (int i = 0; i < 9; i++) EXPECT_EQ(d.sent[i][6], i);
  EXPECT_EQ(netdev->tx_stats.good, 9u);
}

TEST_F(T90x, TransceiverChoice) {
  struct row {
    uint16_t device, media, hint;
    unsigned int xcvr;
    bool coax;
  } rows[] = {
      {0x9200, 0x0a, 0, 8, false},      // automatic with autonegotiation
      {0x9200, 0x08, 0, 8, false},      // 10BASE-T alone: automatic too
      {0x9200, 0x01, 0, 6, false},      // 100BASE-T4
      {0x9200, 0x04, 0, 5, false},      // 100BASE-FX
      {0x9058, 0x38, 0, 8, false},      // combo: 10BASE-T without autonegotiation
      {0x9058, 0x30, 0, 1, false},      // coax and AUI: AUI wins
      {0x9051, 0x10, 0, 3, true},       // coax
      {0x9051, 0x81, 0, 6, false},      // the earlier generation sees 7 bits
      {0x9200, 0x0a, 0x5a03, 3, true},  // the EEPROM hint: coax
      {0x9050, 0x0a, 0x5a03, 8, false}, // the earlier generation ignores the hint
      {0x9200, 0x0a, 0x1203, 8, false}, // not a hint
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.device << " " << r.media << " " << r.hint);
    opts o = model(r.device, r.media);
    o.connected = static_cast<int>(r.xcvr);
    auto& d = make(o);
    d.ee(22) = r.hint;
    ASSERT_EQ(probe(), 0);
    open();
    EXPECT_EQ(d.transceiver(), r.xcvr);
    EXPECT_EQ(d.coax_started, r.coax);
    drop();
  }
}

TEST_F(T90x, Eeprom) {
  // The 3c556 reads with its own command; its option bit is set at open.
  auto& d = up(model(0x6055));
  ASSERT_NE(netdev, nullptr);
  EXPECT_EQ(std::memcmp(netdev->hw_addr, d.opt.mac, 6), 0);
  EXPECT_EQ(d.options_556 & 0x4000, 0x4000);
  auto* nic = priv<t90x_nic>();
  EXPECT_EQ(nic->nvs.size, 32u);
  uint16_t w = 0x1234;
  EXPECT_EQ(nvs_write(&nic->nvs, 0, &w, 2), error(ZENOTSUP, MC_DRIVER, T90X_MODULE, 1));
  drop();
  // The earlier generation's EEPROM is 23 words; word 23 on is not read.
  auto& e = make(model(0x9051));
  e.ee(23) = 0xabcd;
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(priv<t90x_nic>()->nvs.size, 23u);
  EXPECT_EQ(t90x_eeprom_word(priv<t90x_nic>(), 23), 0);
  EXPECT_EQ(t90x_eeprom_word(priv<t90x_nic>(), 12), e.ee(12));
}

TEST_F(T90x, ProbeFaults) {
  opts o = model(0x9200);
  o.io_bar = false;
  make(o);
  EXPECT_EQ(probe(), error(ZEINVAL, MC_DRIVER, T90X_MODULE, 7));
  // A reset that never finishes and an EEPROM that never answers: clear
  // errors after bounded waits, nothing registered.
  auto& d = make(model(0x9200));
  d.reset_stuck = true;
  EXPECT_EQ(probe(), error(ZETIMEDOUT, MC_DRIVER, T90X_MODULE, 1));
  auto& e = make(model(0x9200));
  e.eeprom_stuck = true;
  uint64_t t0 = fake_time_microseconds();
  EXPECT_EQ(probe(), error(ZETIMEDOUT, MC_DRIVER, T90X_MODULE, 2));
  EXPECT_LT(fake_time_microseconds() - t0, 3000000u);
  EXPECT_EQ(netdev, nullptr);
}

TEST_F(T90x, ReceiveFaults) {
  auto& d = up(model(0x9200));
  // A length past the buffer and an error frame are errors; the
  // descriptors are refilled and the next frame arrives.
  d.rx_length = 0x1fff;
  ASSERT_TRUE(d.deliver(frame(100, 0x51)));
  d.rx_length = -1;
  ASSERT_TRUE(d.deliver(frame(100, 0x52), true));
  ASSERT_TRUE(d.deliver(frame(2000, 0x53)));  // longer than the buffer: truncated, flagged
  EXPECT_TRUE(poll_all().empty());
  EXPECT_EQ(netdev->rx_stats.bad, 3u);
  // A list the driver has not given back holds the frame off the wire.
  for (int i = 0; i < 8; i++) ASSERT_TRUE(d.deliver(frame(70, static_cast<uint8_t>(i))));
  EXPECT_FALSE(d.deliver(frame(70, 0x5f)));
  EXPECT_EQ(poll_all().size(), 8u);
  ASSERT_TRUE(d.deliver(frame(70, 0x5f)));
  EXPECT_EQ(poll_all(), std::vector<bytes>{frame(70, 0x5f)});
}

TEST_F(T90x, CloseAndReopen) {
  auto& d = up(model(0x9200));
  ASSERT_TRUE(d.deliver(frame(80, 0x61)));
  net_device_close(netdev);
  EXPECT_EQ(d.up_list, 0u);
  EXPECT_FALSE(d.rx_enabled);
  open();
  ASSERT_TRUE(d.deliver(frame(80, 0x62)));
  EXPECT_EQ(poll_all(), std::vector<bytes>{frame(80, 0x62)});
  ASSERT_EQ(send(frame(60, 0x63)), 0);
  EXPECT_EQ(d.sent.back(), frame(60, 0x63));
}

class PeerFakeNicT90x : public tap_nic_test<fake_etherlink> {
 protected:
  fake_etherlink& make_device() override { return make(model(0x9200)); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicT90x, DhcpLeaseAndHttpDownloadThroughTheLists) { lease_and_download(); }

}  // namespace
