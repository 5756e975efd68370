// Atheros AR5xxx driver against a register-level chip model: the
// initial-value tables against their described shapes, attach with its
// faults (a reset that never ends, a chip that never wakes, a register
// that does not hold, EEPROM read failures and blank images), the channel
// and power the radio is programmed with, the key cache after open, the
// descriptor rings with lengths out of range, the interrupt registers of
// a removed card, and the stack over the air to real servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/errors.h"
#include "core/process.h"
#include "core/crypto/drbg.h"
#include "core/crypto/rbg.h"
#include "core/retry.h"
#include "core/settings/settings_table.h"
#include "net/ifmgmt.h"
#include "tests/host/host_timer.h"
#include "tests/host/tap_netdev.h"
#include "core/timer.h"
#include "drivers/wireless/ar5xxx.h"
#include "drivers/wireless/ar5xxx_initvals.h"
#include "drivers/wireless/ar5xxx_main.h"
#include "net/netdevice.h"
#include "tests/host/fake_ap.h"
#include "tests/host/fake_ap_wpa.h"
#include "tests/host/fake_ar5xxx.h"
#include "tests/host/fake_wifi.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/state_guard.h"
#include "tests/host/tap_nic_fixture.h"
#include "tests/host/ticker.h"
#include "wireless/net80211.h"
#include "wireless/wpa.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// ---- The generated tables against their described shapes ----

template <typename T>
std::pair<uint32_t, uint32_t> reg_range(const ar5xxx_table<T>& t) {
  uint32_t lo = 0xFFFF, hi = 0;
  for (uint32_t i = 0; i < t.count; i++) {
    lo = std::min<uint32_t>(lo, t.rows[i].reg);
    hi = std::max<uint32_t>(hi, t.rows[i].reg);
  }
  return {lo, hi};
}

TEST(Ar5xxxInitvals, TablesHaveTheDescribedShapes) {
  const ar5xxx_initvals& iv = ar5xxx_initval_tables;
  // Row counts as described; the four tables of the maker's files that
  // hold fewer rows are named with their shortfall.
  struct {
    const char* what;
    uint32_t count, described;
    std::pair<uint32_t, uint32_t> range, within;
  } common[] = {
      {"AR5210", iv.ar5210_common.count, 203, reg_range(iv.ar5210_common), {0x0000, 0x9BFC}},
      {"AR5211 common", iv.ar5211_common.count, 116, reg_range(iv.ar5211_common), {0x000C, 0xA22C}},
      {"AR5211 mode", iv.ar5211_mode.count + 1, 35, reg_range(iv.ar5211_mode), {0x000C, 0xA22C}},
      {"AR5212 common", iv.ar5212_common.count + 2, 193, reg_range(iv.ar5212_common), {0x000C, 0xA248}},
      {"AR5212 mode", iv.ar5212_mode.count + 1, 25, reg_range(iv.ar5212_mode), {0x1030, 0xA230}},
      {"RF5111 mode", iv.radio_mode[AR5XXX_RF5111].count, 14, reg_range(iv.radio_mode[AR5XXX_RF5111]), {0x30, 0xA384}},
      {"RF5111 common", iv.radio_common[AR5XXX_RF5111].count, 14, reg_range(iv.radio_common[AR5XXX_RF5111]), {0x30, 0xA384}},
      {"RF5112 mode", iv.radio_mode[AR5XXX_RF5112].count, 16, reg_range(iv.radio_mode[AR5XXX_RF5112]), {0x30, 0xA384}},
      {"RF5112 common", iv.radio_common[AR5XXX_RF5112].count, 11, reg_range(iv.radio_common[AR5XXX_RF5112]), {0x30, 0xA384}},
      {"RF2413 mode", iv.radio_mode[AR5XXX_RF2413].count, 16, reg_range(iv.radio_mode[AR5XXX_RF2413]), {0x30, 0xA384}},
      {"RF2413 common", iv.radio_common[AR5XXX_RF2413].count, 81, reg_range(iv.radio_common[AR5XXX_RF2413]), {0x30, 0xA384}},
      {"RF2316 common", iv.radio_common[AR5XXX_RF2316].count, 81, reg_range(iv.radio_common[AR5XXX_RF2316]), {0x30, 0xA384}},
      {"RF5413 mode", iv.radio_mode[AR5XXX_RF5413].count, 30, reg_range(iv.radio_mode[AR5XXX_RF5413]), {0x30, 0xA384}},
      {"RF5413 common", iv.radio_common[AR5XXX_RF5413].count, 70, reg_range(iv.radio_common[AR5XXX_RF5413]), {0x30, 0xA384}},
      {"RF2425 mode", iv.radio_mode[AR5XXX_RF2425].count + 1, 23, reg_range(iv.radio_mode[AR5XXX_RF2425]), {0x30, 0xA384}},
      {"RF2425 common", iv.radio_common[AR5XXX_RF2425].count, 77, reg_range(iv.radio_common[AR5XXX_RF2425]), {0x30, 0xA384}},
      {"RF2317 common", iv.radio_common[AR5XXX_RF2317].count, 77, reg_range(iv.radio_common[AR5XXX_RF2317]), {0x30, 0xA384}},
      {"RF5111 baseband gain", iv.bbgain_rf5111.count, 64, reg_range(iv.bbgain_rf5111), {0x9B00, 0x9BFC}},
      {"baseband gain", iv.bbgain_rf5112.count, 64, reg_range(iv.bbgain_rf5112), {0x9B00, 0x9BFC}},
  };
  for (auto& c : common) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.count, c.described);
    EXPECT_GE(c.range.first, c.within.first);
    EXPECT_LE(c.range.second, c.within.second);
  }
  EXPECT_EQ(reg_range(iv.ar5210_common), std::make_pair(0x0000u, 0x9BFCu));
  EXPECT_EQ(reg_range(iv.bbgain_rf5111), std::make_pair(0x9B00u, 0x9BFCu));
  // The baseband-gain tables start 0, 0x20, 0x10 (RF5111) and 0, 1, 2.
  EXPECT_EQ(iv.bbgain_rf5111.rows[1].value, 0x20u);
  EXPECT_EQ(iv.bbgain_rf5111.rows[2].value, 0x10u);
  EXPECT_EQ(iv.bbgain_rf5112.rows[1].value, 1u);
  EXPECT_EQ(iv.bbgain_rf5112.rows[2].value, 2u);
  // The AR5210 table reads two registers.
  std::vector<uint16_t> reads;
  for (uint32_t i = 0; i < iv.ar5210_common.count; i++)
    if (iv.ar5210_common.rows[i].kind == AR5XXX_INI_READ) reads.push_back(iv.ar5210_common.rows[i].reg);
  EXPECT_EQ(reads, (std::vector<uint16_t>{0x001C, 0x002C}));

  struct {
    const char* what;
    ar5xxx_table<ar5xxx_rf_row> t;
    uint32_t rows;
  } banks[] = {{"RF5111", iv.rf5111, 45}, {"RF5112", iv.rf5112, 54}, {"RF5112A", iv.rf5112a, 56},
               {"RF2413", iv.rf2413, 33}, {"RF5413", iv.rf5413, 43}, {"RF2316", iv.rf2316, 35},
               {"RF2317", iv.rf2317, 36}, {"RF2425", iv.rf2425, 36}, {"RF2425 late", iv.rf2425_late, 36}};
  for (auto& b : banks) {
    SCOPED_TRACE(b.what);
    EXPECT_EQ(b.t.count, b.rows);
    for (uint32_t i = 1; i < b.t.count; i++) EXPECT_GE(b.t.rows[i].bank, b.t.rows[i - 1].bank) << "banks in order";
    for (uint32_t i = 0; i < b.t.count; i++) EXPECT_LE(b.t.rows[i].bank, 7);
  }
  struct {
    ar5xxx_table<ar5xxx_rf_field> t;
    uint32_t n;
  } fields[] = {{iv.fields_rf5111, 15}, {iv.fields_rf5112, 24}, {iv.fields_rf5112a, 34},
                {iv.fields_rf2413, 2},  {iv.fields_rf5413, 6},  {iv.fields_rf2316, 2},
                {iv.fields_rf2317, 2}};
  for (auto& f : fields) {
    EXPECT_EQ(f.t.count, f.n);
    for (uint32_t i = 0; i < f.t.count; i++) {
      EXPECT_LE(f.t.rows[i].width, 32);
      EXPECT_LE(f.t.rows[i].column, 3);
      EXPECT_LT(f.t.rows[i].first + f.t.rows[i].width, 319);
    }
  }
  // The RF5111 and RF2413 field tables as described.
  const ar5xxx_rf_field rf5111[15] = {
      {6, 0, 3, 119, 0},    {6, 2, 3, 122, 0},    {6, 1, 3, 104, 0},    {6, 3, 3, 107, 0},
      {6, 6, 1, 95, 0},     {6, 8, 4, 96, 0},     {6, 0x13, 1, 51, 3},  {6, 0x14, 1, 45, 3},
      {7, 0x1E, 6, 29, 0},  {7, 0x1F, 1, 4, 0},   {7, 0x20, 1, 36, 0},  {7, 0x21, 6, 37, 0},
      {7, 0x22, 5, 19, 0},  {7, 0x23, 5, 24, 0},  {7, 0x24, 2, 49, 0}};
  for (int i = 0; i < 15; i++) {
    const auto& a = iv.fields_rf5111.rows[i];
    EXPECT_EQ(std::make_tuple(a.bank, a.id, a.width, a.first, a.column),
              std::make_tuple(rf5111[i].bank, rf5111[i].id, rf5111[i].width, rf5111[i].first, rf5111[i].column))
        << i;
  }
  EXPECT_EQ(iv.fields_rf2413.rows[0].first, 168);
  EXPECT_EQ(iv.fields_rf2413.rows[1].first, 165);
  for (unsigned r = AR5XXX_RF5111; r <= AR5XXX_RF2425; r++) {
    EXPECT_EQ(iv.rfgain[r].count, 64u) << r;
    EXPECT_EQ(reg_range(iv.rfgain[r]).first, 0x9A00u);
  }
}

