// AR9003-family calibration: the AGC offset and transmit IQ calibrations at
// the end of a full reset (the IQ correction computed here from the chip's
// measurements) and the periodic receive IQ-mismatch calibration.
#include "core/timer.h"
#include "drivers/wireless/ar9002_phy.h"
#include "drivers/wireless/ar9003_hw.h"

namespace zuvo {

namespace {

// Installs and runs the calibration hooks for these chips. The reset-time hook runs the AGC and
// transmit IQ calibrations, then queues the receive IQ calibration as a one-entry list. The
// periodic hook moves that entry from waiting through running to done, with the sums in hw->meas_*
// carrying samples from the collect step to the post-process step. The selection hook has to run
// before the reset-time one, because without a descriptor the receive calibration is not started.
enum : uint32_t { CAL_IQ = 1, CAL_TEMP = 2 };

enum : uint32_t {
  AR_PHY_TIMING4 = 0x980c,
  AR_PHY_TX_IQCAL_CORR_EN = 0x98b0,
  AR_PHY_IQ_MEAS_0 = 0x98c0,
  AR_PHY_RX_IQCAL_CORR = 0x98dc,
  AR_PHY_CHAN_INFO_0 = 0x9b00,
  AR_PHY_ACTIVE = 0xa20c,
  AR_PHY_AGC_CONTROL = 0xa2c4,
  AR_PHY_CALMODE = 0xa2c8,
  AR_PHY_CHAN_INFO_MEMORY = 0xa370,
  AR_PHY_CL_CAL_CTL = 0xa458,
  AR_INTR_PRIO_SYNC_CAUSE_EXT = 0x40d8,
  AR_PHY_65_9300 = 0x16290,
  AR_PHY_65_OTHER = 0x1628c,

  // The transmit IQ calibration block in each chain's state-machine
  // registers (chain 0 at 0xa200, chain 1 at 0xb200, chain 2 at 0xc200):
  // start, control and chain 0's status, then the status and coefficient
  // words of every chain. The AR9485 has chain 0's block 0x80 lower.
  AR_PHY_TX_IQCAL_START = 0xa640,
  AR_PHY_TX_IQCAL_CONTROL_1 = 0xa648,
  AR_PHY_TX_IQCAL_COEFF_0 = 0xa650,
  AR_PHY_TX_IQCAL_STATUS_0 = 0xa68c,
  AR9485_TX_IQCAL_CONTROL_1 = 0xa5c8,
  AR9485_TX_IQCAL_COEFF_0 = 0xa5d0,
  AR9485_TX_IQCAL_STATUS_0 = 0xa5f0,
  AR_SM_CHAIN_OFFSET = 0x1000,

