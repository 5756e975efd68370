// AR9xxx hardware reset: bring the chip onto a channel, either by retuning
// the running chip (fast channel change) or by the full reset sequence of
// chip reset, PLL, initial values, MAC and queue set-up, interrupt masks, DMA
// settings, baseband activation and the initial calibration.
#include "core/lib/string.h"

#include "drivers/wireless/ar9xxx_reset.h"

namespace zuvo {

namespace {

enum : uint32_t {
  AR_CR = 0x0008,
  AR_RXBP_THRESH = 0x0018,
  AR_RIMT = 0x002c,
  AR_TXCFG = 0x0030,
  AR_RXCFG = 0x0034,
  AR_ISR = 0x0080,
  AR_IMR = 0x00a0,
  AR_IMR_S2 = 0x00ac,
  AR_DQCUMASK_BASE = 0x1000,
  AR_LED_CONFIG = 0x1f04,
  AR_AHB_MODE = 0x4024,
  AR_INTR_SYNC_CAUSE = 0x4028,
  AR_INTR_SYNC_ENABLE = 0x402c,
  AR_INTR_SYNC_MASK = 0x4034,
  AR9003_INTR_PRIO_ASYNC_ENABLE = 0x40d4,
  AR9003_INTR_PRIO_ASYNC_MASK = 0x40c8,
  AR9003_INTR_PRIO_SYNC_ENABLE = 0x40c4,
  AR9003_INTR_PRIO_SYNC_MASK = 0x40cc,
  AR_STA_ID0 = 0x8000,
  AR_STA_ID1 = 0x8004,
  AR_RSSI_THR = 0x8018,
  AR_DEF_ANTENNA = 0x8058,
  AR_AES_MUTE_MASK1 = 0x8060,
  AR_RXFIFO_CFG = 0x8114,
  AR_PCU_TXBUF_CTRL = 0x8340,
  AR_PCU_MISC_MODE2 = 0x8344,

  AR_STA_ID1_BASE_RATE_11B = 1u << 25,
  AR_STA_ID1_RTS_USE_DEF = 1u << 23,
  AR_STA_ID1_ACKCTS_6MB = 1u << 24,
  AR_STA_ID1_PRESERVE_SEQNUM = 1u << 29,
  AR_GPIO_JTAG_DISABLE = 1u << 17,
  AR_AHB_PREFETCH_RD_EN = 1u << 2,
  AR_DMASIZE_128B = 5,
  AR_RX_FIFO_THRESH = 0x200,
  AR_INTR_SYNC_DEFAULT = 0x23f60,
  AR_RSSI_THR_DEFAULT = 0x700,