// ---- The driver on the chip model ----

class Ar5xxx : public pci_nic_test<fake_ar5xxx> {
 protected:
  void SetUp() override {
    pci_nic_test::SetUp();
    net80211_reset_for_test();
  }
  net80211_device* wdev() { return net80211_device_of(netdev); }
  ar5xxx_priv* ap() { return static_cast<ar5xxx_priv*>(wdev()->priv); }
  // Tunes the device to a channel number through the stack.
  void tune(int nr) {
    if (wdev()->nr_channels == 0) ASSERT_EQ(net80211_prepare_scan(wdev(), NET80211_BAND_BIT_2GHZ, 0), 0);
    ASSERT_EQ(net80211_change_channel(wdev(), nr), 0)
        << int(wdev()->nr_channels) << " channels, current " << int(wdev()->channel);
  }
};

TEST_F(Ar5xxx, ProbeIdentifiesTheChipAndReadsTheEeprom) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  EXPECT_STREQ(pcidev.dev.driver_name, "ath5212");
  const uint8_t mac[6] = {0x00, 0x03, 0x7f, 0x12, 0x34, 0x56};
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(mac, mac + 6));
  EXPECT_EQ(d.fn->config[0x0C], 0x10) << "cache-line size set";
  EXPECT_EQ(d.fn->config[0x0D], 0xA8);
  ar5xxx_hw* hw = ap()->hw;
  EXPECT_EQ(hw->radio, AR5XXX_RF2413);
  EXPECT_EQ(hw->single_chip, 1u);
  EXPECT_EQ(hw->mac_version, 7);
  EXPECT_EQ(hw->cap_modes, 0xC) << "802.11b and g";
  EXPECT_EQ(hw->eeprom.n_piers[AR5XXX_EEMODE_G], 3);
  EXPECT_EQ(hw->eeprom.piers_g[1].freq, 2472);
  EXPECT_EQ(hw->eeprom.piers_g[0].max_pwr, 52);
  EXPECT_EQ(hw->eeprom.n_target_powers[AR5XXX_EEMODE_G], 3);
  EXPECT_EQ(hw->eeprom.n_target_powers[AR5XXX_EEMODE_A], 0) << "a bin of 0xFF ends the list";
  EXPECT_EQ(hw->eeprom.ctl[0], 0xF2);
  EXPECT_EQ(wdev()->hw->channels[0].hw_value, AR5XXX_CHAN_G);
  EXPECT_EQ(wdev()->hw->nr_rates[NET80211_BAND_2GHZ], 12u);
  EXPECT_GE(d.resets, 1);
  // The BSSID mask went to the chip.
  EXPECT_EQ(d.reg(0x80E0), 0xFFFFFFFFu);
  EXPECT_EQ(d.reg(0x80E4), 0xFFFFu);
}

// Every row of the id table binds its family.
TEST_F(Ar5xxx, IdTableBindsEachFamily) {
  struct {
    const char* name;
    uint16_t vendor, device;
    uint32_t family;
  } ids[] = {
      {"ath5210e", 0x168c, 0x0207, 0}, {"ath5210", 0x168c, 0x0007, 0},
      {"ath5311", 0x168c, 0x0011, 1},  {"ath5211", 0x168c, 0x0012, 1},
      {"ath5212", 0x168c, 0x0013, 2},  {"ath5212c", 0xa727, 0x0013, 2},
      {"rdag675", 0x10b7, 0x0013, 2},  {"ath5212m", 0x168c, 0x1014, 2},
      {"ath5212x14", 0x168c, 0x0014, 2}, {"ath5212x15", 0x168c, 0x0015, 2},
      {"ath5212x16", 0x168c, 0x0016, 2}, {"ath5212x17", 0x168c, 0x0017, 2},
      {"ath5212x18", 0x168c, 0x0018, 2}, {"ath5212x19", 0x168c, 0x0019, 2},
      {"ath2413", 0x168c, 0x001a, 2},  {"ath5413", 0x168c, 0x001b, 2},
      {"ath5212e", 0x168c, 0x001c, 2}, {"ath2417", 0x168c, 0x001d, 2},
  };
  for (auto& id : ids) {
    SCOPED_TRACE(id.name);
    fake_ar5xxx::model m;
    m.vendor = id.vendor;
    m.device = id.device;
    if (id.family == 0) m.srev = 0x10, m.radio_5ghz = 1;
    if (id.family == 1) m.srev = 0x42, m.radio_5ghz = m.radio_2ghz = 0x17;
    auto& d = make(m);
    if (id.family == 0) {
      d.eeprom[0xC1] = 0x2000;
      d.eeprom[0xC2] = 0x0001;
    }
    ASSERT_EQ(probe(), 0);
    EXPECT_STREQ(pcidev.dev.driver_name, id.name);
    EXPECT_EQ(ap()->hw->version, id.family);
    const net80211_hardware_info* info = wdev()->hw;
    EXPECT_EQ(info->flags, NET80211_HW_RX_HAS_FCS);
    EXPECT_EQ(info->signal_type, NET80211_SIGNAL_DB);
    EXPECT_EQ(info->signal_max, 40u);
    EXPECT_EQ(info->channel_change_time, 5000u);
  }
}

