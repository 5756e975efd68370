// AR9003 PHY (AR9300, AR9485): the single fractional synthesiser, the
// four-group initial values, chain masks, CCK and OFDM spur mitigation from
// the EEPROM's spur lists, and ANI levels relative to the values the
// initial tables left in the registers.
#include "core/timer.h"
#include "drivers/wireless/ar9002_hw.h"
#include "drivers/wireless/ar9002_phy.h"
#include "drivers/wireless/ar9003_hw.h"
#include "drivers/wireless/ar9xxx_eeprom.h"
#include "drivers/wireless/ar9xxx_reset.h"

namespace zuvo {

namespace {

// Programs the AR9003 baseband and synthesiser for a channel and tunes its sensitivity afterwards.
// The functions are reached through the hooks that ar9003_phy_attach stores. write_init_values
// loads the register tables and then calls set_channel_regs, whose primary-channel bit in
// AR_PHY_GEN_CTRL is read later by the spur code. set_channel records hw->curchan, which the
// noise-floor and ANI functions depend on. ani_save_ini_values has to capture the table values
// before ani_command starts changing them.
enum : uint32_t {
  AR_TIMER_2040 = 0x0064,
  AR_TIMER_2040_B = 0x006c,
  AR_DIAG_SW = 0x8048,
  AR_SELFGEN_MASK = 0x832c,
  AR_PCU_MISC_MODE2 = 0x8344,
  AR_PHY_TIMING3 = 0x9808,
  AR_PHY_TIMING4 = 0x980c,
  AR_PHY_CYCPWR = 0x9810,
  AR_PHY_TIMING11 = 0x9818,
  AR_PHY_SPUR_REG = 0x981c,
  AR_PHY_FIND_SIG_LOW = 0x9820,
  AR_PHY_SFCORR = 0x9824,
  AR_PHY_SFCORR_LOW = 0x9828,
  AR_PHY_SFCORR_EXT = 0x982c,
  AR_PHY_EXT_CCA = 0x9830,
  AR_PHY_SGI_DELTA = 0x9c14,
  AR_PHY_PILOT_SPUR_MASK = 0x9c0c,
  AR_PHY_CHAN_SPUR_MASK = 0x9c10,
  AR_PHY_FIND_SIG = 0x9e10,
  AR_PHY_RESTART = 0x9e24,
  AR_PHY_CCA_0 = 0x9e1c,
  AR_PHY_CCK_DETECT = 0x9fc0,
  AR_PHY_CCK_SPUR_MIT = 0x9fcc,
  AR_PHY_MRC_CCK_CTRL = 0x9fd0,
  AR_PHY_GEN_CTRL = 0xa204,
  AR_PHY_MODE = 0xa208,
  AR_PHY_ACTIVE = 0xa20c,
  AR_PHY_SPUR_MASK_B = 0xa220,
  AR_PHY_RFBUS_REQ = 0xa23c,
  AR_PHY_RFBUS_GRANT = 0xa240,
  AR_PHY_RX_DELAY = 0xa254,
  AR_PHY_RX_CHAINMASK = 0xa2a0,
  AR_PHY_CAL_CHAINMASK = 0xa2c0,
  AR_PHY_AGC_CONTROL = 0xa2c4,
  AR_PHY_SYNTH4 = 0x1608c,
  AR_PHY_SYNTH7 = 0x16098,
  AR_PHY_BB_SYNTH = 0xa340,
  AR_PHY_ANALOG_SWAP = 0xa34c,

