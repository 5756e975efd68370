// Tulip-family driver against a register-level controller: the id tables,
// station addresses and SROM media tables of the variants the driver tells
// apart (fix-up boards, offsets, swapped and missing addresses, malformed
// images), PHY discovery over the serial management lines, the setup-frame
// filter, the data path through the descriptor lists, and the faults: a
// chip stuck in reset, device-reported lengths, error frames and a
// receiver that runs out of buffers.
#include "drivers/ethernet/tulip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "drivers/bus/legacy.h"
#include "net/ethernet.h"
#include "tests/host/fake_tulip.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

constexpr uint8_t MAC[6] = {0x00, 0x40, 0x05, 0x12, 0x34, 0x56};

// Leaf blocks, laid out as the SROM describes them.
// 21143: default media (none forced), one MII leaf naming PHY index 0
// with no init or reset sequence and advertisement 0x01e1.
const bytes MII_BLOCK = {0x00, 0x08, 1,    0x8c, 3,    0,    0,    0,
                         0x00, 0x78, 0xe1, 0x01, 0x00, 0x50, 0x00, 0x18};
// 21140: default media 3, CSR12 direction 0x1f, three compact leaves:
// 10baseT, 100baseTx, 10baseT full duplex, each with its own GP data.
const bytes COMPACT_BLOCK = {0x03, 0x00, 0x1f, 3,    0x00, 0x0a, 0x9e, 0x00,
                             0x03, 0x0b, 0x6d, 0x00, 0x04, 0x0c, 0x9e, 0x00};

bytes frame_to(const uint8_t* dest, size_t len, uint8_t tag) {
  bytes f(len, tag);
  std::memcpy(f.data(), dest, 6);
  return f;
}

class Tulip : public pci_nic_test<fake_tulip> {
 protected:
  void SetUp() override {
    pci_nic_test::SetUp();
    tulip_reset_for_test();
  }
  std::vector<bytes> poll_all() {
    for (int i = 0; i < 8; i++) net_device_poll(netdev);
    return received();
  }
  std::string mac() const { return netdev ? netdev->ll_protocol->ntoa(netdev->hw_addr) : ""; }
  // Values written to one register, in order.
  std::vector<uint32_t> written(uint32_t offset) const {
    std::vector<uint32_t> out;
    for (auto& [reg, v] : dev->writes)
      if (reg == offset) out.push_back(v);
    return out;
  }
};

