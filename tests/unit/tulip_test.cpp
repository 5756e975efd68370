// Tulip-family driver against a register-level controller: the id tables,
// station addresses and SROM media tables of the variants the driver tells
// apart (fix-up boards, offsets, swapped and missing addresses, malformed
// images), PHY discovery over the serial management lines, the setup-frame
// filter, the data path through the descriptor lists, and the faults: a
// chip stuck in reset, device-reported lengths, error frames and a
// receiver that runs out of buffers.
#include "drivers/ethernet/tulip.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// A 256-word 93C66 is read with 8 address bits: the station address and
// media table come out whole. Words 64 and up differ from the image, so a
// reader that took 6 address bits would fetch the wrong ones.
TEST_F(Tulip, Srom93C66) {
  bytes image = tulip_srom(MAC, MII_BLOCK);
  image.resize(512);
  for (size_t i = 128; i < image.size(); i++) image[i] = static_cast<uint8_t>(i * 7);
  auto& d = make(0x1011, 0x0019, image);
  ASSERT_EQ(d.srom.address_bits, 8u);
  d.add_phy(1);
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(mac(), "00:40:05:12:34:56");
  EXPECT_EQ(bytes(tulip.srom, tulip.srom + TULIP_SROM_LEN), bytes(image.begin(), image.begin() + 128));
  ASSERT_NE(tulip.mtable, nullptr);
  EXPECT_EQ(tulip.media.leafcount, 1);
  EXPECT_EQ(tulip.phy_count, 1u);
}

