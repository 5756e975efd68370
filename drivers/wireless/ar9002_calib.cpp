// AR9002-family calibration: the offset (AGC) calibration at the end of a
// full reset with the carrier-leak and PA-offset calibrations of the
// AR9285/AR9271/AR9287, and the periodic IQ-mismatch, ADC-gain and ADC-DC
// measurements with open-loop temperature compensation.
#include "core/timer.h"
#include "drivers/wireless/ar9002_hw.h"
#include "drivers/wireless/ar9002_phy.h"

namespace zuvo {

namespace {

// Calibration types as bits of the supported mask and of the valid bits.
enum : uint32_t { CAL_ADC_GAIN = 1, CAL_ADC_DC = 2, CAL_IQ = 4 };

// Register addresses, bit masks, EEPROM parameter ids and the wait limit share one enum. The fixed
// uint32_t type lets bit 31 fit. Addresses are for chain 0; calibration code adds 0x1000 per
// chain.
enum : uint32_t {
  AR_PHY_TURBO = 0x9804,
  AR_PHY_ADC_CTL = 0x9808,
  AR_PHY_AGC_CONTROL = 0x9860,
  AR_PHY_TIMING_CTRL4 = 0x9920,
  AR_PHY_NEW_ADC_DC_GAIN_CORR = 0x99b4,
  AR_PHY_CALMODE = 0x99f0,
  AR_PHY_CAL_MEAS_0 = 0x9c10,
  AR_PHY_TPCRG1 = 0xa258,
  AR_PHY_TX_PWRCTRL4 = 0xa264,
  AR_PHY_TX_PWRCTRL7 = 0xa274,
  AR_PHY_TX_GAIN_TBL1 = 0xa300,
  AR_PHY_CL_CAL_CTL = 0xa358,
  AR_PHY_CLC_TBL1 = 0xa35c,
  AR_PHY_CH0_TX_PWRCTRL11 = 0xa398,
  AR_PHY_CH1_TX_PWRCTRL11 = 0xb398,
  AR_PHY_PARALLEL_CAL_ENABLE = 0x982c,

  AR_AGC_CAL = 1u << 0,
  AR_AGC_NF = 1u << 1,
  AR_AGC_FLTR_CAL = 1u << 16,
  AR_TIMING_DO_CAL = 1u << 16,
  AR_TIMING_IQCORR_ENABLE = 1u << 11,
  AR_ADC_GAIN_ENABLE = 1u << 30,
  AR_ADC_DC_ENABLE = 1u << 31,

  EEP_OL_PWRCTRL = 0x13,
  EEP_TXGAIN_TYPE = 0x14,
  EEP_DAC_HPWR_5G = 0x16,
  EEP_TEMPSENSE_SLOPE = 0x19,