TEST_F(Tulip, IdTables) {
  const pci_driver* rec = nullptr;
  for (pci_driver* d : pci_drivers_table)
    if (!std::strcmp(d->ids[0].name, "dc21040")) rec = d;
  ASSERT_NE(rec, nullptr);
  struct row {
    const char* name;
    uint16_t vendor, device;
    bool refused;
  } rows[] = {
      {"dc21040", 0x1011, 0x0002, false},        {"ds21140", 0x1011, 0x0009, false},
      {"dc21041", 0x1011, 0x0014, false},        {"ds21142", 0x1011, 0x0019, false},
      {"3csoho100b-tx", 0x10b7, 0x9300, false},  {"ali1563", 0x10b9, 0x5261, true},
      {"mx98713", 0x10d9, 0x0512, false},        {"mx98715", 0x10d9, 0x0531, false},
      {"mxic-98715", 0x1113, 0x1217, false},     {"lc82c115", 0x11ad, 0xc115, false},
      {"82c168", 0x11ad, 0x0002, false},         {"dm9100", 0x1282, 0x9100, false},
      {"dm9102", 0x1282, 0x9102, false},         {"dm9009", 0x1282, 0x9009, true},
      {"dm9132", 0x1282, 0x9132, true},          {"centaur-p", 0x1317, 0x0985, false},
      {"an981", 0x1317, 0x0981, false},          {"an983", 0x1113, 0x1216, false},
      {"an983b", 0x1317, 0x9511, false},         {"centaur-c", 0x1317, 0x1985, false},
      {"intel21145", 0x8086, 0x0039, false},     {"ax88140", 0x125b, 0x1400, false},
      {"rl100tx", 0x11f6, 0x9881, false},        {"xircomtulip", 0x115d, 0x0003, false},
      {"tulip-0981", 0x104a, 0x0981, true},      {"SGThomson-STE10100A", 0x104a, 0x2774, false},
      {"tulip-9511", 0x1113, 0x9511, true},      {"tulip-1561", 0x1186, 0x1561, true},
      {"tulip-a120", 0x1259, 0xa120, true},      {"tulip-ab02", 0x13d1, 0xab02, true},
      {"tulip-ab03", 0x13d1, 0xab03, true},      {"tulip-ab08", 0x13d1, 0xab08, true},
      {"lanfinity", 0x14f1, 0x1803, true},       {"tulip-8410", 0x1626, 0x8410, true},
      {"tulip-1737-ab08", 0x1737, 0xab08, true}, {"tulip-ab09", 0x1737, 0xab09, true},
  };
  ASSERT_EQ(rec->id_count, array_size(rows));
  for (size_t i = 0; i < array_size(rows); i++) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_STREQ(rec->ids[i].name, rows[i].name);
    EXPECT_EQ(rec->ids[i].vendor, rows[i].vendor);
    EXPECT_EQ(rec->ids[i].device, rows[i].device);
    // Refused rows are claimed by the record but have no chip: no device.
    // The Davicom ids bind the earlier Davicom record first.
    if (rows[i].refused && rows[i].vendor != 0x1282) {
      make(rows[i].vendor, rows[i].device);
      // The 0x1737 ids match the vendor-wide row of an earlier record.
      if (rows[i].vendor == 0x1737) driver = rec;
      EXPECT_EQ(probe(), error(ZENODEV, MC_DRIVER, LEGACY_MODULE, 3));
      driver = nullptr;
      EXPECT_EQ(legacy_nic_in_use, 0);
    }
  }
  // Ids listed twice in the identification table take the first row.
  struct {
    uint16_t vendor, device;
    int chip;
  } firsts[] = {{0x1011, 0x0009, 2}, {0x10d9, 0x0531, 6}, {0x125b, 0x1400, 8}};
  for (auto& f : firsts) {
    make(f.vendor, f.device);
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(tulip.chip, f.chip);
  }
}

