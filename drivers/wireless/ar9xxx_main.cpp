// AR9xxx 802.11 device operations (open, close, transmit, poll, irq,
// config), the timed work the poll runs (calibration and ANI, transmit-hang
// check, AR9485 PLL check), channel change, full reset and radio shut-down.
#include "core/lib/string.h"

#include "drivers/wireless/ar9xxx.h"

namespace zuvo {

namespace {

constexpr uint32_t AR9XXX_OPEN_IMASK = 0xc0000071;
// Status bits that make the poll run the tasklet. Bit 31 is in the open mask but not here, so a
// status with that bit alone is recorded and goes no further.
constexpr uint32_t AR9XXX_TASKLET_KINDS = 0x5c040473;
// These three are in milliseconds: 30 seconds, 1 second and 20 minutes.
constexpr uint32_t LONG_CALINTERVAL = 30000;
constexpr uint32_t SHORT_CALINTERVAL = 1000;
constexpr uint32_t RESETCAL_INTERVAL = 1200000;

// Consecutive bad PLL readings; one count per program.
constinit unsigned pll_bad_count = 0;

// A deadline of 0 means "not armed", so an armed one is never 0.
uint32_t deadline_after(uint32_t ms) {
  uint32_t d = ar9xxx_now_ms() + ms;
  return d ? d : 1;
}

// The signed difference keeps this right when the millisecond counter wraps. With deadline 0x10
// and now 0xfffffff0 the difference is -32, so it is not due yet. It holds for deadlines less than
// 2^31 ms away.
bool due(uint32_t deadline, uint32_t now) { return deadline && int32_t(now - deadline) >= 0; }

void set_interrupts(ar9xxx_device* sc) { ar9xxx_set_interrupts(sc->hw, sc->hw->imask); }

void apply_tx_power(ar9xxx_device* sc) {
  ar9xxx_update_tx_power(sc->hw, sc->tx_power, sc->tx_power_limit, &sc->tx_power);
}

int hw_reset(ar9xxx_device* sc, ar9xxx_channel* chan, bool fastcc) {
  return ar9xxx_hw_reset(sc->hw, chan, &sc->caldata, fastcc);
}

int ar9xxx_op_open(net80211_device* dev) {
  ar9xxx_device* sc = ar9xxx_priv(dev);
  ar9xxx_hw* hw = sc->hw;
  ar9xxx_channel* chan = ar9xxx_current_channel(dev, hw);
  if (!chan) return AR9XXX_EINVAL;
  hw->ops.configure_pcie_power_save(hw, 0, 0);
  int rc = hw_reset(sc, chan, false);
  if (rc) return rc;
  apply_tx_power(sc);
  if (ar9xxx_rx_start(sc)) return AR9XXX_EIO;
  // imask must be filled in before set_interrupts, which passes it on. The INVALID flag is cleared
  // only once reset and receive start have succeeded, so a failure above does not mark the device
  // as usable.
  hw->imask = AR9XXX_OPEN_IMASK;
  sc->op_flags &= ~AR9XXX_OP_INVALID;
  set_interrupts(sc);
  ar9xxx_tx_hang_check(sc);
  if (hw->caps.pcie_lcr_extsync_en && hw->common.bus_ops->extn_synch_en)
    hw->common.bus_ops->extn_synch_en(&hw->common);
  return 0;
}

void ar9xxx_op_close(net80211_device* dev) {
  ar9xxx_device* sc = ar9xxx_priv(dev);
  ar9xxx_hw* hw = sc->hw;
  // The deadlines are cleared even if the device is already closed; the rest runs only for an open
  // one.
  sc->tx_hang_deadline = 0;
  sc->pll_deadline = 0;
  if (sc->op_flags & AR9XXX_OP_INVALID) return;
  // Dropping GLOBAL first makes ar9xxx_enable_interrupts do nothing during the rest of the
  // shut-down.
  hw->imask &= ~AR9XXX_INT_GLOBAL;
  ar9xxx_disable_interrupts(hw);
  ar9xxx_drain_all(sc);
  ar9xxx_rx_stop(sc);
  ar9xxx_phy_disable(hw);
  ar9xxx_disable(hw);
  hw->ops.configure_pcie_power_save(hw, 1, 1);
  ar9xxx_radio_disable(sc, dev);
  sc->op_flags |= AR9XXX_OP_INVALID;
}

int ar9xxx_op_transmit(net80211_device* dev, io_buffer* iob) {
  ar9xxx_device* sc = ar9xxx_priv(dev);
  return ar9xxx_tx_send(dev, iob, sc->data_txq);
}

void ar9xxx_op_irq(net80211_device* dev, int enable) {
  ar9xxx_device* sc = ar9xxx_priv(dev);
  // The word is what ar9xxx_enable_interrupts writes to AR_IER. A value of 0 also makes
  // ar9xxx_interrupt_pending report true, so polling keeps working without interrupts.
  sc->hw->intr_enable_word = enable ? 1 : 0;
  set_interrupts(sc);
}

// Runs the timed work that is due, then handles one batch of interrupt status. Nothing here runs
// on its own, so calibration and the hang checks depend on this being called regularly.
void ar9xxx_op_poll(net80211_device* dev) {
  ar9xxx_device* sc = ar9xxx_priv(dev);
  ar9xxx_hw* hw = sc->hw;
  uint32_t now = ar9xxx_now_ms();
  if (sc->op_flags & AR9XXX_OP_INVALID) return;
  if (due(hw->common.ani.deadline, now)) ar9xxx_calibrate_step(sc);
  if (due(sc->tx_hang_deadline, now) && sc->tx_hang_work) sc->tx_hang_work(sc);
  if (due(sc->pll_deadline, now) && sc->pll_work) sc->pll_work(sc);
  // The timed work may reset the device, so its state is checked again before the hardware is
  // read.
  if (sc->op_flags & AR9XXX_OP_INVALID) return;
  if (!ar9xxx_interrupt_pending(hw)) return;
  uint32_t status = 0;
  hw->ops.read_interrupt_status(hw, &status);
  status &= hw->imask;
  if (!status) return;
  sc->irq_status = status;
  if (status & AR9XXX_TASKLET_KINDS) {
    // Interrupts stay off while the tasklet works. It turns them on again itself, either at its
    // end or through the full reset.
    ar9xxx_disable_interrupts(hw);
    ar9xxx_tasklet(sc);
  }
}

int ar9xxx_op_config(net80211_device* dev, int changed) {
  ar9xxx_device* sc = ar9xxx_priv(dev);
  ar9xxx_hw* hw = sc->hw;
  ar9xxx_common* common = &hw->common;

  if (changed & (NET80211_CFG_RATE | NET80211_CFG_PHY_PARAMS)) {
    uint16_t bitrate = dev->rates[dev->rate];
    for (unsigned i = 0; i < AR9XXX_NR_LEGACY_RATES; i++) {
      // If no entry matches, rate_index keeps its earlier value.
      if (sc->rates[i].bitrate == bitrate) {
        sc->rate_index = int(i);
        break;
      }
    }
  }

  if (changed & NET80211_CFG_ASSOC) {
    if (dev->state & NET80211_ASSOCIATED) {
      sc->op_flags |= AR9XXX_OP_PRIM_STA_VIF;
      memcpy(common->curbssid, dev->bssid, 6);
      common->curaid = dev->aid;
      ar9xxx_write_bssid(hw);
      hw->ani_avg_beacon_rssi = AR9XXX_RSSI_DUMMY_MARKER;
      // The flag must be set before ar9xxx_start_ani, which returns at once without it.
      sc->op_flags |= AR9XXX_OP_ANI_RUN;
      ar9xxx_start_ani(common);
    } else {
      sc->op_flags &= ~AR9XXX_OP_PRIM_STA_VIF;
      memset(common->curbssid, 0, 6);
      common->curaid = 0;
      ar9xxx_write_bssid(hw);
      sc->op_flags &= ~AR9XXX_OP_ANI_RUN;
      // A deadline of 0 disarms the calibration work, so it stops when the association ends.
      common->ani.deadline = 0;
    }
  }

  if (changed & NET80211_CFG_PHY_PARAMS) {
    // Slot times in microseconds.
    hw->slottime = (dev->phy_flags & NET80211_PHY_USE_SHORT_SLOT) ? 9 : 20;
    ar9xxx_init_global_settings(hw);
    if (dev->phy_flags & NET80211_PHY_USE_SHORT_PREAMBLE)
      sc->op_flags |= AR9XXX_OP_PREAMBLE_SHORT;
    else
      sc->op_flags &= ~AR9XXX_OP_PREAMBLE_SHORT;
    // Protection is never turned on in the 5 GHz band. A missing current channel counts as not 5
    // GHz.
    bool five = hw->curchan && ar9xxx_chan_is_5ghz(hw->curchan);
    if ((dev->phy_flags & NET80211_PHY_USE_PROTECTION) && !five)
      sc->op_flags |= AR9XXX_OP_PROTECT_ENABLE;
    else
      sc->op_flags &= ~AR9XXX_OP_PROTECT_ENABLE;
  }

  if (changed & NET80211_CFG_CHANNEL) {
    net80211_channel* c = &dev->channels[dev->channel];
    if (c->hw_value >= AR9XXX_NR_CHANNELS) return AR9XXX_EINVAL;
    ar9xxx_channel* chan = &hw->channels[c->hw_value];
    ar9xxx_make_channel(chan, c);
    // Every failure is reported as AR9XXX_EINVAL, including the AR9XXX_EIO given for a closed
    // device. Settings handled above have already taken effect by then.
    if (ar9xxx_change_channel(sc, dev, chan)) return AR9XXX_EINVAL;
    // The limit is twice maxpower, so 20 becomes 40. ar9xxx_change_channel applied power with the
    // previous limit, which is why it is applied again here.
    sc->tx_power_limit = uint16_t(2 * c->maxpower);
    apply_tx_power(sc);
  }
  return 0;
}

}  // namespace

// The entries are positional, so their order must match the members of net80211_device_operations.
constinit const net80211_device_operations ar9xxx_ops = {
    ar9xxx_op_open, ar9xxx_op_close, ar9xxx_op_transmit, ar9xxx_op_poll, ar9xxx_op_irq,
    ar9xxx_op_config,
};

void ar9xxx_radio_disable(ar9xxx_device* sc, net80211_device* dev) {
  ar9xxx_hw* hw = sc->hw;
  sc->pll_deadline = 0;
  ar9xxx_disable_interrupts(hw);
  ar9xxx_drain_all(sc);
  ar9xxx_rx_stop(sc);
  ar9xxx_rx_flush(sc);
  // The reset needs a channel. If none has been set, the device's current one is adopted, and if
  // that is missing too the reset is skipped.
  if (!hw->curchan) hw->curchan = ar9xxx_current_channel(dev, hw);
  if (hw->curchan) hw_reset(sc, hw->curchan, false);
  ar9xxx_phy_disable(hw);
  hw->ops.configure_pcie_power_save(hw, 1, 1);
}

// Stops everything, resets on the current channel and starts again. Without a channel, or if the
// reset fails, the restart steps still run and the error is returned at the end.
int ar9xxx_driver_reset(ar9xxx_device* sc, bool retry) {
  ar9xxx_hw* hw = sc->hw;
  hw->common.ani.deadline = 0;
  ar9xxx_disable_interrupts(hw);
  ar9xxx_drain_all(sc);
  ar9xxx_rx_stop(sc);
  ar9xxx_rx_flush(sc);
  int rc = hw->curchan ? hw_reset(sc, hw->curchan, false) : AR9XXX_EINVAL;
  ar9xxx_rx_start(sc);
  apply_tx_power(sc);
  // This also turns interrupts back on when imask has GLOBAL, so callers that disabled them need
  // not do it again.
  set_interrupts(sc);
  ar9xxx_start_ani(&hw->common);
  (void)retry;
  return rc;
}

// Moves to another channel with the fast-change option of the reset. All three deadlines are
// disarmed first so that no timed work is due from the old channel, and on an error they remain
// disarmed and interrupts remain off.
int ar9xxx_change_channel(ar9xxx_device* sc, net80211_device* dev, ar9xxx_channel* chan) {
  ar9xxx_hw* hw = sc->hw;
  if (sc->op_flags & AR9XXX_OP_INVALID) return AR9XXX_EIO;
  hw->common.ani.deadline = 0;
  sc->tx_hang_deadline = 0;
  sc->pll_deadline = 0;
  ar9xxx_disable_interrupts(hw);
  ar9xxx_drain_all(sc);
  ar9xxx_rx_stop(sc);
  int rc = hw_reset(sc, chan, true);
  if (rc) return rc;
  if (ar9xxx_rx_start(sc)) return AR9XXX_EIO;
  apply_tx_power(sc);
  set_interrupts(sc);
  ar9xxx_tx_hang_check(sc);
  sc->pll_deadline = deadline_after(500);
  ar9xxx_start_ani(&hw->common);
  (void)dev;
  return 0;
}

void ar9xxx_start_ani(ar9xxx_common* common) {
  auto* sc = static_cast<ar9xxx_device*>(common->priv);
  if (!(sc->op_flags & AR9XXX_OP_ANI_RUN)) return;
  uint32_t now = ar9xxx_now_ms();
  // All timers start from now, so the first long calibration comes 30 seconds later rather than at
  // once.
  common->ani.last_long = now;
  common->ani.last_short = now;
  common->ani.last_ani = now;
  common->ani.deadline = deadline_after(common->ah->config.ani_poll_interval);
}

// Decides which calibrations are due, runs them and arms the next deadline. The elapsed times are
// unsigned differences, so they stay correct when the clock wraps.
void ar9xxx_calibrate_step(ar9xxx_device* sc) {
  ar9xxx_hw* hw = sc->hw;
  ar9xxx_common* common = &hw->common;
  ar9xxx_ani_timers* t = &common->ani;
  uint32_t now = ar9xxx_now_ms();
  bool longcal = false, shortcal = false, aniflag = false;

  // If the chip is not awake, no calibration runs and only the deadline is renewed.
  if (hw->power_mode == AR9XXX_PM_AWAKE) {
    if (now - t->last_long >= LONG_CALINTERVAL) {
      longcal = true;
      t->last_long = now;
    }
    // Short calibrations repeat each second until cal_done is set. After that the result is
    // checked every 20 minutes, and an invalid one clears cal_done so that the short ones resume.
    if (!t->cal_done) {
      if (now - t->last_short >= SHORT_CALINTERVAL) {
        shortcal = true;
        t->last_short = now;
        t->last_reset = now;
      }
    } else if (now - t->last_reset >= RESETCAL_INTERVAL) {
      bool valid = ar9xxx_calibration_still_valid(hw);
      if (!valid) t->cal_done = false;
      if (valid) t->last_reset = now;
    }
    if (now - t->last_ani >= hw->config.ani_poll_interval) {
      aniflag = true;
      t->last_ani = now;
    }
    if (aniflag) ar9xxx_ani_monitor(hw, hw->curchan);
    if ((longcal || shortcal) && hw->curchan)
      t->cal_done = hw->ops.calibrate(hw, hw->curchan, common->rx_chainmask, longcal);
  }

  // The shortest interval that applies wins. With ANI enabled at 100 ms the next step is in 100
  // ms; with ANI off it is 1000 ms while calibration is unfinished and 30000 ms once it is done.
  uint32_t interval = LONG_CALINTERVAL;
  if (hw->config.enable_ani && hw->config.ani_poll_interval < interval)
    interval = hw->config.ani_poll_interval;
  if (!t->cal_done && SHORT_CALINTERVAL < interval) interval = SHORT_CALINTERVAL;
  t->deadline = deadline_after(interval);
}

void ar9xxx_tasklet(ar9xxx_device* sc) {
  ar9xxx_hw* hw = sc->hw;
  uint32_t status = sc->irq_status;
  if (status & (AR9XXX_INT_FATAL | AR9XXX_INT_BB_WATCHDOG)) {
    // The reset restores interrupts itself and has drained both directions, so the remaining
    // status bits are not handled.
    ar9xxx_driver_reset(sc, true);
    return;
  }
  if (status & (AR9XXX_INT_RX | AR9XXX_INT_RXEOL | AR9XXX_INT_RXORN)) ar9xxx_rx_loop(sc, false);
  if (status & AR9XXX_INT_TX) ar9xxx_tx_process(sc);
  ar9xxx_enable_interrupts(hw);
}

void ar9xxx_pll_check(ar9xxx_device* sc) {
  ar9xxx_hw* hw = sc->hw;
  if (!ar9xxx_is_ar9485(hw)) return;
  if (ar9xxx_pll_sqsum(hw) > 0x3ffff) {
    // Three bad readings in a row, 200 ms or more apart, trigger a full reset. One good reading
    // starts the count again, so isolated spikes are ignored.
    if (++pll_bad_count >= 3) {
      ar9xxx_driver_reset(sc, true);
      pll_bad_count = 0;
    }
  } else {
    pll_bad_count = 0;
  }
  sc->pll_deadline = deadline_after(200);
}

}  // namespace zuvo