  CAL_TIMEOUT_US = 100000,
};

// Fixed-point one: ratios in the transmit IQ solver are scaled so that 32768 stands for 1.0.
constexpr int32_t S = 32768;

uint32_t rd(ar9xxx_hw* hw, uint32_t reg) { return ar9xxx_reg_read(hw, reg); }
void wr(ar9xxx_hw* hw, uint32_t reg, uint32_t v) { ar9xxx_reg_write(hw, reg, v); }
void field(ar9xxx_hw* hw, uint32_t reg, uint32_t mask, uint32_t v) { ar9xxx_write_field(hw, reg, mask, v); }
int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// ---- Periodic receive IQ calibration ----------------------------------------------------

void iq_collect(ar9xxx_hw* hw) {
  for (unsigned i = 0; i < AR9XXX_MAX_CHAINS; i++) {
    if (!(hw->txchainmask & (1u << i))) continue;
    uint32_t base = AR_PHY_IQ_MEAS_0 + 0x1000 * i;
    hw->meas_power_i[i] += rd(hw, base);
    hw->meas_power_q[i] += rd(hw, base + 4);
    hw->meas_iq_corr[i] += int32_t(rd(hw, base + 8));
  }
}

// Derives the two 7-bit receive corrections of each chain from the summed powers and correlation.
// With pi 66000, pq 64000 and a correlation of 2000, qcoff is 66000 / 1000 - 64 = 2 and icoff is
// 2000 / 253 = 7, written as -7 because a positive correlation needs a negative coefficient.
void iq_calibrate(ar9xxx_hw* hw, uint8_t chains) {
  for (unsigned i = 0; i < chains && i < AR9XXX_MAX_CHAINS; i++) {
    uint32_t pi = hw->meas_power_i[i], pq = hw->meas_power_q[i];
    uint32_t c = uint32_t(hw->meas_iq_corr[i]);
    bool neg = false;
    if (c > 0x80000000) {
      c = 0 - c;
      neg = true;
    }
    // Halving before adding keeps the sum of two 32-bit powers from overflowing.
    uint32_t d = pi / 2 + pq / 2;
    // The divisors below are d >> 8 and pq >> 6, which would be zero for smaller values. Such a
    // chain keeps the coefficients it already has.
    if (d <= 255 || pq <= 63) continue;
    int32_t qcoff = clamp(int32_t(pi / (pq >> 6)) - 64, -63, 63);
    int32_t icoff = clamp(int32_t(c / (d >> 8)), -63, 63);
    if (!neg) icoff = -icoff;
    uint32_t reg = AR_PHY_RX_IQCAL_CORR + 0x1000 * i;
    field(hw, reg, 0x3f80, uint32_t(icoff));
    field(hw, reg, 0x7f, uint32_t(qcoff));
  }
  // Done once, in chain 0's register, after the coefficients of the chains are in place.
  ar9xxx_set_bits(hw, AR_PHY_RX_IQCAL_CORR, 1u << 14);
}

constexpr ar9xxx_cal_descriptor iq_cal = {CAL_IQ, 1, 10, iq_collect, iq_calibrate};

void select_calibrations(ar9xxx_hw* hw) { hw->iq_caldata.cal_data = &iq_cal; }

void start_calibration(ar9xxx_hw* hw, ar9xxx_cal_list_entry* e) {
  switch (e->cal_data->cal_type) {
    case CAL_IQ:
      // The count limit goes into a 4-bit field, so it must stay within 0 to 15. It is set before
      // bit 16 starts the measurement.
      field(hw, AR_PHY_TIMING4, 0xf000, e->cal_data->count_limit);
      wr(hw, AR_PHY_CALMODE, 0);
      ar9xxx_set_bits(hw, AR_PHY_TIMING4, 1u << 16);
      break;
    case CAL_TEMP: {
      uint32_t reg = ar9xxx_macver(hw) == AR9XXX_SREV_AR9300 ? AR_PHY_65_9300 : AR_PHY_65_OTHER;
      ar9xxx_set_bits(hw, reg, 1u << 31);
      ar9xxx_set_bits(hw, reg, 1u << 29);
      break;
    }
    default:
      break;
  }
}

// Advances the current list entry by at most one step per call and returns true when no listed
// calibration is outstanding. It does not wait for the hardware: an unfinished measurement just
// returns false, to be looked at again on the next call.
bool calibrate(ar9xxx_hw* hw, ar9xxx_channel* chan, uint8_t rxchainmask, bool longcal) {
  bool done = true;
  ar9xxx_cal_list_entry* e = hw->cal_list_curr;
  ar9xxx_caldata* cal = hw->caldata;
  if (e && e->cal_data && e->cal_state == AR9XXX_CAL_RUNNING) {
    const ar9xxx_cal_descriptor* cd = e->cal_data;
    // start_calibration sets this bit, and reading it back clear means the measurement has
    // finished.
    if (!(rd(hw, AR_PHY_TIMING4) & (1u << 16))) {
      cd->collect(hw);
      hw->cal_samples++;
      if (hw->cal_samples >= cd->samples_per_measurement) {
        // The hook takes a number of chains, not a mask: mask 3 becomes 2, meaning chains 0 and 1.
        cd->post_process(hw, uint8_t(__builtin_popcount(rxchainmask & 7)));
        if (cal) cal->cal_valid |= cd->cal_type;
        e->cal_state = AR9XXX_CAL_DONE;
        hw->cal_list_curr = e->next;
        // initial_calibration links the single entry to itself, so next is the entry just marked
        // done. It is not waiting, and the cycle ends here.
        ar9xxx_cal_list_entry* next = hw->cal_list_curr;
        if (next && next->cal_state == AR9XXX_CAL_WAITING) {
          ar9xxx_reset_calibration(hw, next);
          done = false;
        }
      } else {
        // More samples are needed: the same entry is measured again while the sums so far are
        // kept.
        start_calibration(hw, e);
        done = false;
      }
    } else {
      done = false;
    }
  } else if (e && e->cal_data && e->cal_state == AR9XXX_CAL_WAITING) {
    if (!(cal && (cal->cal_valid & e->cal_data->cal_type))) ar9xxx_reset_calibration(hw, e);
    done = false;
  }
  // Independent of the IQ state and without effect on the return value. The finished noise-floor
  // result has to be read before a new measurement is started.
  if (longcal) {
    ar9xxx_read_noise_floor_result(hw, chan);
    if (hw->curchan) ar9xxx_load_noise_floor(hw, hw->curchan);
    ar9xxx_start_noise_floor(hw, false);
  }
  return done;
}

// ---- Transmit IQ post-processing ------------------------------------------------------------

constexpr unsigned MAX_MEAS = 8;

// Sign-extends a 12-bit field: 0xfff gives -1 and 0x801 gives -2047, while 0x800 stays 2048.
int32_t field12(uint32_t v) {
  v &= 0xfff;
  return v > 0x800 ? int32_t(v) - 0x1000 : int32_t(v);
}
int32_t sign7(uint32_t v) {
  v &= 0x7f;
  return v & 0x40 ? int32_t(v) - 0x80 : int32_t(v);
}
// a * b / c in 32-bit results; the product is formed wide so that it
// cannot overflow.
int32_t muldiv(int32_t a, int32_t b, int32_t c) { return int32_t(int64_t(a) * b / c); }
// Approximates the length of the vector (a, b) without a square root, as 31/32 of the larger part
// plus 3/8 of the smaller. For 300 and 400 that is 388 + 75 + 37 = 500.
int32_t magnitude(int32_t a, int32_t b) {
  int32_t x = ar9xxx_iabs(a), y = ar9xxx_iabs(b);
  int32_t hi = x > y ? x : y, lo = x > y ? y : x;
  return hi - hi / 32 + (lo >> 2) + (lo >> 3);
}

// One measurement's six words into a magnitude and phase correction.
bool solve_measurement(const uint32_t r[6], int32_t* mag, int32_t* phs) {
  // Each pair of words carries 48 bits, a full word and then 16 bits, holding four 12-bit values.
  // The third value of a pair straddles both words: 0x12 on top of r[0] and 0x3 at the bottom of
  // r[1] give 0x312.
  int32_t m00 = field12(r[0]), p00 = field12(r[0] >> 12);
  int32_t q00 = field12((r[0] >> 24) + ((r[1] & 0xf) << 8));
  int32_t m01 = field12(r[1] >> 4), p01 = field12(r[2]), q01 = field12(r[2] >> 12);
  int32_t m10 = field12((r[2] >> 24) + ((r[3] & 0xf) << 8)), p10 = field12(r[3] >> 4);
  int32_t q10 = field12(r[4]), m11 = field12(r[4] >> 12);
  int32_t p11 = field12((r[4] >> 24) + ((r[5] & 0xf) << 8)), q11 = field12(r[5] >> 4);
  // These four values are the divisors of the ratios below.
  if (!p00 || !p01 || !p10 || !p11) return false;

  int32_t a0 = muldiv(m00, S, p00), ph0 = muldiv(q00, S, p00);
  int32_t a1 = muldiv(m10, S, p10), ph1 = muldiv(q10, S, p10);
  // The factor 8 keeps precision through the normalisation, which cancels it. Inputs of 12 bits
  // keep these differences within 2^30, so they fit 32 bits.
  int32_t s1 = 8 * (a0 - muldiv(m01, S, p01)), c1 = 8 * (muldiv(q01, S, p01) - ph0);
  int32_t s2 = 8 * (a1 - muldiv(m11, S, p11)), c2 = 8 * (muldiv(q11, S, p11) - ph1);
  int32_t g1 = magnitude(c1, s1), g2 = magnitude(c2, s2);
  if (!g1 || !g2) return false;
  s1 = muldiv(s1, S, g1);
  c1 = muldiv(c1, S, g1);
  s2 = muldiv(s2, S, g2);
  c2 = muldiv(c2, S, g2);

  // Squared distance between the two normalised vectors. When they nearly coincide, as with f1 =
  // 181 and f3 = 0, the shift leaves 0 and the pair cannot be solved.
  int32_t f1 = c1 - c2, f3 = s1 - s2;
  int32_t f2 = int32_t((int64_t(f1) * f1 + int64_t(f3) * f3) >> 15);
  if (!f2) return false;
  int32_t mag_tx = int32_t((int64_t(a0 - a1) * f1 + int64_t(ph0 - ph1) * f3) / f2);
  int32_t phs_tx = int32_t((int64_t(a1 - a0) * f3 + int64_t(ph0 - ph1) * f1) / f2);
  int32_t mag_rx = a0 - int32_t((int64_t(c1) * mag_tx + int64_t(s1) * phs_tx) / S);
  if (mag_tx == S) return false;

  // Computes x / (1 - x) in fixed point; the check above keeps the divisor from being zero. A
  // mag_tx of 3277, about 0.1, gives 3641, and qq becomes 14.
  int32_t corr = muldiv(mag_tx, S, S - mag_tx);
  int32_t qq = corr < -0x3fff ? -63 : corr > 0x3fff ? 63 : corr / 256;
  int32_t qi = phs_tx > 0x1fff ? -63 : phs_tx < -0x1fff ? 63 : -phs_tx / 128;
  if (mag_rx == -S) return false;
  // Packs both parts into one signed number, so a negative phase borrows from the magnitude: 14
  // and -7 give 1785, which splits into 13 and -7. Packing them again for the register restores
  // 1785.
  int32_t coef = qq * 128 + qi;
  *phs = sign7(uint32_t(coef));
  *mag = sign7(uint32_t(coef) >> 7);
  return true;
}

// Replaces the value farthest out (when the spread exceeds `limit`; else
// entry 0) by the average of the other values.
void outlier_correction(int32_t* v, unsigned n, int32_t limit) {
  int32_t max = -64, min = 63, sum = 0;
  unsigned max_i = 0, min_i = 0;
  for (unsigned i = 0; i < n; i++) {
    sum += v[i];
    if (v[i] > max) {
      max = v[i];
      max_i = i;
    } else if (v[i] < min) {
      min = v[i];
      min_i = i;
    }
  }
  unsigned idx = 0;
  // For 10, 10, 40, 12 with limit 11 the spread is 30 and the mean 18, so 40 is farthest out and
  // becomes 32 / 3 = 10.
  if (ar9xxx_iabs(max - min) > limit) {
    int32_t mean = sum / int32_t(n);
    idx = ar9xxx_iabs(max - mean) > ar9xxx_iabs(min - mean) ? max_i : min_i;
  }
  // Divides by n - 1, so callers must pass at least two values.
  v[idx] = (sum - v[idx]) / int32_t(n - 1);
}

uint32_t coeff_reg(ar9xxx_hw* hw, unsigned chain, unsigned j) {
  uint32_t base = chain == 0 && ar9xxx_is_ar9485(hw) ? AR9485_TX_IQCAL_COEFF_0
                                                      : AR_PHY_TX_IQCAL_COEFF_0 + AR_SM_CHAIN_OFFSET * chain;
  // Each word holds two measurements, the odd one in the upper half: measurement 5 of chain 1 is
  // in the upper half of 0xb658.
  return base + 4 * (j / 2);
}

uint32_t status_reg(ar9xxx_hw* hw, unsigned chain) {
  if (chain == 0 && ar9xxx_is_ar9485(hw)) return AR9485_TX_IQCAL_STATUS_0;
  return AR_PHY_TX_IQCAL_STATUS_0 + AR_SM_CHAIN_OFFSET * chain;
}

// Solves all measurements before writing any coefficient, so a failure on one chain leaves the
// coefficient registers of all chains as they were.
void tx_iq_post_process(ar9xxx_hw* hw) {
  unsigned chains = unsigned(__builtin_popcount(hw->txchainmask & 7));
  int32_t mag[AR9XXX_MAX_CHAINS][MAX_MEAS] = {}, phs[AR9XXX_MAX_CHAINS][MAX_MEAS] = {};
  unsigned n = (rd(hw, status_reg(hw, 0)) >> 1) & 0x1f;
  // The 5-bit count can reach 31, but the arrays hold 8. Chain 0's count is used for the other
  // chains too.
  if (n > MAX_MEAS) n = MAX_MEAS;
  for (unsigned c = 0; c < chains; c++) {
    uint32_t info = AR_PHY_CHAN_INFO_0 + 0x1000 * c;
    for (unsigned j = 0; j < n; j++) {
      if (rd(hw, status_reg(hw, c)) & 1) return;
      uint32_t r[6];
      for (unsigned k = 0; k < 3; k++) {
        uint32_t reg = info + 12 * j + 4 * k;
        // Bit 3 switches what the same address returns: clear for the full word, set for the 16
        // bits that follow it. It must be changed before each of the two reads.
        ar9xxx_clear_bits(hw, AR_PHY_CHAN_INFO_MEMORY, 1u << 3);
        r[2 * k] = rd(hw, reg);
        ar9xxx_set_bits(hw, AR_PHY_CHAN_INFO_MEMORY, 1u << 3);
        r[2 * k + 1] = rd(hw, reg) & 0xffff;
      }
      if (!solve_measurement(r, &mag[c][j], &phs[c][j])) return;
    }
  }
  for (unsigned c = 0; c < chains; c++) {
    if (n >= 2) {
      outlier_correction(mag[c], n, 11);
      outlier_correction(phs[c], n, 10);
    }
    for (unsigned j = 0; j < n; j++) {
      uint32_t v = (uint32_t(mag[c][j]) & 0x7f) << 7 | (uint32_t(phs[c][j]) & 0x7f);
      field(hw, coeff_reg(hw, c, j), j % 2 ? 0x0fffc000 : 0x3fff, v);
    }
  }
  ar9xxx_set_bits(hw, AR_PHY_TX_IQCAL_CORR_EN, 1u << 31);
  ar9xxx_set_bits(hw, AR_PHY_RX_IQCAL_CORR, 1u << 29);
}

// Calibrates under temporary chain masks and puts the configured ones back afterwards. Only an AGC
// calibration timeout makes it fail, and it then returns before the periodic list is set up.
bool initial_calibration(ar9xxx_hw* hw, ar9xxx_channel*) {
  if (rd(hw, AR_INTR_PRIO_SYNC_CAUSE_EXT) & (1u << 17))
    ar9003_set_chain_masks(hw, 3, 3);
  else
    ar9003_set_chain_masks(hw, hw->caps.rx_chainmask, hw->caps.tx_chainmask);
  field(hw, ar9xxx_is_ar9485(hw) ? AR9485_TX_IQCAL_CONTROL_1 : AR_PHY_TX_IQCAL_CONTROL_1,
        0x1fc0000, 32);

  // Stays true on chips that skip the separate start below; their results are read after the AGC
  // calibration. A transmit IQ timeout only skips the correction and does not fail the reset.
  bool txiq_done = true;
  if (ar9xxx_macver(hw) < AR9XXX_SREV_AR9485) {
    if (rd(hw, AR_PHY_CL_CAL_CTL) & 1) ar9xxx_clear_bits(hw, AR_PHY_CL_CAL_CTL, 1);
    ar9xxx_set_bits(hw, AR_PHY_TX_IQCAL_START, 1);
    txiq_done = ar9xxx_wait_register(hw, AR_PHY_TX_IQCAL_START, 1, 0, CAL_TIMEOUT_US);
    wr(hw, AR_PHY_ACTIVE, 0);
    udelay(5);
    wr(hw, AR_PHY_ACTIVE, 1);
  }
  ar9xxx_set_bits(hw, AR_PHY_AGC_CONTROL, 1);
  if (!ar9xxx_wait_register(hw, AR_PHY_AGC_CONTROL, 1, 0, CAL_TIMEOUT_US)) return false;
  if (txiq_done) tx_iq_post_process(hw);

  ar9003_set_chain_masks(hw, uint8_t(hw->rxchainmask), uint8_t(hw->txchainmask));
  ar9xxx_start_noise_floor(hw, true);

  hw->supp_cals = CAL_IQ;
  ar9xxx_cal_list_entry* iq = &hw->iq_caldata;
  iq->cal_state = AR9XXX_CAL_WAITING;
  iq->next = iq;
  hw->cal_list = hw->cal_list_last = hw->cal_list_curr = iq;
  if (iq->cal_data) ar9xxx_reset_calibration(hw, iq);
  // Forgets earlier results, so that calibrate() does not take the receive calibration as already
  // valid.
  if (hw->caldata) hw->caldata->cal_valid = 0;
  return true;
}

}  // namespace

// Only fills in function pointers and touches no register.
void ar9003_calibration_attach(ar9xxx_hw* hw) {
  hw->private_ops.select_calibrations = select_calibrations;
  hw->private_ops.initial_calibration = initial_calibration;
  hw->private_ops.start_calibration = start_calibration;
  hw->ops.calibrate = calibrate;
}

}  // namespace zuvo