// Station addresses and media tables of the SROM variants.
TEST_F(Tulip, SromVariants) {
  auto fixup_image = [](const uint8_t mac[6], uint8_t byte26) {
    bytes s(128, 0);
    std::memcpy(s.data(), mac, 6);
    std::memcpy(s.data() + 16, mac, 6);  // bytes 0-7 repeat at 16-23: an old-format SROM
    s[26] = byte26;
    return s;
  };
  const uint8_t asante[6] = {0x00, 0x00, 0x94, 0x01, 0x02, 0x03};
  const uint8_t e8[6] = {0x00, 0x00, 0xe8, 0x01, 0x02, 0x03};
  bytes offset2(128, 0);
  offset2[0] = offset2[1] = 0xff;
  const uint8_t at2[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::memcpy(offset2.data() + 2, at2, 6);
  const uint8_t swapped[6] = {0xa0, 0x00, 0x12, 0x34, 0x56, 0x78};
  struct {
    const char* what;
    uint16_t device;
    bytes srom;
    const char* mac;
    int leaves;  // -1: no media table
    uint8_t csr12dir;
    bool mii;
  } cases[] = {
      {"21143 MII leaf", 0x0019, tulip_srom(MAC, MII_BLOCK), "00:40:05:12:34:56", 1, 0, true},
      {"21140 compact leaves", 0x0009, tulip_srom(MAC, COMPACT_BLOCK), "00:40:05:12:34:56", 3, 0x1f,
       false},
      {"21041 keeps no table", 0x0014, tulip_srom(MAC, MII_BLOCK), "00:40:05:12:34:56", -1, 0,
       false},
      {"Asante fix-up", 0x0009, fixup_image(asante, 0), "00:00:94:01:02:03", 1, 0x00, true},
      {"00:00:e8 fix-up", 0x0009, fixup_image(e8, 0), "00:00:e8:01:02:03", 5, 0x13, false},
      {"00:00:e8 fix-up, byte 26 0x55", 0x0009, fixup_image(e8, 0x55), "00:00:e8:01:02:03", 5, 0x1f,
       false},
      {"old format, unknown board", 0x0009, fixup_image(MAC, 0), "00:40:05:12:34:56", -1, 0, false},
      {"address at byte 2", 0x0019, offset2, "00:11:22:33:44:55", -1, 0, false},
      {"byte-swapped address", 0x0019, tulip_srom(swapped, MII_BLOCK), "00:a0:34:12:78:56", 1, 0,
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make(0x1011, c.device, c.srom);
    d.add_phy(1);
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(mac(), c.mac);
    if (c.leaves < 0) {
      EXPECT_EQ(tulip.mtable, nullptr);
      continue;
    }
    ASSERT_NE(tulip.mtable, nullptr);
    EXPECT_EQ(tulip.media.leafcount, c.leaves);
    EXPECT_EQ(tulip.media.csr12dir, c.csr12dir);
    EXPECT_EQ((tulip.media.flags & 1) != 0, c.mii);
    if (c.mii) {
      EXPECT_EQ(tulip.phy_count, 1u);
      EXPECT_EQ(tulip.phys[0], 1);
    }
  }
}

// Boards without a usable address get the fallback, one further on each
// time; a 21041 with an address ROM reads it like a 21040.
TEST_F(Tulip, AddressFallbackAndAddressRom) {
  for (const char* want : {"00:4c:69:6e:75:79", "00:4c:69:6e:75:7a"}) {
    make(0x1011, 0x0019, bytes(128, 0xff));
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(mac(), want);
  }
  make(0x1011, 0x0019, bytes(128, 0x00));
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(mac(), "00:4c:69:6e:75:7b");

  auto& d = make(0x1011, 0x0014);
  d.address_rom = {0x00, 0x00, 0xf8, 0x0a, 0x0b, 0x0c};
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(mac(), "00:00:f8:0a:0b:0c");
  EXPECT_EQ(tulip.chip, TULIP_DC21040);
  auto csr13 = written(0x68);
  ASSERT_GE(csr13.size(), 2u);
  EXPECT_EQ(csr13[0], 0u);  // the 21040's start: CSR13 0, then 4
  EXPECT_EQ(csr13[1], 4u);
}

// The chosen compact leaf's general-purpose data reaches CSR12 after the
// direction byte.
TEST_F(Tulip, CompactLeafSelectsMedia) {
  make(0x1011, 0x0009, tulip_srom(MAC, COMPACT_BLOCK));
  ASSERT_EQ(probe(), 0);
  auto csr12 = written(0x60);
  ASSERT_GE(csr12.size(), 2u);
  EXPECT_EQ(csr12[csr12.size() - 2], 0x11fu);
  EXPECT_EQ(csr12.back(), 0x0bu);  // default media 3: the 100baseTx leaf
  EXPECT_EQ(tulip.port, 3u);
}

// Images with bad checksums and impossible layouts: the table reader stays
// inside the image and the chip still carries frames.
TEST_F(Tulip, MalformedSrom) {
  bytes runs_off = tulip_srom(MAC, {0x00, 0x08, 200, 0x03, 0x0b, 0x6d, 0x00}, 0x78);
  bytes long_leaves = tulip_srom(MAC, {0x00, 0x08, 255, 0xbf, 3, 0, 0}, 30);
  bytes huge_sequences = tulip_srom(MAC, {0x00, 0x08, 1, 0x8c, 3, 0, 0xff, 0xff, 0xff}, 110);
  bytes zero_leaves = tulip_srom(MAC, {0x00, 0x08, 0}, 30);
  bytes noise(128);
  uint32_t x = 12345;
  for (auto& b : noise) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  std::memcpy(noise.data() + 20, MAC, 6);
  noise[27] = 28;
  struct {
    const char* what;
    bytes srom;
  } cases[] = {{"block near the end", runs_off},
               {"leaves longer than the image", long_leaves},
               {"sequences past the end", huge_sequences},
               {"no leaves", zero_leaves},
               {"noise with a wrong checksum", noise}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make(0x1011, 0x0019, c.srom);
    d.add_phy(1);
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(mac(), "00:40:05:12:34:56");
    if (tulip.mtable) {
      ASSERT_GT(tulip.media.leafcount, 0);
      ASSERT_LE(tulip.media.leafcount, TULIP_MAX_LEAVES);
      for (uint32_t i = 0; i < tulip.media.leafcount; i++)
        EXPECT_LT(tulip.media.leaf[i].data, TULIP_SROM_LEN);
    }
    open();
    ASSERT_EQ(send(frame_to(eth_broadcast, 60, 0x11)), 0);
    EXPECT_EQ(d.sent.size(), 1u);
  }
}

TEST_F(Tulip, CarriesFrames) {
  auto& d = make(0x1011, 0x0019, tulip_srom(MAC, MII_BLOCK));
  d.add_phy(1);
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(legacy_nic_in_use, 1);
  EXPECT_EQ(netdev->rx_frames_held, TULIP_RX_RING);
  // The setup frame filters on our address and broadcast.
  ASSERT_EQ(d.setup_frames.size(), 1u);
  open();
  const uint8_t other[6] = {0x02, 0, 0, 0, 0, 9};
  EXPECT_FALSE(d.deliver(frame_to(other, 64, 0x33)));
  ASSERT_TRUE(d.deliver(frame_to(MAC, 1514, 0x22)));
  ASSERT_TRUE(d.deliver(frame_to(eth_broadcast, 60, 0x23)));
  // Full-size frames arrive whole, without the frame check sequence.
  EXPECT_EQ(poll_all(),
            (std::vector<bytes>{frame_to(MAC, 1514, 0x22), frame_to(eth_broadcast, 60, 0x23)}));
  EXPECT_EQ(d.rx_posted(), 4);

  ASSERT_EQ(send(frame_to(eth_broadcast, 100, 0x44)), 0);
  ASSERT_EQ(d.sent.size(), 1u);
  bytes want = frame_to(eth_broadcast, 100, 0x44);
  std::memcpy(want.data() + 6, MAC, 6);
  store_be16(want.data() + 12, 0x4444);
  EXPECT_EQ(d.sent[0], want);

  // A 10-byte payload goes out as 60 bytes ending in 36 zeros.
  const char payload[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  tulip_transmit(&legacy_nic_record, reinterpret_cast<const char*>(eth_broadcast), 0x0800, 10,
                 payload);
  ASSERT_EQ(d.sent.size(), 2u);
  ASSERT_EQ(d.sent[1].size(), 60u);
  EXPECT_EQ(bytes(d.sent[1].begin() + 24, d.sent[1].end()), bytes(36, 0));
  // Every frame starts over from the list's first descriptor.
  uint32_t base = d.csr(4);
  for (uint32_t a : std::vector<uint32_t>(d.tx_descriptors.begin() + 1, d.tx_descriptors.end()))
    EXPECT_EQ(a, base);

  // Poll without retrieve leaves the frame for the next poll.
  ASSERT_TRUE(d.deliver(frame_to(MAC, 70, 0x55)));
  EXPECT_EQ(tulip_poll(&legacy_nic_record, 0), 1);
  EXPECT_EQ(tulip_poll(&legacy_nic_record, 0), 1);
  EXPECT_EQ(poll_all(), std::vector<bytes>{frame_to(MAC, 70, 0x55)});

  // Remove stops the chip and frees its rings; the next adapter can bind.
  uint32_t allocs = static_cast<uint32_t>(d.fn->allocs);
  remove();
  EXPECT_EQ(d.fn->frees, static_cast<int>(allocs));
  EXPECT_EQ(d.mode() & 0x2002, 0u);
  EXPECT_EQ(legacy_nic_in_use, 0);
  make(0x1011, 0x0019, tulip_srom(MAC, MII_BLOCK));
  EXPECT_EQ(probe(), 0);
}

// The Comet takes its address in filter registers: no setup frame is sent
// or waited for; its address and PHY are in registers of their own.
TEST_F(Tulip, CometWithoutSetupFrame) {
  auto& d = make(0x1317, 0x0985);
  const uint8_t comet[6] = {0x00, 0x20, 0x78, 0x01, 0x02, 0x03};
  std::memcpy(d.comet_addr, comet, 6);
  d.add_phy(1);
  uint64_t t0 = fake_time_microseconds();
  ASSERT_EQ(probe(), 0);
  EXPECT_LT(fake_time_microseconds() - t0, 4200000u);  // the 4096-tick settle, no setup wait
  EXPECT_EQ(mac(), "00:20:78:01:02:03");
  EXPECT_TRUE(d.setup_frames.empty());
  EXPECT_EQ(tulip.phy_count, 1u);
  open();
  ASSERT_TRUE(d.deliver(frame_to(comet, 64, 0x66)));
  EXPECT_EQ(poll_all(), std::vector<bytes>{frame_to(comet, 64, 0x66)});
}

// A chip that never leaves reset: probe and transmit wait their bounded
// times and carry on; once the chip answers, transmission starts again from
// the first descriptor.
TEST_F(Tulip, ResetThatNeverCompletes) {
  auto& d = make(0x1011, 0x0019, tulip_srom(MAC, MII_BLOCK));
  d.reset_stuck = true;
  uint64_t t0 = fake_time_microseconds();
  ASSERT_EQ(probe(), 0);
  uint64_t probe_us = fake_time_microseconds() - t0;
  // The setup frame's 2048-tick wait ran out, then the 4096-tick settle.
  EXPECT_GT(probe_us, 5900000u);
  EXPECT_LT(probe_us, 6100000u);
  open();
  t0 = fake_time_microseconds();
  ASSERT_EQ(send(frame_to(eth_broadcast, 60, 0x11)), 0);
  uint64_t send_us = fake_time_microseconds() - t0;
  EXPECT_GT(send_us, 1900000u);  // 2048 ticks, then given up
  EXPECT_LT(send_us, 2100000u);
  EXPECT_TRUE(d.sent.empty());
  EXPECT_FALSE(d.deliver(frame_to(MAC, 60, 0x12)));

  d.reset_stuck = false;
  d.mode() |= 0x2002;  // the chip now runs
  ASSERT_EQ(send(frame_to(eth_broadcast, 60, 0x13)), 0);
  ASSERT_EQ(d.sent.size(), 1u);
  EXPECT_EQ(d.tx_descriptors.back(), d.csr(4));
}

// Device-reported lengths the buffers cannot hold and frames with the error
// summary are dropped; the descriptor goes back and the next frame arrives.
TEST_F(Tulip, ReceiveLengthsAndErrors) {
  struct {
    const char* what;
    int length;
    bool error;
  } cases[] = {
      {"length past the buffer", 0x3fff, false},
      {"longer than a frame", 1519, false},
      {"shorter than a header", 10, false},
      {"error summary", -1, true},
  };
  auto& d = make(0x1011, 0x0019, tulip_srom(MAC, MII_BLOCK));
  ASSERT_EQ(probe(), 0);
  open();
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    d.rx_length = c.length;
    ASSERT_TRUE(d.deliver(frame_to(MAC, 100, 0x77), c.error));
    EXPECT_TRUE(poll_all().empty());
    d.rx_length = -1;
    ASSERT_TRUE(d.deliver(frame_to(MAC, 100, 0x78)));
    EXPECT_EQ(poll_all(), std::vector<bytes>{frame_to(MAC, 100, 0x78)});
    EXPECT_EQ(d.rx_posted(), 4);
  }
}

// A receiver that found no buffer waits for a poll demand: the driver
// gives it one once buffers are back, and frames flow again.
TEST_F(Tulip, RingOverrun) {
  auto& d = make(0x1011, 0x0019, tulip_srom(MAC, MII_BLOCK));
  d.stay_suspended = true;
  ASSERT_EQ(probe(), 0);
  open();
  for (int i = 0; i < 4; i++) ASSERT_TRUE(d.deliver(frame_to(MAC, 80, static_cast<uint8_t>(i))));
  EXPECT_FALSE(d.deliver(frame_to(MAC, 80, 9)));  // overrun: lost
  std::vector<bytes> want;
  for (int i = 0; i < 4; i++) want.push_back(frame_to(MAC, 80, static_cast<uint8_t>(i)));
  EXPECT_EQ(poll_all(), want);
  EXPECT_GE(d.rx_poll_demands, 1);
  ASSERT_TRUE(d.deliver(frame_to(MAC, 80, 0x10)));
  EXPECT_EQ(poll_all(), std::vector<bytes>{frame_to(MAC, 80, 0x10)});
}

// The proof against real peers: a DHCP lease from dnsmasq and a file from
// nginx through the fake's descriptor lists (tests/netns/tap_http.sh nic).
class PeerFakeNicTulip : public tap_nic_test<fake_tulip> {
 protected:
  fake_tulip& make_device() override {
    fake_tulip& d = make(0x1011, 0x0019, tulip_srom(MAC, MII_BLOCK));
    d.add_phy(1);
    return d;
  }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicTulip, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