TEST_F(Ar5xxx, ProtectionSendsCtsToSelfAtTheRtsRate) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  net80211_device* w = wdev();
  w->rates[0] = 10;
  w->rates[1] = 540;
  w->nr_rates = 2;
  w->rate = 1;
  w->rtscts_rate = 0;
  ASSERT_EQ(w->op->config(w, NET80211_CFG_RATE), 0);
  w->phy_flags |= NET80211_PHY_USE_PROTECTION;
  const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  io_buffer* iob = io_buffer_alloc(IEEE80211_HDR_LEN + 100);
  io_buffer_reserve(iob, IEEE80211_HDR_LEN);
  io_buffer_put(iob, 100);
  ASSERT_EQ(net80211_send_management(w, IEEE80211_TYPE_MGMT | IEEE80211_STYPE_PROBE_REQ, bcast, iob), 0);
  ASSERT_EQ(d.sent.size(), 1u);
  const auto& t = d.sent[0];
  EXPECT_EQ(t.rate, 0x0Cu) << "54 Mbit/s";
  EXPECT_EQ(t.ctl[0] >> 31, 1u) << "CTS enable";
  EXPECT_EQ(t.ctl[0] >> 22 & 1, 0u) << "not RTS";
  EXPECT_EQ(t.ctl[0] >> 29 & 1, 1u) << "interrupt request";
  EXPECT_EQ(t.ctl[0] >> 24 & 1, 1u) << "clear destination mask";
  EXPECT_EQ(t.ctl[3] >> 20 & 0x1F, 0x1Bu) << "the protection frame at 1 Mbit/s";
  uint32_t dur = net80211_duration(w, 10, 10) + net80211_duration(w, IEEE80211_HDR_LEN + 100, 540);
  EXPECT_EQ(t.ctl[2] & 0x7FFF, dur);
}

TEST_F(Ar5xxx, AttachFaultsGiveClearErrors) {
  struct {
    const char* what;
    void (*fault)(fake_ar5xxx&);
    int rc;
  } cases[] = {
      {"reset never completes", [](fake_ar5xxx& d) { d.reset_stuck = true; }, ar5xxx_err(ZEIO, 4)},
      {"chip never wakes", [](fake_ar5xxx& d) { d.never_wakes = true; }, ar5xxx_err(ZEIO, 2)},
      {"register does not hold", [](fake_ar5xxx& d) { d.stuck_reg = 0x8000, d.stuck_mask = 0x100; },
       ar5xxx_err(ZEAGAIN, 2)},
      {"EEPROM reports an error", [](fake_ar5xxx& d) { d.eeprom_error = true; }, ar5xxx_err(ZEIO, 1)},
      {"EEPROM never answers", [](fake_ar5xxx& d) { d.eeprom_silent = true; }, ar5xxx_err(ZETIMEDOUT, 1)},
      {"blank EEPROM", [](fake_ar5xxx& d) { std::fill(d.eeprom.begin(), d.eeprom.end(), 0xFFFF); },
       ar5xxx_err(ZEINVAL, 4)},
      {"unplaced radio", [](fake_ar5xxx& d) { d.m.radio_5ghz = 0x90, d.m.phy_rev = 0x41, d.m.srev = 0x56; },
       ar5xxx_err(ZENOTSUP, 1)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    c.fault(d);
    uint64_t start = fake_time_microseconds();
    EXPECT_EQ(probe(), c.rc);
    EXPECT_LT(fake_time_microseconds() - start, 2000000u) << "bounded waiting";
    EXPECT_EQ(netdev, nullptr);
  }
}

TEST_F(Ar5xxx, EepromLayoutsAndVersions) {
  // An RF5112-layout image whose x_gain has three bits set is refused;
  // a version-0x3003 image takes i_gain 10 whatever its words say.
  auto& d = make();
  d.eeprom[0xC4] = 0x4000;   // map field 1: RF5112 layout
  d.eeprom[0xF2 + 9] = 0x7 << 1;
  EXPECT_EQ(probe(), ar5xxx_err(ZEINVAL, 6));
  auto& e = make();
  e.eeprom[0xC1] = 0x3003;
  e.eeprom[0xC2] = 0x0002;   // 802.11b only: fixed RF5111-layout piers
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(ap()->hw->eeprom.i_gain[AR5XXX_EEMODE_B], 10);
  EXPECT_EQ(ap()->hw->eeprom.n_piers[AR5XXX_EEMODE_B], 3);
  EXPECT_EQ(ap()->hw->eeprom.piers_b[2].freq, 2484);
  EXPECT_EQ(ap()->hw->cap_modes, 0x4);

  // 802.11a piers: ten packed 7-bit bins up to version 0x3002; from 0x3003
  // a byte list that ends at the first zero byte.
  struct {
    uint16_t version;
    uint8_t piers;
    uint16_t first;
  } lists[] = {{0x3002, 10, 5100}, {0x4000, 2, 4825}};
  for (auto& c : lists) {
    SCOPED_TRACE(c.version);
    auto& f = make();
    f.eeprom[0xC1] = c.version;
    f.eeprom[0xC2] = 0x0007;
    f.eeprom[0x150] = 5 | 10 << 8;   // 4825 and 4850 MHz, then the end
    ASSERT_EQ(probe(), 0);
    const ar5xxx_eeprom& ee = ap()->hw->eeprom;
    EXPECT_EQ(ee.n_piers[AR5XXX_EEMODE_A], c.piers);
    EXPECT_EQ(ee.piers_a[0].freq, c.first);
    EXPECT_EQ(ap()->hw->cap_modes & 0x13, 0x13) << "802.11a on an AR5212";
    EXPECT_EQ(ap()->hw->range_5ghz_min, 5005);
    // The 5 GHz channels follow the 2.4 GHz ones.
    const net80211_hardware_info* info = wdev()->hw;
    ASSERT_GT(info->nr_channels, 14u);
    EXPECT_EQ(info->channels[info->nr_channels - 1].hw_value, AR5XXX_CHAN_A);
    EXPECT_LE(info->nr_channels, NET80211_MAX_CHANNELS);
  }
}

TEST_F(Ar5xxx, PowerDetectorGainsOfThePdadcTable) {
  // RF2413-layout piers take 4, 6, 9 or 12 words for 1-4 gains; the
  // 802.11g piers follow the 802.11b ones. The gain set goes to the chip.
  struct {
    uint16_t x_gain;
    uint32_t a258;   // bits 14-21: count, then the gain indices
  } cases[] = {
      {0x4, 1 | 2 << 2},
      {0xC, 2 | 3 << 2 | 2 << 4},
      {0xE, 3 | 3 << 2 | 2 << 4 | 1 << 6},
      {0xF, 0},   // four gains: the count field holds 4 & 3, no indices
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.x_gain);
    auto& d = make();
    const uint8_t mac[6] = {0x00, 0x03, 0x7f, 0x12, 0x34, 0x56};
    fake_ar5xxx_eeprom(d, mac, c.x_gain);
    ASSERT_EQ(probe(), 0);
    const ar5xxx_eeprom& ee = ap()->hw->eeprom;
    EXPECT_EQ(ee.n_piers[AR5XXX_EEMODE_G], 3);
    EXPECT_EQ(ee.piers_g[2].freq, 2484) << "the 802.11g piers found after the 802.11b data";
    EXPECT_EQ(ee.piers_g[0].min_pwr, 20);
    open();
    EXPECT_EQ((d.reg(0xA258) >> 14) & 0xFF, c.a258);
    drop();
  }
}

