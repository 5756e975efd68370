// The AR9002 family through its own attach against a register file: a full
// reset writes the selected initial-value tables, the synthesiser rules of
// both PHYs, spur mitigation, ANI commands, noise-floor fields, and the
// periodic calibrations computed from measurement registers.
#include <gtest/gtest.h>

#include <string.h>

#include "drivers/wireless/ar9002_hw.h"
#include "drivers/wireless/ar9002_phy.h"
#include "drivers/wireless/ar9xxx_eeprom.h"
#include "drivers/wireless/ar9xxx_initvals.h"
#include "tests/host/fake_ar9xxx_regs.h"
#include "tests/host/host_timer.h"

namespace {

using namespace zuvo;
using zuvo_test::fake_ar9xxx_regs;

uint32_t params[64];
uint16_t spurs[5];
uint32_t e_param(ar9xxx_hw*, uint32_t id) { return id < 64 ? params[id] : 0; }
uint16_t e_spur(ar9xxx_hw*, uint16_t i, bool) { return i < 5 ? spurs[i] : AR9XXX_NO_SPUR; }
// The initialiser is positional, so the two callbacks must stay in the order of the members of
// ar9xxx_eeprom_ops; the other slots are null.
const ar9xxx_eeprom_ops eeprom = {nullptr, e_param, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, e_spur};

class Ar9002Family : public ::testing::Test {
 protected:
  fake_ar9xxx_regs f;
  ar9xxx_hw* hw = f.hw();
  net80211_channel air = {};
  ar9xxx_caldata cal = {};