  CAL_TIMEOUT_US = 100000,
};

uint32_t rd(ar9xxx_hw* hw, uint32_t reg) { return ar9xxx_reg_read(hw, reg); }
void wr(ar9xxx_hw* hw, uint32_t reg, uint32_t v) { ar9xxx_reg_write(hw, reg, v); }
uint32_t eep(ar9xxx_hw* hw, uint32_t id) { return ar9xxx_eep_param(hw, id); }
void set_bits(ar9xxx_hw* hw, uint32_t reg, uint32_t bits) { ar9xxx_set_bits(hw, reg, bits); }
void clr_bits(ar9xxx_hw* hw, uint32_t reg, uint32_t bits) { ar9xxx_clear_bits(hw, reg, bits); }
// Callers pass v unshifted, for example 7 for mask 0x1c000.
void field(ar9xxx_hw* hw, uint32_t reg, uint32_t mask, uint32_t v) { ar9xxx_write_field(hw, reg, mask, v); }
uint32_t bit_of(uint32_t v, unsigned b) { return (v >> b) & 1; }

// ---- Collect and post-process -----------------------------------------------------

uint32_t meas_reg(unsigned chain, unsigned word) { return AR_PHY_CAL_MEAS_0 + 0x1000 * chain + 4 * word; }

// Adds to running sums, so a descriptor with several samples accumulates them all before
// post-processing. The sums must start from zero for each calibration. Word 2 is signed, because
// the correlation can be negative.
void iq_collect(ar9xxx_hw* hw) {
  for (unsigned i = 0; i < AR9XXX_MAX_CHAINS; i++) {
    hw->meas_power_i[i] += rd(hw, meas_reg(i, 0));
    hw->meas_power_q[i] += rd(hw, meas_reg(i, 1));
    hw->meas_iq_corr[i] += int32_t(rd(hw, meas_reg(i, 2)));
  }
}

// Reuses the IQ sums for the first three words and adds a fourth. The ADC calibrations read them
// as four plain totals, so only one calibration may be collecting at a time.
void adc_collect(ar9xxx_hw* hw) {
  for (unsigned i = 0; i < AR9XXX_MAX_CHAINS; i++) {
    hw->meas_power_i[i] += rd(hw, meas_reg(i, 0));
    hw->meas_power_q[i] += rd(hw, meas_reg(i, 1));
    hw->meas_iq_corr[i] += int32_t(rd(hw, meas_reg(i, 2)));
    hw->meas_adc_i_odd[i] += rd(hw, meas_reg(i, 3));
  }
}

void iq_calibrate(ar9xxx_hw* hw, uint8_t chains) {
  for (unsigned i = 0; i < chains && i < AR9XXX_MAX_CHAINS; i++) {
    uint32_t pi = hw->meas_power_i[i], pq = hw->meas_power_q[i];
    uint32_t corr = uint32_t(hw->meas_iq_corr[i]);
    bool neg = false;
    // Above 0x80000000 the value is a negative number in two's complement. Its magnitude is used
    // for the division and the sign is applied afterwards.
    if (corr > 0x80000000) {
      corr = 0 - corr;
      neg = true;
    }
    // Halving before the addition keeps the sum within 32 bits.
    uint32_t d = pi / 2 + pq / 2;
    // These limits keep both divisors, d >> 7 and pq >> 6, at 1 or more. A chain with too little
    // power keeps its old correction.
    if (d > 127 && pq > 63) {
      // With pi = 13440, pq = 12800 and corr = 500, d >> 7 is 102 and the quotient is 4. A
      // positive correlation stores 64 - 4 = 60, which is -4 in 6 bits. qcoff is 13440 / 200 - 64
      // = 3.
      uint32_t icoff = (corr / (d >> 7)) & 0x3f;
      if (!neg) icoff = 64 - icoff;
      int32_t qcoff = int32_t(pi / (pq >> 6)) - 64;
      // qcoff goes into a signed 5-bit field, which holds -16..15.
      if (qcoff > 15) qcoff = 15;
      if (qcoff < -16) qcoff = -16;
      uint32_t reg = AR_PHY_TIMING_CTRL4 + 0x1000 * i;
      field(hw, reg, 0x7e0, icoff);
      field(hw, reg, 0x1f, uint32_t(qcoff));
    }
  }
  set_bits(hw, AR_PHY_TIMING_CTRL4, AR_TIMING_IQCORR_ENABLE);
}

// Each gain is a ratio in 1/32 steps, so 32 means equal totals; m0 = 1000 and m1 = 1100 give 35. A
// chain with a zero divisor is skipped. The write touches only the low 12 bits, so the DC offsets
// and enable bits in the same register survive.
void adc_gain_calibrate(ar9xxx_hw* hw, uint8_t chains) {
  for (unsigned i = 0; i < chains && i < AR9XXX_MAX_CHAINS; i++) {
    uint32_t m0 = hw->meas_power_i[i], m1 = hw->meas_power_q[i];
    uint32_t m2 = uint32_t(hw->meas_iq_corr[i]), m3 = hw->meas_adc_i_odd[i];
    if (!m0 || !m3) continue;
    uint32_t gi = ((m1 * 32) / m0) & 0x3f, gq = ((m2 * 32) / m3) & 0x3f;
    uint32_t reg = AR_PHY_NEW_ADC_DC_GAIN_CORR + 0x1000 * i;
    wr(hw, reg, (rd(hw, reg) & 0xfffff000) | gi << 6 | gq);
  }
  set_bits(hw, AR_PHY_NEW_ADC_DC_GAIN_CORR, AR_ADC_GAIN_ENABLE);
}

// Needs cal_list_curr to point at the entry being processed, as its descriptor tells how many
// samples the sums contain.
void adc_dc_calibrate(ar9xxx_hw* hw, uint8_t chains) {
  const ar9xxx_cal_descriptor* cd = hw->cal_list_curr ? hw->cal_list_curr->cal_data : nullptr;
  if (!cd) return;
  // Both DC descriptors give a power of two: 64 << 7 = 8192 and 1 << 15 = 32768.
  uint32_t n = cd->samples_per_measurement << (cd->count_limit + 5);
  if (!n) return;
  for (unsigned i = 0; i < chains && i < AR9XXX_MAX_CHAINS; i++) {
    uint32_t m0 = hw->meas_power_i[i], m1 = hw->meas_power_q[i];
    uint32_t m2 = uint32_t(hw->meas_iq_corr[i]), m3 = hw->meas_adc_i_odd[i];
    // Differences may wrap below zero, and because n is a power of two the low 9 bits still come
    // out as two's complement. With n = 32768 a difference of -32768 gives 0x1fe, which is -2.
    uint32_t dci = (((m1 - m0) * 2) / n) & 0x1ff, dcq = (((m2 - m3) * 2) / n) & 0x1ff;
    uint32_t reg = AR_PHY_NEW_ADC_DC_GAIN_CORR + 0x1000 * i;
    // The mask keeps the gain fields in bits 0-11 and the two enable bits at the top.
    wr(hw, reg, (rd(hw, reg) & 0xc0000fff) | dci << 21 | dcq << 12);
  }
  set_bits(hw, AR_PHY_NEW_ADC_DC_GAIN_CORR, AR_ADC_DC_ENABLE);
}

// Each descriptor holds the type, the samples to collect, the hardware count limit, and the
// collect and post-process functions. The multi forms take 64 short measurements, the single forms
// one long one.
constexpr ar9xxx_cal_descriptor iq_multi = {CAL_IQ, 64, 2, iq_collect, iq_calibrate};
constexpr ar9xxx_cal_descriptor iq_single = {CAL_IQ, 1, 10, iq_collect, iq_calibrate};
constexpr ar9xxx_cal_descriptor gain_multi = {CAL_ADC_GAIN, 64, 2, adc_collect, adc_gain_calibrate};
constexpr ar9xxx_cal_descriptor gain_single = {CAL_ADC_GAIN, 1, 10, adc_collect, adc_gain_calibrate};
constexpr ar9xxx_cal_descriptor dc_multi = {CAL_ADC_DC, 64, 2, adc_collect, adc_dc_calibrate};
constexpr ar9xxx_cal_descriptor dc_single = {CAL_ADC_DC, 1, 10, adc_collect, adc_dc_calibrate};

// ---- Slots --------------------------------------------------------------------------------

void select_calibrations(ar9xxx_hw* hw) {
  if (!ar9xxx_is_ar9160_or_later(hw)) return;
  // Only chips from AR9160 up to, but not including, AR9280 use the multi-sample descriptors.
  bool multi = !ar9xxx_is_ar9280_or_later(hw);
  hw->iq_caldata.cal_data = multi ? &iq_multi : &iq_single;
  hw->adcgain_caldata.cal_data = multi ? &gain_multi : &gain_single;
  hw->adcdc_caldata.cal_data = multi ? &dc_multi : &dc_single;
  // 7 allows all three calibration types; 6 leaves out ADC gain on the AR9287.
  hw->supp_cals = ar9xxx_is_ar9287(hw) ? 6 : 7;
}

// Sets the length and mode first, since DO_CAL starts the measurement with whatever is configured.
// calibrate() later sees the bit clear when the result is ready.
void start_calibration(ar9xxx_hw* hw, ar9xxx_cal_list_entry* e) {
  const ar9xxx_cal_descriptor* cd = e->cal_data;
  field(hw, AR_PHY_TIMING_CTRL4, 0xf000, cd->count_limit);
  uint32_t mode = cd->cal_type == CAL_IQ ? 0 : cd->cal_type == CAL_ADC_GAIN ? 1 : 2;
  wr(hw, AR_PHY_CALMODE, mode);
  set_bits(hw, AR_PHY_TIMING_CTRL4, AR_TIMING_DO_CAL);
}

// The hardware clears the request bit when it finishes. False means that it was still set when the
// timeout expired.
bool wait_agc_cal(ar9xxx_hw* hw) {
  set_bits(hw, AR_PHY_AGC_CONTROL, AR_AGC_CAL);
  return ar9xxx_wait_register(hw, AR_PHY_AGC_CONTROL, AR_AGC_CAL, 0, CAL_TIMEOUT_US);
}

bool carrier_leak_calibration(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  set_bits(hw, AR_PHY_CL_CAL_CTL, 1u << 1);
  // HT20 channels get an extra run with the filter calibration off and bit 22 of TPCRG1 clear,
  // ahead of the run that all modes share.
  if (chan->chan_mode == AR9XXX_MODE_11NG_HT20 || chan->chan_mode == AR9XXX_MODE_11NA_HT20) {
    set_bits(hw, AR_PHY_CL_CAL_CTL, 1u << 0);
    set_bits(hw, AR_PHY_TURBO, 1u << 2);
    clr_bits(hw, AR_PHY_AGC_CONTROL, AR_AGC_FLTR_CAL);
    clr_bits(hw, AR_PHY_TPCRG1, 1u << 22);
    if (!wait_agc_cal(hw)) return false;
    clr_bits(hw, AR_PHY_TURBO, 1u << 2);
    clr_bits(hw, AR_PHY_CL_CAL_CTL, 3);
  }
  // Bit 15 of this register is held clear during the run and set again once it has succeeded.
  clr_bits(hw, AR_PHY_PARALLEL_CAL_ENABLE, 1u << 15);
  set_bits(hw, AR_PHY_AGC_CONTROL, AR_AGC_FLTR_CAL);
  set_bits(hw, AR_PHY_TPCRG1, 1u << 22);
  if (!wait_agc_cal(hw)) return false;
  set_bits(hw, AR_PHY_PARALLEL_CAL_ENABLE, 1u << 15);
  clr_bits(hw, AR_PHY_CL_CAL_CTL, 1u << 1);
  clr_bits(hw, AR_PHY_AGC_CONTROL, AR_AGC_FLTR_CAL);
  return true;
}

// AR9285: a second carrier-leak run when the results of the first look
// empty for more than one of the distinct TX gain entries.
bool ar9285_offset_calibration(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  if (!carrier_leak_calibration(hw, chan)) return false;
  uint32_t g = (rd(hw, AR_PHY_TX_PWRCTRL7) >> 13) & 0x3f;
  uint32_t seen = 0;
  // Collects the 4-bit field of g + 1 gain entries as a bit mask, so repeats count once. Fields 3,
  // 3 and 5 give 0x28, and n is 2.
  for (uint32_t k = 0; k <= g; k++) seen |= 1u << ((rd(hw, AR_PHY_TX_GAIN_TBL1 + 4 * k) >> 1) & 0xf);
  unsigned n = unsigned(__builtin_popcount(seen));
  unsigned empty = 0;
  for (unsigned k = 0; k < n; k++) {
    uint32_t v = rd(hw, AR_PHY_CLC_TBL1 + 4 * k);
    // Each result word has two separate fields, so one entry can add 2 to the count.
    if (!(v & 0x07ff0000)) empty++;
    if (!(v & 0x0000ffc0)) empty++;
  }
  if (empty <= 1) return true;
  // The second run uses a changed setting in 0x7830, which is restored whether or not the run
  // succeeds.
  uint32_t saved = rd(hw, 0x7830);
  field(hw, 0x7830, 0x700, (rd(hw, 0x7868) & 7) == 1 ? 5 : 4);
  bool ok = carrier_leak_calibration(hw, chan);
  wr(hw, 0x7830, saved);
  return ok;
}

// Used for chips other than the AR9271 and AR9285. From AR9280 on, the filter calibration is
// enabled just for this run; chips before the AR9287 also have the parallel calibration bit
// cleared meanwhile.
bool agc_offset_calibration(ar9xxx_hw* hw) {
  bool later = ar9xxx_is_ar9280_or_later(hw);
  bool below_9287 = ar9xxx_macver(hw) < AR9XXX_SREV_AR9287;
  if (later) {
    if (below_9287) clr_bits(hw, AR_PHY_PARALLEL_CAL_ENABLE, 1u << 15);
    set_bits(hw, AR_PHY_AGC_CONTROL, AR_AGC_FLTR_CAL);
  }
  if (!wait_agc_cal(hw)) return false;
  if (later) {
    if (below_9287) set_bits(hw, AR_PHY_PARALLEL_CAL_ENABLE, 1u << 15);
    clr_bits(hw, AR_PHY_AGC_CONTROL, AR_AGC_FLTR_CAL);
  }
  return true;
}

// ---- PA offset calibration ----------------------------------------------------------------

void pa_skip_bookkeeping(ar9xxx_hw* hw, uint32_t offset, bool is_reset) {
  // An unchanged offset doubles the number of long calibrations to skip, from 1 through 2 and 4 up
  // to 8. A reset or a new offset drops it back so that the next long calibration measures again.
  if (!is_reset && offset == hw->pa_prev_offset) {
    if (hw->pa_max_skipcount <= 7) hw->pa_max_skipcount = uint8_t(hw->pa_max_skipcount * 2);
    hw->pa_skipcount = hw->pa_max_skipcount;
  } else {
    hw->pa_max_skipcount = 1;
    hw->pa_skipcount = 0;
    hw->pa_prev_offset = offset;
  }
}

// Finds the PA offset by successive approximation: set up the analog registers, try bits from high
// to low, then restore the setup and keep the result.
void pa_calibration(ar9xxx_hw* hw, bool is_reset) {
  bool ar9271 = ar9xxx_is_ar9271(hw);
  if (!ar9271 && eep(hw, EEP_TXGAIN_TYPE) == 1) return;
  const uint32_t list[] = {0x786c, 0x7854, 0x7820, 0x7824, 0x7868, 0x783c, 0x7838, 0x7828};
  // 0x7828 is saved only on the AR9271. On the other chips its bit 25 holds the lowest bit of the
  // result, so restoring it would undo the calibration.
  const unsigned nregs = ar9271 ? 8 : 7;
  uint32_t saved[8];
  for (unsigned i = 0; i < nregs; i++) saved[i] = rd(hw, list[i]);

  clr_bits(hw, 0x7834, 1);
  set_bits(hw, AR_PHY_ADC_CTL, 1u << 27);
  set_bits(hw, 0x786c, 1u << 23);
  set_bits(hw, 0x7854, (1u << 5) | (1u << 7) | (1u << 8));
  clr_bits(hw, 0x7824, 1u << 12);
  clr_bits(hw, 0x7838, 1u << 1);
  clr_bits(hw, 0x7820, (1u << 11) | (1u << 25) | (1u << 24) | (1u << 23));
  field(hw, 0x783c, 0x1c000, 7);
  field(hw, 0x7838, 0xe0000000, 0);
  uint32_t saved_gain = 0;
  if (ar9271) {
    field(hw, 0x7828, 0xfff, 0xfff);
  } else {
    // 0x7834 also receives the result, so it is not in the restore list. Its gain field is saved
    // separately and put back at the end.
    saved_gain = (rd(hw, 0x7834) >> 11) & 0xf;
    field(hw, 0x7834, 0x7800, 0xf);
  }
  wr(hw, 0x7868, 0xca0358a0);
  udelay(30);

  uint32_t offset;
  if (ar9271) {
    field(hw, 0x7834, 0x07f00000, 0);
    uint32_t v = 0;
    // Sets each bit on trial, then keeps it only if bit 0 of 0x7840 reads 1. Answers 1, 0, 1, 0,
    // 0, 0 leave bits 26 and 24 set, which gives an offset of 80. Bit 20 is not tried and stays 0.
    for (int b = 26; b >= 21; b--) {
      v = rd(hw, 0x7834) | (1u << b);
      wr(hw, 0x7834, v);
      udelay(1);
      v = (v & ~(1u << b)) | (bit_of(rd(hw, 0x7840), 0) << b);
      wr(hw, 0x7834, v);
    }
    offset = (v >> 20) & 0x7f;
  } else {
    field(hw, 0x7834, 0x03f00000, 0);
    clr_bits(hw, 0x7828, 1u << 25);
    for (int b = 25; b >= 20; b--) {
      set_bits(hw, 0x7834, 1u << b);
      udelay(1);
      uint32_t v = rd(hw, 0x7834);
      v = (v & ~(1u << b)) | (bit_of(rd(hw, 0x7840), 0) << b);
      wr(hw, 0x7834, v);
    }
    set_bits(hw, 0x7828, 1u << 25);
    udelay(1);
    field(hw, 0x7828, 1u << 25, bit_of(rd(hw, 0x7840), 0));
    // Joins the six bits found in 0x7834 with the seventh from 0x7828: 40 and 1 give 81.
    offset = (((rd(hw, 0x7834) >> 20) & 0x3f) << 1) | bit_of(rd(hw, 0x7828), 25);
  }

  pa_skip_bookkeeping(hw, offset, is_reset);
  // Splits the offset back the same way, the upper six bits in 0x7834 and the lowest in 0x7828.
  if (!ar9271) {
    field(hw, 0x7834, 0x03f00000, offset >> 1);
    field(hw, 0x7828, 1u << 25, offset & 1);
  }
  set_bits(hw, 0x7834, 1);
  clr_bits(hw, AR_PHY_ADC_CTL, 1u << 27);
  for (unsigned i = 0; i < nregs; i++) wr(hw, list[i], saved[i]);
  if (!ar9271) field(hw, 0x7834, 0x7800, saved_gain);
}

bool pa_chip(ar9xxx_hw* hw) { return ar9xxx_macver(hw) >= AR9XXX_SREV_AR9285; }

// ---- Reset-time and periodic calibration ------------------------------------------------------

void append(ar9xxx_hw* hw, ar9xxx_cal_list_entry* e) {
  e->cal_state = AR9XXX_CAL_WAITING;
  if (!hw->cal_list)
    hw->cal_list = e;
  else
    hw->cal_list_last->next = e;
  // The last entry must link back to the head after every append. A single entry therefore points
  // to itself.
  hw->cal_list_last = e;
  e->next = hw->cal_list;  // a ring
}

// Runs the chip's offset calibration first and gives up if it fails, leaving the periodic list
// untouched. Then come the PA offset, the noise floor and a new list of periodic calibrations.
bool initial_calibration(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  bool ok;
  if (ar9xxx_is_ar9271(hw))
    ok = carrier_leak_calibration(hw, chan);
  else if (ar9xxx_is_ar9285(hw))
    ok = ar9285_offset_calibration(hw, chan);
  else
    ok = agc_offset_calibration(hw);
  if (!ok) return false;

  if (pa_chip(hw)) pa_calibration(hw, true);
  ar9xxx_start_noise_floor(hw, true);
  // Marks the noise floor result as outstanding, so that even a short calibrate() call tries to
  // fetch it.
  if (hw->caldata) hw->caldata->nf_cal_pending = 1;

  // The ring is rebuilt from empty, because the channel decides which entries belong in it.
  hw->cal_list = hw->cal_list_last = hw->cal_list_curr = nullptr;
  if (ar9xxx_is_ar9160_or_later(hw)) {
    hw->supp_cals = ar9xxx_is_ar9287(hw) ? 6 : 7;
    // The ring runs ADC gain, then ADC DC, then IQ.
    ar9xxx_cal_list_entry* order[] = {&hw->adcgain_caldata, &hw->adcdc_caldata, &hw->iq_caldata};
    for (ar9xxx_cal_list_entry* e : order)
      if (e->cal_data && ar9002_calibration_supported(hw->supp_cals, chan, e->cal_data->cal_type))
        append(hw, e);
  }
  hw->cal_list_curr = hw->cal_list;
  if (hw->cal_list_curr) ar9xxx_reset_calibration(hw, hw->cal_list_curr);
  if (hw->caldata) hw->caldata->cal_valid = 0;
  return true;
}

void temperature_compensation(ar9xxx_hw* hw) {
  // Applies only when the EEPROM selects open-loop power control. In both branches a zero
  // reference or a zero reading means there is nothing to compare, so the registers stay
  // unchanged.
  if (!eep(hw, EEP_OL_PWRCTRL)) return;
  if (ar9xxx_macver(hw) > 0x17f) {
    uint32_t p = (rd(hw, AR_PHY_TX_PWRCTRL4) >> 1) & 0xff;
    if (!hw->initial_pdadc || !p) return;
    int32_t slope = int32_t(eep(hw, EEP_TEMPSENSE_SLOPE));
    // With a reading of 120, a reference of 110 and slope 20, delta is 2. A slope of 0 gives no
    // correction, and a negative delta is stored as 6-bit two's complement.
    int32_t delta = slope ? ((int32_t(p) - int32_t(hw->initial_pdadc)) * 4) / slope : 0;
    field(hw, AR_PHY_CH0_TX_PWRCTRL11, 0xfc00, uint32_t(delta) & 0x3f);
    field(hw, AR_PHY_CH1_TX_PWRCTRL11, 0xfc00, uint32_t(delta) & 0x3f);
  } else if (ar9xxx_is_ar9280_or_later(hw)) {
    uint32_t p = (rd(hw, AR_PHY_TX_PWRCTRL4) >> 1) & 0xff;
    if (!hw->initial_pdadc || !p) return;
    int32_t diff = int32_t(p) - int32_t(hw->initial_pdadc);
    // The added constant rounds positive differences to the nearest step: a difference of 27 gives
    // (27 + 5) / 10 = 3.
    int32_t delta = eep(hw, EEP_DAC_HPWR_5G) ? (diff + 4) / 8 : (diff + 5) / 10;
    if (delta == hw->pdadc_delta) return;
    hw->pdadc_delta = delta;
    for (unsigned k = 1; k < 22; k++) {
      // Starts from the saved gains, not the current registers, so repeated corrections do not add
      // up. Results below zero are written as 0.
      int32_t g = int32_t(hw->saved_tx_gains[k]) - delta;
      field(hw, AR_PHY_TX_GAIN_TBL1 + 4 * k, 0x7f000, uint32_t(g < 0 ? 0 : g));
    }
  }
}

// Advances the current periodic calibration by one step per call without waiting for it. Returns
// false while there is more to do. Long calls also restart the noise floor and run the PA and
// temperature corrections.
bool calibrate(ar9xxx_hw* hw, ar9xxx_channel* chan, uint8_t rxchainmask, bool longcal) {
  bool done = true;
  ar9xxx_cal_list_entry* e = hw->cal_list_curr;
  ar9xxx_caldata* cal = hw->caldata;
  // While a noise floor measurement is still running, the periodic list is left alone for this
  // call.
  if (e && e->cal_data && !(rd(hw, AR_PHY_AGC_CONTROL) & AR_AGC_NF) &&
      (e->cal_state == AR9XXX_CAL_WAITING || e->cal_state == AR9XXX_CAL_RUNNING)) {
    const ar9xxx_cal_descriptor* cd = e->cal_data;
    if (e->cal_state == AR9XXX_CAL_RUNNING) {
      // DO_CAL still set means that the measurement has not finished, so its registers are not
      // read yet.
      if (!(rd(hw, AR_PHY_TIMING_CTRL4) & AR_TIMING_DO_CAL)) {
        cd->collect(hw);
        hw->cal_samples++;
        if (hw->cal_samples >= cd->samples_per_measurement) {
          cd->post_process(hw, uint8_t(__builtin_popcount(rxchainmask & 7)));
          if (cal) cal->cal_valid |= cd->cal_type;
          e->cal_state = AR9XXX_CAL_DONE;
          // Moves on only after post_process, since adc_dc_calibrate() reads the descriptor
          // through cal_list_curr.
          hw->cal_list_curr = e->next;
          ar9xxx_cal_list_entry* next = hw->cal_list_curr;
          // When the ring comes back to an entry already done, nothing is started and the call can
          // report completion.
          if (next && next->cal_state == AR9XXX_CAL_WAITING) {
            ar9xxx_reset_calibration(hw, next);
            done = false;
          }
        } else {
          start_calibration(hw, e);
          done = false;
        }
      } else {
        done = false;
      }
    } else {
      if (!(cal && (cal->cal_valid & cd->cal_type))) ar9xxx_reset_calibration(hw, e);
      done = false;
    }
  }

  // A short call goes further only to fetch a pending noise floor.
  if (!longcal && !(cal && cal->nf_cal_pending)) return done;
  if (ar9xxx_read_noise_floor_result(hw, chan)) ar9xxx_load_noise_floor(hw, chan);
  if (!longcal) return done;
  // The previous result is read and loaded first, as this starts the next measurement.
  ar9xxx_start_noise_floor(hw, false);

  if (pa_chip(hw)) {
    // Counts down the skips set by pa_skip_bookkeeping(), so a stable offset is measured less
    // often.
    if (hw->pa_skipcount)
      hw->pa_skipcount--;
    else
      pa_calibration(hw, false);
  }
  temperature_compensation(hw);
  return done;
}

}  // namespace

// A type missing from the mask becomes 0 and falls to the default. IQ runs on everything but 11b;
// the ADC types are also refused for HT20 in the 2 GHz band.
bool ar9002_calibration_supported(uint32_t mask, const ar9xxx_channel* chan, uint32_t type) {
  switch (type & mask) {
    case CAL_IQ:
      return chan->chan_mode != AR9XXX_MODE_11B;
    case CAL_ADC_GAIN:
    case CAL_ADC_DC:
      if (chan->chan_mode == AR9XXX_MODE_11B) return false;
      if (ar9xxx_chan_is_5ghz(chan)) return true;
      return chan->chan_mode != AR9XXX_MODE_11NG_HT20;
    default:
      return false;
  }
}

// Must run before the hooks are used, as these functions are local to the file and are reached
// from outside through these pointers.
void ar9002_calibration_attach(ar9xxx_hw* hw) {
  hw->private_ops.select_calibrations = select_calibrations;
  hw->private_ops.initial_calibration = initial_calibration;
  hw->private_ops.start_calibration = start_calibration;
  hw->ops.calibrate = calibrate;
}

}  // namespace zuvo
