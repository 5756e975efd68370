// AR9xxx noise-floor calibration (measure, filter through a five-entry
// history, detect interference, load the reference back), the bookkeeping
// of periodic calibrations, and the channel and transmit-power routines.
#include "core/timer.h"
#include "drivers/wireless/ar9xxx_hw.h"

namespace zuvo {

namespace {

// Measures the receiver's noise floor, filters it per chain and loads the result back as the
// reference. ar9xxx_start_noise_floor begins a measurement, ar9xxx_read_noise_floor_result
// collects it once the start bit has cleared, and ar9xxx_load_noise_floor writes the filtered
// values out. They share hw->caldata, which may be null; the nominal value for the band is then
// loaded. The remaining routines restart periodic calibrations, fill in channel records and change
// the transmit power limit.
enum : uint32_t {
  AGC_NF_START = 1u << 1,
  AGC_NF_ENABLE = 1u << 15,
  AGC_NF_NO_UPDATE = 1u << 17,
};

uint32_t agc_reg(ar9xxx_hw* hw) { return ar9xxx_is_ar9003(hw) ? 0xa2c4 : 0x9860; }

const ar9xxx_nf_limits* limits_for(ar9xxx_hw* hw, const ar9xxx_channel* chan) {
  return (!chan || ar9xxx_chan_is_2ghz(chan)) ? &hw->nf_2g : &hw->nf_5g;
}

// Sorts a copy, because the caller's array is a ring whose order must survive. Readings of -110,
// -112, -60, -111 and -109 give -110, so a single spike has no effect.
int16_t median5(const int16_t* v) {
  int16_t s[AR9XXX_NF_HIST_LEN];
  for (unsigned i = 0; i < AR9XXX_NF_HIST_LEN; i++) s[i] = v[i];
  for (unsigned i = 1; i < AR9XXX_NF_HIST_LEN; i++)
    for (unsigned j = i; j > 0 && s[j - 1] > s[j]; j--) {
      int16_t t = s[j];
      s[j] = s[j - 1];
      s[j - 1] = t;
    }
  return s[AR9XXX_NF_HIST_LEN / 2];
}

void write_nf_field(ar9xxx_hw* hw, unsigned chain, int16_t value) {
  uint32_t reg = hw->nf_regs[chain];
  // The field holds the value in half units as nine-bit two's complement: -110 becomes -220,
  // stored as 0x124. The upper bits are preserved.
  ar9xxx_reg_write(hw, reg, (ar9xxx_reg_read(hw, reg) & 0xfffffe00) | (uint32_t(value * 2) & 0x1ff));
}

}  // namespace

void ar9xxx_start_noise_floor(ar9xxx_hw* hw, bool update) {
  if (hw->caldata) hw->caldata->nf_cal_pending = 1;
  uint32_t reg = agc_reg(hw);
  ar9xxx_set_bits(hw, reg, AGC_NF_ENABLE);
  if (update)
    ar9xxx_clear_bits(hw, reg, AGC_NF_NO_UPDATE);
  else
    ar9xxx_set_bits(hw, reg, AGC_NF_NO_UPDATE);
  // Set last, so that the mode bits are in place when the run begins. The bit reading back as zero
  // marks the end of the run.
  ar9xxx_set_bits(hw, reg, AGC_NF_START);
}

void ar9xxx_load_noise_floor(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  const ar9xxx_nf_limits* lim = limits_for(hw, chan);
  uint8_t chains = uint8_t(hw->rxchainmask);
  for (unsigned i = 0; i < AR9XXX_MAX_CHAINS; i++) {
    if (!(chains & (1u << i))) continue;
    int16_t v = hw->caldata ? hw->caldata->nf_cal_hist[i].private_nf : lim->nominal;
    write_nf_field(hw, i, v);
  }
  uint32_t agc = agc_reg(hw);
  ar9xxx_clear_bits(hw, agc, AGC_NF_ENABLE);
  ar9xxx_clear_bits(hw, agc, AGC_NF_NO_UPDATE);
  ar9xxx_set_bits(hw, agc, AGC_NF_START);
  unsigned j;
  // Busy-waits for up to 10000 times 10 us, about 100 ms. On a timeout the reference values stay
  // in the registers.
  for (j = 0; j < 10000; j++) {
    if (!(ar9xxx_reg_read(hw, agc) & AGC_NF_START)) break;
    udelay(10);
  }
  if (j == 10000) return;
  for (unsigned i = 0; i < AR9XXX_MAX_CHAINS; i++)
    if (chains & (1u << i)) write_nf_field(hw, i, -50);
}

bool ar9xxx_read_noise_floor_result(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  chan->channel_flags &= ~AR9XXX_CHAN_CW_INT;
  if (ar9xxx_reg_read(hw, agc_reg(hw)) & AGC_NF_START) return false;

  int16_t nf[AR9XXX_NF_CHAINS] = {};
  hw->private_ops.read_noise_floor(hw, nf);
  const ar9xxx_nf_limits* lim = limits_for(hw, hw->curchan);
  // Zero means no reading and is left alone. A value above the band maximum but not above -60
  // passes here and is capped only after the history filter.
  for (int16_t& v : nf) {
    if (!v) continue;
    if (v > -60)
      v = lim->max;
    else if (v < lim->min)
      v = lim->nominal;
  }

  if (hw->eep_ops) {
    bool two = ar9xxx_chan_is_2ghz(chan);
    int8_t thresh =
        int8_t(hw->eep_ops->get_param(hw, two ? AR9XXX_EEP_NFTHRESH_2 : AR9XXX_EEP_NFTHRESH_5));
    if (nf[0] > thresh) chan->channel_flags |= AR9XXX_CHAN_CW_INT;
  }

  ar9xxx_caldata* cal = hw->caldata;
  if (!cal) {
    chan->raw_noise_floor = nf[0];
    return false;
  }
  cal->nf_cal_pending = 0;
  const ar9xxx_nf_limits* band = limits_for(hw, chan);
  for (unsigned i = 0; i < AR9XXX_MAX_CHAINS; i++) {
    if (!(hw->rxchainmask & (1u << i))) continue;
    ar9xxx_nf_hist* h = &cal->nf_cal_hist[i];
    if (h->curr_index >= AR9XXX_NF_HIST_LEN) h->curr_index = 0;
    h->readings[h->curr_index] = nf[i];
    h->curr_index = uint8_t((h->curr_index + 1) % AR9XXX_NF_HIST_LEN);
    // A fresh history holds nominal placeholders, so the first five measurements are used directly
    // while they replace them. The median takes over from the sixth.
    if (h->invalid_nf_count) {
      h->invalid_nf_count--;
      h->private_nf = nf[i];
    } else {
      h->private_nf = median5(h->readings);
    }
    if (h->private_nf && h->private_nf > band->max) h->private_nf = band->max;
  }
  chan->raw_noise_floor = cal->nf_cal_hist[0].private_nf;
  return true;
}

void ar9xxx_init_noise_floor_history(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  ar9xxx_caldata* cal = hw->caldata;
  if (!cal) return;
  cal->channel = chan->channel;
  cal->channel_flags = chan->channel_flags & ~AR9XXX_CHAN_CW_INT;
  int16_t nominal = limits_for(hw, chan)->nominal;
  for (ar9xxx_nf_hist& h : cal->nf_cal_hist) {
    h.curr_index = 0;
    h.private_nf = nominal;
    h.invalid_nf_count = AR9XXX_NF_HIST_LEN;
    for (int16_t& r : h.readings) r = nominal;
  }
}

void ar9xxx_reset_calibration(ar9xxx_hw* hw, ar9xxx_cal_list_entry* entry) {
  hw->private_ops.start_calibration(hw, entry);
  entry->cal_state = AR9XXX_CAL_RUNNING;
  for (unsigned i = 0; i < AR9XXX_MAX_CHAINS; i++) {
    hw->meas_power_i[i] = 0;
    hw->meas_power_q[i] = 0;
    hw->meas_iq_corr[i] = 0;
    hw->meas_adc_i_odd[i] = 0;
  }
  hw->cal_samples = 0;
}

bool ar9xxx_calibration_still_valid(ar9xxx_hw* hw) {
  // Despite its name this changes state: false means a finished calibration was just marked to run
  // again, and true means nothing was changed.
  ar9xxx_cal_list_entry* e = hw->cal_list_curr;
  if (!hw->caldata || !ar9xxx_is_ar9160_or_later(hw) || !e) return true;
  if (e->cal_state != AR9XXX_CAL_DONE) return true;
  if (!(hw->supp_cals & e->cal_data->cal_type)) return true;
  hw->caldata->cal_valid &= ~e->cal_data->cal_type;
  e->cal_state = AR9XXX_CAL_WAITING;
  return false;
}

// ---- Channel routines --------------------------------------------------------------

void ar9xxx_make_channel(ar9xxx_channel* chan, net80211_channel* channel) {
  chan->chan = channel;
  chan->channel = channel->center_freq;
  uint32_t mode = channel->band == 0 ? AR9XXX_MODE_11G : AR9XXX_MODE_11A;
  // Overwriting the flags also drops an interference mark left by a noise-floor reading. The
  // channel's ani state is not touched.
  chan->channel_flags = mode;
  chan->chan_mode = mode;
}

ar9xxx_channel* ar9xxx_current_channel(net80211_device* dev, ar9xxx_hw* hw) {
  net80211_channel* c = &dev->channels[dev->channel];
  if (c->hw_value >= AR9XXX_NR_CHANNELS) return nullptr;
  ar9xxx_channel* ch = &hw->channels[c->hw_value];
  ar9xxx_make_channel(ch, c);
  return ch;
}

void ar9xxx_update_tx_power(ar9xxx_hw* hw, uint16_t cur, uint16_t newval, uint16_t* curout) {
  // When the values are equal, *curout is left unwritten.
  if (cur == newval) return;
  ar9xxx_set_tx_power_limit(hw, newval, false);
  *curout = hw->common.regulatory.power_limit;
}

}  // namespace zuvo