  // Channel flags a fast change must keep: CCK, OFDM, band and HT width.
  CHAN_FLAGS_FAST_MATCH = 0x701e0,
  EEP_OL_PWRCTRL = 19,
};

uint32_t rd(ar9xxx_hw* hw, uint32_t reg) { return ar9xxx_reg_read(hw, reg); }
void wr(ar9xxx_hw* hw, uint32_t reg, uint32_t v) { ar9xxx_reg_write(hw, reg, v); }

uint32_t gpio_input_en_reg(ar9xxx_hw* hw) { return ar9xxx_is_ar9003(hw) ? 0x405c : 0x4054; }
uint32_t obs_reg(ar9xxx_hw* hw) { return ar9xxx_is_ar9003(hw) ? 0x4088 : 0x4080; }

bool needs_delta_slope(const ar9xxx_channel* chan) {
  return ar9xxx_chan_is_ofdm(chan) || ar9xxx_chan_is_ht(chan);
}

bool tx_frames_pending(ar9xxx_hw* hw) {
  for (uint32_t q = 0; q < AR9XXX_NUM_TX_QUEUES; q++)
    if (ar9xxx_num_tx_pending(hw, q)) return true;
  return false;
}

// Retunes the running chip. False when the change could not be made and the
// full reset has to follow; nothing is lost by that.
bool fast_channel_change(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  // A pending frame would otherwise go out while the radio is being retuned.
  if (tx_frames_pending(hw)) return false;
  if (!hw->private_ops.request_rf_bus(hw)) return false;
  hw->private_ops.set_channel_regs(hw, chan);
  if (hw->private_ops.set_channel(hw, chan) != 0) return false;
  ar9xxx_set_clock_rate(hw);
  ar9xxx_program_channel_tx_power(hw, chan);
  hw->private_ops.release_rf_bus(hw);
  if (needs_delta_slope(chan)) hw->private_ops.set_delta_slope(hw, chan);
  hw->private_ops.mitigate_spur(hw, chan);
  ar9xxx_load_noise_floor(hw, hw->curchan);
  ar9xxx_start_noise_floor(hw, true);
  if (ar9xxx_is_ar9271(hw)) ar9002_load_ani_registers(hw, chan);
  return true;
}

// Needs a running chip and a different channel number with the same mode flags. A change of band
// or HT width, a reset onto the current channel and the AR9280 all take the full path.
bool fast_change_possible(ar9xxx_hw* hw, const ar9xxx_channel* chan, bool allowed) {
  const ar9xxx_channel* cur = hw->curchan;
  return allowed && !hw->chip_fullsleep && cur && chan->channel != cur->channel &&
         (chan->channel_flags & CHAN_FLAGS_FAST_MATCH) ==
             (cur->channel_flags & CHAN_FLAGS_FAST_MATCH) &&
         !ar9xxx_is_ar9280(hw);
}

// The address goes in least significant byte first: 02 11 22 33 44 55 gives 0x33221102 in ID0 and
// 0x5544 in the low half of ID1. The upper bits of ID1 are rebuilt here, which is why full_reset
// saves the base rate bit before the chip reset.
void write_station_id(ar9xxx_hw* hw, uint32_t saved_base_rate) {
  const uint8_t* m = hw->common.macaddr;
  wr(hw, AR_STA_ID0, m[0] | m[1] << 8 | m[2] << 16 | uint32_t(m[3]) << 24);
  uint32_t id1 = m[4] | m[5] << 8 | saved_base_rate | AR_STA_ID1_RTS_USE_DEF |
                 hw->sta_id1_defaults;
  if (hw->config.ack_6mb) id1 |= AR_STA_ID1_ACKCTS_6MB;
  wr(hw, AR_STA_ID1, id1);
}

void write_interrupt_masks(ar9xxx_hw* hw) {
  // Mitigation trades one low bit of the mask, bit 1 on AR9003 and bit 0 elsewhere, for bits 24
  // and 31.
  bool mitigation = hw->config.rx_intr_mitigation;
  uint32_t imr;
  if (ar9xxx_is_ar9003(hw))
    imr = mitigation ? 0x81000965 : 0x967;
  else
    imr = mitigation ? 0x81000964 : 0x965;
  wr(hw, AR_IMR, imr);
  wr(hw, AR_IMR_S2, hw->secondary_mask_s2);
  // Old causes are acknowledged by writing ones before the sync interrupts are enabled, so that
  // none left over from earlier fires.
  wr(hw, AR_INTR_SYNC_CAUSE, 0xffffffff);
  wr(hw, AR_INTR_SYNC_ENABLE, AR_INTR_SYNC_DEFAULT);
  wr(hw, AR_INTR_SYNC_MASK, 0);
  if (ar9xxx_is_ar9003(hw)) {
    wr(hw, AR9003_INTR_PRIO_ASYNC_ENABLE, 0);
    wr(hw, AR9003_INTR_PRIO_ASYNC_MASK, 0);
    wr(hw, AR9003_INTR_PRIO_SYNC_ENABLE, 0);
    wr(hw, AR9003_INTR_PRIO_SYNC_MASK, 0);
  }
}

void write_dma_settings(ar9xxx_hw* hw) {
  bool ar9003 = ar9xxx_is_ar9003(hw);
  if (!ar9003) ar9xxx_set_bits(hw, AR_AHB_MODE, AR_AHB_PREFETCH_RD_EN);
  ar9xxx_write_field(hw, AR_TXCFG, 0x7, AR_DMASIZE_128B);
  if (!ar9003) ar9xxx_write_field(hw, AR_TXCFG, 0x3f0, hw->tx_trig_level);
  ar9xxx_write_field(hw, AR_RXCFG, 0x7, AR_DMASIZE_128B);
  wr(hw, AR_RXFIFO_CFG, AR_RX_FIFO_THRESH);
  if (ar9003) {
    ar9xxx_write_field(hw, AR_RXBP_THRESH, 0xf, 1);
    ar9xxx_write_field(hw, AR_RXBP_THRESH, 0x3f00, 1);
    // The chip is told the room for data alone, without the status bytes in front, so rx_bufsize
    // must already have been set by ar9xxx_rx_init.
    ar9003_set_rx_buffer_size(hw, hw->common.rx_bufsize - hw->caps.rx_status_len);
  }
  if (ar9xxx_is_ar9285(hw))
    wr(hw, AR_PCU_TXBUF_CTRL, 0x380);
  else if (!ar9xxx_is_ar9271(hw))
    wr(hw, AR_PCU_TXBUF_CTRL, 0x700);
  if (ar9003) ar9003_reset_tx_status_ring(hw);
}

// Antenna, base rate and LED settings are saved first because the chip reset loses them. The order
// after it matters: PLL before initial values, initial values before the channel-specific
// corrections that adjust them, baseband before calibration. An error return leaves the chip half
// programmed, so it needs another successful reset before use.
int full_reset(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  bool ar9003 = ar9xxx_is_ar9003(hw);

  uint32_t saved_antenna = rd(hw, AR_DEF_ANTENNA);
  if (!saved_antenna) saved_antenna = 1;
  uint32_t saved_base_rate = rd(hw, AR_STA_ID1) & AR_STA_ID1_BASE_RATE_11B;
  uint32_t saved_led = rd(hw, AR_LED_CONFIG);

  hw->private_ops.deactivate_phy(hw);
  hw->paprd_table_write_done = false;

  // A warm reset is enough except on an AR9280 whose EEPROM reports a nonzero EEP_OL_PWRCTRL,
  // which gets a power-on reset.
  uint32_t type = AR9XXX_RESET_WARM;
  if (ar9xxx_is_ar9280(hw) && hw->eep_ops && hw->eep_ops->get_param(hw, EEP_OL_PWRCTRL))
    type = AR9XXX_RESET_POWER_ON;
  if (!ar9xxx_set_reset(hw, type)) return AR9XXX_EINVAL;
  if (!ar9xxx_set_power(hw, AR9XXX_PM_AWAKE)) return AR9XXX_EINVAL;
  // Cleared only after the wake-up succeeded; fast_change_possible and the noise floor read in
  // ar9xxx_hw_reset both go by this flag.
  hw->chip_fullsleep = false;
  ar9xxx_init_pll(hw, chan);
  hw->private_ops.set_rf_mode(hw, chan);

  if (ar9xxx_is_ar9280_or_later(hw)) ar9xxx_set_bits(hw, gpio_input_en_reg(hw), AR_GPIO_JTAG_DISABLE);
  if (!ar9003) ar9002_enable_async_fifo(hw);

  int rc = hw->private_ops.write_init_values(hw, chan);
  if (rc) return rc;

  // Management-frame protection: which frame bits the crypto engine mutes.
  if (ar9xxx_is_ar9280_or_later(hw))
    ar9xxx_write_field(hw, AR_AES_MUTE_MASK1, 0xffff0000, 0xc7ff);
  else if (ar9xxx_is_ar9160_or_later(hw))
    ar9xxx_reg_rmw(hw, AR_PCU_MISC_MODE2, 1u << 2, 1u << 1);

  if (needs_delta_slope(chan)) hw->private_ops.set_delta_slope(hw, chan);
  hw->private_ops.mitigate_spur(hw, chan);
  if (hw->eep_ops && hw->eep_ops->set_board_values) hw->eep_ops->set_board_values(hw, chan);

  write_station_id(hw, saved_base_rate);
  ar9xxx_write_bssid_mask(&hw->common);
  wr(hw, AR_DEF_ANTENNA, saved_antenna);
  ar9xxx_write_bssid(hw);
  wr(hw, AR_ISR, 0xffffffff);
  wr(hw, AR_RSSI_THR, AR_RSSI_THR_DEFAULT);
  ar9xxx_set_station_mode(hw);

  rc = hw->private_ops.set_channel(hw, chan);
  if (rc) return rc;
  ar9xxx_set_clock_rate(hw);

  // Ties each transmit queue to the mask register of the same number: queue 3 writes 0x8 to
  // 0x100c.
  for (uint32_t q = 0; q < AR9XXX_NUM_TX_QUEUES; q++) wr(hw, AR_DQCUMASK_BASE + 4 * q, 1u << q);
  hw->tx_interrupt_queues = 0;
  ar9xxx_reset_tx_queue(hw, 0);

  write_interrupt_masks(hw);
  if (hw->private_ops.ani_save_ini_values) hw->private_ops.ani_save_ini_values(hw);
  if (hw->caps.hw_caps & AR9XXX_HW_CAP_RFSILENT) ar9xxx_gpio_input(hw, hw->rfkill_gpio);

  ar9xxx_init_global_settings(hw);
  if (!ar9003) {
    ar9002_update_async_fifo(hw);
    ar9002_enable_wep_aggregation(hw);
  }
  // Has to follow write_station_id, which writes the whole register and could drop the bit.
  ar9xxx_set_bits(hw, AR_STA_ID1, AR_STA_ID1_PRESERVE_SEQNUM);

  write_dma_settings(hw);
  wr(hw, obs_reg(hw), 8);
  if (hw->config.rx_intr_mitigation) {
    ar9xxx_write_field(hw, AR_RIMT, 0xffff, 500);
    ar9xxx_write_field(hw, AR_RIMT, 0xffff0000, 2000);
  }

  hw->private_ops.activate_baseband(hw, chan);
  if (!hw->private_ops.initial_calibration(hw, chan)) return AR9XXX_EIO;
  if (hw->private_ops.restore_chain_mask) hw->private_ops.restore_chain_mask(hw);

  // Keeps bits 3 to 11 of the saved value and sets the low three to 3: 0x1234 comes back as 0x233.
  wr(hw, AR_LED_CONFIG, (saved_led & 0xff8) | 3);
  if (ar9003) ar9003_disable_phy_restart(hw);
  return 0;
}

}  // namespace

// Powers are in half dB here: a channel maximum of 20 is passed as 40, and a regulatory limit of
// 100 is cut to 63. Without a linked 802.11 channel the maximum is 0; without EEPROM operations
// nothing is written.
void ar9xxx_program_channel_tx_power(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  if (!hw->eep_ops || !hw->eep_ops->set_txpower) return;
  const ar9xxx_regulatory* reg = &hw->common.regulatory;
  uint32_t maxpow = chan->chan ? 2u * chan->chan->maxpower : 0;
  uint32_t limit = reg->power_limit < 63 ? reg->power_limit : 63;
  hw->eep_ops->set_txpower(hw, chan, ar9xxx_regulatory_ctl(reg, chan), 0, uint8_t(maxpow),
                           uint8_t(limit), false);
}

// Tries the fast change when fastcc allows it and otherwise, or when that fails, returns the
// result of the full reset. caldata may be null; the pointer is kept in hw->caldata, so the data
// has to outlive this call.
int ar9xxx_hw_reset(ar9xxx_hw* hw, ar9xxx_channel* chan, ar9xxx_caldata* caldata, bool fastcc) {
  hw->txchainmask = hw->common.tx_chainmask;
  hw->rxchainmask = hw->common.rx_chainmask;

  if (!ar9xxx_set_power(hw, AR9XXX_PM_AWAKE)) return AR9XXX_EIO;
  // Done before hw->caldata changes, so that the result still belongs to the old channel, and
  // before a reset can lose the measurement.
  if (hw->curchan && !hw->chip_fullsleep) ar9xxx_read_noise_floor_result(hw, hw->curchan);

  hw->caldata = caldata;
  // Calibration data of another channel or mode is useless here and starts from zero. A difference
  // in AR9XXX_CHAN_CW_INT alone does not count.
  if (caldata && (caldata->channel != chan->channel ||
                  ((caldata->channel_flags ^ chan->channel_flags) & ~AR9XXX_CHAN_CW_INT))) {
    memset(caldata, 0, sizeof(*caldata));
    ar9xxx_init_noise_floor_history(hw, chan);
  }

  if (fast_change_possible(hw, chan, fastcc) && fast_channel_change(hw, chan)) return 0;
  return full_reset(hw, chan);
}

}  // namespace zuvo