TEST_F(Ar5xxx, Rf5112CalibrationAndLinearPcdacTable) {
  fake_ar5xxx::model m;
  m.radio_5ghz = 0x36;
  m.radio_2ghz = 0x36;
  auto& d = make(m);
  const uint8_t mac[6] = {0x00, 0x03, 0x7f, 0x12, 0x34, 0x56};
  fake_ar5xxx_eeprom_rf5112(d, mac);
  ASSERT_EQ(probe(), 0);
  ar5xxx_hw* hw = ap()->hw;
  EXPECT_EQ(hw->radio, AR5XXX_RF5112);
  const ar5xxx_eeprom& ee = hw->eeprom;
  ASSERT_EQ(ee.n_pd_gains[AR5XXX_EEMODE_G], 2);
  EXPECT_EQ(ee.pd_gain_idx[AR5XXX_EEMODE_G][0], 0);
  EXPECT_EQ(ee.pd_gain_idx[AR5XXX_EEMODE_G][1], 3);
  const ar5xxx_pd_curve& c0 = ee.piers_g[0].curves[0];
  ASSERT_EQ(c0.points, 4);
  EXPECT_EQ(c0.pd_step[3], 40) << "DAC steps accumulate";
  EXPECT_EQ(c0.pd_pwr[3], 76);
  EXPECT_EQ(ee.piers_g[0].curves[3].pd_step[2], 63);
  EXPECT_EQ(ee.piers_g[0].max_pwr, 76);
  open();
  EXPECT_EQ(d.tuned_freq, 2412);
  // The linear PCDAC table: the top entries come from the first curve
  // with the high-gain bit (6).
  uint32_t top = d.reg(0xA180 + 4 * 31);
  EXPECT_EQ(top & 0x00FF00FF, 0x00FF00FFu);
  EXPECT_EQ((top >> 24) & 0x40, 0x40u);
  EXPECT_EQ(ap()->hw->txpower.offset, 64 - 76 / 2) << "offset 64 - max / 2";
}

TEST_F(Ar5xxx, ProgramsChannelAndPowerForTheChannel) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  // Targets 36, 32, 28, 24 (6-24, 36, 48, 54 Mbit/s) at every pier.
  struct {
    int channel, freq;
    uint32_t r9934, r9938;   // rate powers 0-3 and 4-7
  } cases[] = {
      // The band edge (10) caps the maximum at 40: min(t0, 40 / 2) everywhere.
      {6, 2437, 0x14141414, 0x14141414},
      {1, 2412, 0x14141414, 0x14141414},
      // No edge at or above 2484: the requested 25, and 54 Mbit/s at its target 24.
      {14, 2484, 0x19191919, 0x18191919},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.channel);
    d.rf_writes.clear();
    tune(c.channel);
    EXPECT_EQ(d.tuned_freq, c.freq);
    EXPECT_FALSE(d.rf_writes.empty());
    EXPECT_EQ(d.reg(0x9934), c.r9934);
    EXPECT_EQ(d.reg(0x9938), c.r9938);
    EXPECT_EQ(d.reg(0x993C), 0x993Fu);
    EXPECT_EQ(d.reg(0xA204) & 0x10, c.freq == 2484 ? 0x10u : 0u);
  }
  // The PDADC table and the gain boundaries for one gain.
  EXPECT_EQ((d.reg(0xA258) >> 14) & 0xFF, 1u | 2u << 2) << "one gain, index 2";
  EXPECT_NE(d.reg(0xA280), 0u);
}

TEST_F(Ar5xxx, OpenClearsTheKeyCache) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  for (uint32_t e : {0u, 10u, 127u}) {
    SCOPED_TRACE(e);
    for (uint32_t w = 0; w < 8; w++) EXPECT_EQ(d.reg(0x8800 + 32 * e + 4 * w), w == 5 ? 7u : 0u);
  }
  // A TKIP entry's MIC companion (entry + 64) is cleared with it; entry
  // 70 has none inside the table.
  ar5xxx_hw* hw = ap()->hw;
  for (uint32_t w = 0; w < 8; w++) d.regs[0x8800 + 32 * 74 + 4 * w] = 0x11;
  d.regs[0x8800 + 32 * 10 + 0x14] = 4;
  ASSERT_EQ(ar5xxx_hw_reset_key(hw, 10), 0);
  EXPECT_EQ(d.reg(0x8800 + 32 * 74), 0u);
  EXPECT_EQ(d.reg(0x8800 + 32 * 74 + 0x10), 0x11u) << "only the first four words";
  EXPECT_EQ(d.reg(0x8800 + 32 * 74 + 0x14), 7u);
  d.regs[0x8800 + 32 * 70 + 0x14] = 4;
  size_t before = d.regs.size();
  ASSERT_EQ(ar5xxx_hw_reset_key(hw, 70), 0);
  EXPECT_EQ(d.regs.size(), before) << "nothing past the table";
  EXPECT_NE(ar5xxx_hw_reset_key(hw, 128), 0);
}

TEST_F(Ar5xxx, FramesBothWaysThroughTheRings) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  net80211_device* w = wdev();
  // A management frame through the stack: it crosses the transmit ring.
  const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  auto mgmt = [&](size_t len) {
    io_buffer* iob = io_buffer_alloc(IEEE80211_HDR_LEN + len);
    io_buffer_reserve(iob, IEEE80211_HDR_LEN);
    memset(io_buffer_put(iob, len), 0x5a, len);
    return net80211_send_management(w, IEEE80211_TYPE_MGMT | IEEE80211_STYPE_PROBE_REQ, bcast, iob);
  };
  ASSERT_EQ(mgmt(40), 0);
  ASSERT_EQ(d.sent.size(), 1u);
  EXPECT_EQ(d.sent[0].frame.size(), IEEE80211_HDR_LEN + 40);
  EXPECT_EQ(bytes(d.sent[0].frame.begin() + 4, d.sent[0].frame.begin() + 10), bytes(bcast, bcast + 6));
  EXPECT_EQ(d.sent[0].tries, 8u) << "4 tries, written as tries + 4";
  EXPECT_EQ(d.sent[0].rate, 0x1Bu) << "1 Mbit/s before the stack names a rate";
  net_device_poll(netdev);
  EXPECT_EQ(ap()->tx_free_count, AR5XXX_NR_TX) << "completed";

  // Sixteen outstanding transmissions fill the ring; the 17th waits.
  d.tx_stuck = true;
  for (unsigned i = 0; i < AR5XXX_NR_TX; i++) ASSERT_EQ(mgmt(30), 0) << i;
  EXPECT_EQ(ap()->tx_free_count, 0u);
  io_buffer* extra = io_buffer_alloc(64);
  io_buffer_put(extra, 30);
  EXPECT_EQ(w->op->transmit(w, extra), ar5xxx_err(ZENOBUFS, 1));
  io_buffer_free(extra);
  // The chip catches up: completions free the records.
  d.tx_stuck = false;
  ar5xxx_hw_start_tx_dma(ap()->hw, 0);
  net_device_poll(netdev);
  EXPECT_EQ(d.sent.size(), 1u + AR5XXX_NR_TX);
  EXPECT_EQ(ap()->tx_free_count, AR5XXX_NR_TX);
  // A frame too long for the descriptor's 12-bit length fields is refused
  // before the chip sees it, and its record comes back.
  size_t sent = d.sent.size();
  uint32_t bad_before = netdev->tx_stats.bad;
  mgmt(4096);
  EXPECT_EQ(d.sent.size(), sent);
  EXPECT_EQ(ap()->tx_free_count, AR5XXX_NR_TX);
  EXPECT_EQ(netdev->tx_stats.bad, bad_before + 1);
  // A chip reporting a transmission failed: the stack hears EIO.
  d.tx_status_bits = 2;
  ASSERT_EQ(mgmt(30), 0);
  uint32_t bad = netdev->tx_stats.bad;
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.bad, bad + 1);
}

// A management frame from the air, with a sequence number of its own.
bytes mgmt_frame(uint16_t seq, size_t len = 60) {
  bytes f(len, 0x77);
  f[0] = 0x80;   // beacon
  f[1] = 0;
  f[22] = static_cast<uint8_t>(seq << 4);
  f[23] = static_cast<uint8_t>(seq >> 4);
  return f;
}

