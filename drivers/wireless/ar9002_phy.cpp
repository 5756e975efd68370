// AR9002 PHY (AR9280, AR9285, AR9271, AR9287): the operations that replace
// the AR5008 ones on single-chip parts — the fractional-N synthesiser, spur
// mitigation, open-loop power control start-up, the PLL value and the
// noise-floor field layout.
#include "core/timer.h"
#include "drivers/wireless/ar9002_phy.h"
#include "drivers/wireless/ar9xxx_eeprom.h"

namespace zuvo {

namespace {

// Tunes AR9280 and later single-chip radios and supplies the PLL, spur, open-loop power and
// noise-floor operations, which ar9002_phy_attach installs over the AR5008 set. set_channel
// programs the synthesiser and records the channel in hw->curchan, which read_noise_floor uses to
// decide whether extension readings exist. On newer parts set_channel also writes CCK filter
// tables from hw->ini, so those must be loaded first.
enum : uint32_t {
  AR_PHY_SYNTH_CONTROL = 0x9874,
  AR_PHY_CCK_TX_CTRL = 0xa204,
  AR_PHY_SPUR_ENA = 0xa22c,
  AR_PHY_SUBCHANNEL = 0x99c0,
  AR_PHY_TX_PWRCTRL9 = 0xa27c,
  AR_PHY_TX_GAIN_TBL1 = 0xa300,
  AR_AN_TOP1 = 0x7868,
  AR9287_AN_TXPC0 = 0x7898,