  AR_PHY_GC_DYN2040_PRI_CH = 1u << 4,
  AR_PHY_GC_DYN2040_EN = 0x800,
  AR_HW_CAP_CHAIN_REDUCE = 1u << 15,
};

uint32_t rd(ar9xxx_hw* hw, uint32_t reg) { return ar9xxx_reg_read(hw, reg); }
void wr(ar9xxx_hw* hw, uint32_t reg, uint32_t v) { ar9xxx_reg_write(hw, reg, v); }
void field(ar9xxx_hw* hw, uint32_t reg, uint32_t mask, uint32_t v) { ar9xxx_write_field(hw, reg, mask, v); }
uint32_t get_field(ar9xxx_hw* hw, uint32_t reg, uint32_t mask) { return ar9xxx_read_field(hw, reg, mask); }
bool fast_clock_5g(ar9xxx_hw* hw, const ar9xxx_channel* c) {
  return ar9xxx_chan_is_5ghz(c) && (hw->caps.hw_caps & AR9XXX_HW_CAP_FASTCLOCK);
}

// Without a channel the result is 0x1400 | 0x2c, the last of the three base values with the same
// low bits.
uint32_t pll_control_value(ar9xxx_hw*, ar9xxx_channel* chan) {
  if (!chan) return 0x142c;
  return ar9xxx_pll_base(chan, 0x5400, 0x9400, 0x1400) | 0x2c;
}

// Bit 2 is set for 11b, for 2 GHz OFDM or HT, and as part of 0x104 for the 5 GHz fast clock.
// apply_ofdm_spur reads it back, so the mode has to be set before spur mitigation. A null channel
// leaves the register alone.
void set_rf_mode(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  if (!chan) return;
  uint32_t fl = chan->channel_flags;
  bool two = fl & AR9XXX_CHAN_2GHZ;
  uint32_t ht = AR9XXX_CHAN_HT20 | AR9XXX_CHAN_HT40PLUS | AR9XXX_CHAN_HT40MINUS;
  uint32_t v = 0;
  if (chan->chan_mode == AR9XXX_MODE_11B || (two && (fl & (AR9XXX_CHAN_OFDM | ht)))) v = 4;
  if (fast_clock_5g(hw, chan)) v |= 0x104;
  wr(hw, AR_PHY_MODE, v);
}

void deactivate_phy(ar9xxx_hw* hw) { wr(hw, AR_PHY_ACTIVE, 0); }

void activate_baseband(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  // The delay is read before activation and then waited out, so the synthesiser has time to settle
  // before the caller goes on.
  uint32_t d = rd(hw, AR_PHY_RX_DELAY);
  wr(hw, AR_PHY_ACTIVE, 1);
  ar5008_wait_synth_delay(hw, chan, d);
}

// The request bit is not withdrawn when the wait fails; release_rf_bus is what clears it.
bool request_rf_bus(ar9xxx_hw* hw) {
  wr(hw, AR_PHY_RFBUS_REQ, 1);
  return ar9xxx_wait_register(hw, AR_PHY_RFBUS_GRANT, 1, 1, 100000);
}

// Waits out the settling time of hw->curchan first, so set_channel must already have recorded the
// new channel.
void release_rf_bus(ar9xxx_hw* hw) {
  ar5008_wait_synth_delay(hw, hw->curchan, rd(hw, AR_PHY_RX_DELAY));
  wr(hw, AR_PHY_RFBUS_REQ, 0);
}

void set_diversity(ar9xxx_hw* hw, bool on) {
  if (on)
    ar9xxx_set_bits(hw, AR_PHY_CCK_DETECT, 1u << 13);
  else
    ar9xxx_clear_bits(hw, AR_PHY_CCK_DETECT, 1u << 13);
}

void set_delta_slope(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  ar9xxx_write_delta_slope(hw, chan, AR_PHY_TIMING3, AR_PHY_SGI_DELTA);
}

// The mode bits are ORed into the current register value, with bit 10 of the old value dropped.
// HT40PLUS adds 0x3d4, which includes bit 4, the primary-channel bit that the spur functions test;
// HT40MINUS adds 0x3c4, which does not.
void set_channel_regs(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  uint32_t v = 0x3c0;
  if (chan->chan_mode & AR9XXX_CHAN_HT40PLUS)
    v = 0x3d4;
  else if (chan->chan_mode & AR9XXX_CHAN_HT40MINUS)
    v = 0x3c4;
  uint32_t cur = rd(hw, AR_PHY_GEN_CTRL);
  v |= cur & AR_PHY_GC_DYN2040_EN;
  wr(hw, AR_PHY_GEN_CTRL, v | (cur & ~(1u << 10)));
  ar9xxx_set_mac_2040(hw);
  wr(hw, AR_TIMER_2040, 0x190000);
  wr(hw, AR_TIMER_2040_B, 0xf0000);
}

// Turns the synthesiser centre frequency into a fixed-point divider. Below 4800 MHz the value is f
// * 65536 / 15, and above it f * 16384 / 15. For 2412 MHz the result is 10538188, and for 5180 MHz
// it is 5657941.
int set_channel(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  ar9xxx_chan_centers c;
  ar9xxx_channel_centers(hw, chan, &c);
  uint32_t f = c.synth_center;
  uint32_t b, select;
  if (f < 4800) {
    b = 1;
    // The AR9485 form computes the whole and the 17-bit fractional part separately. For 2412 MHz,
    // 9648 / 120 gives 80 with remainder 48, so the value is 80 << 17 plus 52428, or 10538188, the
    // same as the other formula. The fraction stays below 1 << 17, so the OR cannot disturb the
    // whole part.
    if (ar9xxx_is_ar9485(hw))
      select = ((4 * f / 120) << 17) | ((((4 * f) % 120) << 17) / 120);
    else
      select = (f << 16) / 15;
  } else {
    b = 0;
    select = ((f << 15) / 15) >> 1;
  }
  wr(hw, AR_PHY_BB_SYNTH, b << 29);
  ar9xxx_set_bits(hw, AR_PHY_SYNTH4, 1u << 1);
  // The divider is written first with bit 31 clear and then again with it set, so that bit rises
  // when the channel value is already in place.
  wr(hw, AR_PHY_SYNTH7, (select << 2) | 0x40000000);
  wr(hw, AR_PHY_SYNTH7, (select << 2) | 0xc0000000);
  hw->curchan = chan;
  return 0;
}

// ---- Initial values ----------------------------------------------------------------

int write_init_values(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  // A channel without a table column is refused before any register is written.
  uint32_t col = ar9002_modes_column(chan);
  if (!col) return AR9XXX_EINVAL;
  const ar9xxx_ini_array* ini = hw->ini;
  // The stages run in order across the whole chip: pre for the four blocks, then core, then post,
  // so a later table can override an earlier one. Some of the twelve kinds have no table, such as
  // MAC_PRE, and ar9003_write_ini_table skips those.
  static constexpr ar9xxx_ini_kind stages[3][4] = {
      {AR9XXX_INI_SOC_PRE, AR9XXX_INI_MAC_PRE, AR9XXX_INI_BB_PRE, AR9XXX_INI_RADIO_PRE},
      {AR9XXX_INI_SOC_CORE, AR9XXX_INI_MAC_CORE, AR9XXX_INI_BB_CORE, AR9XXX_INI_RADIO_CORE},
      {AR9XXX_INI_SOC_POST, AR9XXX_INI_MAC_POST, AR9XXX_INI_BB_POST, AR9XXX_INI_RADIO_POST},
  };
  for (const auto& stage : stages)
    for (ar9xxx_ini_kind k : stage) ar9003_write_ini_table(hw, &ini[k], col);
  unsigned n = 0;
  // Receive gain has one value column for all modes, while transmit gain uses the column of the
  // channel's mode.
  ar9xxx_write_ini_column(hw, &ini[AR9XXX_INI_MODES_RXGAIN], 1, &n);
  ar9xxx_write_ini_column(hw, &ini[AR9XXX_INI_MODES_TXGAIN], col, &n);
  if (fast_clock_5g(hw, chan))
    ar9xxx_write_ini_column(hw, &ini[AR9XXX_INI_MODES_ADDITIONAL], col, &n);
  // These changes come after the tables, so that a table row cannot overwrite them.
  ar9xxx_set_bits(hw, AR_DIAG_SW, 0x2000020);
  wr(hw, AR_PCU_MISC_MODE2, (rd(hw, AR_PCU_MISC_MODE2) & ~0x40u) | 0x20008);
  hw->private_ops.set_channel_regs(hw, chan);
  ar9003_set_chain_masks(hw, uint8_t(hw->rxchainmask), uint8_t(hw->txchainmask));
  ar9xxx_program_channel_tx_power(hw, chan);
  return 0;
}

// ---- Spur mitigation ------------------------------------------------------------------

uint32_t spur_mhz(uint8_t entry, bool two) { return two ? entry + 2300u : 5u * entry + 4800; }

// Looks for the first known spur near the channel and programs the CCK filter with its offset, or
// turns the filter off when none is near. The AR9485 takes its spurs from the EEPROM, and other
// chips use the fixed list. An empty EEPROM list returns with the registers untouched.
void mitigate_cck_spur(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  bool two = ar9xxx_chan_is_2ghz(chan);
  int32_t freq = chan->channel, ref = freq, range = 10;
  int32_t spurs[5];
  unsigned n = 0;
  if (ar9xxx_is_ar9485(hw)) {
    const uint8_t* list = ar9300_eeprom_spur_list(hw, two);
    if (!list || !list[0]) return;
    // Unused zero entries are converted too. On 2 GHz they become 2300 MHz, too far from a channel
    // in that band to match.
    for (unsigned i = 0; i < 5; i++) spurs[n++] = int32_t(spur_mhz(list[i], two));
    if (ar9xxx_chan_is_ht40(chan)) {
      ref = (rd(hw, AR_PHY_GEN_CTRL) & AR_PHY_GC_DYN2040_PRI_CH) ? freq - 10 : freq + 10;
      range = 19;
    }
  } else {
    static constexpr int32_t fixed[] = {2420, 2440, 2464, 2480};
    for (int32_t s : fixed) spurs[n++] = s;
  }
  for (unsigned i = 0; i < n; i++) {
    int32_t d = spurs[i] - ref;
    // The limit is exclusive: with a range of 10, an offset of 9 MHz matches and one of 10 does
    // not.
    if (ar9xxx_iabs(d) >= range) continue;
    // Scales MHz to the filter's units. A spur at 2420 on channel 2412 gives 8 * 524288 / 11 =
    // 381300. A negative offset is stored as 20-bit two's complement: -2 MHz gives -95325, written
    // as 953251.
    int32_t v = (ar9xxx_iabs(d) * 524288) / 11;
    if (d < 0) v = -v;
    field(hw, AR_PHY_AGC_CONTROL, 0x3c0, 7);
    field(hw, AR_PHY_CCK_SPUR_MIT, 0x1fe, 0x7f);
    field(hw, AR_PHY_CCK_SPUR_MIT, 0x60000000, 2);
    field(hw, AR_PHY_CCK_SPUR_MIT, 1, 1);
    field(hw, AR_PHY_CCK_SPUR_MIT, 0x1ffffe00, uint32_t(v) & 0xfffff);
    return;
  }
  // Undoes the settings that an earlier channel may have left behind.
  field(hw, AR_PHY_AGC_CONTROL, 0x3c0, 5);
  field(hw, AR_PHY_CCK_SPUR_MIT, 1, 0);
  field(hw, AR_PHY_CCK_SPUR_MIT, 0x1ffffe00, 0);
}

// Clears the enable bits, offsets and masks that apply_ofdm_spur sets, so that a channel without a
// spur does not inherit those of the previous one.
void clear_ofdm_spur(ar9xxx_hw* hw) {
  ar9xxx_clear_bits(hw, AR_PHY_TIMING4, 0xf0000000);
  wr(hw, AR_PHY_TIMING11, 0);
  ar9xxx_clear_bits(hw, AR_PHY_SFCORR_EXT, 1u << 28);
  ar9xxx_clear_bits(hw, AR_PHY_SPUR_REG, (1u << 8) | (1u << 17) | (0xffu << 18) | (1u << 26));
  ar9xxx_clear_bits(hw, AR_PHY_PILOT_SPUR_MASK, 0xfff);
  ar9xxx_clear_bits(hw, AR_PHY_CHAN_SPUR_MASK, 0xfff);
  ar9xxx_clear_bits(hw, AR_PHY_SPUR_MASK_B, 0x1ffff);
}

// d is the spur's distance in MHz from the reference chosen by mitigate_ofdm_spur. It is turned
// into a frequency offset, a phase step and a tone mask, and then the filter bits are enabled.
void apply_ofdm_spur(ar9xxx_hw* hw, int32_t d, bool ht40) {
  bool pri = rd(hw, AR_PHY_GEN_CTRL) & AR_PHY_GC_DYN2040_PRI_CH;
  uint32_t sub;
  int32_t sd, phase;
  if (ht40) {
    // Chooses the 20 MHz half in which the spur lies. The half's position relative to the primary
    // channel depends on the primary-channel bit, so the choice flips with the sign of d.
    sub = d >= 0 ? pri : !pri;
    // The offset is measured from the middle of that half, 10 MHz away from the centre. With d =
    // 14 it is 4 * 512 / 11 = 186, while the phase uses the full distance: 14 * 131072 / 5 =
    // 367001.
    sd = d < 0 ? ((d + 10) * 512) / 11 : ((d - 10) * 512) / 11;
    phase = (d * 131072) / 5;
  } else {
    sub = 0;
    // For 20 MHz channels both values use d directly: d = 8 gives an offset of 372 and a phase of
    // 419430.
    sd = (d * 512) / 11;
    phase = (d * 262144) / 5;
  }
  field(hw, AR_PHY_TIMING4, 1u << 30, 1);
  // Negative results are cut to the field width, 10 bits here and 20 bits for the phase, which
  // leaves them in two's complement.
  field(hw, AR_PHY_TIMING11, 0x3ff00000, uint32_t(sd) & 0x3ff);
  field(hw, AR_PHY_TIMING11, 0xfffff, uint32_t(phase) & 0xfffff);
  field(hw, AR_PHY_SFCORR_EXT, 1u << 28, sub);
  field(hw, AR_PHY_TIMING11, 1u << 30, 1);
  field(hw, AR_PHY_TIMING11, 1u << 31, 1);
  field(hw, AR_PHY_TIMING4, 1u << 31, 1);
  field(hw, AR_PHY_SPUR_REG, 0xff, 34);
  field(hw, AR_PHY_SPUR_REG, 1u << 8, 1);
  if (rd(hw, AR_PHY_MODE) & 4) field(hw, AR_PHY_SPUR_REG, 1u << 26, 1);

  // Converts MHz to a tone index, about 3.2 tones per MHz. d = 8 gives 25. Division truncates
  // toward zero, so a negative d is moved down by one: d = -8 gives -25, then -26, stored in 7
  // bits as 102.
  int32_t m = (d * 16) / 5;
  if (d * 16 < -4) m -= 1;
  uint32_t mask = uint32_t(m) & 0x7f;
  field(hw, AR_PHY_SPUR_REG, 1u << 17, 1);
  field(hw, AR_PHY_TIMING4, 3u << 28, 3);
  // The same tone index goes to the pilot, channel and Viterbi-side mask registers, so the three
  // have to be changed together.
  field(hw, AR_PHY_PILOT_SPUR_MASK, 0xfe0, mask);
  field(hw, AR_PHY_SPUR_MASK_B, 0x1fc00, mask);
  field(hw, AR_PHY_CHAN_SPUR_MASK, 0xfe0, mask);
  field(hw, AR_PHY_PILOT_SPUR_MASK, 0x1f, 0xc);
  field(hw, AR_PHY_CHAN_SPUR_MASK, 0x1f, 0xc);
  field(hw, AR_PHY_SPUR_MASK_B, 0x3ff, 0xa0);
  field(hw, AR_PHY_SPUR_REG, 0x3fc0000, 0xff);
}

// Handles at most one spur, the first in the list within range. It relies on AR_PHY_GEN_CTRL, so
// set_channel_regs must have run for this channel. An empty list returns before anything is
// cleared or written.
void mitigate_ofdm_spur(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  bool two = ar9xxx_chan_is_2ghz(chan);
  const uint8_t* list = ar9300_eeprom_spur_list(hw, two);
  if (!list || !list[0]) return;
  bool ht40 = ar9xxx_chan_is_ht40(chan);
  int32_t freq = chan->channel, ref = freq, range = 10;
  if (ht40) {
    ref = (rd(hw, AR_PHY_GEN_CTRL) & AR_PHY_GC_DYN2040_PRI_CH) ? freq + 10 : freq - 10;
    range = 19;
  }
  // Clearing comes before the search, so the filter stays off when no entry is in range.
  clear_ofdm_spur(hw);
  // A zero byte ends the list early; otherwise five entries are examined.
  for (unsigned i = 0; i < 5 && list[i]; i++) {
    int32_t d = int32_t(spur_mhz(list[i], two)) - ref;
    if (ar9xxx_iabs(d) < range) {
      apply_ofdm_spur(hw, d, ht40);
      return;
    }
  }
}

// The two functions write different registers, so neither undoes the work of the other.
void mitigate_spur(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  mitigate_cck_spur(hw, chan);
  mitigate_ofdm_spur(hw, chan);
}

// ---- Noise floor and ANI ------------------------------------------------------------------

void read_noise_floor(ar9xxx_hw* hw, int16_t nf[AR9XXX_NF_CHAINS]) {
  bool ht40 = hw->curchan && ar9xxx_chan_is_ht40(hw->curchan);
  for (unsigned i = 0; i < 3; i++) {
    if (!(hw->rxchainmask & (1u << i))) continue;
    // The reading is a 9-bit signed number, so a raw 0x1a1 stands for 417 - 512 = -95. Registers
    // of successive chains lie 0x1000 apart.
    nf[i] = int16_t(ar9xxx_sign9((rd(hw, AR_PHY_CCA_0 + 0x1000 * i) >> 20) & 0x1ff));
    if (ht40) nf[3 + i] = int16_t(ar9xxx_sign9((rd(hw, AR_PHY_EXT_CCA + 0x1000 * i) >> 16) & 0x1ff));
  }
}

// Takes the current register values as the baseline for this channel. It must run after
// write_init_values and before ani_command, or already adjusted values would become the baseline
// and later steps would add to them.
void ani_save_ini_values(ar9xxx_hw* hw) {
  if (!hw->curchan) return;
  ar9xxx_ani_state* s = &hw->curchan->ani;
  ar9003_ani_ini_values& v = s->ini;
  v.m1_thresh = uint16_t(get_field(hw, AR_PHY_SFCORR, 0xfe0000));
  v.m2_count_thr = uint16_t(get_field(hw, AR_PHY_SFCORR, 0x1f));
  v.m2_thresh = uint16_t(get_field(hw, AR_PHY_SFCORR, 0x7f000000));
  v.m1_thresh_low = uint16_t(get_field(hw, AR_PHY_SFCORR_LOW, 0x1fc000));
  v.m2_count_thr_low = uint16_t(get_field(hw, AR_PHY_SFCORR_LOW, 0x3f00));
  v.m2_thresh_low = uint16_t(get_field(hw, AR_PHY_SFCORR_LOW, 0xfe00000));
  v.m1_thresh_ext = uint16_t(get_field(hw, AR_PHY_SFCORR_EXT, 0x7f));
  v.m2_thresh_ext = uint16_t(get_field(hw, AR_PHY_SFCORR_EXT, 0x3f80));
  v.m2_thresh_low_ext = uint16_t(get_field(hw, AR_PHY_SFCORR_EXT, 0xfe00000));
  v.m1_thresh_low_ext = uint16_t(get_field(hw, AR_PHY_SFCORR_EXT, 0x1fc000));
  v.firstep = uint16_t(get_field(hw, AR_PHY_FIND_SIG, 0x3f000));
  v.firstep_low = uint16_t(get_field(hw, AR_PHY_FIND_SIG_LOW, 0xfc0));
  v.cycpwr_thr1 = uint16_t(get_field(hw, AR_PHY_CYCPWR, 0xfe));
  v.cycpwr_thr1_ext = uint16_t(get_field(hw, AR_PHY_EXT_CCA, 0xfe00));
  s->mrc_cck_off = 0;
  // Levels 3 and 2 are the positions of the zero entries in the delta tables of ani_command, so
  // they describe the registers as just read.
  s->spur_immunity_level = 3;
  s->firstep_level = 2;
  s->ofdm_weak_sig_detect_on = 1;
}

// The argument is signed because a saved value plus a negative delta can fall below zero; 2 - 4 is
// written as 0.
uint32_t clamp(int32_t v, int32_t hi) { return uint32_t(v < 0 ? 0 : v > hi ? hi : v); }
void count(bool up, uint32_t* upc, uint32_t* downc) { ++*(up ? upc : downc); }

// Applies one ANI adjustment to the current channel and returns whether it was accepted. Levels
// are added to the saved baseline and not to the present register value, so repeating a level
// changes nothing and steps do not build up.
bool ani_command(ar9xxx_hw* hw, uint32_t cmd, int param) {
  static constexpr int32_t firstep_delta[] = {-4, -2, 0, 2, 4, 6, 8, 10, 12};
  static constexpr int32_t cycpwr_delta[] = {-6, -4, -2, 0, 2, 4, 6, 8};
  // A function that is disabled in ani_function becomes 0 here and ends in the default case,
  // returning false.
  cmd &= hw->ani_function;
  if (!hw->curchan) return false;
  ar9xxx_ani_state* s = &hw->curchan->ani;
  const ar9003_ani_ini_values& v = s->ini;
  ar9xxx_ani_stats* st = &hw->stats;
  switch (cmd) {
    case 0x01:
      return true;
    case AR9XXX_ANI_OFDM_WEAK_SIGNAL_DETECTION: {
      bool on = param != 0;
      // Switching detection on restores the saved threshold. Switching it off writes the largest
      // value the field can hold: 127 for 7 bits, 63 for 6 and 31 for 5.
      auto pick = [on](uint16_t saved, uint32_t off) { return on ? uint32_t(saved) : off; };
      field(hw, AR_PHY_SFCORR_LOW, 0x1fc000, pick(v.m1_thresh_low, 127));
      field(hw, AR_PHY_SFCORR_LOW, 0xfe00000, pick(v.m2_thresh_low, 127));
      field(hw, AR_PHY_SFCORR_LOW, 0x3f00, pick(v.m2_count_thr_low, 63));
      field(hw, AR_PHY_SFCORR, 0xfe0000, pick(v.m1_thresh, 127));
      field(hw, AR_PHY_SFCORR, 0x7f000000, pick(v.m2_thresh, 127));
      field(hw, AR_PHY_SFCORR, 0x1f, pick(v.m2_count_thr, 31));
      field(hw, AR_PHY_SFCORR_EXT, 0x1fc000, pick(v.m1_thresh_low_ext, 127));
      field(hw, AR_PHY_SFCORR_EXT, 0xfe00000, pick(v.m2_thresh_low_ext, 127));
      field(hw, AR_PHY_SFCORR_EXT, 0x7f, pick(v.m1_thresh_ext, 127));
      field(hw, AR_PHY_SFCORR_EXT, 0x3f80, pick(v.m2_thresh_ext, 127));
      field(hw, AR_PHY_SFCORR_LOW, 1, on);
      // Events are counted on a change of state, so repeated requests do not inflate the
      // statistics.
      if (on != bool(s->ofdm_weak_sig_detect_on)) {
        count(on, &st->ofdm_on_events, &st->ofdm_off_events);
        s->ofdm_weak_sig_detect_on = on;
      }
      return true;
    }
    case AR9XXX_ANI_FIRSTEP_LEVEL: {
      // Bounds the index to the nine entries of firstep_delta.
      if (param < 0 || param > 8) return false;
      // Level 5 adds 6 to the baseline: 10 becomes 16. Level 8 adds 12, so 10 would become 22 and
      // is held at 20.
      field(hw, AR_PHY_FIND_SIG, 0x3f000, clamp(int32_t(v.firstep) + firstep_delta[param], 20));
      field(hw, AR_PHY_FIND_SIG_LOW, 0xfc0,
            clamp(int32_t(v.firstep_low) + firstep_delta[param], 20));
      if (param != s->firstep_level)
        count(param > s->firstep_level, &st->first_step_raises, &st->first_step_lowerings);
      s->firstep_level = uint8_t(param);
      return true;
    }
    case AR9XXX_ANI_SPUR_IMMUNITY_LEVEL: {
      // Bounds the index to the eight entries of cycpwr_delta.
      if (param < 0 || param > 7) return false;
      // Level 7 adds 8: a baseline of 10 gives 18, and one of 16 gives 24, which is held at 22.
      field(hw, AR_PHY_CYCPWR, 0xfe, clamp(int32_t(v.cycpwr_thr1) + cycpwr_delta[param], 22));
      field(hw, AR_PHY_EXT_CCA, 0xfe00,
            clamp(int32_t(v.cycpwr_thr1_ext) + cycpwr_delta[param], 22));
      if (param != s->spur_immunity_level)
        count(param > s->spur_immunity_level, &st->spur_immunity_raises, &st->spur_immunity_lowerings);
      s->spur_immunity_level = uint8_t(param);
      return true;
    }
    case AR9XXX_ANI_MRC_CCK: {
      bool on = param != 0;
      field(hw, AR_PHY_MRC_CCK_CTRL, 3, on ? 3 : 0);
      // The state is stored inverted, as "off", so equality with the requested "on" means that the
      // setting is changing. Turning it off counts as a high-CCK event and turning it on as a low
      // one.
      if (bool(s->mrc_cck_off) == on) {
        count(!on, &st->cck_high_events, &st->cck_low_events);
        s->mrc_cck_off = !on;
      }
      return true;
    }
    default:
      return false;
  }
}

void radar_params(ar9xxx_hw*) {}
void antdiv_comb_get(ar9xxx_hw*, void*) {}
void antdiv_comb_set(ar9xxx_hw*, const void*) {}

}  // namespace

void ar9003_write_ini_table(ar9xxx_hw* hw, const ar9xxx_ini_array* a, uint32_t column) {
  if (!a->cells || !a->rows) return;
  // A table with just an address and one value column is the same for every mode, so it falls back
  // to column 1. The second check then rejects a table that has no value column.
  if (a->columns <= column) column = 1;
  if (a->columns <= column) return;
  for (uint32_t r = 0; r < a->rows; r++) {
    wr(hw, ar9xxx_ini_cell(a, r, 0), ar9xxx_ini_cell(a, r, column));
    // Counts from the first row of this table: 130 rows pause after row 64 and row 128.
    if (((r + 1) & 63) == 0) udelay(1);
  }
}

void ar9003_disable_phy_restart(ar9xxx_hw* hw) { ar9xxx_clear_bits(hw, AR_PHY_RESTART, 1); }

// Mask 5 means chains 0 and 2 without chain 1, and it needs the analog swap bit for receive or
// transmit. Receive masks outside the listed cases, such as 0 or 6, leave both receive registers
// unchanged.
void ar9003_set_chain_masks(ar9xxx_hw* hw, uint8_t rx, uint8_t tx) {
  if (rx == 5) ar9xxx_set_bits(hw, AR_PHY_ANALOG_SWAP, 0x40);
  switch (rx) {
    case 1: case 2: case 3: case 5: case 7:
      wr(hw, AR_PHY_RX_CHAINMASK, rx);
      wr(hw, AR_PHY_CAL_CHAINMASK, rx);
      break;
    default:
      break;
  }
  // Chips with this capability use chains 0 and 1 for self-generated frames even when three chains
  // transmit. The early return skips nothing, since the check for mask 5 cannot apply to 7.
  if ((hw->caps.hw_caps & AR_HW_CAP_CHAIN_REDUCE) && tx == 7) {
    wr(hw, AR_SELFGEN_MASK, 3);
    return;
  }
  wr(hw, AR_SELFGEN_MASK, tx);
  if (tx == 5) ar9xxx_set_bits(hw, AR_PHY_ANALOG_SWAP, 0x40);
}

void ar9003_phy_attach(ar9xxx_hw* hw) {
  ar9xxx_private_ops& p = hw->private_ops;
  p.set_channel = set_channel;
  p.mitigate_spur = mitigate_spur;
  // This family supplies no functions for these hooks, so a caller has to test them for null
  // before calling.
  p.alloc_rf_banks = nullptr;
  p.free_rf_banks = nullptr;
  p.write_rf_banks = nullptr;
  p.init_open_loop_power = nullptr;
  p.restore_chain_mask = nullptr;
  p.set_channel_regs = set_channel_regs;
  p.activate_baseband = activate_baseband;
  p.write_init_values = write_init_values;
  p.set_rf_mode = set_rf_mode;
  p.deactivate_phy = deactivate_phy;
  p.set_delta_slope = set_delta_slope;
  p.request_rf_bus = request_rf_bus;
  p.release_rf_bus = release_rf_bus;
  p.set_diversity = set_diversity;
  p.pll_control_value = pll_control_value;
  p.ani_command = ani_command;
  p.read_noise_floor = read_noise_floor;
  p.radar_params = radar_params;
  p.ani_save_ini_values = ani_save_ini_values;
  hw->ops.antdiv_comb_get = antdiv_comb_get;
  hw->ops.antdiv_comb_set = antdiv_comb_set;

  // The order matches the array filled by read_noise_floor: the primary registers of three chains,
  // then their extension registers.
  static constexpr uint32_t nf_regs[] = {0x9e1c, 0xae1c, 0xbe1c, 0x9830, 0xa830, 0xb830};
  for (unsigned i = 0; i < AR9XXX_NF_CHAINS; i++) hw->nf_regs[i] = nf_regs[i];
  hw->nf_2g = {-95, -125, -110};
  hw->nf_5g = {-100, -125, -115};
}

}  // namespace zuvo
