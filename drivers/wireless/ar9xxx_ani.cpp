// AR9xxx adaptive noise immunity: PHY error rates per listen time decide
// which immunity commands the family's ani_command receives. The older
// algorithm steps single settings; the AR9003 family walks level tables.
#include "drivers/wireless/ar9xxx_hw.h"

namespace zuvo {

namespace {

// Decides how strongly the receiver resists noise, by counting OFDM and CCK PHY errors over
// listening time and sending immunity commands through ani_command. ar9xxx_ani_attach sets the
// thresholds and each channel's starting state, ar9xxx_ani_reset sends the current channel's
// levels to the hardware again, and repeated calls of ar9xxx_ani_monitor compare the error rates
// with the thresholds and raise or lower immunity. The state lives in each channel's ani member,
// so attach has to come first. Single settings such as firstep_level are written here only by
// attach; the rest of this code just reads them to choose the next command.
enum : uint32_t {
  AR_FILT_OFDM = 0x8088,
  AR_FILT_CCK = 0x808c,
  AR_MIB_ACK_FAIL = 0x8090,
  AR_MIB_RTS_FAIL = 0x8094,
  AR_MIB_RTS_OK = 0x8098,
  AR_PHY_ERR_1 = 0x812c,
  AR_PHY_ERR_MASK_1 = 0x8130,
  AR_PHY_ERR_2 = 0x8134,
  AR_PHY_ERR_MASK_2 = 0x8138,
  AR_PHY_ERR_OFDM_TIMING = 0x20000,
  AR_PHY_ERR_CCK_TIMING = 0x2000000,
  AR_PHY_COUNTMAX = 0xc00000,
  AR_RX_FILTER_PHYERR = 1u << 8,
};

constexpr uint8_t ANI_OFDM_MAX = 9;
constexpr uint8_t ANI_CCK_MAX = 8;
constexpr uint8_t ANI_CCK_MAX_LOW_RSSI = 6;

struct ofdm_level_entry {
  uint8_t spur_immunity, fir_step, weak_signal_on;
};
// Rows are indexed by OFDM level, 0 to 9. Spur immunity stops rising at 7 while the first step
// goes on to 8, so a higher level never asks for less of either.
constexpr ofdm_level_entry ofdm_level_table[ANI_OFDM_MAX + 1] = {
    {0, 0, 1}, {1, 1, 1}, {2, 2, 1}, {3, 2, 1}, {4, 3, 1},
    {5, 4, 1}, {6, 5, 1}, {7, 6, 1}, {7, 7, 1}, {7, 8, 0},
};
struct cck_level_entry {
  uint8_t fir_step, mrc_on;
};
constexpr cck_level_entry cck_level_table[ANI_CCK_MAX + 1] = {
    {0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0},
};

bool new_ani(ar9xxx_hw* hw) { return ar9xxx_is_ar9003(hw); }
// The error triggers and lowering routines dereference hw->curchan unchecked. They rely on
// ar9xxx_ani_monitor, their only caller, having passed this test.
bool active(ar9xxx_hw* hw) { return (hw->proc_phyerr & 1) && hw->curchan; }

// A missing ani_command counts as a refused command, so the older triggers fall through to their
// next setting.
bool cmd(ar9xxx_hw* hw, uint32_t c, int param) {
  return hw->private_ops.ani_command && hw->private_ops.ani_command(hw, c, param);
}

int32_t beacon_rssi(ar9xxx_hw* hw) { return hw->ani_avg_beacon_rssi; }

// ---- Older algorithm ---------------------------------------------------------------

void old_ofdm_err_trigger(ar9xxx_hw* hw) {
  ar9xxx_ani_state* s = &hw->curchan->ani;
  // The ladder is noise immunity up to 4, spur immunity up to 7, then the settings that depend on
  // signal strength. Attach starts spur immunity at 7 for this algorithm, so that rung is skipped
  // until the level has come down.
  if (s->noise_immunity_level < 4 &&
      cmd(hw, AR9XXX_ANI_NOISE_IMMUNITY_LEVEL, s->noise_immunity_level + 1))
    return;
  if (s->spur_immunity_level < 7 &&
      cmd(hw, AR9XXX_ANI_SPUR_IMMUNITY_LEVEL, s->spur_immunity_level + 1))
    return;
  int32_t rssi = beacon_rssi(hw);
  // With the thresholds from attach, a beacon above 40 is strong enough to give up weak-signal
  // detection. From 8 to 40 detection is turned back on if it was off, otherwise the first step
  // rises. At 7 or below, 2 GHz channels turn detection off or drop the first step to 0, and 5 GHz
  // channels send nothing.
  if (rssi > s->rssi_thr_high) {
    if (s->ofdm_weak_sig_detect_on) {
      if (cmd(hw, AR9XXX_ANI_OFDM_WEAK_SIGNAL_DETECTION, 0)) {
        cmd(hw, AR9XXX_ANI_SPUR_IMMUNITY_LEVEL, 0);
        return;
      }
    }
    if (s->firstep_level < 2) cmd(hw, AR9XXX_ANI_FIRSTEP_LEVEL, s->firstep_level + 1);
  } else if (rssi > s->rssi_thr_low) {
    if (!s->ofdm_weak_sig_detect_on && cmd(hw, AR9XXX_ANI_OFDM_WEAK_SIGNAL_DETECTION, 1)) return;
    if (s->firstep_level < 2) cmd(hw, AR9XXX_ANI_FIRSTEP_LEVEL, s->firstep_level + 1);
  } else if (ar9xxx_chan_is_2ghz(hw->curchan)) {
    if (s->ofdm_weak_sig_detect_on && cmd(hw, AR9XXX_ANI_OFDM_WEAK_SIGNAL_DETECTION, 0)) return;
    if (s->firstep_level > 0) cmd(hw, AR9XXX_ANI_FIRSTEP_LEVEL, 0);
  }
}

void old_cck_err_trigger(ar9xxx_hw* hw) {
  ar9xxx_ani_state* s = &hw->curchan->ani;
  if (s->noise_immunity_level < 4 &&
      cmd(hw, AR9XXX_ANI_NOISE_IMMUNITY_LEVEL, s->noise_immunity_level + 1))
    return;
  // CCK errors leave spur immunity and OFDM weak-signal detection alone, so once noise immunity is
  // at 4 only the first step can still move.
  if (beacon_rssi(hw) > s->rssi_thr_low) {
    if (s->firstep_level < 2) cmd(hw, AR9XXX_ANI_FIRSTEP_LEVEL, s->firstep_level + 1);
  } else if (ar9xxx_chan_is_2ghz(hw->curchan) && s->firstep_level > 0) {
    cmd(hw, AR9XXX_ANI_FIRSTEP_LEVEL, 0);
  }
}

void old_lower_immunity(ar9xxx_hw* hw) {
  ar9xxx_ani_state* s = &hw->curchan->ani;
  int32_t rssi = beacon_rssi(hw);
  if (rssi > s->rssi_thr_high) {
    // Strong signal: nothing lowered here.
  } else if (rssi > s->rssi_thr_low) {
    if (!s->ofdm_weak_sig_detect_on && cmd(hw, AR9XXX_ANI_OFDM_WEAK_SIGNAL_DETECTION, 1)) return;
    if (s->firstep_level > 0 && cmd(hw, AR9XXX_ANI_FIRSTEP_LEVEL, s->firstep_level - 1)) return;
  } else {
    if (s->firstep_level > 0 && cmd(hw, AR9XXX_ANI_FIRSTEP_LEVEL, s->firstep_level - 1)) return;
  }
  // Also reached with a strong beacon, where only the signal-dependent settings above are skipped.
  // Spur immunity goes down before noise immunity, the reverse of the order in which
  // old_ofdm_err_trigger raises them.
  if (s->spur_immunity_level > 0 &&
      cmd(hw, AR9XXX_ANI_SPUR_IMMUNITY_LEVEL, s->spur_immunity_level - 1))
    return;
  if (s->noise_immunity_level > 0)
    cmd(hw, AR9XXX_ANI_NOISE_IMMUNITY_LEVEL, s->noise_immunity_level - 1);
}

// ---- Level-table algorithm -------------------------------------------------------------

void new_ofdm_err_trigger(ar9xxx_hw* hw) {
  ar9xxx_ani_state* s = &hw->curchan->ani;
  if (s->ofdm_noise_immunity_level < ANI_OFDM_MAX)
    ar9xxx_set_ofdm_level(hw, s->ofdm_noise_immunity_level + 1);
}

void new_cck_err_trigger(ar9xxx_hw* hw) {
  ar9xxx_ani_state* s = &hw->curchan->ani;
  if (s->cck_noise_immunity_level < ANI_CCK_MAX)
    ar9xxx_set_cck_level(hw, s->cck_noise_immunity_level + 1);
}

void new_lower_immunity(ar9xxx_hw* hw) {
  ar9xxx_ani_state* s = &hw->curchan->ani;
  // Lowers one of the two levels per call. With OFDM at 3, CCK at 2 and ofdm_turn 0, CCK drops to
  // 1; the monitor then flips ofdm_turn, so the next quiet period lowers OFDM. A level already at
  // 0 gives its turn to the other.
  if (s->ofdm_noise_immunity_level > 0 && (s->ofdm_turn || s->cck_noise_immunity_level == 0))
    ar9xxx_set_ofdm_level(hw, s->ofdm_noise_immunity_level - 1);
  else if (s->cck_noise_immunity_level > 0)
    ar9xxx_set_cck_level(hw, s->cck_noise_immunity_level - 1);
}

}  // namespace

void ar9xxx_ani_setup(ar9xxx_hw* hw) {
  static constexpr int32_t total[5] = {-55, -55, -55, -55, -62};
  static constexpr int32_t high[5] = {-14, -14, -14, -14, -12};
  static constexpr int32_t low[5] = {-64, -64, -64, -64, -70};
  static constexpr int32_t fir[5] = {-78, -78, -78, -78, -80};
  for (unsigned i = 0; i < 5; i++) {
    hw->total_size_desired[i] = total[i];
    hw->coarse_high[i] = high[i];
    hw->coarse_low[i] = low[i];
    hw->fir_power[i] = fir[i];
  }
}

void ar9xxx_ani_attach(ar9xxx_hw* hw) {
  bool nw = new_ani(hw);
  // Thresholds are errors per 1000 units of listen time. The gap between low and high is a dead
  // band: an OFDM rate of 300 on an older chip lies between 200 and 500 and moves nothing.
  hw->config.ofdm_trig_low = nw ? 400 : 200;
  hw->config.ofdm_trig_high = nw ? 1000 : 500;
  hw->config.cck_trig_high = nw ? 600 : 200;
  hw->config.cck_trig_low = nw ? 300 : 100;
  hw->ani_period = nw ? 1000 : 100;
  hw->config.ani_poll_interval = uint16_t(hw->ani_period);
  for (ar9xxx_channel& c : hw->channels) {
    ar9xxx_ani_state* s = &c.ani;
    *s = {};
    s->cck_noise_immunity_level = 2;
    s->ofdm_turn = 1;
    // For the AR9003 family, 3 and 2 match row 3 of ofdm_level_table, and the 2 is also the first
    // step of CCK level 2 set above.
    s->spur_immunity_level = nw ? 3 : 7;
    s->firstep_level = nw ? 2 : 0;
    s->ofdm_weak_sig_detect_on = 1;
    s->rssi_thr_low = 7;
    s->rssi_thr_high = 40;
  }
  // Bit 0 is what active() tests, so it must be set before the restart below, which otherwise
  // returns at once.
  if (hw->config.enable_ani) hw->proc_phyerr |= 1;
  ar9xxx_ani_restart(hw);
}

void ar9xxx_ani_restart(ar9xxx_hw* hw) {
  if (!active(hw)) return;
  ar9xxx_ani_state* s = &hw->curchan->ani;
  s->listen_time = 0;
  if (!new_ani(hw)) {
    // The counters start just short of AR_PHY_COUNTMAX, so that the high threshold's worth of
    // errors brings them to it. With a threshold of 500 the base is 0xc00000 - 500 = 0xbffe0c, and
    // the monitor subtracts this base to get the error count.
    hw->ofdm_phy_err_base = AR_PHY_COUNTMAX - hw->config.ofdm_trig_high;
    hw->cck_phy_err_base = AR_PHY_COUNTMAX - hw->config.cck_trig_high;
    ar9xxx_reg_write(hw, AR_PHY_ERR_1, hw->ofdm_phy_err_base);
    ar9xxx_reg_write(hw, AR_PHY_ERR_2, hw->cck_phy_err_base);
    ar9xxx_reg_write(hw, AR_PHY_ERR_MASK_1, AR_PHY_ERR_OFDM_TIMING);
    ar9xxx_reg_write(hw, AR_PHY_ERR_MASK_2, AR_PHY_ERR_CCK_TIMING);
  } else {
    hw->ofdm_phy_err_base = hw->cck_phy_err_base = 0;
  }
  // Reading the MIB counters clears them.
  static constexpr uint32_t mib[] = {AR_FILT_OFDM, AR_FILT_CCK, AR_MIB_ACK_FAIL, AR_MIB_RTS_FAIL,
                                     AR_MIB_RTS_OK};
  for (uint32_t r : mib) (void)ar9xxx_reg_read(hw, r);
  s->ofdm_phy_err_count = s->cck_phy_err_count = 0;
}

void ar9xxx_set_ofdm_level(ar9xxx_hw* hw, uint8_t level) {
  if (!active(hw) || level > ANI_OFDM_MAX) return;
  ar9xxx_ani_state* s = &hw->curchan->ani;
  s->ofdm_noise_immunity_level = level;
  s->rssi_at_last_change = uint32_t(beacon_rssi(hw));
  const ofdm_level_entry& e = ofdm_level_table[level];
  if (s->spur_immunity_level != e.spur_immunity)
    cmd(hw, AR9XXX_ANI_SPUR_IMMUNITY_LEVEL, e.spur_immunity);
  uint8_t cck_fir = cck_level_table[s->cck_noise_immunity_level > ANI_CCK_MAX
                                        ? ANI_CCK_MAX
                                        : s->cck_noise_immunity_level]
                        .fir_step;
  // OFDM and CCK share one first-step setting, and the larger demand wins. OFDM level 1 wants step
  // 1, but CCK level 2 needs 2, so no command is sent.
  if (s->firstep_level != e.fir_step && e.fir_step >= cck_fir)
    cmd(hw, AR9XXX_ANI_FIRSTEP_LEVEL, e.fir_step);
}

void ar9xxx_set_cck_level(ar9xxx_hw* hw, uint8_t level) {
  if (!active(hw)) return;
  ar9xxx_ani_state* s = &hw->curchan->ani;
  int32_t rssi = beacon_rssi(hw);
  s->rssi_at_last_change = uint32_t(rssi);
  // With a weak beacon the level stops at 6: a request for 8 at RSSI 5 is stored as 6, and later
  // triggers asking for 7 end at 6 again.
  if (rssi <= s->rssi_thr_low && level > ANI_CCK_MAX_LOW_RSSI) level = ANI_CCK_MAX_LOW_RSSI;
  if (level > ANI_CCK_MAX) level = ANI_CCK_MAX;
  s->cck_noise_immunity_level = level;
  const cck_level_entry& e = cck_level_table[level];
  uint8_t ofdm = s->ofdm_noise_immunity_level > ANI_OFDM_MAX ? ANI_OFDM_MAX
                                                             : s->ofdm_noise_immunity_level;
  if (s->firstep_level != e.fir_step && e.fir_step >= ofdm_level_table[ofdm].fir_step)
    cmd(hw, AR9XXX_ANI_FIRSTEP_LEVEL, e.fir_step);
  // The state holds "off" while the table holds "on", so equal values mean the hardware differs
  // from what the level wants.
  if (ar9xxx_is_ar9003(hw) && !ar9xxx_is_ar9485(hw) && s->mrc_cck_off == e.mrc_on)
    cmd(hw, AR9XXX_ANI_MRC_CCK, e.mrc_on);
}

void ar9xxx_ani_reset(ar9xxx_hw* hw) {
  if (!active(hw)) return;
  ar9xxx_ani_state* s = &hw->curchan->ani;
  if (!new_ani(hw)) {
    if (s->noise_immunity_level)
      cmd(hw, AR9XXX_ANI_NOISE_IMMUNITY_LEVEL, s->noise_immunity_level);
    if (s->spur_immunity_level)
      cmd(hw, AR9XXX_ANI_SPUR_IMMUNITY_LEVEL, s->spur_immunity_level);
    if (!s->ofdm_weak_sig_detect_on) cmd(hw, AR9XXX_ANI_OFDM_WEAK_SIGNAL_DETECTION, 0);
    if (s->cck_weak_sig_threshold)
      cmd(hw, AR9XXX_ANI_CCK_WEAK_SIGNAL_THR, s->cck_weak_sig_threshold);
    if (s->firstep_level) cmd(hw, AR9XXX_ANI_FIRSTEP_LEVEL, s->firstep_level);
    ar9xxx_set_rx_filter(hw, ar9xxx_get_rx_filter(hw) & ~AR_RX_FILTER_PHYERR);
  } else {
    hw->ani_function |= AR9XXX_ANI_MODE;
    ar9xxx_set_ofdm_level(hw, s->ofdm_noise_immunity_level);
    ar9xxx_set_cck_level(hw, s->cck_noise_immunity_level);
  }
  ar9xxx_ani_restart(hw);
  // ar9xxx_ani_restart writes these masks only for the older algorithm, so on the AR9003 family
  // they are set here.
  ar9xxx_reg_write(hw, AR_PHY_ERR_MASK_1, AR_PHY_ERR_OFDM_TIMING);
  ar9xxx_reg_write(hw, AR_PHY_ERR_MASK_2, AR_PHY_ERR_CCK_TIMING);
}

void ar9xxx_ani_monitor(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  if (!active(hw) || !chan) return;
  // chan should be the current channel: time and counts gather in its state, while the restart and
  // the triggers work on hw->curchan.
  ar9xxx_ani_state* s = &chan->ani;
  ar9xxx_update_cycle_counters(&hw->common);
  // Reading the listen time also clears the gathered cycle counters, so each call yields only the
  // time since the previous one.
  int32_t listen = ar9xxx_get_listen_time(&hw->common);
  if (listen <= 0) {
    hw->stats.negative_listen_times++;
    ar9xxx_ani_restart(hw);
    return;
  }
  s->listen_time += uint32_t(listen);

  uint32_t ofdm_reg = ar9xxx_reg_read(hw, AR_PHY_ERR_1);
  uint32_t cck_reg = ar9xxx_reg_read(hw, AR_PHY_ERR_2);
  if (!new_ani(hw)) {
    bool rewrote = false;
    // A reading below the base would make the unsigned subtraction below wrap to a huge error
    // count. The counter is loaded again and this round is given up.
    if (ofdm_reg < hw->ofdm_phy_err_base) {
      ar9xxx_reg_write(hw, AR_PHY_ERR_1, hw->ofdm_phy_err_base);
      ar9xxx_reg_write(hw, AR_PHY_ERR_MASK_1, AR_PHY_ERR_OFDM_TIMING);
      rewrote = true;
    }
    if (cck_reg < hw->cck_phy_err_base) {
      ar9xxx_reg_write(hw, AR_PHY_ERR_2, hw->cck_phy_err_base);
      ar9xxx_reg_write(hw, AR_PHY_ERR_MASK_2, AR_PHY_ERR_CCK_TIMING);
      rewrote = true;
    }
    if (rewrote) return;
  }
  s->ofdm_phy_err_count = ofdm_reg - hw->ofdm_phy_err_base;
  s->cck_phy_err_count = cck_reg - hw->cck_phy_err_base;

  uint64_t lt = s->listen_time;
  // The product is formed in 64 bits because a count above about 4.29 million times 1000 overflows
  // 32. For example, 120 errors in a listen time of 150 give a rate of 800.
  uint64_t ofdm_rate = lt ? uint64_t(s->ofdm_phy_err_count) * 1000 / lt : 0;
  uint64_t cck_rate = lt ? uint64_t(s->cck_phy_err_count) * 1000 / lt : 0;
  const ar9xxx_config& cfg = hw->config;
  bool nw = new_ani(hw);

  // Lowering waits for more than five periods and needs both rates at or below their low
  // thresholds, whereas raising can happen after one. The window restarts here even if nothing was
  // lowered.
  if (lt > 5ull * hw->ani_period) {
    if (ofdm_rate <= cfg.ofdm_trig_low && cck_rate <= cfg.cck_trig_low) {
      if (nw)
        new_lower_immunity(hw);
      else
        old_lower_immunity(hw);
      s->ofdm_turn = !s->ofdm_turn;
    }
    ar9xxx_ani_restart(hw);
  } else if (lt > hw->ani_period) {
    // When both rates are too high, ofdm_turn alternates between them: OFDM goes first if it is
    // set, then clears it so that CCK is served next. If neither is too high there is no restart,
    // and the rates are averaged over a longer window.
    if (ofdm_rate > cfg.ofdm_trig_high && (cck_rate <= cfg.cck_trig_high || s->ofdm_turn)) {
      if (nw)
        new_ofdm_err_trigger(hw);
      else
        old_ofdm_err_trigger(hw);
      ar9xxx_ani_restart(hw);
      s->ofdm_turn = 0;
    } else if (cck_rate > cfg.cck_trig_high) {
      if (nw)
        new_cck_err_trigger(hw);
      else
        old_cck_err_trigger(hw);
      ar9xxx_ani_restart(hw);
      s->ofdm_turn = 1;
    }
  }
}

}  // namespace zuvo