TEST_F(Ar5xxx, ReceiveLengthsAndErrorsFromTheChip) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  net80211_device* w = wdev();
  ASSERT_TRUE(d.deliver(mgmt_frame(1), 0x0B, 33));
  net_device_poll(netdev);
  EXPECT_EQ(w->last_signal, 33) << "accepted, with the status signal";

  struct {
    const char* what;
    int length;
    uint32_t st1;
    bool counted;
  } bad[] = {
      {"length past the buffer", 4000, 0, true},
      {"length of the whole field", 0xFFF, 0, true},
      {"CRC error", -1, 0x4, false},
      {"PHY error", -1, 0x10 | 5 << 8, true},
  };
  uint16_t seq = 2;
  for (auto& c : bad) {
    SCOPED_TRACE(c.what);
    uint32_t errors = netdev->rx_stats.bad;
    w->last_signal = 0;
    // More than the ring holds: every slot comes back.
    for (int i = 0; i < 20; i++) {
      ASSERT_TRUE(d.deliver(mgmt_frame(seq++), 0x0B, 44, c.length, c.st1)) << i;
      net_device_poll(netdev);
    }
    EXPECT_EQ(w->last_signal, 0) << "nothing accepted";
    EXPECT_EQ(netdev->rx_stats.bad - errors, c.counted ? 20u : 0u);
    ASSERT_TRUE(d.deliver(mgmt_frame(seq++), 0x0B, 35));
    net_device_poll(netdev);
    EXPECT_EQ(w->last_signal, 35) << "a good frame after them";
  }
  // A decryption error without a key index is delivered.
  ASSERT_TRUE(d.deliver(mgmt_frame(seq++), 0x0B, 36, -1, 0x8));
  net_device_poll(netdev);
  EXPECT_EQ(w->last_signal, 36);
}

TEST_F(Ar5xxx, TheSelfLinkedTailWaitsForTheChipToMovePast) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  net80211_device* w = wdev();
  w->keep_mgmt = 1;
  auto heard = [&] {
    std::vector<int> sig;
    int s;
    while (io_buffer* iob = net80211_management_dequeue(w, &s)) {
      sig.push_back(s);
      io_buffer_free(iob);
    }
    return sig;
  };
  // Sixteen frames fill the ring; the chip parks on the self-linked tail
  // and the next frame lands there again.
  for (int i = 1; i <= 17; i++) ASSERT_TRUE(d.deliver(mgmt_frame(static_cast<uint16_t>(i)), 0x0B, static_cast<int8_t>(i)));
  net_device_poll(netdev);
  std::vector<int> first;
  for (int i = 1; i <= 15; i++) first.push_back(i);
  EXPECT_EQ(heard(), first) << "the tail is left alone";
  // The chip still sits on the tail for one more frame, then follows the
  // relinked ring: only then is the tail reused (its frame dropped), and
  // reception goes on frame by frame.
  ASSERT_TRUE(d.deliver(mgmt_frame(18), 0x0B, 18));
  net_device_poll(netdev);
  EXPECT_EQ(heard(), std::vector<int>{});
  for (int i = 19; i <= 40; i++) {
    ASSERT_TRUE(d.deliver(mgmt_frame(static_cast<uint16_t>(i)), 0x0B, static_cast<int8_t>(i)));
    net_device_poll(netdev);
    EXPECT_EQ(heard(), std::vector<int>{i});
  }
}

TEST_F(Ar5xxx, ConfigAndPeriodicCalibration) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  net80211_device* w = wdev();
  ar5xxx_priv* p = ap();
  // Association alone reprograms the BSSID, not the rates.
  uint8_t rate = p->hw_rate;
  const uint8_t bssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  memcpy(w->bssid, bssid, 6);
  w->state |= NET80211_ASSOCIATED;
  w->rates[0] = 540;
  w->nr_rates = 1;
  w->rate = 0;
  ASSERT_EQ(w->op->config(w, NET80211_CFG_ASSOC), 0);
  EXPECT_EQ(d.reg(0x8008), 0x33221102u);
  EXPECT_EQ(d.reg(0x800C), 0x5544u);
  EXPECT_EQ(p->hw_rate, rate);
  ASSERT_EQ(w->op->config(w, NET80211_CFG_RATE), 0);
  EXPECT_EQ(p->hw_rate, 0x0C) << "54 Mbit/s";
  w->state &= ~NET80211_ASSOCIATED;
  ASSERT_EQ(w->op->config(w, NET80211_CFG_ASSOC), 0);
  EXPECT_EQ(d.reg(0x8008), 0xFFFFFFFFu);
  // Calibration waits 10240 ticks; the poll after that calibrates.
  int runs = d.noise_floor_runs;
  fake_time_advance_ticks(10240 - (fake_ticks() - p->last_calib_ticks));
  net_device_poll(netdev);
  EXPECT_EQ(d.noise_floor_runs, runs);
  fake_time_advance_ticks(1);
  net_device_poll(netdev);
  EXPECT_EQ(d.noise_floor_runs, runs + 1);
}

TEST_F(Ar5xxx, DescriptorAndDmaOperations) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  ar5xxx_hw* hw = ap()->hw;
  ar5xxx_desc desc{};
  EXPECT_EQ(hw->setup_tx_desc(hw, &desc, 100, 24, 0, 10, 0x0B, 4, 0xFF, 0,
                              AR5XXX_TXDESC_RTSENA | AR5XXX_TXDESC_CTSENA, 0x1B, 100),
            ar5xxx_err(ZEINVAL, 33))
      << "RTS and CTS together";
  EXPECT_EQ(hw->setup_tx_desc(hw, &desc, 0xFFC, 24, 0, 10, 0x0B, 4, 0xFF, 0, 0, 0, 0),
            ar5xxx_err(ZEINVAL, 31))
      << "frame length past 12 bits";
  EXPECT_EQ(hw->setup_rx_desc(hw, &desc, 4096, 0), ar5xxx_err(ZEINVAL, 34));
  EXPECT_EQ(desc.word[1] & 0xFFF, 0u) << "the truncated size stays written";
  // Trigger level: 10 rises to 23, 30, 33, 35, 36, 36; 1 cannot go lower.
  ar5xxx_write_bits(hw, 0x0030, 4, 9, 10);
  for (uint32_t want : {23u, 30u, 33u, 35u, 36u, 36u}) {
    ASSERT_EQ(ar5xxx_hw_update_tx_triglevel(hw, 1), 0);
    EXPECT_EQ((d.reg(0x0030) >> 4) & 0x3F, want);
  }
  ar5xxx_write_bits(hw, 0x0030, 4, 9, 1);
  EXPECT_EQ(ar5xxx_hw_update_tx_triglevel(hw, 0), ar5xxx_err(ZEIO, 13));
  // A queue that never drains: the quiet-time sequence, then EBUSY.
  d.tx_stuck = true;
  d.regs[0x0A00] = 1;
  uint64_t start = fake_time_microseconds();
  EXPECT_EQ(ar5xxx_hw_stop_tx_dma(hw, 0), ar5xxx_err(ZEBUSY, 2));
  EXPECT_GE(fake_time_microseconds() - start, 8000u);
  EXPECT_EQ(d.reg(0x8100), 0x000A0064u) << "quiet time on a MAC above version 6";
  EXPECT_EQ(d.reg(0x8048) & (1u << 18), 0u);
  d.tx_stuck = false;
  // Receive DMA that never stops.
  d.rx_stop_stuck = true;
  ar5xxx_hw_start_rx_dma(hw);
  EXPECT_EQ(ar5xxx_hw_stop_rx_dma(hw), ar5xxx_err(ZEBUSY, 1));
  d.rx_stop_stuck = false;
  // A removed card reads all ones: ENODEV, and poll returns.
  d.removed = true;
  uint32_t status = 0;
  EXPECT_EQ(ar5xxx_hw_get_isr(hw, &status), ar5xxx_err(ZENODEV, 1));
  EXPECT_EQ(status, 0xFFFFFFFFu);
  net_device_poll(netdev);
  d.removed = false;
}