  void SetUp() override { zuvo_test::fake_time_reset(); }
  // Brings up one chip version and may run several times in a test. It clears the EEPROM values,
  // so a test must set params and spurs after this call. ar9002_attach() comes before the
  // private_ops calls because those pointers select the family's routines. The ASSERT returns only
  // from this helper, not from the calling test.
  void attach(uint32_t version, uint16_t rev = 2) {
    memset(params, 0, sizeof(params));
    for (uint16_t& s : spurs) s = AR9XXX_NO_SPUR;
    f.set_version(version, rev);
    hw->eep_ops = &eeprom;
    hw->common.tx_chainmask = hw->common.rx_chainmask = 1;
    hw->config.rx_intr_mitigation = true;
    hw->ani_function = AR9XXX_ANI_ALL;
    ar9002_attach(hw);
    hw->private_ops.load_init_arrays(hw);
    hw->private_ops.load_gain_arrays(hw);
    hw->private_ops.select_calibrations(hw);
    if (hw->private_ops.alloc_rf_banks) ASSERT_EQ(hw->private_ops.alloc_rf_banks(hw), 0);
    // Calibrations, measurements and the RF bus complete at once.
    f.on_read[0x9860] = [](uint32_t v) { return v & ~3u; };
    // Read hooks stand in for hardware that clears its own busy bits: 0x9860 loses bits 0-1 and
    // 0x9920 loses bit 16 on reading. Without them the driver's waits would see the bits it had
    // just set. A test that wants other behaviour replaces a hook after attach().
    f.on_read[0x9920] = [](uint32_t v) { return v & ~(1u << 16); };
    f.on_read[0x9c20] = [](uint32_t) { return 1u; };
  }
  void TearDown() override {
    if (hw->private_ops.free_rf_banks) hw->private_ops.free_rf_banks(hw);
  }
  // Fills one slot of hw->channels and returns a pointer into it. All slots share `air`, so a
  // later call also changes the centre frequency that earlier channels see through c->chan; only
  // c->channel stays their own.
  ar9xxx_channel* chan(unsigned idx, uint16_t mhz, uint32_t mode) {
    ar9xxx_channel* c = &hw->channels[idx];
    air.center_freq = mhz;
    c->chan = &air;
    c->channel = mhz;
    c->channel_flags = c->chan_mode = mode;
    return c;
  }
  // Every row of `a`, column `col`, was written to its register.
  void expect_table_written(const ar9xxx_ini_array& a, uint32_t col, const char* name,
                            uint32_t skip_reg = 0) {
    // An empty table would pass the loop below without checking a single row, so it is a failure
    // in itself.
    ASSERT_GT(a.rows, 0u) << name;
    // Gathers each value written to a register since the log was last cleared. A row passes if its
    // value was written at some point, because later reset steps may change the register again and
    // its final content proves nothing.
    std::map<uint32_t, std::vector<uint32_t>> writes;
    for (auto& x : f.log)
      if (x.kind == 'w') writes[x.reg].push_back(x.value);
    for (uint32_t r = 0; r < a.rows; r++) {
      uint32_t reg = ar9xxx_ini_cell(&a, r, 0), v = ar9xxx_ini_cell(&a, r, col);
      if (reg == skip_reg) continue;
      // Indexing creates an empty list for a register that was never written, so the search fails
      // and the row is reported.
      auto& w = writes[reg];
      EXPECT_NE(std::find(w.begin(), w.end(), v), w.end())
          << name << " row " << r << " reg 0x" << std::hex << reg << " value 0x" << v;
    }
  }
};

TEST_F(Ar9002Family, FullResetWritesTheSelectedTables) {
  // `col` is the table column that the channel mode must select: here 1 for 11a, 3 for 2.4 GHz
  // HT40 and 4 for 11g. A null gain table means that the check is skipped for that chip.
  struct {
    uint32_t version;
    uint16_t mhz;
    uint32_t mode, col;
    const ar9xxx_ini_array *modes, *common, *rxgain, *txgain;
  } cases[] = {
      {AR9XXX_SREV_AR9280, 2412, AR9XXX_MODE_11G, 4, &ar9280_modes, &ar9280_common,
       &ar9280_rx_gain_default, &ar9280_tx_gain_default},
      {AR9XXX_SREV_AR9280, 5180, AR9XXX_MODE_11A, 1, &ar9280_modes, &ar9280_common,
       &ar9280_rx_gain_default, &ar9280_tx_gain_default},
      {AR9XXX_SREV_AR9285, 2437, AR9XXX_MODE_11NG_HT40PLUS, 3, &ar9285_modes, &ar9285_common,
       nullptr, &ar9285_tx_gain_normal},
      {AR9XXX_SREV_AR9287, 2462, AR9XXX_MODE_11G, 4, &ar9287_modes, &ar9287_common,
       &ar9287_rx_gain, &ar9287_tx_gain},
      {AR9XXX_SREV_AR5416, 2412, AR9XXX_MODE_11G, 4, &ar5416_modes, &ar5416_common, nullptr,
       nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.version);
    attach(c.version);
    // Drops the accesses made during attach and by the previous case, so that only writes from
    // this reset can satisfy the table checks.
    f.log.clear();
    ASSERT_EQ(ar9xxx_hw_reset(hw, chan(0, c.mhz, c.mode), &cal, false), 0);
    expect_table_written(*c.modes, c.col, "modes", 0x7894);
    expect_table_written(*c.common, 1, "common");
    if (c.rxgain) expect_table_written(*c.rxgain, c.col, "rx gain");
    if (c.txgain) expect_table_written(*c.txgain, c.col, "tx gain");
    if (c.version == AR9XXX_SREV_AR5416) {
      expect_table_written(ar5416_rf_gain, 2, "rf gain");
      expect_table_written(ar5416_addac, 1, "addac");
    }
    EXPECT_EQ(hw->curchan, &hw->channels[0]);
    EXPECT_EQ(f[0x981c], 1u) << "baseband active";
    EXPECT_EQ(cal.nf_cal_pending, 1u);
    // TearDown runs once per test, while attach() allocates banks on each pass, so they are
    // released here before the next chip is attached.
    hw->private_ops.free_rf_banks ? hw->private_ops.free_rf_banks(hw) : void();
  }
  // An unknown channel mode writes nothing of the tables and fails.
  attach(AR9XXX_SREV_AR9280);
  f.log.clear();
  // Mode 0x80 matches no table column. The routine must reject it before its first register write,
  // or the chip would be left half programmed.
  ar9xxx_channel* bad = chan(1, 2412, 0x80);
  EXPECT_EQ(hw->private_ops.write_init_values(hw, bad), AR9XXX_EINVAL);
  EXPECT_TRUE(f.written_regs().empty());
}

TEST_F(Ar9002Family, Ar9002SynthesiserAndFastChange) {
  attach(AR9XXX_SREV_AR9285);
  // The last argument asks for a fast channel change. This first reset is a full one, giving the
  // later fast change a running channel to start from.
  ASSERT_EQ(ar9xxx_hw_reset(hw, chan(0, 2412, AR9XXX_MODE_11G), nullptr, false), 0);
  EXPECT_EQ(f[0x9874], 1u << 29 | 1u << 28 | (2412u * 65536 / 15));
  EXPECT_FALSE(f[0xa204] & 0x10);
  f.log.clear();
  ASSERT_EQ(ar9xxx_hw_reset(hw, chan(1, 2484, AR9XXX_MODE_11G), nullptr, true), 0);
  // Only the low 30 bits are compared; the top two are not part of the channel word. For 2484 MHz
  // the fraction is 2484 * 65536 / 15 = 10852761.
  EXPECT_EQ(f[0x9874] & 0x3fffffff, 1u << 29 | 1u << 28 | (2484u * 65536 / 15));
  EXPECT_TRUE(f[0xa204] & 0x10) << "Japan CCK bit at 2484 MHz";
  EXPECT_TRUE(f.writes_to(0x981c).empty()) << "a fast change does not restart the baseband";

  // 5 GHz: integer mode on multiples of 10 unless fractional-N is allowed.
  struct {
    // With fractional-N off, a multiple of 20 uses factor 3 and other multiples of 10 use factor
    // 6. 5180 gives 259, which fits in nine bits. 5170 gives 517, which does not: the low part, 5,
    // goes to bit 17 upwards and the remaining 512 is doubled into bit 10. 5185 is no multiple of
    // 10, so it is fractional even when that is not allowed.
    uint16_t mhz;
    uint32_t frac_allowed, want;
  } five[] = {
      {5180, 0, 3u << 26 | ((5180u * 3 / 60) & 0x1ff) << 17 | ((5180u * 3 / 60) & ~0x1ffu) * 2},
      {5170, 0, 2u << 26 | ((5170u * 6 / 60) & 0x1ff) << 17 | ((5170u * 6 / 60) & ~0x1ffu) * 2},
      {5185, 0, 1u << 28 | 5185u * 32768 / 15},
      {5180, 1, 1u << 28 | 5180u * 32768 / 15},
  };
  for (auto& c : five) {
    params[0x17] = c.frac_allowed;
    // The top two bits are set beforehand to show that set_channel keeps them and replaces only
    // the rest.
    f[0x9874] = 0xc0000000;
    ASSERT_EQ(hw->private_ops.set_channel(hw, chan(2, c.mhz, AR9XXX_MODE_11A)), 0);
    EXPECT_EQ(f[0x9874], 0xc0000000u | c.want) << c.mhz << " " << c.frac_allowed;
  }
  EXPECT_EQ(hw->private_ops.pll_control_value(hw, nullptr), 0x142cu);
}

TEST_F(Ar9002Family, Ar5008SynthesiserRules) {
  attach(AR9XXX_SREV_AR5416);
  // The select byte goes to the chip with its bits reversed. For 2412 MHz, 220 / 5 * 4 = 176 =
  // 0xb0, which becomes 0x0d, and the whole word is 0xd21.
  auto rev8 = [](uint32_t v) { return ar9xxx_reverse_bits(v, 8); };
  // 5100 is a multiple of 20 but falls under the 10 MHz rule. Both formulas give 60, so these rows
  // cannot tell the rules apart; the AR9160 check at the end looks at the reference field instead.
  // 5103 is not a multiple of 5 and has no setting.
  struct {
    uint16_t mhz;
    int rc;
    uint32_t select, ref, b;
  } cases[] = {
      {2412, 0, rev8(((2412 - 2192) / 5 * 4) & 0xff), 0, 0},
      {2484, 0, rev8(((2484 - 2224) / 5 * 4) & 0xff), 0, 1},
      {5120, 0, rev8((5120 - 4800) / 20 * 4), 2, 0},
      {5100, 0, rev8((5100 - 4800) / 10 * 2), 2, 0},
      {5105, 0, rev8((5105 - 4800) / 5), 2, 0},
      {5103, AR9XXX_EINVAL, 0, 0, 0},
  };
  for (auto& c : cases) {
    // Cleared first so that the rejected frequency can be shown to leave the register alone.
    f[0x98dc] = 0;
    ar9xxx_channel* ch = chan(0, c.mhz, c.mhz < 4800 ? AR9XXX_MODE_11G : AR9XXX_MODE_11A);
    ASSERT_EQ(hw->private_ops.set_channel(hw, ch), c.rc) << c.mhz;
    if (c.rc) {
      EXPECT_EQ(f[0x98dc], 0u);
      continue;
    }
    EXPECT_EQ(f[0x98dc], c.select << 8 | c.ref << 2 | c.b << 1 | 0x21) << c.mhz;
  }
  EXPECT_EQ(hw->private_ops.pll_control_value(hw, nullptr), 0xebu);
  // Only the version changes here, without a new attach, so the same set_channel routine must look
  // at the version on each call.
  f.set_version(AR9XXX_SREV_AR9160);
  ASSERT_EQ(hw->private_ops.set_channel(hw, chan(0, 5100, AR9XXX_MODE_11A)), 0);
  EXPECT_EQ((f[0x98dc] >> 2) & 3, 1u) << "AR9160 reference for the 10 MHz rule";
}

TEST_F(Ar9002Family, SpurMitigation) {
  // AR5008: a spur 95 away (100 kHz units) is outside; 94 is used.
  attach(AR9XXX_SREV_AR5416);
  ar9xxx_channel* c = chan(0, 2412, AR9XXX_MODE_11G);
  // For this PHY the spur is an absolute frequency in 100 kHz units, so 2412 MHz is 24120. The
  // AR9002 cases below store it relative to 2300 MHz instead.
  spurs[0] = 24120 + 95;
  f.log.clear();
  hw->private_ops.mitigate_spur(hw, c);
  EXPECT_TRUE(f.written_regs().empty());
  spurs[0] = 24120 - 94;
  hw->private_ops.mitigate_spur(hw, c);
  EXPECT_EQ(f[0x994c], 0x3ffff28u);
  int32_t spur = -94;
  // The division is done on the signed value and the result masked afterwards: -94 * 2048 / 440
  // truncates to -437, which is 0x24b in ten bits. Converting to unsigned before dividing would
  // give a different field.
  uint32_t sd = uint32_t(spur * 2048 / 440) & 0x3ff;
  EXPECT_EQ(f[0x99a0], 0x40000000u | sd << 20 | (uint32_t(spur * 524288 / 100) & 0xfffff));
  EXPECT_EQ(f[0x9900], f[0xa3a0]);

  // AR9002: no spur only clears the enable bit; exactly 10 MHz from an HT20
  // centre is not mitigated, 9 is.
  attach(AR9XXX_SREV_AR9280);
  c = chan(0, 2412, AR9XXX_MODE_11NG_HT20);
  // The enable bit is set beforehand so that clearing it can be seen. The list of written
  // registers then proves that nothing else was touched.
  f[0xa22c] = 0x40;
  f.log.clear();
  hw->private_ops.mitigate_spur(hw, c);
  EXPECT_EQ(f.written_regs(), std::vector<uint32_t>{0xa22c});
  EXPECT_EQ(f[0xa22c], 0u);
  EXPECT_EQ(hw->config.spurmode, 2u);
  spurs[0] = (2422 - 2300) * 10;
  f.log.clear();
  hw->private_ops.mitigate_spur(hw, c);
  EXPECT_EQ(f.written_regs(), std::vector<uint32_t>{0xa22c});
  // Stored as 1210, which is 2421 MHz, 9 MHz above the centre. The phase step is 9 * 524288 / 10 =
  // 471859.
  spurs[0] = (2421 - 2300) * 10;
  hw->private_ops.mitigate_spur(hw, c);
  EXPECT_EQ(f[0x99a0] & 0xfffff, uint32_t(9 * 524288 / 10) & 0xfffff);
  EXPECT_EQ(f[0x99c0], 0u);
  // The pilot mask marks the bins around the spur (bin = 9 * 320 = 2880).
  EXPECT_NE(f[0x9984] | f[0xa3b0], 0u);
}

TEST_F(Ar9002Family, AniCommandsAndNoiseFloorFields) {
  attach(AR9XXX_SREV_AR9285);
  hw->curchan = chan(0, 2412, AR9XXX_MODE_11NG_HT40PLUS);
  // Out-of-range levels are refused: 3 for the first step and 8 for spur immunity, where 7 is
  // still accepted. The counter below ends at 1, so the refused request was not counted as a
  // raise.
  EXPECT_FALSE(hw->private_ops.ani_command(hw, AR9XXX_ANI_FIRSTEP_LEVEL, 3));
  EXPECT_FALSE(hw->private_ops.ani_command(hw, AR9XXX_ANI_SPUR_IMMUNITY_LEVEL, 8));
  EXPECT_TRUE(hw->private_ops.ani_command(hw, AR9XXX_ANI_SPUR_IMMUNITY_LEVEL, 7));
  EXPECT_EQ((f[0x9924] >> 1) & 0x7f, 16u);
  EXPECT_EQ(hw->stats.spur_immunity_raises, 1u);
  EXPECT_TRUE(hw->private_ops.ani_command(hw, AR9XXX_ANI_OFDM_WEAK_SIGNAL_DETECTION, 1));
  EXPECT_EQ((f[0x986c] >> 14) & 0x7f, 50u);
  EXPECT_EQ(f[0x986c] & 1, 1u);
  EXPECT_EQ(hw->stats.ofdm_on_events, 1u);
  // Level 1 is lower than the 3 refused above, so the refusal here comes from the cleared function
  // bit. It must happen before any register access.
  hw->ani_function = AR9XXX_ANI_ALL & ~AR9XXX_ANI_FIRSTEP_LEVEL;
  f.log.clear();
  EXPECT_FALSE(hw->private_ops.ani_command(hw, AR9XXX_ANI_FIRSTEP_LEVEL, 1));
  EXPECT_TRUE(f.log.empty());

  // AR9285: one chain; readings 1 and 4 stay as they were.
  f[0x9864] = 0x1a0u << 20;  // -96
  f[0x99bc] = 0x1a4u << 16;  // -92
  f[0xa864] = 0x1b0u << 20;
  // Distinct starting values make it visible which entries the routine left alone.
  int16_t nf[6] = {1, 2, 3, 4, 5, 6};
  hw->private_ops.read_noise_floor(hw, nf);
  EXPECT_EQ(nf[0], -96);
  EXPECT_EQ(nf[3], -92);
  EXPECT_EQ(nf[1], 2);
  EXPECT_EQ(nf[4], 5);
  // The chain masks are still 1, yet the second chain is now read: the choice depends on the chip
  // version, not on the masks.
  f.set_version(AR9XXX_SREV_AR9280);
  hw->private_ops.read_noise_floor(hw, nf);
  EXPECT_EQ(nf[1], -80);
}

TEST_F(Ar9002Family, PeriodicCalibrationsFromMeasurements) {
  attach(AR9XXX_SREV_AR9280);
  ar9xxx_channel* c = chan(0, 2412, AR9XXX_MODE_11G);
  ASSERT_EQ(ar9xxx_hw_reset(hw, c, &cal, false), 0);
  ASSERT_EQ(hw->cal_list, &hw->adcgain_caldata);
  EXPECT_EQ(hw->adcgain_caldata.next, &hw->adcdc_caldata);
  EXPECT_EQ(hw->iq_caldata.next, &hw->adcgain_caldata) << "a ring";
  // The calibrations all read these same four registers and interpret them differently, so one set
  // of values serves all three.
  f[0x9c10] = 0x10000;  // I power
  f[0x9c14] = 0x8000;   // Q power
  f[0x9c18] = 0x1000;   // IQ correlation
  f[0x9c1c] = 0x2000;
  // Bit 30 starts clear and bit 31 set, so the check for both enables shows that the calibrations
  // turned on the missing one.
  f[0x99b4] = 0xabc00000;
  bool done = false;
  // One call completes one calibration and moves along the ring, so three calls cover ADC gain
  // (1), ADC DC (2) and IQ (4), which together make the 7 in cal_valid.
  for (int i = 0; i < 3; i++) done = hw->ops.calibrate(hw, c, 1, false);
  EXPECT_TRUE(done);
  EXPECT_EQ(cal.cal_valid, 7u);
  EXPECT_EQ(f[0x99b4] & 0xfff, 16u << 6 | 16u) << "ADC gain";
  EXPECT_EQ((f[0x99b4] >> 21) & 0x1ff, 0x1feu) << "ADC DC (I)";
  EXPECT_EQ((f[0x99b4] >> 12) & 0x1ff, 0x1ffu) << "ADC DC (Q)";
  EXPECT_EQ(f[0x99b4] >> 30, 3u) << "both enables";
  // The two powers average 0xc000, and shifted right by 7 that is 384. 4096 / 384 = 10, stored
  // negated in six bits as 54.
  EXPECT_EQ((f[0x9920] >> 5) & 0x3f, 54u) << "IQ: 64 - 4096 / (0xc000 >> 7)";
  EXPECT_EQ(f[0x9920] & 0x1f, 15u) << "IQ q coefficient limited to 15";
  EXPECT_TRUE(f[0x9920] & 1u << 11);

  // HT20 on 2.4 GHz lists only IQ; 11b nothing; AR9287 never ADC gain.
  EXPECT_FALSE(ar9002_calibration_supported(7, chan(1, 2412, AR9XXX_MODE_11NG_HT20), 1));
  EXPECT_TRUE(ar9002_calibration_supported(7, chan(1, 2412, AR9XXX_MODE_11NG_HT20), 4));
  EXPECT_FALSE(ar9002_calibration_supported(7, chan(1, 2412, AR9XXX_MODE_11B), 4));
  EXPECT_TRUE(ar9002_calibration_supported(7, chan(1, 5180, AR9XXX_MODE_11NA_HT20), 2));
  // Mask 6 lacks bit 1, so ADC gain is refused although the channel is an ordinary 5 GHz one.
  EXPECT_FALSE(ar9002_calibration_supported(6, chan(1, 5180, AR9XXX_MODE_11A), 1));

  // An AGC calibration that never finishes fails the reset, bounded.
  f.on_read[0x9860] = [](uint32_t v) { return v | 1; };
  EXPECT_EQ(ar9xxx_hw_reset(hw, c, &cal, false), AR9XXX_EIO);
}

TEST_F(Ar9002Family, PaOffsetSkipsDoubleOnTheSameOffset) {
  attach(AR9XXX_SREV_AR9285);
  ar9xxx_channel* c = chan(0, 2412, AR9XXX_MODE_11G);
  // Every comparator step reads 1: the same offset on each run.
  f.on_read[0x7840] = [](uint32_t) { return 1u; };
  ASSERT_EQ(ar9xxx_hw_reset(hw, c, &cal, false), 0);
  EXPECT_EQ(hw->pa_max_skipcount, 1);
  std::vector<int> skips;
  // A calibration runs only when the skip count has reached 0, and the count it then sets is
  // recorded. The expected sequence takes 1 + 2 + 1 + 4 + 1 + 8 + 1 = 18 calls, plus any skips
  // left from the reset. The limit of 40 ends the loop if the count never returns to 0.
  for (int run = 0; run < 40 && skips.size() < 4; run++) {
    uint8_t before = hw->pa_skipcount;
    hw->ops.calibrate(hw, c, 1, true);
    if (before == 0) skips.push_back(hw->pa_skipcount);
  }
  // Each repeat of the same offset doubles the pause, up to a ceiling of 8.
  EXPECT_EQ(skips, (std::vector<int>{2, 4, 8, 8}));
  EXPECT_EQ(hw->pa_prev_offset, 0x7fu);
}

TEST_F(Ar9002Family, RadioRevisionAndDirectRoutines) {
  attach(AR9XXX_SREV_AR9287, 3);
  // The revision is in the top byte. 0xb0 has its nibbles swapped to 0x0b and its bits reversed to
  // 0xd0. 0x08 becomes 0x80 and then 0x01; a result with a zero high nibble is stored as 0xc0.
  struct {
    uint32_t raw;
    int rc;
    uint16_t rev;
  } cases[] = {
      {0x00u << 24, 0, 0xc0},
      {0x03u << 24, 0, 0xc0},  // nibble-swapped and reversed: 0xc0
      {0xb0u << 24, 0, 0xd0},
      {0xffu << 24, 0, 0xff},
      {0x08u << 24, 0, 0xc0},
      {0x10u << 24, AR9XXX_EOPNOTSUPP, 0},  // 0x80
  };
  for (auto& c : cases) {
    // Cleared so that a revision left by the previous row cannot satisfy the check.
    hw->hw_version.analog5g_rev = 0;
    f[0x9c00] = c.raw;
    EXPECT_EQ(ar9002_read_radio_revision(hw), c.rc) << std::hex << c.raw;
    if (!c.rc) EXPECT_EQ(hw->hw_version.analog5g_rev, c.rev) << std::hex << c.raw;
  }
  // AR9287 revision 3 gets the asynchronous FIFO, timing and WEP writes; 2 none.
  for (uint16_t rev : {2, 3}) {
    f.set_version(AR9XXX_SREV_AR9287, rev);
    f.log.clear();
    ar9002_enable_async_fifo(hw);
    ar9002_update_async_fifo(hw);
    ar9002_enable_wep_aggregation(hw);
    EXPECT_EQ(f.log.empty(), rev == 2) << rev;
  }
  EXPECT_EQ(f[0x1030], 0x3abu);
  EXPECT_TRUE(f[0x8344] & 1u << 17);

  // PCIe power save: restore skips the SerDes table; AR9280 power-on keeps
  // bits 6-7 of 0x4004 clear while power-off clears them.
  attach(AR9XXX_SREV_AR9280);
  hw->is_pciexpress = true;
  f.log.clear();
  // The arguments after hw are restore and power-off: this call is a restore with power on, the
  // second one a full setup with power off.
  hw->ops.configure_pcie_power_save(hw, 1, 0);
  EXPECT_TRUE(f.writes_to(0x4040).empty());
  EXPECT_EQ(f[0x4004], 0x40073bu);
  EXPECT_EQ(f[0x4004] & 0xc0, 0u);
  EXPECT_TRUE(f[0x4014] & 1u << 19);
  f[0x4004] = 0xff;
  hw->ops.configure_pcie_power_save(hw, 0, 1);
  // One row of the table goes to a register other than 0x4040, hence the count is one less than
  // the rows.
  EXPECT_EQ(f.writes_to(0x4040).size(), ar9280_pcie_serdes.rows - 1);
  EXPECT_EQ(f[0x4004], 0x3fu | 0x400000);
  EXPECT_FALSE(f[0x4014] & 1u << 19);
}

}  // namespace

