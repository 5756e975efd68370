// The AR9003 family through its own attach against a register file: the
// full reset writes the four table groups, the synthesiser and chain masks,
// spur mitigation from the EEPROM's spur list, ANI levels relative to the
// initial values, and the transmit and receive IQ calibrations.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

#include "drivers/wireless/ar9003_hw.h"
#include "drivers/wireless/ar9xxx_eeprom.h"
#include "drivers/wireless/ar9xxx_initvals.h"
#include "tests/host/fake_ar9xxx_regs.h"
#include "tests/host/host_timer.h"

namespace {

using namespace zuvo;
using zuvo_test::fake_ar9xxx_regs;

class Ar9003Family : public ::testing::Test {
 protected:
  fake_ar9xxx_regs f;
  ar9xxx_hw* hw = f.hw();
  net80211_channel air = {};
  ar9xxx_caldata cal = {};
  uint32_t ring[4 * 9] = {};

  void SetUp() override { zuvo_test::fake_time_reset(); }
  void attach(uint32_t version = AR9XXX_SREV_AR9300, uint16_t rev = 2) {
    f.set_version(version, rev);
    hw->eep_ops = &ar9300_eeprom_ops;
    hw->common.tx_chainmask = hw->common.rx_chainmask = 1;
    hw->caps.tx_chainmask = hw->caps.rx_chainmask = 1;
    hw->config.rx_intr_mitigation = true;
    hw->ani_function = AR9XXX_ANI_ALL;
    hw->ts_ring = ring;
    hw->ts_size = 4;
    ar9003_attach(hw);
    hw->private_ops.load_init_arrays(hw);
    hw->private_ops.load_gain_arrays(hw);
    hw->private_ops.select_calibrations(hw);
    f.on_read[0xa2c4] = [](uint32_t v) { return v & ~1u; };      // AGC calibration done
    f.on_read[0xa640] = [](uint32_t v) { return v & ~1u; };      // TX IQ calibration done
    f.on_read[0x980c] = [](uint32_t v) { return v & ~(1u << 16); };
    f.on_read[0xa240] = [](uint32_t) { return 1u; };             // RF bus granted
  }
  ar9xxx_channel* chan(unsigned idx, uint16_t mhz, uint32_t mode) {
    ar9xxx_channel* c = &hw->channels[idx];
    air.center_freq = mhz;
    c->chan = &air;
    c->channel = mhz;
    c->channel_flags = c->chan_mode = mode;
    return c;
  }
  void expect_table_written(const ar9xxx_ini_array& a, uint32_t col, const char* name) {
    ASSERT_GT(a.rows, 0u) << name;
    if (a.columns <= col) col = 1;
    std::map<uint32_t, std::vector<uint32_t>> writes;
    for (auto& x : f.log)
      if (x.kind == 'w') writes[x.reg].push_back(x.value);
    for (uint32_t r = 0; r < a.rows; r++) {
      uint32_t reg = ar9xxx_ini_cell(&a, r, 0), v = ar9xxx_ini_cell(&a, r, col);
      auto& w = writes[reg];
      EXPECT_NE(std::find(w.begin(), w.end(), v), w.end())
          << name << " row " << r << " reg 0x" << std::hex << reg << " value 0x" << v;
    }
  }
  void set_spurs(bool two, std::initializer_list<uint8_t> s) {
    uint8_t* list = const_cast<uint8_t*>(ar9300_eeprom_spur_list(hw, two));
    memset(list, 0, 5);
    unsigned i = 0;
    for (uint8_t v : s) list[i++] = v;
  }
};

TEST_F(Ar9003Family, FullResetWritesEveryGroupAndStage) {
  attach();
  // The stage order: every pre table before any core, every core before any post.
  ASSERT_EQ(ar9xxx_hw_reset(hw, chan(0, 2412, AR9XXX_MODE_11G), &cal, false), 0);
  expect_table_written(ar9300_soc_pre, 4, "soc pre");
  expect_table_written(ar9300_mac_core, 4, "mac core");
  expect_table_written(ar9300_baseband_core, 4, "bb core");
  expect_table_written(ar9300_radio_core, 4, "radio core");
  expect_table_written(ar9300_baseband_post, 4, "bb post");
  expect_table_written(ar9300_radio_post, 4, "radio post");
  expect_table_written(ar9300_rx_gain, 1, "rx gain");
  expect_table_written(ar9300_tx_gain_type0, 4, "tx gain");
  auto first_write = [&](uint32_t reg) {
    for (size_t i = 0; i < f.log.size(); i++)
      if (f.log[i].kind == 'w' && f.log[i].reg == reg) return i;
    return f.log.size();
  };
  EXPECT_LT(first_write(ar9xxx_ini_cell(&ar9300_soc_pre, 0, 0)),
            first_write(ar9xxx_ini_cell(&ar9300_mac_core, 0, 0)));
  // Synthesiser for 2412 MHz: B = 1, select = (f << 16) / 15, written twice.
  uint32_t sel = (2412u << 16) / 15;
  std::vector<uint32_t> synth = f.writes_to(0x16098);
  ASSERT_GE(synth.size(), 2u);
  EXPECT_EQ(synth[synth.size() - 2], sel << 2 | 0x40000000);
  EXPECT_EQ(synth.back(), sel << 2 | 0xc0000000);
  EXPECT_EQ(f[0xa340], 1u << 29);
  EXPECT_EQ(f[0xa2a0], 1u) << "chain masks";
  EXPECT_EQ(f[0x832c], 1u);
  EXPECT_EQ(hw->cal_list, &hw->iq_caldata);
  EXPECT_EQ(hw->iq_caldata.next, &hw->iq_caldata);
  EXPECT_EQ(hw->supp_cals, 1u);

  // 5 GHz: B = 0 and the other select formula; AR9485 2 GHz its own.
  ASSERT_EQ(hw->private_ops.set_channel(hw, chan(1, 5180, AR9XXX_MODE_11A)), 0);
  EXPECT_EQ(f[0x16098], (((5180u << 15) / 15) >> 1) << 2 | 0xc0000000);
  EXPECT_EQ(f[0xa340], 0u);
  f.set_version(AR9XXX_SREV_AR9485, 1);
  ASSERT_EQ(hw->private_ops.set_channel(hw, chan(1, 2437, AR9XXX_MODE_11G)), 0);
  uint32_t s9485 = ((4 * 2437u / 120) << 17) | (((4 * 2437u % 120) << 17) / 120);
  EXPECT_EQ(f[0x16098], s9485 << 2 | 0xc0000000);

  EXPECT_EQ(hw->private_ops.write_init_values(hw, chan(2, 2412, 0x80)), AR9XXX_EINVAL);
}

TEST_F(Ar9003Family, TablesForAr9485Revisions) {
  attach(AR9XXX_SREV_AR9485, 1);
  EXPECT_EQ(hw->ini[AR9XXX_INI_MAC_CORE].cells, ar9485_mac_core.cells);
  EXPECT_EQ(hw->ini[AR9XXX_INI_SOC_POST].rows, 0u);
  for (uint16_t rev : {0, 2}) {
    attach(AR9XXX_SREV_AR9485, rev);
    EXPECT_EQ(hw->ini[AR9XXX_INI_MAC_CORE].cells, ar9300_mac_core.cells) << rev;
  }
  hw->eeprom[0x30] = 5u << 4;  // TX gain type 5 counts as 0
  hw->private_ops.load_gain_arrays(hw);
  EXPECT_EQ(hw->ini[AR9XXX_INI_MODES_TXGAIN].cells, ar9300_tx_gain_type0.cells);
}

TEST_F(Ar9003Family, ChainMasks) {
  attach();
  struct {
    uint8_t rx, tx;
    uint32_t caps;
    uint32_t rxreg, selfgen;
    bool swap;
  } cases[] = {{5, 5, 0, 5, 5, true}, {4, 7, AR9XXX_HW_CAP_APM, 0, 3, false}, {3, 3, 0, 3, 3, false}};
  for (auto& c : cases) {
    f.regs.clear();
    hw->caps.hw_caps = c.caps;
    ar9003_set_chain_masks(hw, c.rx, c.tx);
    EXPECT_EQ(f[0xa2a0], c.rxreg) << int(c.rx);
    EXPECT_EQ(f[0x832c], c.selfgen) << int(c.tx);
    EXPECT_EQ(bool(f[0xa34c] & 0x40), c.swap);
  }
}

TEST_F(Ar9003Family, SpurMitigation) {
  attach();
  // AR9300 2 GHz: the fixed CCK list; 2440 MHz is 3 MHz from a 2437 centre.
  set_spurs(true, {});
  hw->private_ops.mitigate_spur(hw, chan(0, 2437, AR9XXX_MODE_11G));
  EXPECT_EQ((f[0xa2c4] >> 6) & 0xf, 7u);
  EXPECT_EQ(f[0x9fcc] & 1, 1u);
  EXPECT_EQ((f[0x9fcc] >> 9) & 0xfffff, (3u << 19) / 11);
  // An HT40 AR9300 channel still uses range 10 for CCK: 2452 + 12 = 2464 is out.
  hw->private_ops.mitigate_spur(hw, chan(0, 2452, AR9XXX_MODE_11NG_HT40PLUS));
  EXPECT_EQ((f[0xa2c4] >> 6) & 0xf, 5u);
  EXPECT_EQ(f[0x9fcc] & 1, 0u);

  // OFDM: a spur exactly 10 MHz from an HT20 centre is not mitigated.
  set_spurs(true, {2422 - 2300});
  f[0x9818] = 0;
  hw->private_ops.mitigate_spur(hw, chan(0, 2412, AR9XXX_MODE_11NG_HT20));
  EXPECT_EQ(f[0x9818], 0u);
  EXPECT_FALSE(f[0x980c] & 1u << 30);
  set_spurs(true, {2417 - 2300});
  hw->private_ops.mitigate_spur(hw, chan(0, 2412, AR9XXX_MODE_11NG_HT20));
  EXPECT_TRUE(f[0x980c] & 1u << 30);
  EXPECT_EQ(f[0x9818] & 0xfffff, uint32_t((5 * 262144) / 5) & 0xfffff);
  EXPECT_EQ((f[0x9818] >> 20) & 0x3ff, uint32_t((5 * 512) / 11));
  EXPECT_EQ(f[0x981c] & 0xff, 34u);
  EXPECT_EQ((f[0x9c0c] >> 5) & 0x7f, 16u);

  // HT40 with the primary-channel bit clear: OFDM looks 10 below, CCK (on
  // AR9485) 10 above the channel frequency.
  f.set_version(AR9XXX_SREV_AR9485, 1);
  f[0xa204] = 0;
  set_spurs(true, {2447 - 2300 + 10});  // 2457: 10 above 2447, 30 above 2427
  hw->private_ops.mitigate_spur(hw, chan(0, 2447, AR9XXX_MODE_11NG_HT40PLUS));
  EXPECT_EQ((f[0xa2c4] >> 6) & 0xf, 7u) << "CCK reference 2457";
  EXPECT_FALSE(f[0x980c] & 1u << 30) << "OFDM reference 2437, 20 away";
}

TEST_F(Ar9003Family, AniLevelsRelativeToInitialValues) {
  attach();
  hw->curchan = chan(0, 2412, AR9XXX_MODE_11G);
  f[0x9e10] = 15u << 12;  // first step 15
  f[0x9820] = 3u << 6;
  f[0x9810] = 20u << 1;
  f[0x9824] = 40u << 17 | 30u << 24 | 9;
  hw->private_ops.ani_save_ini_values(hw);
  EXPECT_EQ(hw->curchan->ani.spur_immunity_level, 3);
  EXPECT_EQ(hw->curchan->ani.firstep_level, 2);
  ASSERT_TRUE(hw->private_ops.ani_command(hw, AR9XXX_ANI_FIRSTEP_LEVEL, 8));
  EXPECT_EQ((f[0x9e10] >> 12) & 0x3f, 20u) << "15 + 12 limited to 20";
  EXPECT_EQ((f[0x9820] >> 6) & 0x3f, 15u);
  EXPECT_EQ(hw->stats.first_step_raises, 1u);
  EXPECT_FALSE(hw->private_ops.ani_command(hw, AR9XXX_ANI_FIRSTEP_LEVEL, 9));
  ASSERT_TRUE(hw->private_ops.ani_command(hw, AR9XXX_ANI_SPUR_IMMUNITY_LEVEL, 7));
  EXPECT_EQ((f[0x9810] >> 1) & 0x7f, 22u) << "20 + 8 limited to 22";
  ASSERT_TRUE(hw->private_ops.ani_command(hw, AR9XXX_ANI_OFDM_WEAK_SIGNAL_DETECTION, 0));
  EXPECT_EQ((f[0x9824] >> 17) & 0x7f, 127u);
  EXPECT_EQ(f[0x9824] & 0x1f, 31u);
  EXPECT_EQ(hw->stats.ofdm_off_events, 1u);
  ASSERT_TRUE(hw->private_ops.ani_command(hw, AR9XXX_ANI_OFDM_WEAK_SIGNAL_DETECTION, 1));
  EXPECT_EQ((f[0x9824] >> 17) & 0x7f, 40u) << "saved value back";
  EXPECT_EQ(f[0x9824] & 0x1f, 9u);
  ASSERT_TRUE(hw->private_ops.ani_command(hw, AR9XXX_ANI_MRC_CCK, 0));
  EXPECT_EQ(f[0x9fd0] & 3, 0u);
  EXPECT_EQ(hw->stats.cck_high_events, 1u);
  ASSERT_TRUE(hw->private_ops.ani_command(hw, AR9XXX_ANI_MRC_CCK, 0));
  EXPECT_EQ(hw->stats.cck_high_events, 1u) << "no change, no count";
}

// Chain 0's channel-information words for one measurement, built so that
// the solver reaches a coefficient: six 12-bit fields per word pair.
void put_measurement(fake_ar9xxx_regs& f, unsigned j, const int32_t v[12]) {
  auto u = [](int32_t x) { return uint32_t(x) & 0xfff; };
  uint32_t r0 = u(v[0]) | u(v[1]) << 12 | (u(v[2]) & 0xff) << 24;
  uint32_t r1 = (u(v[2]) >> 8) | u(v[3]) << 4;
  uint32_t r2 = u(v[4]) | u(v[5]) << 12 | (u(v[6]) & 0xff) << 24;
  uint32_t r3 = (u(v[6]) >> 8) | u(v[7]) << 4;
  uint32_t r4 = u(v[8]) | u(v[9]) << 12 | (u(v[10]) & 0xff) << 24;
  uint32_t r5 = (u(v[10]) >> 8) | u(v[11]) << 4;
  const uint32_t words[6] = {r0, r1, r2, r3, r4, r5};
  // The same register reads the low word with bit 3 of 0xa370 clear and the
  // high half with it set.
  for (unsigned k = 0; k < 3; k++) {
    uint32_t reg = 0x9b00 + 12 * j + 4 * k;
    uint32_t lo = words[2 * k], hi = words[2 * k + 1];
    f.on_read[reg] = [&f, lo, hi](uint32_t) { return (f.regs[0xa370] & 8) ? hi : lo; };
  }
}

TEST_F(Ar9003Family, TransmitIqCalibration) {
  attach();
  const int32_t meas[12] = {100, 1000, 20, 90, 1000, 40, 110, 1000, 10, 95, 1000, 30};
  // n = 0: only the two enable bits.
  f[0xa68c] = 0;
  ASSERT_EQ(ar9xxx_hw_reset(hw, chan(0, 2412, AR9XXX_MODE_11G), &cal, false), 0);
  EXPECT_TRUE(f[0x98b0] & 1u << 31);
  EXPECT_TRUE(f[0x98dc] & 1u << 29);
  EXPECT_TRUE(f.writes_to(0xa650).empty());

  // Three measurements: the coefficients are written for each, even in the
  // low and odd in the high half.
  for (unsigned j = 0; j < 3; j++) put_measurement(f, j, meas);
  f[0xa68c] = 3u << 1;
  f.regs.erase(0x98b0);
  ASSERT_EQ(ar9xxx_hw_reset(hw, chan(0, 2412, AR9XXX_MODE_11G), &cal, false), 0);
  ASSERT_FALSE(f.writes_to(0xa650).empty());
  ASSERT_FALSE(f.writes_to(0xa654).empty());
  uint32_t w0 = f[0xa650];
  EXPECT_EQ(w0 & 0x3fff, (w0 >> 14) & 0x3fff) << "identical measurements give identical values";
  EXPECT_NE(w0 & 0x3fff, 0u);
  EXPECT_EQ(f[0xa654] & 0x3fff, w0 & 0x3fff);
  EXPECT_TRUE(f[0x98b0] & 1u << 31);

  // A third measurement within the limit of the others: entry 0 still
  // becomes the average of the other entries.
  const int32_t odd[12] = {400, 1000, 300, 90, 1000, 40, 110, 1000, 10, 95, 1000, 30};
  put_measurement(f, 2, odd);
  ASSERT_EQ(ar9xxx_hw_reset(hw, chan(0, 2412, AR9XXX_MODE_11G), &cal, false), 0);
  auto mag = [](uint32_t w) { int32_t m = (w >> 7) & 0x7f; return m & 0x40 ? m - 0x80 : m; };
  int32_t m0 = mag(f[0xa650]), m1 = mag(f[0xa650] >> 14), m2 = mag(f[0xa654]);
  EXPECT_NE(m1, m2);
  EXPECT_EQ(m0, (m1 + m2) / 2);
  put_measurement(f, 2, meas);

  // A measurement whose status bit is set abandons the whole result.
  f.log.clear();
  f.regs.erase(0x98b0);
  f[0xa68c] = 3u << 1 | 1;
  ASSERT_EQ(ar9xxx_hw_reset(hw, chan(0, 2412, AR9XXX_MODE_11G), &cal, false), 0);
  EXPECT_TRUE(f.writes_to(0xa650).empty());
  EXPECT_FALSE(f[0x98b0] & 1u << 31);

  // A zero divisor field abandons it too.
  const int32_t bad[12] = {100, 0, 20, 90, 1000, 40, 110, 1000, 10, 95, 1000, 30};
  put_measurement(f, 0, bad);
  f[0xa68c] = 1u << 1;
  f.log.clear();
  ASSERT_EQ(ar9xxx_hw_reset(hw, chan(0, 2412, AR9XXX_MODE_11G), &cal, false), 0);
  EXPECT_FALSE(f[0x98b0] & 1u << 31);

  // The AGC calibration never finishing fails the reset.
  f.on_read[0xa2c4] = [](uint32_t v) { return v | 1; };
  EXPECT_EQ(ar9xxx_hw_reset(hw, chan(0, 2412, AR9XXX_MODE_11G), &cal, false), AR9XXX_EIO);
}

TEST_F(Ar9003Family, PeriodicReceiveIq) {
  attach();
  ar9xxx_channel* c = chan(0, 2412, AR9XXX_MODE_11G);
  ASSERT_EQ(ar9xxx_hw_reset(hw, c, &cal, false), 0);
  f[0x98c0] = 0x20000;  // I
  f[0x98c4] = 0x10000;  // Q
  f[0x98c8] = 0xfffff000;  // negative correlation
  EXPECT_TRUE(hw->ops.calibrate(hw, c, 1, false));
  EXPECT_EQ(cal.cal_valid, 1u);
  // d = 0x18000, c = 0x1000 (negative): i = 0x1000 / 0x180 = 10, kept positive;
  // q = 0x20000 / 0x400 - 64 = 64 limited to 63.
  EXPECT_EQ((f[0x98dc] >> 7) & 0x7f, 10u);
  EXPECT_EQ(f[0x98dc] & 0x7f, 63u);
  EXPECT_TRUE(f[0x98dc] & 1u << 14);
  // Done and nothing waiting: stays done.
  EXPECT_TRUE(hw->ops.calibrate(hw, c, 1, false));
}

}  // namespace
