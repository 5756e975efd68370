// AR9300 calibration layout: the image rebuilt from templates and the
// compressed blocks of an EEPROM or OTP memory built here byte by byte
// (checksums, template references, patches at the image's end, lengths,
// chains that run off the memory), the interpolation, transmit power and
// board values against a chip that records its register writes.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "core/byteorder.h"
#include "drivers/wireless/ar9xxx_eeprom.h"

using namespace zuvo;

namespace {

struct chip {
  std::map<uint32_t, uint32_t> regs;
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  std::vector<uint16_t> eeprom = std::vector<uint16_t>(0x4000, 0xffff);
  std::vector<uint8_t> otp;  // empty: no OTP answers
  uint32_t otp_word = 0;
  uint32_t frozen = 0;  // a register that ignores writes

  void byte(int address, uint8_t v) {
    uint16_t& w = eeprom[size_t(address / 2)];
    w = address % 2 ? uint16_t((w & 0x00ff) | v << 8) : uint16_t((w & 0xff00) | v);
  }
  // A block placed from `address` downwards: header, data, checksum.
  int block(int address, int code, int reference, const std::vector<uint8_t>& data,
            bool good_sum = true) {
    int len = int(data.size());
    std::vector<uint8_t> b = {uint8_t(code << 5 | (reference & 0x1f)),
                              uint8_t((reference & 0x20) << 2 | ((len >> 4) & 0x7f)),
                              uint8_t((len & 0xf) << 4 | 2), 0};
    uint16_t sum = 0;
    for (uint8_t v : data) b.push_back(v), sum = uint16_t(sum + v);
    if (!good_sum) sum ^= 1;
    b.push_back(uint8_t(sum));
    b.push_back(uint8_t(sum >> 8));
    for (size_t i = 0; i < b.size(); i++) {
      if (!otp.empty())
        otp[size_t(address) - i] = b[i];
      else
        byte(address - int(i), b[i]);
    }
    return address - int(b.size());
  }
  void header(int address, int code, int reference, int len) {
    byte(address, uint8_t(code << 5 | (reference & 0x1f)));
    byte(address - 1, uint8_t((reference & 0x20) << 2 | ((len >> 4) & 0x7f)));
    byte(address - 2, uint8_t((len & 0xf) << 4 | 2));
    byte(address - 3, 0);
  }
  bool wrote(uint32_t reg) const {
    for (auto& w : writes)
      if (w.first == reg) return true;
    return false;
  }
};

chip* the_chip;

uint32_t reg_read(ar9xxx_hw*, uint32_t reg) {
  chip& c = *the_chip;
  if (!c.otp.empty()) {
    if (reg >= 0x14000 && reg < 0x14000 + c.otp.size()) c.otp_word = reg - 0x14000;
    if (reg == 0x15f18) return 4;
    if (reg == 0x15f1c) return load_le32(&c.otp[c.otp_word]);
  }
  return c.regs[reg];
}
void reg_write(ar9xxx_hw*, uint32_t v, uint32_t reg) {
  the_chip->writes.emplace_back(reg, v);
  if (reg != the_chip->frozen) the_chip->regs[reg] = v;
}
uint32_t reg_rmw(ar9xxx_hw* hw, uint32_t reg, uint32_t set, uint32_t clr) {
  uint32_t v = (the_chip->regs[reg] & ~clr) | set;
  reg_write(hw, v, reg);
  return v;
}
bool eeprom_read(ar9xxx_common*, uint32_t off, uint16_t* data) {
  if (off >= the_chip->eeprom.size()) return false;
  *data = the_chip->eeprom[off];
  return true;
}
const ar9xxx_bus_ops bus = {0, nullptr, eeprom_read, nullptr};

// Patch data: (offset step, bytes) pairs.
std::vector<uint8_t> patches(std::initializer_list<std::pair<int, std::vector<uint8_t>>> list) {
  std::vector<uint8_t> d;
  for (auto& p : list) {
    d.push_back(uint8_t(p.first));
    d.push_back(uint8_t(p.second.size()));
    d.insert(d.end(), p.second.begin(), p.second.end());
  }
  return d;
}

class Ar9300Eeprom : public ::testing::Test {
 protected:
  void SetUp() override {
    the_chip = &c;
    hw = std::make_unique<ar9xxx_hw>();
    hw->reg_ops.read = reg_read;
    hw->reg_ops.write = reg_write;
    hw->reg_ops.rmw = reg_rmw;
    hw->common.bus_ops = &bus;
    hw->hw_version.mac_version = AR9XXX_SREV_AR9300;
  }
  void TearDown() override { the_chip = nullptr; }
  int attach() { return ar9xxx_eeprom_attach(hw.get()); }
  uint32_t param(uint32_t id) { return hw->eep_ops->get_param(hw.get(), id); }
  ar9xxx_channel* channel(uint16_t freq, uint32_t mode) {
    ch = {};
    ch.channel = freq;
    ch.chan_mode = mode;
    ch.channel_flags = freq < 4000 ? AR9XXX_CHAN_2GHZ | AR9XXX_CHAN_OFDM
                                   : AR9XXX_CHAN_5GHZ | AR9XXX_CHAN_OFDM;
    return &ch;
  }