namespace {

TEST(Ar5008RfBank, FieldCrossesCellsAndStopsAtTheBufferEnd) {
  // Bits 6-7 of cell 0 and bit 0 of cell 1 (column 0); the 3-bit value is
  // bit-reversed first: 0b110 becomes 0b011.
  uint32_t bank[2] = {0, 0xffffffff};
  ar5008_modify_rf_bank(bank, 2, 6, 7, 0);
  EXPECT_EQ(bank[0], 0xc0u);
  EXPECT_EQ(bank[1], 0xfffffffeu);
  // Column 3 is the top byte lane.
  uint32_t lane[1] = {0};
  // The start bit counts from 1, so this is bit 0 of the lane. The value 0b001 reversed is 0b100,
  // giving 4.
  ar5008_modify_rf_bank(lane, 1, 1, 1, 3);
  EXPECT_EQ(lane[0], 4u << 24);
  // A field past the buffer touches nothing beyond it.
  uint32_t small[2] = {0, 0x12345678};
  // The buffer size is passed as 1 although the array has two cells; the second is a guard. Start
  // bit 8 leaves room for one bit in cell 0, and the other two are dropped.
  ar5008_modify_rf_bank(small, 1, 7, 8, 0);
  EXPECT_EQ(small[0], 0x80u);
  EXPECT_EQ(small[1], 0x12345678u);
  ar5008_modify_rf_bank(small, 1, 7, 200, 0);
  EXPECT_EQ(small[1], 0x12345678u);
}

}  // namespace