// The size test itself, on both parts: the line after the sixth address
// bit of a read of 0xff is the 64-word part's dummy zero, still floating
// on the 256-word part; the word is in the low 16 bits either way.
TEST_F(Tulip, SromSizeDetection) {
  for (bool large : {false, true}) {
    SCOPED_TRACE(large ? "93C66" : "93C46");
    bytes image(large ? 512 : 128);
    for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<uint8_t>(i * 13 + 1);
    auto& d = make(0x1011, 0x0019, image);
    uint16_t io = fake_tulip::IO_BASE;
    EXPECT_EQ((tulip_read_eeprom(io, 0xff, 8) & TULIP_SROM_WIDE) != 0, large);
    unsigned int bits = large ? 8 : 6;
    for (uint32_t w : {0u, 1u, 63u, large ? 255u : 62u})
      EXPECT_EQ(tulip_read_eeprom(io, w, bits) & 0xffff, d.srom.mem[w]) << "word " << w;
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

// Register offsets of the CSRs the media code writes.
constexpr uint32_t R_CSR0 = 0x00, R_CSR12 = 0x60, R_CSR13 = 0x68, R_CSR14 = 0x70,
                   R_CSR15 = 0x78, R_CSR16 = 0x80, R_CSR20 = 0xa0, R_CSR23 = 0xb8;
using words = std::vector<uint32_t>;

// A leaf block for a chip without a CSR12 direction byte: default media,
// the leaf count, the leaves.
bytes leaf_block(uint16_t default_media, const std::vector<bytes>& leaves) {
  bytes b = {static_cast<uint8_t>(default_media), static_cast<uint8_t>(default_media >> 8),
             static_cast<uint8_t>(leaves.size())};
  for (auto& l : leaves) b.insert(b.end(), l.begin(), l.end());
  return b;
}
// An extended leaf: length byte, type, data.
bytes leaf(uint8_t type, const bytes& data) {
  bytes l = {static_cast<uint8_t>(0x80 | (data.size() + 1)), type};
  l.insert(l.end(), data.begin(), data.end());
  return l;
}
void put16(bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
bytes sia_data(uint8_t media, std::initializer_list<uint16_t> setup) {
  bytes d = {media};
  for (uint16_t w : setup) put16(d, w);
  return d;
}

// SIA (type 2) and SYM (type 4) leaves on a 21145, with their own CSR13-15
// words (media byte bit 6) and with the general-purpose words only, and
// with a reset leaf whose words reach CSR15 first. The reset selects the
// leaf of the default media.
TEST_F(Tulip, SiaAndSymLeaves) {
  const bytes reset5 = leaf(5, {2, 0x01, 0x08, 0x00, 0x00});  // two words: 0x0801, 0x0000
  struct {
    const char* what;
    bytes leaf;
    bool with_reset;
    words csr13, csr14, csr15;
    uint32_t port, csr6;
    bool full_duplex;
  } cases[] = {
      {"type 2, own settings, 10baseT-FD", leaf(2, sia_data(0x44, {0xef01, 0x7f3d, 0x0008, 0x08af, 0x00a5})),
       false, {0, 0xef01}, {0x7f3d}, {0x08af0008, 0x00a50008}, 4, 0x82422282, true},
      {"type 2, GP words only, BNC", leaf(2, sia_data(0x01, {0x0801, 0x0000})), false, {0, 1}, {0x705},
       {0x08010008, 0x00000008}, 1, 0x82422082, false},
      {"type 4, own settings, 100baseTx", leaf(4, sia_data(0x43, {0x0001, 0x0000, 0x0071, 0x0801, 0x0000})),
       false, {0, 1}, {0}, {0x08010071, 0x00000071}, 3, 0x83c62082, false},
      {"type 4, GP words only, 100baseTx-FD", leaf(4, sia_data(0x05, {0x0801, 0x0001, 0x0071, 0x0000})),
       false, {0, 1}, {0x3ff7f}, {0x08010008, 0x00010008}, 5, 0x83c62282, true},
      {"type 2 after a reset leaf", leaf(2, sia_data(0x44, {0xef01, 0x7f3d, 0x0008, 0x08af, 0x00a5})),
       true, {0, 0xef01}, {0x7f3d}, {0x08010000, 0x00000000, 0x08af0008, 0x00a50008}, 4, 0x82422282,
       true},
      {"type 2 after a reset leaf that comes first", leaf(2, sia_data(0x44, {0xef01, 0x7f3d, 0x0008, 0x08af, 0x00a5})),
       true, {0, 0xef01}, {0x7f3d}, {0x08010000, 0x00000000, 0x08af0008, 0x00a50008}, 4, 0x82422282,
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool reset_first = std::strstr(c.what, "first") != nullptr;
    std::vector<bytes> leaves = {c.leaf};
    if (c.with_reset) leaves.insert(reset_first ? leaves.begin() : leaves.end(), reset5);
    auto& d = make(0x8086, 0x0039, tulip_srom(MAC, leaf_block(static_cast<uint16_t>(c.port), leaves)));
    ASSERT_EQ(probe(), 0);
    ASSERT_NE(tulip.mtable, nullptr);
    EXPECT_EQ(tulip.cur_leaf, reset_first ? 1u : 0u);
    EXPECT_EQ(written(R_CSR13), c.csr13);
    EXPECT_EQ(written(R_CSR14), c.csr14);
    EXPECT_EQ(written(R_CSR15), c.csr15);
    EXPECT_EQ(tulip.port, c.port);
    EXPECT_EQ(tulip.full_duplex, c.full_duplex ? 1 : 0);
    EXPECT_EQ(d.csr(6), c.csr6);
    EXPECT_EQ(d.setup_frames.size(), 1u);
  }
}

// MII leaves with general-purpose sequences: a 21140's type 1 leaf sends
// CSR12 its direction, the reset bytes and the init bytes; a 21143's type 3
// leaf sends CSR15 the reset words and the init words, each shifted into
// the upper half. PHY discovery selects the leaf once and the reset again;
// the leaf's advertisement (with bit 0) reaches the PHY's register 4.
TEST_F(Tulip, MiiLeafSequences) {
  // 21140 block: default media 0x0800 (none), CSR12 direction 0x1f, one leaf.
  bytes t1 = {0x00, 0x08, 0x1f, 1};
  bytes l1 = leaf(1, {0, 2, 0x11, 0x22, 1, 0x33, 0x00, 0x78, 0xe0, 0x05, 0x00, 0x50, 0x00, 0x18});
  t1.insert(t1.end(), l1.begin(), l1.end());
  bytes l3 = leaf(3, {0, 1, 0x34, 0x12, 2, 0x01, 0x08, 0x00, 0x00, 0x00, 0x78, 0xe0, 0x01, 0x00,
                      0x50, 0x00, 0x18, 0x00});
  struct {
    const char* what;
    uint16_t device;
    bytes block;
    uint32_t reg;
    words sequence;
    uint16_t advertised;
    uint32_t csr6;
  } cases[] = {
      {"type 1 on a 21140", 0x0009, t1, R_CSR12, {0x11f, 0x33, 0x11, 0x22}, 0x05e1, 0x020e2082},
      {"type 3 on a 21143", 0x0019, leaf_block(0x0800, {l3}), R_CSR15,
       {0x08010000, 0x00000000, 0x12340000}, 0x01e1, 0x820e2082},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make(0x1011, c.device, tulip_srom(MAC, c.block));
    d.add_phy(1);
    d.phys[1][4] = 0x0021;
    ASSERT_EQ(probe(), 0);
    ASSERT_EQ(tulip.phy_count, 1u);
    words w = written(c.reg);
    // Discovery's selection, then the reset's: the same sequence twice.
    words twice = c.sequence;
    twice.insert(twice.end(), c.sequence.begin(), c.sequence.end());
    if (c.reg == R_CSR12) w.erase(w.begin() + 4);  // the start-up write of the direction between
    EXPECT_EQ(w, twice);
    EXPECT_EQ(tulip.port, TULIP_MII_PORT);
    EXPECT_EQ(tulip.advertising[0], c.advertised);
    EXPECT_EQ(d.phys[1][4], c.advertised);
    EXPECT_EQ(d.csr(6), c.csr6);
  }
}

// The chips whose start-up and reset take branches of their own, each
// with the SROM and PHYs that steer it: the writes to the registers those
// branches touch, in order, and the operating mode the chip runs with.
TEST_F(Tulip, ChipBranches) {
  const bytes plain = tulip_srom(MAC, {});  // an address and no media table
  bytes pnic_srom(128, 0);
  std::memcpy(pnic_srom.data(), MAC, 6);
  const uint32_t lo = load_le32(MAC), hi = load_le16(MAC + 4);
  struct {
    const char* what;
    uint16_t vendor, device;
    bytes srom;
    bool phy;
    std::vector<std::pair<uint32_t, words>> writes;
    uint32_t csr6;
    bool setup_frame;
  } cases[] = {
      {"PNIC without PHY", 0x11ad, 0x0002, pnic_srom, false,
       {{R_CSR12, {0x30, 0x32}}, {R_CSR23, {0x1f078, 0x201f078, 0x1b078, 0x201b078}}, {R_CSR15, {}}},
       0x422082, true},
      {"PNIC with PHY", 0x11ad, 0x0002, pnic_srom, true,
       {{R_CSR12, {}}, {R_CSR23, {}}, {R_CSR15, {1}}}, 0x814c2282, true},
      {"Macronix 98713", 0x10d9, 0x0512, plain, false,
       {{R_CSR13, {1}}, {R_CSR14, {0x711c0}}, {R_CSR16, {0xf370000}}, {R_CSR12, {}}}, 0x1882082,
       true},
      {"Compex 9881", 0x11f6, 0x9881, plain, false,
       {{R_CSR13, {1}}, {R_CSR14, {0x711c0}}, {R_CSR16, {0xf370000}}, {R_CSR12, {}}}, 0x1882082,
       true},
      {"Macronix 98715", 0x10d9, 0x0531, plain, false,
       {{R_CSR12, {0x1000}}, {R_CSR14, {0xffffffff}}, {R_CSR16, {0xf370000}}, {R_CSR20, {0x11000}}},
       0x1a82282, true},
      {"ASIX AX88141", 0x125b, 0x1400, plain, true,
       {{R_CSR13, {0, 1, 2, 3}}, {R_CSR14, {lo, hi, 0, 0}}}, 0x42182, false},
      {"PNIC-II", 0x11ad, 0xc115, plain, true,
       {{R_CSR13, {0}}, {R_CSR14, {0}}, {0xb0, {0x12055634}}, {0xb8, {0x40004000}}}, 0x1002082,
       true},
      {"21041", 0x1011, 0x0014, tulip_srom(MAC, MII_BLOCK), false,
       {{R_CSR12, {0xef01}}, {R_CSR13, {0, 0xef01, 1}}, {R_CSR14, {0xffffffff, 0xffff}},
        {R_CSR15, {8, 8}}},
       0x82422282, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make(c.vendor, c.device, c.srom);
    if (c.phy) d.add_phy(1);
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(mac(), "00:40:05:12:34:56");
    EXPECT_EQ(tulip.phy_count, c.phy ? 1u : 0u);
    for (auto& [reg, want] : c.writes) EXPECT_EQ(written(reg), want) << "register " << reg;
    EXPECT_EQ(d.csr(6), c.csr6);
    EXPECT_EQ(d.setup_frames.size(), c.setup_frame ? 1u : 0u);
    if (c.phy && c.vendor == 0x11ad && c.device == 0xc115) {
      EXPECT_EQ(d.phys[1][4], 0x05e1);  // the power-down bit joins the advertisement
    }
  }
  // The ASIX's bus mode.
  make(0x125b, 0x1400, plain);
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(written(R_CSR0).back(), 0x1a0a000u);
}

// A PNIC without PHYs whose autonegotiation has finished (CSR5 bit 4)
// takes its port and duplex from CSR23 and starts both paths with them.
TEST_F(Tulip, PnicAutonegotiationResult) {
  bytes srom(128, 0);
  std::memcpy(srom.data(), MAC, 6);
  struct {
    const char* what;
    uint32_t csr23;
    uint32_t port;
    words csr12, csr23_writes;
    uint32_t mode, csr6;
  } cases[] = {
      {"100baseTx-FD", 0x20000000, 5, {0x30, 0x33}, {0x1f078, 0x201f078, 0x1f868}, 0x1860200, 0x1862282},
      {"100baseTx", 0x40000000, 3, {0x30, 0x33}, {0x1f078, 0x201f078, 0x1f868}, 0x1860000, 0x1862082},
      {"10baseT-FD", 0x10000000, 4, {0x30, 0x32}, {0x1f078, 0x201f078}, 0x420200, 0x422282},
      {"nothing negotiated", 0, 0, {0x30}, {0x1f078, 0x201f078}, 0, 0x2082},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make(0x11ad, 0x0002, srom);
    d.csr5_status = 0x10;
    d.csr23_status = c.csr23;
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(tulip.port, c.port);
    EXPECT_EQ(written(R_CSR12), c.csr12);
    EXPECT_EQ(written(R_CSR23), c.csr23_writes);
    words csr6 = written(0x30);
    if (c.mode) {
      // Receive, then transmit too, in the negotiated mode.
      auto at = std::find(csr6.begin(), csr6.end(), c.mode | 2);
      ASSERT_NE(at, csr6.end());
      ASSERT_NE(at + 1, csr6.end());
      EXPECT_EQ(at[1], c.mode | 0x2002);
    }
    EXPECT_EQ(d.csr(6), c.csr6);
  }
}

// A 21040 takes its SIA settings from the per-port table: CSR14 and CSR15
// by bit 3 of the port's CSR13 value, which is written last with 0x8f01.
TEST_F(Tulip, T21040PortTable) {
  struct {
    uint32_t port;
    uint32_t csr13, csr14, csr15;
    int full_duplex;
  } cases[] = {{0, 0x8f03, 0xffff, 0}, {1, 0x8f0d, 0x705, 6, 0}, {2, 0x8f09, 0x705, 6, 0},
               {4, 0x8f05, 0xffff, 0, 1}, {12, 0x8f05, 0xffff, 0, 0}, {7, 0x8f01, 0xffff, 0, 0}};
  auto& d = make(0x1011, 0x0002);
  d.address_rom = {0x00, 0x00, 0xf8, 0x0a, 0x0b, 0x0c};
  ASSERT_EQ(probe(), 0);
  for (auto& c : cases) {
    SCOPED_TRACE(c.port);
    d.writes.clear();
    tulip.port = c.port;
    tulip.full_duplex = 0;
    tulip.op_mode = 0;
    tulip_select_media(1);
    EXPECT_EQ(written(0x58), words{0x6969});  // CSR11
    EXPECT_EQ(written(R_CSR13), (words{0, c.csr13}));
    EXPECT_EQ(written(R_CSR14), words{c.csr14});
    EXPECT_EQ(written(R_CSR15), words{c.csr15});
    EXPECT_EQ(tulip.full_duplex, c.full_duplex);
    EXPECT_EQ(tulip.op_mode, 0x20000u | (c.full_duplex ? 0x200u : 0u));
  }
}

// A 21041 switched to a port without a media table: CSR13-15 from its
// per-port tables, CSR13 last; ports above 4 take port 0's values.
TEST_F(Tulip, T21041PortTables) {
  struct {
    uint32_t port;
    uint32_t csr13, csr14, csr15;
  } cases[] = {{0, 0xef01, 0xffff, 8},   {1, 0xef09, 0xf7fd, 6}, {2, 0xef09, 0xf7fd, 0xe},
               {3, 0xef01, 0x7f3f, 8},   {4, 0xef09, 0x7f3d, 8}, {9, 0xef01, 0xffff, 8}};
  auto& d = make(0x1011, 0x0014, tulip_srom(MAC, {}));
  ASSERT_EQ(probe(), 0);
  for (auto& c : cases) {
    SCOPED_TRACE(c.port);
    d.writes.clear();
    tulip.port = c.port;
    tulip.op_mode = 0;
    tulip_select_media(1);
    EXPECT_EQ(written(R_CSR13), (words{0, c.csr13}));
    EXPECT_EQ(written(R_CSR14), words{c.csr14});
    EXPECT_EQ(written(R_CSR15), words{c.csr15});
    EXPECT_EQ(tulip.op_mode, 0x80020000u);
  }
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