TEST_F(Ar5xxx, TransmitQueueAndPcuSetUp) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  // The data queue on a 2.4 GHz channel: window 31 shifted right to 15,
  // maximum 511, AIFS 1.
  uint32_t ifs = d.reg(0x1040);
  EXPECT_EQ(ifs & 0x3FF, 15u);
  EXPECT_EQ((ifs >> 10) & 0x3FF, 511u);
  EXPECT_EQ((ifs >> 20) & 0xFF, 1u);
  // Receive filter with only the PHY-error bit.
  ar5xxx_hw_set_rx_filter(ap()->hw, AR5XXX_RX_PHYERR);
  EXPECT_EQ(d.reg(0x0034) & 8, 8u);
  EXPECT_EQ(d.reg(0x810C), 0x2020000u);
  EXPECT_EQ(ar5xxx_gpio_get(ap()->hw, 6), 0xFFFFFFFFu);
  EXPECT_EQ(ar5xxx_gpio_set(ap()->hw, 6, 1), ar5xxx_err(ZEINVAL, 21));
  // Station address at open; cleared at close.
  EXPECT_EQ(d.reg(0x8000), 0x127f0300u);
  EXPECT_EQ(d.reg(0x8004) & 0xFFFF, 0x5634u);
  net_device_close(netdev);
  EXPECT_EQ(d.reg(0x8000), 0u);
  EXPECT_EQ(d.reg(0x981C), 2u) << "PHY disabled";
}

TEST_F(Ar5xxx, RadioKindsFromTheRevisions) {
  struct {
    uint32_t srev;
    uint16_t phy;
    uint8_t radio;
    uint32_t kind;
  } cases[] = {
      {0xE2, 0x45, 0xA3, AR5XXX_RF2425},   // 0xA0 radio on MAC version 0xE
      {0x92, 0x45, 0xA3, AR5XXX_RF5413},   // ... and on version 9
      {0x59, 0x43, 0x00, AR5XXX_RF5112},   // placed by revisions: no revision check
      {0x79, 0x45, 0x10, AR5XXX_RF5111},
      {0x79, 0x45, 0x36, AR5XXX_RF5112},
      {0xB2, 0x45, 0x00, AR5XXX_RF2316},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.srev);
    fake_ar5xxx::model m;
    m.srev = c.srev, m.phy_rev = c.phy, m.radio_5ghz = c.radio;
    make(m);
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(ap()->hw->radio, c.kind);
  }
  fake_ar5xxx::model bad;
  bad.srev = 0xC5;   // a revision the family never had
  make(bad);
  EXPECT_EQ(probe(), ar5xxx_err(ZENOTSUP, 2));
}

TEST_F(Ar5xxx, HardwareLayerDetails) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  ar5xxx_hw* hw = ap()->hw;
  // Wake-up on 2.4 GHz CCK with an RF5112: mode 8 | 3, clock 0xEB.
  hw->radio = AR5XXX_RF5112;
  ASSERT_EQ(ar5xxx_hw_nic_wakeup(hw, AR5XXX_CHAN_B), 0);
  EXPECT_EQ(d.reg(0xA200), 0xBu);
  EXPECT_EQ(d.reg(0x987C), 0xEBu);
  EXPECT_EQ(ar5xxx_hw_nic_wakeup(hw, AR5XXX_CHAN_2GHZ), ar5xxx_err(ZEINVAL, 11)) << "neither CCK nor OFDM";
  hw->radio = AR5XXX_RF2413;
  // 2410 MHz lies on neither synthesizer grid.
  net80211_channel off{0, 0, 2410, AR5XXX_CHAN_G, 0, 0};
  hw->range_2ghz_min = 2400;
  EXPECT_EQ(ar5xxx_channel_set(hw, &off), ar5xxx_err(ZEINVAL, 58));
  hw->range_2ghz_min = 2412;
  net80211_channel outside{0, 0, 2300, AR5XXX_CHAN_G, 0, 0};
  EXPECT_EQ(ar5xxx_channel_set(hw, &outside), ar5xxx_err(ZEINVAL, 56)) << "outside the card's range";
  // Noise floor: -71 dBm is refused, -72 accepted.
  d.noise_floor = -71;
  EXPECT_EQ(ar5xxx_noise_floor(hw, 2412), ar5xxx_err(ZEAGAIN, 5));
  d.noise_floor = -72;
  EXPECT_EQ(ar5xxx_noise_floor(hw, 2412), 0);
  EXPECT_EQ(hw->noise_floor, -72);
  // The data queue on 802.11a: AIFS 1, window 7, maximum 511.
  net80211_channel a{1, 36, 5180, AR5XXX_CHAN_A, 0, 0};
  net80211_channel* saved = hw->curchan;
  hw->curchan = &a;
  ASSERT_EQ(ar5xxx_hw_reset_tx_queue(hw), 0);
  EXPECT_EQ(d.reg(0x1040), 1u << 20 | 511u << 10 | 7u);
  hw->curchan = saved;
  // Reset on 802.11g leaves an IQ calibration pending.
  EXPECT_EQ(hw->iq_cal_pending, 1u);
  // Gain optimisation: a radio without the loop settles at once; an
  // RF5112 probe at or above the high threshold at step 0 asks for a
  // change without moving the step.
  hw->gain.state = AR5XXX_GAIN_PROBE;
  EXPECT_EQ(ar5xxx_gain_opt_step(hw), AR5XXX_GAIN_ACTIVE);
  hw->radio = AR5XXX_RF5112;
  hw->radio_5ghz_rev = 0x30;
  ASSERT_EQ(ar5xxx_gain_opt_init(hw), 0);
  ASSERT_EQ(ar5xxx_rfregs(hw, saved, 3), 0);
  hw->gain.step = 0;
  hw->gain.state = AR5XXX_GAIN_PROBE;
  d.regs[0x9930] = 100u << 25;
  EXPECT_EQ(ar5xxx_gain_opt_step(hw), AR5XXX_GAIN_CHANGE);
  EXPECT_EQ(hw->gain.step, 0);
  d.regs[0x9930] |= 0x8000;   // probe not yet done
  hw->gain.state = AR5XXX_GAIN_PROBE;
  EXPECT_EQ(ar5xxx_gain_opt_step(hw), AR5XXX_GAIN_PROBE);
  hw->radio = AR5XXX_RF2413;
  hw->radio_5ghz_rev = 0x56;
}

TEST_F(Ar5xxx, FatalInterruptResetsAndCancelsFramesInFlight) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  net80211_device* w = wdev();
  d.tx_stuck = true;
  const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  io_buffer* iob = io_buffer_alloc(IEEE80211_HDR_LEN + 20);
  io_buffer_reserve(iob, IEEE80211_HDR_LEN);
  io_buffer_put(iob, 20);
  ASSERT_EQ(net80211_send_management(w, IEEE80211_TYPE_MGMT | IEEE80211_STYPE_PROBE_REQ, bcast, iob), 0);
  int resets = d.resets;
  uint32_t bad = netdev->tx_stats.bad;
  d.raise_interrupt(AR5XXX_INT_FATAL);
  d.tx_stuck = false;
  net_device_poll(netdev);
  EXPECT_GT(d.resets, resets) << "the chip was reset";
  EXPECT_EQ(netdev->tx_stats.bad, bad + 1) << "the frame in flight was cancelled";
  EXPECT_EQ(ap()->tx_free_count, AR5XXX_NR_TX);
  EXPECT_EQ(d.tuned_freq, 2412) << "back on the current channel";
  // Reception works after the reset.
  ASSERT_TRUE(d.deliver(mgmt_frame(9), 0x0B, 31));
  net_device_poll(netdev);
  EXPECT_EQ(w->last_signal, 31);
}