namespace {

using namespace zuvo;

// The AR9271's revision 0 differs from later ones in two settings made over
// the modes table's values: spectral scan on, TX-end-to-ADC-on delay 10.
TEST_F(Ar9002Family, Ar9271RevisionZeroSettings) {
  uint32_t scan = 0, ctl3 = 0;
  for (uint32_t r = 0; r < ar9271_modes.rows; r++) {
    if (ar9xxx_ini_cell(&ar9271_modes, r, 0) == 0x9910) scan = ar9xxx_ini_cell(&ar9271_modes, r, 4);
    if (ar9xxx_ini_cell(&ar9271_modes, r, 0) == 0x9828) ctl3 = ar9xxx_ini_cell(&ar9271_modes, r, 4);
  }
  // If the table already held the revision 0 values, the comparison below could not tell whether
  // the override was made.
  ASSERT_FALSE(scan & 1);
  ASSERT_NE(ctl3 >> 24, 0x0au);
  for (uint16_t rev : {0, 1}) {
    attach(AR9XXX_SREV_AR9271, rev);
    ASSERT_EQ(ar9xxx_hw_reset(hw, chan(0, 2412, AR9XXX_MODE_11G), &cal, false), 0);
    EXPECT_EQ(f[0x9910], rev == 0 ? scan | 1 : scan) << rev;
    // Only the top byte is replaced; the lower 24 bits must still come from the table.
    EXPECT_EQ(f[0x9828], rev == 0 ? (ctl3 & 0x00ffffff) | 0x0a000000 : ctl3) << rev;
  }
}

TEST_F(Ar9002Family, Ar9271AniRegistersAndTemperatureCompensation) {
  attach(AR9XXX_SREV_AR9271);
  ASSERT_GT(hw->ini[AR9XXX_INI_MODES_AR9271_ANI].rows, 0u);
  // Preset so that the check below can show that only the low six bits of this register come from
  // the table and the rest are preserved.
  f[0xa208] = 0xffffffc0;
  f.log.clear();
  ar9002_load_ani_registers(hw, chan(0, 2412, 0x80));
  EXPECT_TRUE(f.log.empty()) << "unknown mode: no writes";
  ar9002_load_ani_registers(hw, chan(0, 2412, AR9XXX_MODE_11G));
  const ar9xxx_ini_array* a = &hw->ini[AR9XXX_INI_MODES_AR9271_ANI];
  for (uint32_t r = 0; r < a->rows; r++) {
    uint32_t reg = ar9xxx_ini_cell(a, r, 0), v = ar9xxx_ini_cell(a, r, 4);
    if (reg == 0xa208)
      EXPECT_EQ(f[reg], 0xffffffc0u | (v & 0x3f));
    else
      EXPECT_EQ(f[reg], v) << std::hex << reg;
  }

  // AR9280 open loop: the initial gains are saved; a temperature change of
  // the PDADC reading lowers them by the delta, never below 0.
  attach(AR9XXX_SREV_AR9280);
  // Must follow attach(), which clears params, and precede the call that saves the initial gains.
  params[0x13] = 1;
  // Each gain occupies bits 12-18 of its entry. Entry 3 starts at 1, less than the drop of 2
  // expected below, to exercise the lower limit.
  for (unsigned i = 0; i < 22; i++) f[0xa300 + 4 * i] = (i == 3 ? 1u : 20u) << 12;
  hw->private_ops.init_open_loop_power(hw);
  EXPECT_EQ(hw->saved_tx_gains[5], 20u);
  hw->initial_pdadc = 40;
  f[0xa264] = 60u << 1;  // 20 above: (20 + 5) / 10 = 2
  ar9xxx_channel* c = chan(0, 2412, AR9XXX_MODE_11G);
  // No reset runs in this part, so the current channel is set by hand.
  hw->curchan = c;
  hw->ops.calibrate(hw, c, 1, true);
  EXPECT_EQ(hw->pdadc_delta, 2);
  EXPECT_EQ((f[0xa300 + 4 * 5] >> 12) & 0x7f, 18u);
  EXPECT_EQ((f[0xa300 + 4 * 3] >> 12) & 0x7f, 0u) << "not below 0";
  EXPECT_EQ((f[0xa300] >> 12) & 0x7f, 20u) << "entry 0 untouched";
}

}  // namespace
