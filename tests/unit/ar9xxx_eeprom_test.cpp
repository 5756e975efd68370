// AR5416/AR9xxx calibration EEPROM: the power arithmetic, and the 4K,
// AR9287 and default layouts read from EEPROM images built here from the
// layouts' offsets (magic, byte order, checksum, versions), their board
// values and per-rate transmit power, against a chip that records what is
// written to its registers.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/byteorder.h"
#include "drivers/wireless/ar9xxx_eeprom.h"

using namespace zuvo;

namespace {

// Registers that keep what is written, and a write log; EEPROM words
// behind the bus operation, with an optional word that fails to read.
struct chip {
  std::map<uint32_t, uint32_t> regs;
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  std::vector<uint16_t> eeprom = std::vector<uint16_t>(2048, 0xffff);
  int bad_word = -1;

  bool wrote(uint32_t reg) const {
    for (auto& w : writes)
      if (w.first == reg) return true;
    return false;
  }
  uint32_t last(uint32_t reg) const {
    uint32_t v = 0;
    for (auto& w : writes)
      if (w.first == reg) v = w.second;
    return v;
  }
};

chip* the_chip;

uint32_t reg_read(ar9xxx_hw*, uint32_t reg) { return the_chip->regs[reg]; }
void reg_write(ar9xxx_hw*, uint32_t v, uint32_t reg) {
  the_chip->regs[reg] = v;
  the_chip->writes.emplace_back(reg, v);
}
uint32_t reg_rmw(ar9xxx_hw* hw, uint32_t reg, uint32_t set, uint32_t clr) {
  uint32_t v = (the_chip->regs[reg] & ~clr) | set;
  reg_write(hw, v, reg);
  return v;
}
bool eeprom_read(ar9xxx_common*, uint32_t off, uint16_t* data) {
  if (off >= the_chip->eeprom.size() || int(off) == the_chip->bad_word) return false;
  *data = the_chip->eeprom[off];
  return true;
}
const ar9xxx_bus_ops bus = {0, nullptr, eeprom_read, nullptr};

// One layout's geometry: where its image sits and which fields a swapped
// image has swapped back.
struct layout {
  const char* name;
  uint32_t mac;
  uint32_t first_word;
  uint32_t words;
  std::vector<uint16_t> u16_fields;
  std::vector<uint16_t> u32_fields;
};

std::vector<uint16_t> spur(uint16_t base) {
  return {base, uint16_t(base + 4), uint16_t(base + 8), uint16_t(base + 12), uint16_t(base + 16)};
}
std::vector<uint16_t> cat(std::vector<uint16_t> a, const std::vector<uint16_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
const std::vector<uint16_t> base16 = {0x00, 0x02, 0x04, 0x08, 0x0a, 0x14, 0x16, 0x18};

const layout L4K = {"4k", AR9XXX_SREV_AR9285, 64, 188, cat(base16, spur(0x64)), {0x34, 0x38}};
const layout L9287 = {"9287", AR9XXX_SREV_AR9287, 128, 363, cat(base16, spur(0xaf)),
                      {0x60, 0x64, 0x68}};
const layout LDEF = {"def", AR9XXX_SREV_AR9280, 256, 1628,
                     cat(cat(cat(cat(base16, {0xc8, 0xca, 0xcc}), spur(0xd4)), {0x130, 0x132, 0x134}),
                         spur(0x13c)),
                     {0x80, 0x84, 0x88, 0x8c, 0xe8, 0xec, 0xf0, 0xf4}};

class Ar9xxxEeprom : public ::testing::Test {
 protected:
  void SetUp() override {
    the_chip = &c;
    hw.reset(new ar9xxx_hw());
    hw->reg_ops.read = reg_read;
    hw->reg_ops.write = reg_write;
    hw->reg_ops.rmw = reg_rmw;
    hw->common.ah = hw.get();
    hw->common.bus_ops = &bus;
    hw->common.ops = &hw->reg_ops;
  }
  void TearDown() override { the_chip = nullptr; }

  // A valid image of the layout: length, version 14.minor, MAC address,
  // regulatory domain; `set` adjusts fields before the checksum is made.
  std::vector<uint8_t> image(const layout& l, uint16_t minor) {
    std::vector<uint8_t> img(2 * l.words, 0);
    store_le16(&img[0], uint16_t(2 * l.words));
    store_le16(&img[4], uint16_t(0xe000 | minor));
    const uint8_t mac[6] = {0x00, 0x03, 0x7f, 0x11, 0x22, 0x33};
    memcpy(&img[0x0c], mac, 6);
    store_le16(&img[0x08], 0x0010);
    img[0x12] = 1;
    img[0x13] = 1;
    return img;
  }
  static void seal(std::vector<uint8_t>& img, uint32_t words) {
    store_le16(&img[2], 0);
    uint16_t x = 0;
    for (uint32_t i = 0; i < words; i++) x ^= load_le16(&img[2 * i]);
    store_le16(&img[2], uint16_t(x ^ 0xffff));
  }
  // Puts the image in the EEPROM in host order, or in the byte-swapped
  // form a check repairs: every word swapped except the listed fields.
  void burn(const layout& l, std::vector<uint8_t> img, bool swapped = false) {
    uint32_t words = std::min<uint32_t>(l.words, load_le16(&img[0]) / 2u);
    if (!swapped) {
      seal(img, words);
      c.eeprom[0] = AR9XXX_EEPROM_MAGIC;
    } else {
      for (uint16_t f : l.u16_fields) store_le16(&img[f], swap16(load_le16(&img[f])));
      for (uint16_t f : l.u32_fields) store_le32(&img[f], swap32(load_le32(&img[f])));
      seal(img, words);
      for (uint32_t i = 0; i < l.words; i++) store_le16(&img[2 * i], swap16(load_le16(&img[2 * i])));
      c.eeprom[0] = AR9XXX_EEPROM_MAGIC_SWAPPED;
    }
    for (uint32_t i = 0; i < l.words; i++) c.eeprom[l.first_word + i] = load_le16(&img[2 * i]);
  }
  int attach(const layout& l) {
    hw->hw_version.mac_version = l.mac;
    return ar9xxx_eeprom_attach(hw.get());
  }
  uint32_t param(uint32_t id) { return hw->eep_ops->get_param(hw.get(), id); }
  ar9xxx_channel* channel(uint16_t freq, uint32_t mode) {
    ch = {};
    ch.channel = freq;
    ch.chan_mode = mode;
    ch.channel_flags = (mode & 0x80) ? AR9XXX_CHAN_2GHZ | AR9XXX_CHAN_OFDM
                                     : AR9XXX_CHAN_5GHZ | AR9XXX_CHAN_OFDM;
    return &ch;
  }

  chip c;
  std::unique_ptr<ar9xxx_hw> hw;
  ar9xxx_channel ch = {};
};

// ---- Arithmetic ----------------------------------------------------------

TEST(Ar9xxxEepromMath, FrequencyBinsAndInterpolation) {
  EXPECT_EQ(ar9xxx_fbin_to_freq(112, true), 2412);
  EXPECT_EQ(ar9xxx_fbin_to_freq(36, false), 4980);
  EXPECT_EQ(ar9xxx_fbin_to_freq(0xff, true), 0xff);
  EXPECT_EQ(ar9xxx_freq_to_fbin(2412, true), 112);
  EXPECT_EQ(ar9xxx_freq_to_fbin(5180, false), 76);
  EXPECT_EQ(ar9xxx_interpolate(5, 5, 5, 7, 100), 7);
  EXPECT_EQ(ar9xxx_interpolate(3, 0, 4, 0, 10), 7);    // 7.5 truncated
  EXPECT_EQ(ar9xxx_interpolate(3, 0, 4, 0, -10), -7);  // toward zero
}

TEST(Ar9xxxEepromMath, BracketSearch) {
  const uint8_t list[] = {10, 20, 30, 40};
  struct { uint8_t t; uint16_t l, r; bool exact; } cases[] = {
      {5, 0, 0, true}, {10, 0, 0, true}, {45, 3, 3, true}, {40, 3, 3, true},
      {20, 1, 1, true}, {25, 1, 2, false}, {11, 0, 1, false},
  };
  for (auto& k : cases) {
    uint16_t l = 9, r = 9;
    EXPECT_EQ(ar9xxx_find_bracket(k.t, list, 4, &l, &r), k.exact) << int(k.t);
    EXPECT_EQ(l, k.l) << int(k.t);
    EXPECT_EQ(r, k.r) << int(k.t);
  }
  uint16_t l = 9, r = 9;
  EXPECT_TRUE(ar9xxx_find_bracket(50, list, 0, &l, &r));  // nothing to read past
  EXPECT_EQ(l, 0);
  EXPECT_EQ(r, 0);
}

TEST(Ar9xxxEepromMath, BandEdgeLimit) {
  // 2412 (power 30), 2437 (40, flagged), 2462 (50, unflagged), end.
  const uint8_t edges[] = {112, 30, 137, 0x40 | 40, 162, 50, 0xff, 0};
  EXPECT_EQ(ar9xxx_get_max_edge_power(2412, edges, true, 4), 30);
  EXPECT_EQ(ar9xxx_get_max_edge_power(2450, edges, true, 4), 40);  // flag carries it on
  EXPECT_EQ(ar9xxx_get_max_edge_power(2420, edges, true, 4), 63);  // unflagged edge before
  EXPECT_EQ(ar9xxx_get_max_edge_power(2470, edges, true, 4), 63);  // past the last edge
  EXPECT_EQ(ar9xxx_get_max_edge_power(2462, edges, true, 2), 63);  // beyond the count
}

TEST(Ar9xxxEepromMath, VpdTable) {
  const uint8_t pwr[] = {10, 20, 30, 40, 50};
  const uint8_t vpd[] = {100, 120, 140, 160, 180};
  uint8_t t[AR9XXX_VPD_SIZE] = {};
  ar9xxx_fill_vpd_table(10, 50, pwr, vpd, 5, t);
  EXPECT_EQ(t[0], 100);
  EXPECT_EQ(t[1], 104);  // power 12
  EXPECT_EQ(t[20], 180);
  // Powers beyond the 64-entry table are not written past it, and a
  // single intercept gives its one VPD value.
  uint8_t big[AR9XXX_VPD_SIZE + 8];
  memset(big, 0xee, sizeof big);
  ar9xxx_fill_vpd_table(0, 254, pwr, vpd, 5, big);
  EXPECT_EQ(big[AR9XXX_VPD_SIZE], 0xee);
  ar9xxx_fill_vpd_table(10, 20, pwr, vpd, 1, t);
  EXPECT_EQ(t[0], 100);
  EXPECT_EQ(t[5], 100);
}

// ---- Layout choice and checks -----------------------------------------------

TEST_F(Ar9xxxEeprom, LayoutChosenByMacVersion) {
  struct { uint32_t mac; const ar9xxx_eeprom_ops* ops; } cases[] = {
      {0x0d, &ar9xxx_eeprom_def_ops},  {0x0c, &ar9xxx_eeprom_def_ops},
      {0x40, &ar9xxx_eeprom_def_ops},  {0x80, &ar9xxx_eeprom_def_ops},
      {0xc0, &ar9xxx_eeprom_4k_ops},   {0x140, &ar9xxx_eeprom_4k_ops},
      {0x180, &ar9xxx_eeprom_9287_ops}, {0x1c0, &ar9300_eeprom_ops},
      {0x240, &ar9300_eeprom_ops},
  };
  for (auto& k : cases) {
    hw->hw_version.mac_version = k.mac;
    EXPECT_EQ(ar9xxx_eeprom_attach(hw.get()), k.ops == &ar9300_eeprom_ops ? AR9XXX_EIO
                                                                          : AR9XXX_EINVAL);
    EXPECT_EQ(hw->eep_ops, k.ops) << std::hex << k.mac;
  }
}

class Ar9xxxLayouts : public Ar9xxxEeprom, public ::testing::WithParamInterface<const layout*> {};

TEST_P(Ar9xxxLayouts, GoodImageInEitherByteOrder) {
  const layout& l = *GetParam();
  for (bool swapped : {false, true}) {
    auto img = image(l, 22);
    store_le16(&img[0x18], 0x1234);   // capabilities
    store_le16(&img[0x0a], 0xabcd);   // regulatory domain 1
    burn(l, img, swapped);
    ASSERT_EQ(attach(l), 0) << l.name << " swapped " << swapped;
    EXPECT_EQ(hw->eep_ops->version(hw.get()), 14);
    EXPECT_EQ(hw->eep_ops->revision(hw.get()), 22);
    EXPECT_EQ(param(AR9XXX_EEP_MAC_LSW), 0x0003u);
    EXPECT_EQ(param(AR9XXX_EEP_MAC_MID), 0x7f11u);
    EXPECT_EQ(param(AR9XXX_EEP_MAC_MSW), 0x2233u);
    EXPECT_EQ(param(AR9XXX_EEP_REG_0), 0x10u);
    EXPECT_EQ(param(AR9XXX_EEP_REG_1), 0xabcdu);
    EXPECT_EQ(param(AR9XXX_EEP_OP_CAP), 0x1234u);
    EXPECT_EQ(param(AR9XXX_EEP_MINOR_REV), 22u);
    EXPECT_EQ(param(99), 0u);
  }
}

TEST_P(Ar9xxxLayouts, BadImagesRefused) {
  const layout& l = *GetParam();
  struct { const char* what; int want; } cases[] = {
      {"magic", AR9XXX_EINVAL}, {"checksum", AR9XXX_EINVAL}, {"major", AR9XXX_EINVAL},
      {"minor 0", AR9XXX_EINVAL}, {"magic unreadable", AR9XXX_EIO}, {"image unreadable", AR9XXX_EIO},
  };
  for (auto& k : cases) {
    c = chip();
    auto img = image(l, std::string(k.what) == "minor 0" ? 0 : 5);
    if (std::string(k.what) == "major") store_le16(&img[4], 0xd005);
    burn(l, img);
    if (std::string(k.what) == "magic") c.eeprom[0] = 0x1234;
    if (std::string(k.what) == "checksum") c.eeprom[l.first_word + 3] ^= 0x0100;
    if (std::string(k.what) == "magic unreadable") c.bad_word = 0;
    if (std::string(k.what) == "image unreadable") c.bad_word = int(l.first_word + l.words - 1);
    EXPECT_EQ(attach(l), k.want) << l.name << " " << k.what;
  }
}

TEST_P(Ar9xxxLayouts, LengthBoundsTheChecksum) {
  const layout& l = *GetParam();
  // A short length sums only the words it covers; one past the image sums
  // the whole image and no more.
  auto img = image(l, 5);
  store_le16(&img[0], 64);
  burn(l, img);
  c.eeprom[l.first_word + 40] ^= 0x5555;  // outside the 32 summed words
  EXPECT_EQ(attach(l), 0);
  img = image(l, 5);
  store_le16(&img[0], 0xfffe);
  burn(l, img);
  c.eeprom[l.first_word + l.words] = 0x0001;  // the word after the image
  EXPECT_EQ(attach(l), 0);
  c.eeprom[l.first_word + l.words - 1] ^= 0x0001;
  EXPECT_EQ(attach(l), AR9XXX_EINVAL);
}

INSTANTIATE_TEST_SUITE_P(All, Ar9xxxLayouts, ::testing::Values(&L4K, &L9287, &LDEF),
                         [](const auto& info) { return std::string(info.param->name); });

// ---- Parameters per layout ---------------------------------------------------

TEST_F(Ar9xxxEeprom, FourKParameters) {
  for (uint16_t minor : {18, 19}) {
    auto img = image(L4K, minor);
    img[0x1f] = 1;     // TX gain type
    img[0x47] = 0xf0;  // noise floor -16
    img[0x4d] = 0x52;  // OB 0 = 2
    img[0x4e] = 0x73;  // DB1 1 = 7
    img[0x5b] = 0x60;  // antenna-diversity control 1 = 6
    burn(L4K, img);
    ASSERT_EQ(attach(L4K), 0);
    EXPECT_EQ(param(AR9XXX_EEP_TXGAIN_TYPE), minor > 18 ? 1u : 0u);
    EXPECT_EQ(int32_t(param(AR9XXX_EEP_NFTHRESH_2)), -16);
    EXPECT_EQ(param(AR9XXX_EEP_OB_2), 2u);
    EXPECT_EQ(param(AR9XXX_EEP_DB_2), 7u);
    EXPECT_EQ(param(AR9XXX_EEP_ANT_DIV_CTL1), 6u);
    EXPECT_EQ(int32_t(param(AR9XXX_EEP_PWR_TABLE_OFFSET)), -5);
  }
}

TEST_F(Ar9xxxEeprom, Ar9287Parameters) {
  for (uint16_t minor : {1, 2, 3}) {
    auto img = image(L9287, minor);
    img[0x1e] = 4;
    img[0x1f] = 1;
    img[0x20] = 0xfe;
    img[0x21] = 0xfd;  // -3
    img[0x22] = 0x05;
    burn(L9287, img);
    ASSERT_EQ(attach(L9287), 0);
    EXPECT_EQ(param(AR9XXX_EEP_DEV_TYPE), 4u);
    EXPECT_EQ(param(AR9XXX_EEP_OL_PWRCTRL), 1u);
    EXPECT_EQ(int32_t(param(AR9XXX_EEP_TEMPSENSE_SLOPE)), minor >= 2 ? -3 : 0);
    EXPECT_EQ(param(AR9XXX_EEP_TEMPSENSE_SLOPE_PAL_ON), minor >= 3 ? 5u : 0u);
    EXPECT_EQ(param(AR9XXX_EEP_PWR_TABLE_OFFSET), 0u);
  }
}

TEST_F(Ar9xxxEeprom, DefaultParametersFollowTheMinorRevision) {
  struct { uint16_t minor; uint32_t ol, rc, dac, fracn; int32_t offset; } cases[] = {
      {18, 0, 0, 0, 0, -5}, {19, 1, 7, 0, 0, -5}, {20, 1, 7, 1, 0, -5},
      {21, 1, 7, 1, 0, 3},  {22, 1, 7, 1, 1, 3},
  };
  for (auto& k : cases) {
    auto img = image(LDEF, k.minor);
    img[0x23] = 1;
    img[0x24] = 1;
    img[0x27] = 7;
    img[0x29] = 3;
    img[0x2a] = 1;
    img[0xe8 + 0x23] = 0xe0;  // 2 GHz noise floor
    img[0x80 + 0x2f] = 5;     // 5 GHz OB
    burn(LDEF, img);
    ASSERT_EQ(attach(LDEF), 0);
    EXPECT_EQ(param(AR9XXX_EEP_OL_PWRCTRL), k.ol) << k.minor;
    EXPECT_EQ(param(AR9XXX_EEP_RC_CHAIN_MASK), k.rc) << k.minor;
    EXPECT_EQ(param(AR9XXX_EEP_DAC_HPWR_5G), k.dac) << k.minor;
    EXPECT_EQ(param(AR9XXX_EEP_FRAC_N_5G), k.fracn) << k.minor;
    EXPECT_EQ(int32_t(param(AR9XXX_EEP_PWR_TABLE_OFFSET)), k.offset) << k.minor;
    EXPECT_EQ(int32_t(param(AR9XXX_EEP_NFTHRESH_2)), -32);
    EXPECT_EQ(param(AR9XXX_EEP_OB_5), 5u);
  }
}

TEST_F(Ar9xxxEeprom, DefaultCheckSetsTheAnTop2FixUp) {
  struct { uint16_t devid; uint16_t minor; uint8_t pwdclk; bool fixup; } cases[] = {
      {0x0029, 11, 0, true}, {0x0029, 10, 0, false}, {0x0029, 11, 1, false}, {0x002a, 11, 0, false},
  };
  for (auto& k : cases) {
    hw->need_an_top2_fixup = false;
    hw->hw_version.devid = k.devid;
    auto img = image(LDEF, k.minor);
    img[0x1f] = k.pwdclk;
    burn(LDEF, img);
    ASSERT_EQ(attach(LDEF), 0);
    EXPECT_EQ(hw->need_an_top2_fixup, k.fixup) << k.devid << " " << k.minor;
  }
}

TEST_F(Ar9xxxEeprom, SpurChannelsOnlyInEepromSpurMode) {
  auto img = image(LDEF, 5);
  store_le16(&img[0xe8 + 0x54 + 4], 2437);
  store_le16(&img[0x80 + 0x54 + 4], 5200);
  burn(LDEF, img);
  ASSERT_EQ(attach(LDEF), 0);
  EXPECT_EQ(hw->eep_ops->spur_channel(hw.get(), 1, true), AR9XXX_NO_SPUR);
  hw->config.spurmode = 2;
  EXPECT_EQ(hw->eep_ops->spur_channel(hw.get(), 1, true), 2437);
  EXPECT_EQ(hw->eep_ops->spur_channel(hw.get(), 1, false), 5200);
  EXPECT_EQ(hw->eep_ops->spur_channel(hw.get(), 9, false), AR9XXX_NO_SPUR);
}

// ---- Board values ----------------------------------------------------------------

TEST_F(Ar9xxxEeprom, FourKBoardValuesByMinorRevision) {
  for (uint16_t minor : {1, 2, 3}) {
    c.writes.clear();
    c.regs.clear();
    auto img = image(L4K, minor);
    img[0x3e] = 30;  // TX/RX attenuation
    img[0x3f] = 9;   // RX/TX margin
    img[0x53] = 4;   // bsw attenuation
    img[0x50] = 0x11;
    burn(L4K, img);
    ASSERT_EQ(attach(L4K), 0);
    hw->eep_ops->set_board_values(hw.get(), channel(2412, AR9XXX_MODE_11NG_HT40PLUS));
    EXPECT_EQ((c.regs[0x9848] >> 7) & 0x7f, minor >= 3 ? 30u : 23u) << minor;
    EXPECT_EQ((c.regs[0xa848] >> 14) & 0x7f, 9u);
    EXPECT_EQ(c.wrote(0xa20c), minor >= 3);
    EXPECT_EQ(c.wrote(0xb20c), minor >= 3);
    EXPECT_EQ(c.wrote(0x9824), minor >= 2);
  }
}

TEST_F(Ar9xxxEeprom, DefaultBoardValuesPerChain) {
  // AR9280 programs chains 0 and 1; AR5416 revision 1 with chain mask 5
  // puts chain 1 at offset 0x2000 and chain 2 at 0x1000.
  auto img = image(LDEF, 14);
  for (int ch = 0; ch < 3; ch++) store_le32(&img[0xe8 + 4 * ch], 0x100u + ch);
  burn(LDEF, img);
  ASSERT_EQ(attach(LDEF), 0);
  hw->eep_ops->set_board_values(hw.get(), channel(2412, AR9XXX_MODE_11G));
  EXPECT_EQ(c.last(0x9960), 0x100u);
  EXPECT_EQ(c.last(0xa960), 0x101u);
  EXPECT_FALSE(c.wrote(0xb960));

  c = chip();
  auto img2 = image(LDEF, 14);
  for (int ch = 0; ch < 3; ch++) store_le32(&img2[0xe8 + 4 * ch], 0x100u + ch);
  burn(LDEF, img2);
  hw->hw_version.mac_version = AR9XXX_SREV_AR5416;
  hw->hw_version.mac_rev = 1;
  hw->txchainmask = 5;
  ASSERT_EQ(ar9xxx_eeprom_attach(hw.get()), 0);
  hw->eep_ops->set_board_values(hw.get(), channel(2412, AR9XXX_MODE_11G));
  EXPECT_EQ(c.last(0x9960), 0x100u);
  EXPECT_EQ(c.last(0xb960), 0x101u);
  EXPECT_EQ(c.last(0xa960), 0x102u);
}

TEST_F(Ar9xxxEeprom, Ar9160AddacTakesTheXpaBiasLevel) {
  // The built-in table stays as it is; the writable buffer takes its place
  // with the level in row 7 (2 GHz), column 1, bits 3-4.
  const std::vector<uint32_t> table(8 * 2, 0x5a);
  std::vector<uint32_t> buf(8 * 2, 0);
  hw->rf_banks.addac = buf.data();
  struct { uint16_t minor; uint8_t level; uint16_t freq; int want; } cases[] = {
      {6, 2, 2412, -1},       // revision below 7: untouched
      {7, 2, 2412, 2},        // level used directly
      {7, 0xff, 2437, 1},     // from the frequency list: entry 1 (fbin 130) applies
      {7, 0xff, 2420, 3},     // below entry 1: entry 0's level
  };
  for (auto& k : cases) {
    hw->ini[AR9XXX_INI_ADDAC] = {table.data(), 8, 2};
    buf.assign(16, 0);
    auto img = image(LDEF, k.minor);
    img[0xe8 + 0x31] = k.level;
    store_le16(&img[0xe8 + 0x48], 3u << 14 | 100);
    store_le16(&img[0xe8 + 0x4a], 1u << 14 | 130);
    store_le16(&img[0xe8 + 0x4c], 0);
    burn(LDEF, img);
    hw->hw_version.mac_version = AR9XXX_SREV_AR9160;
    ASSERT_EQ(ar9xxx_eeprom_attach(hw.get()), 0);
    hw->eep_ops->set_addac(hw.get(), channel(k.freq, AR9XXX_MODE_11G));
    const ar9xxx_ini_array& a = hw->ini[AR9XXX_INI_ADDAC];
    EXPECT_EQ(table[7 * 2 + 1], 0x5au);
    if (k.want < 0) {
      EXPECT_EQ(a.cells, table.data());
      continue;
    }
    ASSERT_EQ(a.cells, buf.data()) << k.minor;
    EXPECT_EQ(buf[7 * 2 + 1], (0x5au & ~0x18u) | uint32_t(k.want) << 3) << int(k.level) << " " << k.freq;
    EXPECT_EQ(buf[6 * 2 + 1], 0x5au);
  }
}

// ---- Transmit power ---------------------------------------------------------------

class Ar9xxxTxPower : public Ar9xxxEeprom {
 protected:
  // A 4K image with flat targets of 50 (half-dB) and two CTL entries for
  // 11g, each with a band edge at 2412: limits 40 and 30.
  void four_k(uint8_t ctl0, uint8_t ctl1, uint16_t minor = 5) {
    auto img = image(L4K, minor);
    img[0x48] = 0x9;  // PD gains 3 and 0
    img[0x4c] = 4;
    for (int e = 0; e < 3; e++) {
      uint8_t fb = uint8_t(112 + 25 * e);
      img[0x78 + e] = fb;
      for (int g = 0; g < 2; g++)
        for (int i = 0; i < 5; i++) {
          img[0x7b + 20 * e + 5 * g + i] = uint8_t(10 + 10 * i);
          img[0x7b + 20 * e + 10 + 5 * g + i] = uint8_t(20 + 30 * i);
        }
      for (int k = 0; k < 4; k++) {
        img[0xb7 + 5 * e] = fb, img[0xb7 + 5 * e + 1 + k] = 50;
        img[0xc6 + 5 * e] = fb, img[0xc6 + 5 * e + 1 + k] = 50;
      }
      img[0xd5 + 9 * e] = fb;
      img[0xf0 + 9 * e] = fb;
      for (int k = 0; k < 8; k++) img[0xd5 + 9 * e + 1 + k] = img[0xf0 + 9 * e + 1 + k] = 50;
    }
    img[0x10b] = ctl0;
    img[0x10c] = ctl1;
    img[0x117] = 112, img[0x118] = 40, img[0x119] = 0xff;
    img[0x11f] = 112, img[0x120] = 30, img[0x121] = 0xff;
    burn(L4K, img);
    ASSERT_EQ(attach(L4K), 0);
    hw->hw_version.mac_version = AR9XXX_SREV_AR9285;
    hw->txchainmask = 1;
  }
  uint32_t ofdm6() { return c.last(0x9934) & 0x3f; }
  uint32_t mcs0() { return c.last(0xa38c) & 0x3f; }
  void txpower(uint16_t ctl, bool test = false, uint32_t mode = AR9XXX_MODE_11G) {
    c.writes.clear();
    hw->eep_ops->set_txpower(hw.get(), channel(2412, mode), ctl, 0, 60, 63, test);
  }
};

TEST_F(Ar9xxxTxPower, CtlFirstMatchOrSmallestWithoutDomain) {
  four_k(0x12, 0x32);  // both 11g (mode bits 2), domains 0x10 and 0x30
  txpower(0x10);
  EXPECT_EQ(ofdm6(), 40u + 10);  // first match, then the AR9280-and-later step
  EXPECT_EQ(mcs0(), 40u + 10);   // HT20 has no CTL: the 11g limit carries on
  txpower(0x30);
  EXPECT_EQ(ofdm6(), 30u + 10);
  txpower(0xe0);  // no domain: the smallest of the entries matching (c & 0xf) | 0xe0
  EXPECT_EQ(ofdm6(), 30u + 10);
}

TEST_F(Ar9xxxTxPower, OldEepromStartsEveryModeAfresh) {
  four_k(0x12, 0, 2);  // version 14 revision 2
  txpower(0x10);
  EXPECT_EQ(ofdm6(), 40u + 10);
  EXPECT_EQ(mcs0(), 50u + 10);  // no carried limit: the target itself
}

TEST_F(Ar9xxxTxPower, RegulatoryPowerCapsAndTestModeWritesNoRates) {
  four_k(0x12, 0);
  c.writes.clear();
  hw->eep_ops->set_txpower(hw.get(), channel(2412, AR9XXX_MODE_11G), 0x10, 0, 20, 63, false);
  EXPECT_EQ(ofdm6(), 20u + 10);
  EXPECT_EQ(hw->common.regulatory.max_power_level, 20u);  // entry 0
  txpower(0x10, true);
  EXPECT_FALSE(c.wrote(0x9934));
  EXPECT_FALSE(c.wrote(0xa38c));
  EXPECT_TRUE(c.wrote(0xa26c));  // the power detector is still programmed
  EXPECT_TRUE(c.wrote(0xa280));
  EXPECT_EQ(hw->common.regulatory.max_power_level, 50u);  // largest entry, CCK unlimited
}

TEST_F(Ar9xxxTxPower, PowerDetectorGainsAndTable) {
  four_k(0x12, 0);
  txpower(0x10);
  uint32_t tpcrg1 = c.regs[0xa258];
  EXPECT_EQ((tpcrg1 >> 14) & 3, 1u);  // two gains
  EXPECT_EQ((tpcrg1 >> 16) & 3, 3u);
  EXPECT_EQ((tpcrg1 >> 18) & 3, 0u);
  uint32_t tpcrg5 = c.last(0xa26c);
  EXPECT_EQ(tpcrg5 & 0xf, 4u);                 // overlap
  EXPECT_EQ((tpcrg5 >> 16) & 0x3f, 58u);       // unused boundaries: 58 on the 4K layout
  EXPECT_EQ((tpcrg5 >> 22) & 0x3f, 58u);
  int pdadc_regs = 0;
  for (auto& w : c.writes) pdadc_regs += w.first >= 0xa280 && w.first < 0xa300;
  EXPECT_EQ(pdadc_regs, 32);
}

TEST_F(Ar9xxxTxPower, PdadcTableAlwaysFull) {
  // Piers: below the first, between, above the last: 128 entries and 4
  // boundaries every time, the edges taking the first and last pier.
  four_k(0x12, 0);
  uint16_t b[4];
  uint8_t below[128], at_first[128], above[128], at_last[128];
  const uint8_t* data = &hw->eeprom[0x7b];
  const uint8_t* fbins = &hw->eeprom[0x78];
  ar9xxx_get_gain_boundaries_pdadcs(hw.get(), channel(2400, AR9XXX_MODE_11G), data, fbins, 3, 4, b,
                                    below, 2);
  ar9xxx_get_gain_boundaries_pdadcs(hw.get(), channel(2412, AR9XXX_MODE_11G), data, fbins, 3, 4, b,
                                    at_first, 2);
  EXPECT_EQ(memcmp(below, at_first, 128), 0);
  ar9xxx_get_gain_boundaries_pdadcs(hw.get(), channel(2480, AR9XXX_MODE_11G), data, fbins, 3, 4, b,
                                    above, 2);
  ar9xxx_get_gain_boundaries_pdadcs(hw.get(), channel(2462, AR9XXX_MODE_11G), data, fbins, 3, 4, b,
                                    at_last, 2);
  EXPECT_EQ(memcmp(above, at_last, 128), 0);
  EXPECT_EQ(b[2], 58);
  EXPECT_EQ(b[3], 58);
  // One usable pier serves every channel.
  uint8_t one[3] = {112, 0xff, 0xff}, t1[128];
  ar9xxx_get_gain_boundaries_pdadcs(hw.get(), channel(2462, AR9XXX_MODE_11G), data, one, 3, 4, b,
                                    t1, 2);
  EXPECT_EQ(memcmp(t1, at_first, 128), 0);
  // No usable pier at all: still a full table, nothing read past the data.
  uint8_t none[3] = {0xff, 0xff, 0xff}, t[128];
  ar9xxx_get_gain_boundaries_pdadcs(hw.get(), channel(2412, AR9XXX_MODE_11G), data, none, 3, 4, b,
                                    t, 2);
  EXPECT_EQ(t[127], t[126]);
}

TEST_F(Ar9xxxTxPower, Ar9287OpenLoopWritesOnlyReferencePowers) {
  auto img = image(L9287, 5);
  img[0x1f] = 1;  // open loop
  img[0x13] = 3;  // both chains
  img[0xc3] = 112, img[0xc4] = 137, img[0xc5] = 162;
  img[0xc6] = 0x10;                   // chain 0, pier 0 power
  img[0xc6 + 10] = 0x42;              // initial PDADC
  img[0xc6 + 120] = 0xf0;             // chain 1, pier 0: -16
  burn(L9287, img);
  ASSERT_EQ(attach(L9287), 0);
  hw->txchainmask = 1;
  txpower(0x10);
  EXPECT_FALSE(c.wrote(0xa26c));
  EXPECT_FALSE(c.wrote(0xa280));
  EXPECT_FALSE(c.wrote(0xb280));
  EXPECT_EQ((c.regs[0xa398] >> 16) & 0xff, 0x10u);
  EXPECT_EQ((c.regs[0xb398] >> 16) & 0xff, 0xf0u);
  EXPECT_EQ((c.regs[0xa270] >> 24) & 3, 3u);
  EXPECT_EQ((c.regs[0xb270] >> 24) & 3, 3u);
  EXPECT_EQ(hw->initial_pdadc, 0x42u);
}

TEST_F(Ar9xxxTxPower, ChainOutsideTheEepromMaskGetsNoPowerDetector) {
  auto img = image(L9287, 5);
  img[0x13] = 1;  // chain 0 only
  img[0x7a] = 0x8;
  img[0xc3] = 112, img[0xc4] = 0xff, img[0xc5] = 0xff;
  burn(L9287, img);
  ASSERT_EQ(attach(L9287), 0);
  txpower(0x10);
  EXPECT_TRUE(c.wrote(0xa280));
  EXPECT_FALSE(c.wrote(0xb280));
}

TEST_F(Ar9xxxTxPower, FiveGhzLeavesTheCckRegisters) {
  // The AR9287 layout has no 5 GHz data: every target is 0. Neither it nor
  // the default layout writes the CCK rate registers on 5 GHz.
  for (const layout* l : {&L9287, &LDEF}) {
    c = chip();
    auto img = image(*l, 5);
    burn(*l, img);
    ASSERT_EQ(attach(*l), 0);
    hw->eep_ops->set_txpower(hw.get(), channel(5180, AR9XXX_MODE_11A), 0x10, 0, 60, 63, false);
    EXPECT_TRUE(c.wrote(0x9934)) << l->name;
    EXPECT_FALSE(c.wrote(0xa234)) << l->name;
    EXPECT_FALSE(c.wrote(0xa238)) << l->name;
    if (l == &L9287) EXPECT_EQ(c.last(0x9934) & 0x3f, 10u);  // 0 plus the step
  }
}

TEST_F(Ar9xxxTxPower, DefaultPowerTableOffsetShiftsOnlyWhenRecorded) {
  // Minor revision 20 reads offset -5: boundaries only capped to
  // 63 - overlap, the table unshifted. Minor 21 with offset 0 shifts the
  // table by 10 and lowers the boundaries by 10.
  uint32_t first[2], bound[2];
  for (int run = 0; run < 2; run++) {
    c = chip();
    auto img = image(LDEF, run ? 21 : 20);
    img[0x29] = 0;
    uint16_t m = 0xe8;
    img[m + 0x26] = 0x1;  // one PD gain: 0
    img[m + 0x2e] = 6;
    img[0x158] = 112, img[0x159] = 0xff, img[0x15a] = 0xff, img[0x15b] = 0xff;
    for (int i = 0; i < 5; i++) {
      img[0x51c + i] = uint8_t(i * 30);        // powers 0..120
      img[0x51c + 20 + i] = uint8_t(i * 60);   // VPD 0..240
    }
    burn(LDEF, img);
    ASSERT_EQ(attach(LDEF), 0);
    txpower(0x10);
    first[run] = c.last(0xa280) & 0xff;
    bound[run] = (c.last(0xa26c) >> 4) & 0x3f;
  }
  EXPECT_EQ(bound[0], 57u);  // 60 capped at 63 - 6
  EXPECT_EQ(bound[1], 50u);  // lowered by 10
  EXPECT_EQ(first[0], 0u);
  EXPECT_EQ(first[1], 40u);  // entry 10 moved to the front
}

// Images of random content that pass the check still drive every routine
// without reading or writing past the image or the tables built from it
// (the sanitisers watch), whatever pier lists, gain masks, overlaps,
// offsets and CTL codes they hold.
TEST_P(Ar9xxxLayouts, RandomImagesStayInBounds) {
  const layout& l = *GetParam();
  std::mt19937 rng(0x9e);
  const uint32_t modes[] = {AR9XXX_MODE_11G, AR9XXX_MODE_11A, AR9XXX_MODE_11NG_HT20,
                            AR9XXX_MODE_11NG_HT40PLUS, AR9XXX_MODE_11NA_HT40MINUS};
  const uint16_t freqs[] = {2412, 5180, 2437, 2442, 5200};
  for (int run = 0; run < 200; run++) {
    c = chip();
    std::vector<uint8_t> img(2 * l.words);
    for (auto& b : img) b = uint8_t(rng());
    store_le16(&img[0], uint16_t(2 * l.words));
    store_le16(&img[4], uint16_t(0xe000 | (rng() % 30 + 1)));
    burn(l, img);
    hw->hw_version.mac_version = l.mac;
    hw->hw_version.mac_rev = uint16_t(rng() % 4);
    hw->txchainmask = rng() % 8;
    hw->rxchainmask = rng() % 8;
    ASSERT_EQ(ar9xxx_eeprom_attach(hw.get()), 0);
    for (int k = 0; k < 5; k++) {
      ar9xxx_channel* chan = channel(freqs[k], modes[k]);
      hw->eep_ops->set_board_values(hw.get(), chan);
      hw->eep_ops->set_txpower(hw.get(), chan, uint16_t(rng() & 0xff), 0, uint8_t(rng() % 64),
                               63, k == 0);
      for (uint32_t id = 0; id < 40; id++) param(id);
    }
  }
}

}  // namespace