  AR_PHY_CCK_JAPAN = 1u << 4,
  AR_PHY_SPUR_ENABLE_MASK = 0x40,
  EEP_FRAC_N_5G = 0x17,
  EEP_OL_PWRCTRL = 0x13,
};

uint32_t rd(ar9xxx_hw* hw, uint32_t reg) { return ar9xxx_reg_read(hw, reg); }
void wr(ar9xxx_hw* hw, uint32_t reg, uint32_t v) { ar9xxx_reg_write(hw, reg, v); }
uint32_t eep(ar9xxx_hw* hw, uint32_t id) { return ar9xxx_eep_param(hw, id); }

int set_channel(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  ar9xxx_chan_centers c;
  ar9xxx_channel_centers(hw, chan, &c);
  uint32_t f = c.synth_center;
  uint32_t kept = rd(hw, AR_PHY_SYNTH_CONTROL) & 0xc0000000;
  uint32_t select, frac, b, ref = 0;
  if (f < 4800) {
    // Below 4800 MHz the divider is always fractional: 2412 gives 2412 * 65536 / 15 = 10538188,
    // rounded down.
    select = f * 65536 / 15;
    frac = 1;
    b = 1;
    if (ar9xxx_macver(hw) > 0x17f) {
      unsigned n = 0;
      ar9xxx_ini_kind k = f == 2484 ? AR9XXX_INI_CCK_FIR_JAPAN_2484 : AR9XXX_INI_CCK_FIR_NORMAL;
      ar9xxx_write_ini_column(hw, &hw->ini[k], 1, &n);
    } else if (f == 2484) {
      ar9xxx_set_bits(hw, AR_PHY_CCK_TX_CTRL, AR_PHY_CCK_JAPAN);
    } else {
      ar9xxx_clear_bits(hw, AR_PHY_CCK_TX_CTRL, AR_PHY_CCK_JAPAN);
    }
  } else {
    b = 0;
    bool integer = !eep(hw, EEP_FRAC_N_5G) && (f % 10 == 0);
    if (integer) {
      // The reference code is chosen so the division is exact: multiples of 20 MHz give f / 20,
      // other multiples of 10 give f / 10. So 5180 gives 259. 5190 gives 519, which is split into
      // 7 at bit 17 and 512 * 2 below it.
      ref = f % 20 == 0 ? 3 : 2;
      uint32_t n = f * (24 >> ref) / 60;
      select = ((n & 0x1ff) << 17) | ((n & ~0x1ffu) * 2);
      frac = 0;
    } else {
      frac = 1;
      select = f * 32768 / 15;
      ar9xxx_write_field(hw, AR_AN_TOP1, 0xf8000000, 1);
    }
  }
  wr(hw, AR_PHY_SYNTH_CONTROL, kept | b << 29 | frac << 28 | ref << 26 | select);
  hw->curchan = chan;
  return 0;
}

void mitigate_spur(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  hw->config.spurmode = 2;
  bool two = ar9xxx_chan_is_2ghz(chan);
  bool ht40 = ar9xxx_chan_is_ht40(chan);
  ar9xxx_chan_centers c;
  ar9xxx_channel_centers(hw, chan, &c);
  int32_t range = ht40 ? 19 : 10;
  int32_t spur = 0;
  bool found = false;
  // At most five EEPROM entries are tried, and the first one strictly within range wins. Without a
  // spur_channel hook the loop does not run and no spur is found.
  for (uint16_t i = 0; hw->eep_ops && hw->eep_ops->spur_channel && i < 5; i++) {
    uint16_t e = hw->eep_ops->spur_channel(hw, i, two);
    if (e == AR9XXX_NO_SPUR) break;
    // Entries are tenths of a MHz above 2300 or 4900. Entry 1640 means 2464 MHz, which is a spur
    // of 2 on a 2462 MHz centre.
    int32_t s = int32_t(e) / 10 + (two ? 2300 : 4900) - int32_t(c.synth_center);
    if (s > -range && s < range) {
      spur = s;
      found = true;
      break;
    }
  }
  // Done before the early return so that a channel without a spur does not inherit the previous
  // channel's setting.
  ar9xxx_clear_bits(hw, AR_PHY_SPUR_ENA, AR_PHY_SPUR_ENABLE_MASK);
  if (!found) return;
  uint32_t sub = 0;
  int32_t offset = spur;
  uint32_t delta;
  if (ht40) {
    // A 40 MHz channel is treated as two halves centred 10 MHz either side of the middle. A spur
    // at -6 selects half 1 with offset 4, and one at 6 selects half 0 with offset -4.
    if (spur < 0) {
      sub = 1;
      offset = spur + 10;
    } else {
      offset = spur - 10;
    }
    delta = uint32_t(spur * 262144 / 10) & 0xfffff;
  } else {
    // The mask keeps a 20-bit two's-complement value: a spur of 2 gives 104857 and one of -2 gives
    // 943719.
    delta = uint32_t(spur * 524288 / 10) & 0xfffff;
  }
  ar5008_write_spur_masks(hw, spur * 320, delta, offset, two ? 44 : 40);
  wr(hw, AR_PHY_SUBCHANNEL, sub << 28);
}

void init_open_loop_power(ar9xxx_hw* hw) {
  if (!ar9xxx_is_ar9280_or_later(hw) || !eep(hw, EEP_OL_PWRCTRL)) return;
  if (ar9xxx_macver(hw) > 0x17f) {
    if (eep(hw, EEP_OL_PWRCTRL)) {
      ar9xxx_set_bits(hw, AR_PHY_TX_PWRCTRL9, 1u << 31);
      ar9xxx_analog_shift_rmw(hw, AR9287_AN_TXPC0, 0xc000, 14, 2);
      udelay(100);
    }
    return;
  }
  // Takes the gains from the registers, not from hw->ini, so the transmit gain table must already
  // have been written to the chip.
  for (unsigned i = 0; i < 22; i++)
    hw->saved_tx_gains[i] = (rd(hw, AR_PHY_TX_GAIN_TBL1 + 4 * i) >> 12) & 0x7f;
  hw->pdadc_delta = 0;
}

uint32_t pll_control_value(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  if (!chan) return 0x142c;
  uint32_t base = ar9xxx_pll_base(chan, 0x5400, 0x9400, 0x1400);
  if (!ar9xxx_chan_is_5ghz(chan)) return base | 0x2c;
  // The fast clock takes precedence over the AR9280 value, and neither return uses the
  // channel-dependent base.
  if (hw->caps.hw_caps & AR9XXX_HW_CAP_FASTCLOCK) return 0x142c;
  if (ar9xxx_is_ar9280(hw)) return 0x2850;
  return base | 0x28;
}

void read_noise_floor(ar9xxx_hw* hw, int16_t nf[AR9XXX_NF_CHAINS]) {
  bool ht40 = hw->curchan && ar9xxx_chan_is_ht40(hw->curchan);
  unsigned chains = ar9xxx_is_ar9285(hw) || ar9xxx_is_ar9271(hw) ? 1 : 2;
  static constexpr uint32_t ctl[] = {0x9864, 0xa864}, ext[] = {0x99bc, 0xa9bc};
  // Control readings go to nf[0] and nf[1], extension readings to nf[3] and nf[4]. Entries without
  // a reading keep the caller's value. Each is a signed nine-bit field, so 0x190 means -112.
  for (unsigned i = 0; i < chains; i++) {
    nf[i] = int16_t(ar9xxx_sign9((rd(hw, ctl[i]) >> 20) & 0x1ff));
    if (ht40) nf[3 + i] = int16_t(ar9xxx_sign9((rd(hw, ext[i]) >> 16) & 0x1ff));
  }
}

// Antenna-combining get and set: filled, never called.
void antdiv_comb_get(ar9xxx_hw*, void*) {}
void antdiv_comb_set(ar9xxx_hw*, const void*) {}

}  // namespace

void ar9002_phy_attach(ar9xxx_hw* hw) {
  ar9xxx_private_ops& p = hw->private_ops;
  p.set_channel = set_channel;
  p.mitigate_spur = mitigate_spur;
  // These chips load no radio bank tables, so the bank operations are cleared and callers must
  // test for null.
  p.alloc_rf_banks = nullptr;
  p.free_rf_banks = nullptr;
  p.write_rf_banks = nullptr;
  p.init_open_loop_power = init_open_loop_power;
  p.pll_control_value = pll_control_value;
  p.read_noise_floor = read_noise_floor;
  hw->ops.antdiv_comb_get = antdiv_comb_get;
  hw->ops.antdiv_comb_set = antdiv_comb_set;

  if (ar9xxx_is_ar9285(hw)) {
    hw->nf_2g = {-108, -127, -118};
  } else if (ar9xxx_is_ar9287(hw)) {
    hw->nf_2g = {-110, -127, -120};
  } else if (ar9xxx_is_ar9271(hw)) {
    hw->nf_2g = {-116, -127, -118};
  } else {
    // Only this branch sets 5 GHz limits; the chips above leave nf_5g as it was.
    hw->nf_2g = {-97, -127, -112};
    hw->nf_5g = {-102, -122, -112};
  }
}

}  // namespace zuvo