// The AR5210: its own EEPROM access, 64 key-cache entries, two-word
// descriptors, a single transmit queue in the command register, and the
// RF5110 radio on 5 GHz.
TEST_F(Ar5xxx, Ar5210CarriesFramesOn5Ghz) {
  fake_ar5xxx::model m;
  m.device = 0x0007;
  m.srev = 0x10;
  m.radio_5ghz = 1;
  auto& d = make(m);
  d.eeprom[0xC1] = 0x2000;   // an early EEPROM: no calibration layout
  d.eeprom[0xC2] = 0x0001;
  d.eeprom[0xC5 + 9] = 0;
  ASSERT_EQ(probe(), 0);
  EXPECT_STREQ(pcidev.dev.driver_name, "ath5210");
  ar5xxx_hw* hw = ap()->hw;
  EXPECT_EQ(hw->radio, AR5XXX_RF5110);
  EXPECT_EQ(hw->cap_modes, 3u);
  ASSERT_GT(wdev()->hw->nr_channels, 0u);
  EXPECT_EQ(wdev()->hw->channels[0].hw_value, AR5XXX_CHAN_A);
  EXPECT_EQ(wdev()->hw->channels[0].center_freq, 5180);
  open();
  for (uint32_t e : {0u, 63u})
    for (uint32_t w = 0; w < 8; w++) EXPECT_EQ(d.reg(0x9000 + 32 * e + 4 * w), 0u) << e << " " << w;
  const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  io_buffer* iob = io_buffer_alloc(IEEE80211_HDR_LEN + 20);
  io_buffer_reserve(iob, IEEE80211_HDR_LEN);
  memset(io_buffer_put(iob, 20), 0x61, 20);
  ASSERT_EQ(net80211_send_management(wdev(), IEEE80211_TYPE_MGMT | IEEE80211_STYPE_PROBE_REQ, bcast, iob), 0);
  ASSERT_EQ(d.sent.size(), 1u);
  EXPECT_EQ(d.sent[0].frame.size(), IEEE80211_HDR_LEN + 20);
  net_device_poll(netdev);
  EXPECT_EQ(ap()->tx_free_count, AR5XXX_NR_TX);
  ASSERT_TRUE(d.deliver(mgmt_frame(3), 0x0B, 27));
  net_device_poll(netdev);
  EXPECT_EQ(wdev()->last_signal, 27);
}

// The AR5211 with its RF5111: two-word descriptors, 802.11b only, the
// RF5111 synthesizer (channel 14 with its own flag).
TEST_F(Ar5xxx, Ar5211WithRf5111) {
  fake_ar5xxx::model m;
  m.device = 0x0012;
  m.srev = 0x42;
  m.radio_5ghz = 0x17;
  m.radio_2ghz = 0x17;
  auto& d = make(m);
  ASSERT_EQ(probe(), 0);
  EXPECT_STREQ(pcidev.dev.driver_name, "ath5211");
  ar5xxx_hw* hw = ap()->hw;
  EXPECT_EQ(hw->radio, AR5XXX_RF5111);
  EXPECT_EQ(hw->cap_modes, 0x4u) << "802.11g is the AR5212's";
  EXPECT_EQ(wdev()->hw->channels[0].hw_value, AR5XXX_CHAN_B);
  EXPECT_EQ(wdev()->hw->nr_rates[NET80211_BAND_2GHZ], 4u);
  open();
  EXPECT_EQ(hw->iq_cal_pending, 0u) << "no IQ calibration on 802.11b";
  struct {
    int channel, freq;
    uint32_t flag;
  } cases[] = {{13, 2472, 0x46}, {14, 2484, 0x44}, {1, 2412, 0x46}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.channel);
    tune(c.channel);
    EXPECT_EQ(d.tuned_freq, c.freq);
    EXPECT_EQ(d.rf5111_flag, c.flag);
    EXPECT_EQ(d.reg(0xA204) & 0x10, c.freq == 2484 ? 0x10u : 0u);
  }
  // Two-word descriptors both ways.
  const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  io_buffer* iob = io_buffer_alloc(IEEE80211_HDR_LEN + 20);
  io_buffer_reserve(iob, IEEE80211_HDR_LEN);
  memset(io_buffer_put(iob, 20), 0x62, 20);
  ASSERT_EQ(net80211_send_management(wdev(), IEEE80211_TYPE_MGMT | IEEE80211_STYPE_PROBE_REQ, bcast, iob), 0);
  ASSERT_EQ(d.sent.size(), 1u);
  EXPECT_EQ(d.sent[0].rate, 0x1Bu & 0xF) << "rate code in ctl0 bits 18-21";
  net_device_poll(netdev);
  EXPECT_EQ(ap()->tx_free_count, AR5XXX_NR_TX);
  ASSERT_TRUE(d.deliver(mgmt_frame(4), 0x0B, 29));
  net_device_poll(netdev);
  EXPECT_EQ(wdev()->last_signal, 29);
}

TEST_F(Ar5xxx, PciExpressSerdesAndCommonTableOnChannelChange) {
  fake_ar5xxx::model m;
  m.pcie = true;
  auto& d = make(m);
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(d.reg(0x4080), 0x000E3007u) << "the last SERDES word";
  EXPECT_EQ(d.reg(0x4084), 0u);
  open();
  // On a channel change the common table skips 0x8000-0x8FFF: a register
  // there that nothing else writes is left alone; one outside is written.
  const ar5xxx_table<ar5xxx_ini>& t = ar5xxx_initval_tables.ar5212_common;
  const uint32_t others[] = {0x8000, 0x8004, 0x8008, 0x800C, 0x8010, 0x8018, 0x801C, 0x8020,
                             0x8024, 0x803C, 0x8040, 0x8044, 0x8048, 0x8058, 0x8060, 0x80E0,
                             0x80E4, 0x80FC, 0x8100, 0x8108, 0x810C, 0x8118, 0x811C, 0x8120};
  uint32_t pcu = 0, bb = 0;
  for (uint32_t i = 0; i < t.count; i++) {
    uint32_t r = t.rows[i].reg;
    if (!pcu && r >= 0x8000 && r <= 0x86FF && std::find(std::begin(others), std::end(others), r) == std::end(others))
      pcu = r;
    if (!bb && r >= 0x9900 && r < 0x9A00 && t.rows[i].kind == AR5XXX_INI_WRITE) bb = r;
  }
  ASSERT_NE(pcu, 0u);
  ASSERT_NE(bb, 0u);
  hw.log.clear();
  tune(11);
  EXPECT_EQ(hw.last_write(fake_ar5xxx::MMIO + pcu), -1) << std::hex << pcu;
  EXPECT_GE(hw.last_write(fake_ar5xxx::MMIO + bb), 0) << std::hex << bb;
}

// The chip's antenna on the software air: frames the model puts on the
// air reach the access points tuned to the channel the synthesizer was
// programmed for, and what they send comes in through the receive ring.
// (A stand-in station, never registered, takes the chip's place on the
// air and only collects the frames sent to it.)
struct ar5xxx_antenna {
  fake_air air;
  std::unique_ptr<fake_wifi> stand_in;
  size_t forwarded = 0;