  chip c;
  std::unique_ptr<ar9xxx_hw> hw;
  ar9xxx_channel ch = {};
};

TEST_F(Ar9300Eeprom, NoBlockHeaderAnywhereFailsTheAttach) {
  EXPECT_EQ(attach(), AR9XXX_EIO);
  // Headers of all zeros fail the same way.
  std::fill(c.eeprom.begin(), c.eeprom.end(), 0);
  EXPECT_EQ(attach(), AR9XXX_EIO);
}

TEST_F(Ar9300Eeprom, PatchOfTheDefaultTemplate) {
  c.block(0x3ff, 3, 0, patches({{2, {0x00, 0x03, 0x7f, 0xaa, 0xbb, 0xcc}}, {0x18, {0x37}}}));
  ASSERT_EQ(attach(), 0);
  EXPECT_EQ(param(AR9XXX_EEP_MAC_LSW), 0x0003u);
  EXPECT_EQ(param(AR9XXX_EEP_MAC_MID), 0x7faau);
  EXPECT_EQ(param(AR9XXX_EEP_MAC_MSW), 0xbbccu);
  EXPECT_EQ(param(AR9XXX_EEP_TX_MASK), 3u);  // byte 0x20 patched to 0x37
  EXPECT_EQ(param(AR9XXX_EEP_RX_MASK), 7u);
  EXPECT_EQ(param(AR9XXX_EEP_OP_MODE), 3u);  // from the default template
  EXPECT_EQ(hw->eep_ops->version(hw.get()), 2);
  EXPECT_EQ(hw->eep_ops->check(hw.get()), 0);
}

TEST_F(Ar9300Eeprom, TemplateReferences) {
  // Reference 4 copies that board's template before patching; a reference
  // to no template leaves the image as the earlier blocks made it.
  int a = c.block(0x3ff, 3, 4, patches({{0x1c, {0x21, 0x00}}}));
  c.block(a, 3, 9, patches({{0x20, {0x11}}}));
  ASSERT_EQ(attach(), 0);
  EXPECT_EQ(param(AR9XXX_EEP_TX_MASK), 3u);  // template 4: 0x33
  EXPECT_EQ(param(AR9XXX_EEP_REG_0), 0x21u);
  EXPECT_EQ(ar9300_eeprom_tx_gain_type(hw.get()), 1);
  EXPECT_EQ(ar9300_eeprom_rx_gain_type(hw.get()), 0);
  EXPECT_EQ(memcmp(&hw->eeprom[8], "h116-041-f0000", 14), 0);
}

// The five templates as the board's blocks find them by their version,
// in the lookup order, with their identifying fields.
TEST_F(Ar9300Eeprom, TemplatesByVersion) {
  struct {
    uint8_t version;
    uint8_t mac[6];
    const char* text;
    uint8_t tx, rx, modes, features, tx_gain, rx_gain;
  } cases[] = {
      // The default template's MAC address is the maker's: an individual
      // address, 00 in its first byte.
      {2, {0x00, 0x02, 0x03, 0x04, 0x05, 0x06}, "", 7, 7, 3, 0x0c, 0, 0},
      {5, {0x00, 0x03, 0x7f, 0, 0, 0}, "x112-041-f0000", 7, 7, 3, 0x0d, 0, 0},
      {4, {0x00, 0x03, 0x7f, 0, 0, 0}, "h116-041-f0000", 3, 3, 3, 0x0d, 1, 0},
      {3, {0x00, 0x03, 0x7f, 0, 0, 0}, "h112-241-f0000", 7, 7, 3, 0x0d, 1, 0},
      {6, {0x00, 0x03, 0x7f, 0, 0, 0}, "x113-023-f0000", 7, 7, 1, 0x0d, 2, 1},
  };
  unsigned i = 0;
  for (auto& t : cases) {
    EXPECT_EQ(ar9300_eeprom_templates[i][0], 2) << int(t.version);
    EXPECT_EQ(ar9300_eeprom_templates[i++][1], t.version) << "lookup order";
    c = chip();
    // A block that changes nothing (one empty patch) against the template.
    c.block(0x3ff, 3, t.version, {0, 0});
    ASSERT_EQ(attach(), 0);
    uint8_t mac[6] = {uint8_t(param(AR9XXX_EEP_MAC_LSW) >> 8), uint8_t(param(AR9XXX_EEP_MAC_LSW)),
                      uint8_t(param(AR9XXX_EEP_MAC_MID) >> 8), uint8_t(param(AR9XXX_EEP_MAC_MID)),
                      uint8_t(param(AR9XXX_EEP_MAC_MSW) >> 8), uint8_t(param(AR9XXX_EEP_MAC_MSW))};
    EXPECT_EQ(memcmp(mac, t.mac, 6), 0) << int(t.version);
    char text[21] = {};
    memcpy(text, &hw->eeprom[0x08], 20);
    EXPECT_STREQ(text, t.text);
    EXPECT_EQ(param(AR9XXX_EEP_TX_MASK), t.tx) << int(t.version);
    EXPECT_EQ(param(AR9XXX_EEP_RX_MASK), t.rx) << int(t.version);
    EXPECT_EQ(param(AR9XXX_EEP_OP_MODE), t.modes) << int(t.version);
    EXPECT_EQ(hw->eeprom[0x2a], t.features) << int(t.version);
    EXPECT_EQ(param(AR9300_EEP_INTERNAL_REGULATOR), 0u) << int(t.version);
    EXPECT_EQ(param(AR9300_EEP_PAPRD), 0u) << int(t.version);
    EXPECT_EQ(ar9300_eeprom_tx_gain_type(hw.get()), t.tx_gain) << int(t.version);
    EXPECT_EQ(ar9300_eeprom_rx_gain_type(hw.get()), t.rx_gain) << int(t.version);
  }
}

// Every field the parameter queries and the family code read, at its
// image offset: a value patched there is what the driver answers.
TEST_F(Ar9300Eeprom, FieldOffsets) {
  struct {
    uint16_t offset;
    std::vector<uint8_t> bytes;
    uint32_t id;  // parameter id; 0: the check below reads it
    uint32_t want;
  } cases[] = {
      {0x01c, {0x34, 0x12}, AR9XXX_EEP_REG_0, 0x1234},
      {0x01e, {0x78, 0x56}, AR9XXX_EEP_REG_1, 0x5678},
      {0x020, {0x52}, AR9XXX_EEP_TX_MASK, 5},
      {0x020, {0x52}, AR9XXX_EEP_RX_MASK, 2},
      {0x021, {0x02}, AR9XXX_EEP_OP_MODE, 2},
      {0x023, {0x3d}, AR9XXX_EEP_RF_SILENT, 0x3d},
      {0x025, {0x5a}, AR9XXX_EEP_OP_CAP, 0x5a},
      {0x02a, {0x10}, AR9300_EEP_INTERNAL_REGULATOR, 1},
      {0x02a, {0x20}, AR9300_EEP_PAPRD, 1},
      {0x02b, {0x01}, AR9300_EEP_DRIVE_STRENGTH, 1},
      {0x02b, {0x08}, AR9300_EEP_CHAIN_MASK_REDUCE, 1},
      {0x031, {0x78, 0x56, 0x34, 0x12}, AR9300_EEP_SWREG, 0x12345678},
      {0x07c, {0xc9}, AR9XXX_EEP_ANT_DIV_CTL1, 0xc9},
      {0x030, {0x21}, 0, 0x21},                 // gain-table types
      {0x035 + 22, {0x11, 0x22}, 0, 0x2211},    // 2 GHz spur list
      {0x1a2 + 22, {0x33, 0x44}, 0, 0x4433},    // 5 GHz spur list
  };
  for (auto& t : cases) {
    c = chip();
    std::vector<uint8_t> patch = {uint8_t(t.offset & 0xff), uint8_t(t.bytes.size())};
    patch.insert(patch.end(), t.bytes.begin(), t.bytes.end());
    if (t.offset > 0xff) patch.insert(patch.begin(), {0xff, 0});
    if (t.offset > 0xff) patch[2] = uint8_t(t.offset - 0xff);
    c.block(0x3ff, 3, 0, patch);
    ASSERT_EQ(attach(), 0);
    uint32_t got;
    if (t.id)
      got = param(t.id);
    else if (t.offset == 0x030)
      got = uint32_t(ar9300_eeprom_tx_gain_type(hw.get()) << 4 | ar9300_eeprom_rx_gain_type(hw.get()));
    else
      got = load_le16(ar9300_eeprom_spur_list(hw.get(), t.offset < 0x100));
    EXPECT_EQ(got, t.want) << "offset 0x" << std::hex << t.offset;
  }
}

TEST_F(Ar9300Eeprom, PatchPastTheImageEndDropsTheRestOfItsBlock) {
  c.block(0x3ff, 3, 0,
          patches({{0x1c, {0x44}}, {0xff, {}}, {0xff, {}}, {0xff, {}}, {0xff, {}}, {0x26, {1, 2, 3}},
                   {0, {0x55}}}));
  ASSERT_EQ(attach(), 0);
  EXPECT_EQ(param(AR9XXX_EEP_REG_0), 0x44u);
  // 0x43f + 3 would pass the end, and the patch after it is dropped.
  EXPECT_EQ(memcmp(&hw->eeprom[0x400], &ar9300_eeprom_templates[0][0x400], 0x40), 0);
}

TEST_F(Ar9300Eeprom, BadChecksumSkipsOnlyThatBlock) {
  int a = c.block(0x3ff, 3, 0, patches({{0x1c, {0x66}}}), false);
  c.block(a, 3, 0, patches({{0x1e, {0x77}}}));
  ASSERT_EQ(attach(), 0);
  EXPECT_EQ(param(AR9XXX_EEP_REG_0), 0u);
  EXPECT_EQ(param(AR9XXX_EEP_REG_1), 0x77u);
}

TEST_F(Ar9300Eeprom, WholeImageBlockOnAr9485Only) {
  std::vector<uint8_t> whole(AR9300_EEPROM_SIZE, 0);
  whole[0] = 2;
  whole[0x21] = 2;  // 2 GHz only
  whole[0x20] = 0x11;
  // AR9485 probes the top at 0xfff and takes the 0x440-byte image.
  hw->hw_version.mac_version = AR9XXX_SREV_AR9485;
  c.block(0xfff, 0, 0, whole);
  ASSERT_EQ(attach(), 0);
  EXPECT_EQ(param(AR9XXX_EEP_OP_MODE), 2u);
  EXPECT_EQ(param(AR9XXX_EEP_TX_MASK), 1u);

  // On AR9300 such a length is too long: the header is stepped over four
  // bytes at a time, and the block below it is applied to the default
  // template.
  c = chip();
  hw->hw_version.mac_version = AR9XXX_SREV_AR9300;
  c.header(0x3ff, 0, 0, AR9300_EEPROM_SIZE);
  c.block(0x3fb, 3, 0, patches({{0x1c, {0x99}}}));
  ASSERT_EQ(attach(), 0);
  EXPECT_EQ(param(AR9XXX_EEP_OP_MODE), 3u);
  EXPECT_EQ(param(AR9XXX_EEP_REG_0), 0x99u);
}

TEST_F(Ar9300Eeprom, ChainBelowAddressZeroFailsTheRestore) {
  // Blocks down to the bottom, the last one longer than what is left.
  int a = c.block(0x1ff, 3, 0, patches({{0x1c, {0x12}}}));
  std::vector<uint8_t> data(size_t(a - 10), 0);
  c.block(a, 7, 0, data);  // ignored code, ends 4 bytes above 0
  c.header(4, 3, 0, 16);  // claims more bytes than are left below it
  EXPECT_EQ(attach(), AR9XXX_EIO);
  EXPECT_EQ(param(AR9XXX_EEP_REG_0), 0x12u);  // what was applied stays
}

TEST_F(Ar9300Eeprom, OtpHoldsTheBlocks) {
  c.otp.assign(0x400, 0);
  c.block(0x3ff, 3, 0, patches({{0x1c, {0x5a}}}));
  ASSERT_EQ(attach(), 0);
  EXPECT_EQ(param(AR9XXX_EEP_REG_0), 0x5au);
}

TEST(Ar9300Math, Interpolation) {
  const int32_t bins[3] = {5180, 5500, 5785};
  const int32_t values[3] = {10, 20, 5};
  EXPECT_EQ(ar9300_interpolate(5000, bins, values, 3), 10);   // below every bin
  EXPECT_EQ(ar9300_interpolate(5900, bins, values, 3), 5);    // above every bin
  EXPECT_EQ(ar9300_interpolate(5500, bins, values, 3), 20);
  EXPECT_EQ(ar9300_interpolate(5340, bins, values, 3), 15);
  const int32_t b2[2] = {0, 4}, v2[2] = {0, 1}, v3[2] = {0, -1};
  EXPECT_EQ(ar9300_interpolate(2, b2, v2, 2), 1);    // 0.5 rounds away from zero
  EXPECT_EQ(ar9300_interpolate(2, b2, v3, 2), -1);
  EXPECT_EQ(ar9300_interpolate(1, b2, v2, 2), 0);    // 0.25
  EXPECT_EQ(ar9300_interpolate(1, b2, v2, 0), -0x40000000);
}

class Ar9300Power : public Ar9300Eeprom {
 protected:
  // Flat targets of 40 (half-dB) on 2 GHz, groups numbered into the
  // HT entries (HT20 group g: 20 + g, HT40 group g: 30 + g).
  void image() {
    int a = 0x3ff;
    std::vector<uint8_t> d;
    auto put = [&](int off, std::vector<uint8_t> bytes) {
      static int pos;
      if (d.empty()) pos = 0;
      d.push_back(uint8_t(off - pos));
      d.push_back(uint8_t(bytes.size()));
      d.insert(d.end(), bytes.begin(), bytes.end());
      pos = off + int(bytes.size());
    };
    put(0x0c3, {112, 162, 112, 137, 162, 112, 137, 162, 112, 137, 162});
    put(0x0ce, std::vector<uint8_t>(8 + 12, 40));
    std::vector<uint8_t> ht(84);
    for (int f = 0; f < 3; f++)
      for (int g = 0; g < 14; g++) ht[size_t(14 * f + g)] = uint8_t(20 + g), ht[size_t(42 + 14 * f + g)] = uint8_t(30 + g);
    put(0x0e2, ht);
    a = c.block(a, 3, 0, d);
    (void)a;
    ASSERT_EQ(attach(), 0);
    hw->txchainmask = 1;
    hw->caps.tx_chainmask = 1;
  }
  uint32_t field(uint32_t reg, int shift) { return (c.regs[reg] >> shift) & 0x3f; }
};

TEST_F(Ar9300Power, RateRegistersWithoutCtl) {
  image();
  hw->eep_ops->set_txpower(hw.get(), channel(2437, AR9XXX_MODE_11NG_HT40PLUS), 0x10, 0, 70, 63, false);
  // The template's CTL edges (60 around 2437) and S = 63 lower nothing.
  EXPECT_EQ(field(0xa3c4, 0), 40u);
  EXPECT_EQ(field(0xa3c8, 0), 40u);
  EXPECT_EQ(field(0xa3c8, 8), 0u);  // bits 8-13 stay zero
  EXPECT_EQ(field(0xa3d0, 0), 20u);
  EXPECT_EQ(field(0xa3e8, 16), 30u + 12);  // entry 34: HT40 group 12
  EXPECT_EQ(field(0xa3ec, 16), 30u + 10);  // entry 32
  EXPECT_EQ(hw->txpower_limit, 30u);        // HT40: entry 22
  EXPECT_EQ(c.regs[0xa458], 0u);
  EXPECT_TRUE(c.wrote(0xa420));
  EXPECT_FALSE(c.wrote(0xb420));  // chain 1 not in the capability mask
}

TEST_F(Ar9300Power, RegulatoryCapAndTestMode) {
  image();
  c.writes.clear();
  hw->eep_ops->set_txpower(hw.get(), channel(2437, AR9XXX_MODE_11G), 0x10, 0, 70, 63, true);
  EXPECT_TRUE(c.writes.empty());
  EXPECT_EQ(hw->common.regulatory.max_power_level, 43u);  // largest entry: HT40 group 13
  hw->txchainmask = 3;  // two chains: the power limit drops by 6
  hw->eep_ops->set_txpower(hw.get(), channel(2437, AR9XXX_MODE_11G), 0x10, 0, 70, 30, false);
  EXPECT_EQ(field(0xa3c4, 0), 24u);
  EXPECT_EQ(field(0xa3d0, 0), 20u);  // HT20 below the limit
}

TEST_F(Ar9300Power, CtlLimitCarriesToTheNextMode) {
  image();
  // One 11g CTL (domain 0x10) with an edge of 32 at 2437, the template's
  // list ended after it; 11b and HT20 have none: 11b runs before any match
  // (63), HT20 keeps the 11g limit.
  int a = c.block(0x3ff - 127, 3, 0,
                  patches({{0xff, {}}, {0x37, {0x12, 0}}, {0x142 - 0x138, {137, 0xff}},
                           {0x172 - 0x144, {32}}}));
  (void)a;
  ASSERT_EQ(attach(), 0);
  hw->txchainmask = 1;
  hw->eep_ops->set_txpower(hw.get(), channel(2437, AR9XXX_MODE_11NG_HT20), 0x10, 0, 70, 63, false);
  EXPECT_EQ(field(0xa3c4, 0), 32u);       // legacy: the edge
  EXPECT_EQ(field(0xa3cc, 8), 40u);       // CCK entry 5: no limit yet
  EXPECT_EQ(field(0xa3e4, 24), 31u);      // HT20 group 11 under the limit
  EXPECT_EQ(field(0xa3e8, 8), 32u);       // group 13 (33) held to the 11g edge
  EXPECT_EQ(hw->txpower_limit, 20u);      // HT20: entry 8
}

TEST_F(Ar9300Power, PaprdLowersEachEntryOnce) {
  image();
  // PAPRD on, HT20 mask with MCS 0 and 1-3 set, scale 3.
  int a = c.block(0x3ff - 127, 3, 0,
                  patches({{0x2a, {0x2c}}, {0x35 + 53 - 0x2b, {0x0f, 0, 0, 3u << 1}}}));
  (void)a;
  ASSERT_EQ(attach(), 0);
  hw->eep_ops->set_txpower(hw.get(), channel(2437, AR9XXX_MODE_11NG_HT20), 0x10, 0, 70, 63, false);
  EXPECT_EQ(field(0xa3d0, 0), 20u - 3);  // entry 8: MCS 0
  EXPECT_EQ(field(0xa3d0, 8), 21u - 3);  // entry 9: MCS 1-3, lowered once
  EXPECT_EQ(field(0xa3d0, 16), 22u);     // entry 10 untouched
}

TEST_F(Ar9300Eeprom, Ar9300RegulatorAndAr9485VerifiedWrites) {
  int a = c.block(0x3ff, 3, 0, patches({{0x2a, {0x10}}, {0x31 - 0x2b, {0x78, 0x56, 0x34, 0x12}}}));
  (void)a;
  ASSERT_EQ(attach(), 0);
  hw->eep_ops->set_board_values(hw.get(), channel(2437, AR9XXX_MODE_11G));
  EXPECT_EQ(c.regs[0x7008], 0x12345678u);
  EXPECT_EQ(c.regs[0x700c] & 1, 1u);

  // AR9485: a register that never takes the value ends the sequence.
  c.writes.clear();
  hw->hw_version.mac_version = AR9XXX_SREV_AR9485;
  c.frozen = 0x16c40;
  hw->eep_ops->set_board_values(hw.get(), channel(2437, AR9XXX_MODE_11G));
  int writes_16c44 = 0;
  for (auto& w : c.writes) writes_16c44 += w.first == 0x16c44;
  EXPECT_EQ(writes_16c44, 1);  // the first step only
}

TEST_F(Ar9300Eeprom, Ar9485RegulatorOffWaitsAreBounded) {
  int a = c.block(0xfff, 3, 0, patches({{0x2a, {0x00}}}));
  (void)a;
  hw->hw_version.mac_version = AR9XXX_SREV_AR9485;
  ASSERT_EQ(attach(), 0);
  c.frozen = 0x16c40;  // bit 0 never reads back set
  hw->eep_ops->set_board_values(hw.get(), channel(2437, AR9XXX_MODE_11G));
  EXPECT_TRUE(c.wrote(0x16c44));
}

// Chains of random blocks under the top (codes, references, lengths,
// patch data and checksums of any value, now and then a raw header):
// the restore never leaves its buffer or the image, and the image it
// leaves drives board values and transmit power safely.
TEST_F(Ar9300Eeprom, RandomBlocksStayInBounds) {
  std::mt19937 rng(0x93);
  int restored = 0;
  for (int run = 0; run < 300; run++) {
    c = chip();
    bool is_9485 = run % 3 == 0;
    hw->hw_version.mac_version = is_9485 ? AR9XXX_SREV_AR9485 : AR9XXX_SREV_AR9300;
    int a = is_9485 ? 0xfff : 0x3ff;
    for (int b = int(rng() % 5); b >= 0 && a > 0x100; b--) {
      if (rng() % 8 == 0) {
        c.header(a, int(rng() % 8), int(rng() % 64), int(rng() % 0x800));
        a -= 4;
        continue;
      }
      std::vector<uint8_t> d(rng() % 0x60);
      for (auto& v : d) v = uint8_t(rng());
      a = c.block(a, rng() % 2 ? 3 : int(rng() % 8), int(rng() % 8), d, rng() % 4 != 0);
    }
    hw->txchainmask = rng() % 8;
    hw->rxchainmask = rng() % 8;
    hw->caps.tx_chainmask = uint8_t(rng() % 8);
    if (attach() != 0) continue;
    restored++;
    const uint16_t freqs[] = {2412, 5180, 5500, 5805};
    const uint32_t modes[] = {AR9XXX_MODE_11NG_HT40PLUS, AR9XXX_MODE_11A, AR9XXX_MODE_11NA_HT20,
                              AR9XXX_MODE_11NA_HT40MINUS};
    for (int k = 0; k < 4; k++) {
      hw->eep_ops->set_board_values(hw.get(), channel(freqs[k], modes[k]));
      hw->eep_ops->set_txpower(hw.get(), channel(freqs[k], modes[k]), uint16_t(rng() & 0xff), 0,
                               uint8_t(rng() % 64), 63, false);
    }
  }
  EXPECT_GT(restored, 100);
}

}  // namespace