  ar5xxx_antenna() {
    const uint8_t mac[6] = {0x02, 0x0f, 0, 0, 0, 1};
    stand_in = std::make_unique<fake_wifi>(&air, mac);
    stand_in->opened = true;
    stand_in->dev->nr_channels = 1;
    stand_in->dev->channel = 0;
  }
  // Frames both ways between the chip model and the air.
  void exchange(fake_ar5xxx& d) {
    stand_in->dev->channels[0].channel_nr = static_cast<uint8_t>(d.tuned_channel());
    while (!stand_in->rx.empty()) {
      auto& f = stand_in->rx.front();
      // The chip reports dB above the noise floor (-95 dBm), at most 40.
      int sig = std::clamp(95 + f.signal, 0, 40);
      if (!d.deliver(f.data, 0x0B, static_cast<int8_t>(sig))) break;
      stand_in->rx.pop_front();
    }
    for (; forwarded < d.sent.size(); forwarded++)
      for (fake_air_listener* ap : air.aps)
        if (ap->channel() == d.tuned_channel()) ap->hear(d.sent[forwarded].frame);
  }
};

class Ar5xxxOnTheAir : public pci_nic_test<fake_ar5xxx> {
 protected:
  ar5xxx_antenna antenna;
  void SetUp() override {
    pci_nic_test::SetUp();
    net80211_reset_for_test();
    process_reset_for_test();
  }
  void TearDown() override {
    drop();
    process_reset_for_test();
  }
  net80211_device* wdev() { return net80211_device_of(netdev); }
  void step(std::vector<fake_ap*>& aps, uint64_t& next_beacon) {
    fake_time_advance_ticks(4);
    if (fake_ticks() >= next_beacon) {
      for (fake_ap* ap : aps) ap->beacon();
      next_beacon = fake_ticks() + 100;
    }
    antenna.exchange(*dev);
    net_poll();
    scheduler_step();
    retry_step();
    antenna.exchange(*dev);
  }
};

TEST_F(Ar5xxxOnTheAir, ScansAndAssociatesThroughTheRings) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  const uint8_t bssid_near[6] = {0x02, 0xaa, 0, 0, 0, 0x0a}, bssid_far[6] = {0x02, 0xbb, 0, 0, 0, 0x0b};
  fake_ap far(&antenna.air, "far-away", bssid_far, 1, -75);
  fake_ap near(&antenna.air, "zuvo-open", bssid_near, 6, -40);
  std::vector<fake_ap*> aps = {&far, &near};
  uint64_t next_beacon = 0;
  ASSERT_EQ(net_device_open(netdev), 0);
  auto associated = [&] {
    return (wdev()->state & NET80211_ASSOCIATED) && !(wdev()->state & NET80211_WORKING);
  };
  for (int i = 0; i < 20000 && !associated(); i++) step(aps, next_beacon);
  ASSERT_TRUE(associated()) << std::hex << wdev()->state;
  EXPECT_STREQ(wdev()->essid, "zuvo-open");
  EXPECT_EQ(d.tuned_freq, 2437) << "the synthesizer was programmed for the network's channel";
  // The chip knows its network: the BSSID registers.
  EXPECT_EQ(d.reg(0x8008), 0x0000aa02u);
  EXPECT_EQ(d.reg(0x800C) & 0xFFFF, 0x0a00u);
  EXPECT_TRUE(near.stations[std::vector<uint8_t>(netdev->hw_addr, netdev->hw_addr + 6)].associated);

  // Data both ways through the rings.
  const uint8_t peer[6] = {0x02, 0x99, 0, 0, 0, 9};
  uint64_t good = netdev->rx_stats.good;
  near.send_data(netdev->hw_addr, peer, 0x0800, bytes(64, 0x42));
  for (int i = 0; i < 10; i++) step(aps, next_beacon);
  EXPECT_GT(netdev->rx_stats.good, good);
  net_device_close(netdev);
  EXPECT_EQ(d.reg(0x8000), 0u) << "station address cleared";
}

// Inside the namespace of tests/netns/tap_http.sh nic: dnsmasq and nginx
// behind a tap that the access point bridges to, reached through the chip
// model's rings; open, WPA2-PSK and WEP networks (the ciphers run in the
// stack, the frames cross the chip unchanged).
class PeerFakeNicAr5xxx : public pci_nic_test<fake_ar5xxx> {
 protected:
  system_rbg_guard rbg_guard_;
  root_state_guard restore_;
  tap_nic_peer peer;
  ar5xxx_antenna antenna;
  std::unique_ptr<fake_ap> ap;
  std::unique_ptr<fake_ap_authenticator> auth;
  std::unique_ptr<tap_wire> wire;
  std::unique_ptr<ticker> pump;
  uint64_t next_beacon = 0;

  void start(fake_ap::security sec = fake_ap::OPEN, const char* key = nullptr) {
    if (!peer.present()) GTEST_SKIP() << "runs inside a network namespace: tests/netns/tap_http.sh nic";
    pci_nic_test::SetUp();
    net80211_reset_for_test();
    wpa_reset_for_test();
    peer.start();
    if (key && drbg_instantiate(&rbg_state, nullptr, 0) != 0) FAIL() << "DRBG";
    const uint8_t bssid[6] = {0x02, 0xaa, 0, 0, 0, 0x0a};
    ap = std::make_unique<fake_ap>(&antenna.air, "zuvo-lab", bssid, 6, -45, sec);
    if (sec == fake_ap::WEP)
      auth = std::make_unique<fake_ap_wep>(key);
    else if (sec != fake_ap::OPEN)
      auth = std::make_unique<fake_ap_psk>(key, "zuvo-lab", sec == fake_ap::WPA2_PSK_CCMP);
    ap->authenticator = auth.get();
    wire = std::make_unique<tap_wire>(
        peer.ifname, &ap->wired_out, [this](const wframe& f) { ap->wired_in(f); return true; });
    ASSERT_TRUE(wire->ok()) << "cannot open tap " << peer.ifname;
    make();
    hw.logging = false;
    ASSERT_EQ(probe(), 0);
    if (key) ASSERT_EQ(setting_store(&netdev->settings.block, &key_setting, key, strlen(key)), 0);
    pump = std::make_unique<ticker>([this] {
      wire->pump();
      if (current_ticks() >= next_beacon) {
        ap->beacon();
        next_beacon = current_ticks() + 100;
      }
      antenna.exchange(*dev);
      net_poll();
      antenna.exchange(*dev);
    });
  }
  void SetUp() override {}
  void lease_and_download() {
    ASSERT_EQ(net_device_open(netdev), 0);
    int rc = net_interface_link_wait(netdev, 15 * TICKS_PER_SEC, 1);
    ASSERT_EQ(rc, 0) << error_message_text(rc);
    EXPECT_STREQ(net80211_device_of(netdev)->essid, "zuvo-lab");
    peer.lease_and_download(netdev, *wire);
    EXPECT_GT(ap->data_in, 10);
    EXPECT_GT(dev->sent.size(), 10u);
    EXPECT_EQ(ap->undecryptable, 0);
    EXPECT_EQ(ap->clear_refused, 0);
  }
  void TearDown() override {
    if (!wire) return;
    pump.reset();
    peer.finish();
    drop();
    wire.reset();
    ap.reset();
    auth.reset();
    process_reset_for_test();
    fake_time_reset();
  }
};

TEST_F(PeerFakeNicAr5xxx, DhcpLeaseAndHttpDownloadThroughTheRings) {
  start();
  if (!wire) return;
  lease_and_download();
}

TEST_F(PeerFakeNicAr5xxx, Wpa2PskLeaseAndDownload) {
  start(fake_ap::WPA2_PSK_CCMP, "correct horse battery");
  if (!wire) return;
  lease_and_download();
}

TEST_F(PeerFakeNicAr5xxx, WepLeaseAndDownload) {
  start(fake_ap::WEP, "0123456789abc");
  if (!wire) return;
  lease_and_download();
}

}  // namespace
