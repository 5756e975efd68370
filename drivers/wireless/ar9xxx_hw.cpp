// AR9xxx chip attach (identification, self-test, capabilities, MAC address),
// power states, the RTC reset sequences, PLL programming, MAC timing and the
// small register routines every reset uses.
#include "drivers/wireless/ar9xxx_hw.h"

#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/wireless/ar9xxx_eeprom.h"

namespace zuvo {

namespace {

// Brings the chip up and keeps its basic state. ar9xxx_hw_attach identifies, resets and wakes it,
// installs the family's methods, tests registers, and derives capabilities and MAC address from
// the calibration data, in an order where later steps rely on earlier ones. Resets pass through
// ar9xxx_set_reset and sleep changes through ar9xxx_set_power, which remembers the mode in
// hw->power_mode. Chip differences are handled by version tests and by calls through private_ops.
// The smaller routines for timing, filters, GPIO and table writes share the current channel, clock
// rate and capabilities kept in hw.
enum : uint32_t {
  AR_CFG = 0x0014,
  AR_RC = 0x4000,
  AR_WA = 0x4004,
  AR_SREV = 0x4020,
  AR_INTR_SYNC_CAUSE = 0x4028,
  AR_INTR_SYNC_ENABLE = 0x402c,
  AR_SERDES = 0x4040,
  AR_SERDES2 = 0x4044,
  AR_RTC_RC = 0x7000,
  AR_RTC_PLL_CONTROL = 0x7014,
  AR_RTC_RESET = 0x7040,
  AR_RTC_STATUS = 0x7044,
  AR_RTC_SLEEP_CLK = 0x7048,
  AR_RTC_FORCE_WAKE = 0x704c,
  AR_STA_ID0 = 0x8000,
  AR_STA_ID1 = 0x8004,
  AR_BSS_ID0 = 0x8008,
  AR_BSS_ID1 = 0x800c,
  AR_TIME_OUT = 0x8014,
  AR_RX_FILTER = 0x803c,
  AR_MCAST_FIL0 = 0x8040,
  AR_MCAST_FIL1 = 0x8044,
  AR_DEF_ANTENNA = 0x8058,
  AR_PHY_ERR = 0x810c,
  AR_PCU_MISC = 0x8120,
  AR_2040_MODE = 0x8318,
  AR_RXCFG = 0x0034,
  AR_D_GBL_IFS_SLOT = 0x1070,
  AR_PHY_TEST = 0x9820,
  AR_PHY_CHIP_ID = 0x9818,
  AR_CH0_BB_DPLL1 = 0x16180,
  AR_CH0_BB_DPLL2 = 0x16184,
  AR_CH0_BB_DPLL3 = 0x16188,
  AR_CH0_BB_DPLL4 = 0x1618c,
  AR9271_RESET_POWER_DOWN_CONTROL = 0x50040,

  AR_STA_ID1_STA_AP = 1u << 16,
  AR_STA_ID1_ADHOC = 1u << 17,
  AR_STA_ID1_PWR_SAV = 1u << 18,
  AR_STA_ID1_KSRCHMODE = 1u << 28,
  AR_RTC_STATUS_M = 0xf,
  AR_RTC_STATUS_SHUTDOWN = 1,
  AR_RTC_STATUS_ON = 2,
  AR_RTC_FORCE_WAKE_EN = 1,
  AR_RTC_FORCE_WAKE_ON_INT = 2,
  AR_RTC_RESET_EN = 1,
  AR_INTR_SYNC_LOCAL_TIMEOUT = 1u << 12,
  AR_INTR_SYNC_RADM_CPL_TIMEOUT = 1u << 13,
  AR_RTC_FORCE_DERIVED_CLK = 2,
  AR_WA_D3_L1_DISABLE = 1u << 14,
  AR_WA_DEFAULT = 0x24000,  // bits 14 and 17
};

uint32_t rd(ar9xxx_hw* hw, uint32_t reg) { return ar9xxx_reg_read(hw, reg); }
void wr(ar9xxx_hw* hw, uint32_t reg, uint32_t v) { ar9xxx_reg_write(hw, reg, v); }

// The GPIO registers moved on the AR9003 family.
uint32_t gpio_oe_reg(ar9xxx_hw* hw) { return ar9xxx_is_ar9003(hw) ? 0x4050 : 0x404c; }
uint32_t gpio_in_reg(ar9xxx_hw* hw) { return ar9xxx_is_ar9003(hw) ? 0x404c : 0x4048; }

// Pulses the RTC reset, waits up to 100 ms for the RTC to report the on state, and finishes with a
// warm reset. That last step goes back through ar9xxx_set_reset, which hands it to
// reset_warm_cold, so the nesting ends there.
bool reset_power_on(ar9xxx_hw* hw) {
  if (ar9xxx_is_ar9003(hw)) {
    wr(hw, AR_WA, hw->pcie_workaround_value);
    udelay(10);
  }
  wr(hw, AR_RTC_FORCE_WAKE, AR_RTC_FORCE_WAKE_EN | AR_RTC_FORCE_WAKE_ON_INT);
  if (!ar9xxx_is_ar9003(hw)) wr(hw, AR_RC, 1);
  wr(hw, AR_RTC_RESET, 0);
  if (!ar9xxx_is_ar9003(hw)) {
    udelay(2);
    wr(hw, AR_RC, 0);
  }
  wr(hw, AR_RTC_RESET, 1);
  if (!ar9xxx_wait_register(hw, AR_RTC_STATUS, AR_RTC_STATUS_M, AR_RTC_STATUS_ON, 100000))
    return false;
  return ar9xxx_set_reset(hw, AR9XXX_RESET_WARM);
}

bool reset_warm_cold(ar9xxx_hw* hw, uint32_t type) {
  uint32_t cause = rd(hw, AR_INTR_SYNC_CAUSE);
  // With a sync timeout pending, the sync interrupts are switched off and bit 8 of AR_RC is set as
  // well; 0x101 is that bit plus the bit 0 that older chips get in any case. AR_RC is released
  // only after AR_RTC_RC has read back as clear.
  if (cause & (AR_INTR_SYNC_LOCAL_TIMEOUT | AR_INTR_SYNC_RADM_CPL_TIMEOUT)) {
    wr(hw, AR_INTR_SYNC_ENABLE, 0);
    wr(hw, AR_RC, ar9xxx_is_ar9003(hw) ? 0x100 : 0x101);
  } else if (!ar9xxx_is_ar9003(hw)) {
    wr(hw, AR_RC, 1);
  }
  wr(hw, AR_RTC_RC, type == AR9XXX_RESET_WARM ? 1 : 3);
  udelay(50);
  wr(hw, AR_RTC_RC, 0);
  if (!ar9xxx_wait_register(hw, AR_RTC_RC, 3, 0, 100000)) return false;
  wr(hw, AR_RC, 0);
  return true;
}

bool set_power_awake(ar9xxx_hw* hw) {
  if (ar9xxx_is_ar9003(hw)) {
    wr(hw, AR_WA, hw->pcie_workaround_value);
    udelay(10);
  }
  // A chip in shutdown has to go through a power-on reset before it can be woken, and on the
  // families before AR9003 the PLL is then programmed too, without a channel to base it on.
  if ((rd(hw, AR_RTC_STATUS) & AR_RTC_STATUS_M) == AR_RTC_STATUS_SHUTDOWN) {
    if (!ar9xxx_set_reset(hw, AR9XXX_RESET_POWER_ON)) return false;
    if (!ar9xxx_is_ar9003(hw)) ar9xxx_init_pll(hw, nullptr);
  }
  ar9xxx_set_bits(hw, AR_RTC_FORCE_WAKE, AR_RTC_FORCE_WAKE_EN);
  udelay(50);
  // Polls up to 200 times, 50 us apart, so about 10 ms, and requests the wake again on each round.
  // The power-save bit is cleared only once the chip is on.
  unsigned i;
  for (i = 0; i < 200; i++) {
    if ((rd(hw, AR_RTC_STATUS) & AR_RTC_STATUS_M) == AR_RTC_STATUS_ON) break;
    udelay(50);
    ar9xxx_set_bits(hw, AR_RTC_FORCE_WAKE, AR_RTC_FORCE_WAKE_EN);
  }
  if (i == 200) return false;
  ar9xxx_clear_bits(hw, AR_STA_ID1, AR_STA_ID1_PWR_SAV);
  return true;
}

void set_power_full_sleep(ar9xxx_hw* hw) {
  // Power save is set first, while the chip is still held awake; dropping the force-wake bit then
  // lets it sleep. On AR9003 the workaround register comes last, with one bit cleared, and
  // set_power_awake restores the full value before it does anything else.
  ar9xxx_set_bits(hw, AR_STA_ID1, AR_STA_ID1_PWR_SAV);
  ar9xxx_clear_bits(hw, AR_RTC_FORCE_WAKE, AR_RTC_FORCE_WAKE_EN);
  if (!ar9xxx_is_ar9003(hw)) wr(hw, AR_RC, 0x101);
  if (!ar9xxx_is_ar5416(hw) && !ar9xxx_is_ar9271(hw)) ar9xxx_clear_bits(hw, AR_RTC_RESET, AR_RTC_RESET_EN);
  if (ar9xxx_is_ar9003(hw)) wr(hw, AR_WA, hw->pcie_workaround_value & ~AR_WA_D3_L1_DISABLE);
  hw->chip_fullsleep = true;
}

bool mac_version_known(uint32_t v) {
  switch (v) {
    case 0x0c: case 0x0d: case 0x40: case 0x80: case 0xc0:
    case 0x140: case 0x180: case 0x1c0: case 0x240:
      return true;
    default:
      return false;
  }
}

// Walking patterns through two read-write registers: a dead or absent chip
// fails here.
bool register_self_test(ar9xxx_hw* hw) {
  static constexpr uint32_t patterns[] = {0x55555555, 0xaaaaaaaa, 0x66666666, 0x99999999};
  uint32_t regs[2] = {AR_STA_ID0, AR_PHY_TEST};
  unsigned nregs = ar9xxx_is_ar9003(hw) ? 1 : 2;
  for (unsigned r = 0; r < nregs; r++) {
    uint32_t addr = regs[r];
    uint32_t saved = rd(hw, addr);
    // Both halves carry the same count, for instance 0x00120012 for 0x12. A count up to 255 leaves
    // the upper byte of each half at zero, so the fixed patterns below cover those bits.
    for (uint32_t j = 0; j < 256; j++) {
      uint32_t v = (j << 16) | j;
      wr(hw, addr, v);
      if (rd(hw, addr) != v) return false;
    }
    for (uint32_t v : patterns) {
      wr(hw, addr, v);
      if (rd(hw, addr) != v) return false;
    }
    wr(hw, addr, saved);
  }
  udelay(100);
  return true;
}

// Goes through eep_ops, so it may be used only after ar9xxx_eeprom_attach has succeeded.
uint32_t eep(ar9xxx_hw* hw, uint32_t id) { return hw->eep_ops->get_param(hw, id); }

int fill_cap_info(ar9xxx_hw* hw) {
  ar9xxx_hw_capabilities* caps = &hw->caps;
  uint32_t mode = eep(hw, AR9XXX_EEP_OP_MODE);
  if (mode & 1) caps->hw_caps |= AR9XXX_HW_CAP_5GHZ;
  if (mode & 2) caps->hw_caps |= AR9XXX_HW_CAP_2GHZ;
  if (!(caps->hw_caps & (AR9XXX_HW_CAP_2GHZ | AR9XXX_HW_CAP_5GHZ))) return AR9XXX_EINVAL;

  caps->tx_chainmask = uint8_t(eep(hw, AR9XXX_EEP_TX_MASK));
  if (hw->hw_version.devid == 0x0023 && !(caps->hw_caps & AR9XXX_HW_CAP_5GHZ))
    caps->rx_chainmask = ar9xxx_gpio_read(hw, 0) == 1 ? 5 : 7;
  else
    caps->rx_chainmask = uint8_t(eep(hw, AR9XXX_EEP_RX_MASK));

  hw->misc_mode |= 4;
  if (ar9xxx_is_ar9003(hw)) hw->misc_mode |= 0x10000000;
  hw->common.crypt_caps |= AR9XXX_CRYPT_CAP_CIPHER_AESCCM;

  // The AR9271 has to be tested first, because its version number also satisfies the AR9285
  // comparison. The count bounds the pin number in ar9xxx_gpio_read.
  if (ar9xxx_is_ar9271(hw))
    caps->num_gpio_pins = 16;
  else if (ar9xxx_macver(hw) >= AR9XXX_SREV_AR9285)
    caps->num_gpio_pins = 12;
  else if (ar9xxx_is_ar9280(hw))
    caps->num_gpio_pins = 10;
  else
    caps->num_gpio_pins = 14;

  hw->rfsilent = uint16_t(eep(hw, AR9XXX_EEP_RF_SILENT));
  // Bit 0 enables the switch, bit 1 is its polarity and bits 2 to 4 are the GPIO: 0x0d means
  // enabled, polarity 0, pin 3.
  if (hw->rfsilent & 1) {
    caps->hw_caps |= AR9XXX_HW_CAP_RFSILENT;
    hw->rfkill_polarity = (hw->rfsilent >> 1) & 1;
    hw->rfkill_gpio = (hw->rfsilent >> 2) & 7;
  }

  if (ar9xxx_is_ar9280(hw) || ar9xxx_is_ar9285(hw))
    caps->hw_caps &= ~AR9XXX_HW_CAP_4KB_SPLITTRANS;
  else
    caps->hw_caps |= AR9XXX_HW_CAP_4KB_SPLITTRANS;

  if (ar9xxx_is_ar9003(hw)) {
    caps->hw_caps |= AR9XXX_HW_CAP_FASTCLOCK;
    // Chain-mask reduction: self-generated frames on two of three chains.
    if (eep(hw, AR9300_EEP_CHAIN_MASK_REDUCE)) caps->hw_caps |= AR9XXX_HW_CAP_APM;
    caps->rx_status_len = 48;
    caps->tx_desc_len = 128;
  } else {
    caps->rx_status_len = 0;
    caps->tx_desc_len = 96;
    // Images up to revision 16 count as capable without a look at the flag; newer ones need it
    // set. ar9xxx_set_clock_rate uses the capability to pick the 5 GHz rate.
    if (ar9xxx_is_ar9280(hw) &&
        (eep(hw, AR9XXX_EEP_MINOR_REV) <= 16 || eep(hw, AR9XXX_EEP_FSTCLK_5G)))
      caps->hw_caps |= AR9XXX_HW_CAP_FASTCLOCK;
  }

  if (ar9xxx_is_ar9485(hw) && hw->hw_version.mac_rev == 0) {
    caps->pcie_lcr_extsync_en = 1;
    caps->pcie_lcr_offset = 0x80;
  }
  return 0;
}

int read_mac_address(ar9xxx_hw* hw) {
  static constexpr uint32_t ids[3] = {AR9XXX_EEP_MAC_LSW, AR9XXX_EEP_MAC_MID, AR9XXX_EEP_MAC_MSW};
  uint32_t sum = 0;
  for (unsigned i = 0; i < 3; i++) {
    uint32_t w = eep(hw, ids[i]) & 0xffff;
    sum += w;
    hw->common.macaddr[2 * i] = uint8_t(w >> 8);
    hw->common.macaddr[2 * i + 1] = uint8_t(w & 0xff);
  }
  // 0x2fffd is 3 * 0xffff, the largest possible sum, so it occurs just when all three words are
  // 0xffff, as erased memory reads. A sum of 0 means an all-zero address.
  if (sum == 0 || sum == 0x2fffd) return AR9XXX_EADDRNOTAVAIL;
  return 0;
}

}  // namespace

// ---- Attach -----------------------------------------------------------------

int ar9xxx_hw_attach(ar9xxx_hw* hw) {
  ar9xxx_version* ver = &hw->hw_version;
  uint32_t srev = rd(hw, AR_SREV);
  // A low byte of 0xff marks the wide layout: version in bits 18 and up, shifted down by 12,
  // revision in bits 8 to 11, and bit 13 clear for PCI Express. 0x000c01ff gives version 0xc0,
  // revision 1, PCI Express. Otherwise the low byte itself holds both: 0xd2 gives version 0xd,
  // revision 2.
  if ((srev & 0xff) == 0xff) {
    ver->mac_version = (srev & 0xfffc0000) >> 12;
    ver->mac_rev = uint16_t((srev >> 8) & 0xf);
    hw->is_pciexpress = !(srev & (1u << 13));
  } else {
    ver->mac_version = (srev >> 4) & 0xf;
    ver->mac_rev = uint16_t(srev & 7);
    hw->is_pciexpress = ver->mac_version == AR9XXX_SREV_AR5418;
  }

  // Has to be read before the first reset, because on AR9003 the reset and wake paths write this
  // saved value back.
  hw->pcie_workaround_value = rd(hw, AR_WA) | AR_WA_DEFAULT;

  if (!ar9xxx_set_reset(hw, AR9XXX_RESET_POWER_ON)) return AR9XXX_EIO;

  // Defaults.
  hw->common.regulatory.power_limit = 63;
  hw->sta_id1_defaults = 0x88000000;
  hw->slottime = 20;
  hw->acktimeout = hw->ctstimeout = 0xffffffff;
  hw->globaltxtimeout = 0xffffffff;
  // The undefined mode keeps the ar9xxx_set_power call below from returning early, so the chip is
  // really woken.
  hw->power_mode = AR9XXX_PM_UNDEFINED;
  hw->config.ack_6mb = 0;
  hw->config.analog_shiftreg = 1;
  hw->config.enable_ani = 1;
  hw->config.spurmode = 0;
  hw->config.pcie_serdes_write = true;
  hw->config.rx_intr_mitigation = true;
  hw->config.tx_intr_mitigation = false;
  hw->config.max_txtrig_level = 63;

  // The methods must be in place before the wake-up below, which can reach ar9xxx_init_pll and its
  // call through private_ops.
  if (ar9xxx_is_ar9003(hw))
    ar9003_attach(hw);
  else
    ar9002_attach(hw);

  if (!ar9xxx_set_power(hw, AR9XXX_PM_AWAKE)) return AR9XXX_EIO;

  if (ar9xxx_is_ar9285(hw) || ar9xxx_is_ar9271(hw)) hw->config.max_txtrig_level = 31;

  if (!mac_version_known(ver->mac_version)) return AR9XXX_EOPNOTSUPP;
  if (ar9xxx_is_ar9271(hw)) hw->is_pciexpress = false;

  ver->phy_rev = uint16_t(rd(hw, AR_PHY_CHIP_ID));
  hw->private_ops.select_calibrations(hw);

  hw->ani_function = AR9XXX_ANI_ALL;
  if (ar9xxx_macver(hw) >= AR9XXX_SREV_AR9280 && ar9xxx_macver(hw) <= 0x1bf)
    hw->ani_function &= ~AR9XXX_ANI_NOISE_IMMUNITY_LEVEL;
  if (!ar9xxx_is_ar9003(hw)) hw->ani_function &= ~AR9XXX_ANI_MRC_CCK;
  hw->gen_timer_avail = hw->ani_function;

  hw->private_ops.load_init_arrays(hw);

  if (hw->is_pciexpress) {
    hw->ops.configure_pcie_power_save(hw, 0, 0);
  } else if (ar9xxx_is_ar5416(hw)) {
    static constexpr uint32_t serdes[] = {0x9248fc00, 0x24924924, 0x28000029,
                                          0x57160824, 0x25980579, 0x00000000,
                                          0x1aaabe40, 0xbe105554, 0x000e1007};
    for (uint32_t v : serdes) wr(hw, AR_SERDES, v);
    wr(hw, AR_SERDES2, 0);
  }

  if (!ar9xxx_is_ar9003(hw)) ar9287_load_cck_fir_arrays(hw);

  if (!register_self_test(hw)) return AR9XXX_ENODEV;

  int rc;
  if (!ar9xxx_is_ar9003(hw)) {
    rc = ar9002_read_radio_revision(hw);
    if (rc) return rc;
  }
  // The capabilities and the MAC address below are read from the calibration image, so this has to
  // succeed first.
  rc = ar9xxx_eeprom_attach(hw);
  if (rc) return rc;

  if (hw->private_ops.alloc_rf_banks) {
    rc = hw->private_ops.alloc_rf_banks(hw);
    if (rc) {
      if (hw->private_ops.free_rf_banks) hw->private_ops.free_rf_banks(hw);
      return rc;
    }
  }

  ar9xxx_ani_setup(hw);
  ar9xxx_ani_attach(hw);

  if (hw->private_ops.load_gain_arrays) hw->private_ops.load_gain_arrays(hw);

  rc = fill_cap_info(hw);
  if (rc) return rc;

  rc = read_mac_address(hw);
  if (rc) return rc;

  // Set last, so that ar9xxx_hw_detach puts only a fully attached chip to sleep.
  hw->common.state = AR9XXX_COMMON_INITIALIZED;
  hw->tx_trig_level = (ar9xxx_is_ar9285(hw) || ar9xxx_is_ar9271(hw)) ? 4 : 8;
  return 0;
}

void ar9xxx_hw_detach(ar9xxx_hw* hw) {
  if (hw->common.state == AR9XXX_COMMON_INITIALIZED) ar9xxx_set_power(hw, AR9XXX_PM_FULL_SLEEP);
  if (hw->private_ops.free_rf_banks) hw->private_ops.free_rf_banks(hw);
}

// ---- Power and reset ---------------------------------------------------------

bool ar9xxx_set_power(ar9xxx_hw* hw, uint32_t mode) {
  // A mode already in force costs no register access. The new mode is stored only after success,
  // so a failed wake-up is tried again on the next call.
  if (hw->power_mode == mode) return true;
  switch (mode) {
    case AR9XXX_PM_AWAKE:
      if (!set_power_awake(hw)) return false;
      break;
    case AR9XXX_PM_FULL_SLEEP:
      set_power_full_sleep(hw);
      break;
    default:
      return false;
  }
  hw->power_mode = mode;
  return true;
}

bool ar9xxx_set_reset(ar9xxx_hw* hw, uint32_t type) {
  if (ar9xxx_is_ar9003(hw)) {
    wr(hw, AR_WA, hw->pcie_workaround_value);
    udelay(10);
  }
  wr(hw, AR_RTC_FORCE_WAKE, AR_RTC_FORCE_WAKE_EN | AR_RTC_FORCE_WAKE_ON_INT);
  switch (type) {
    case AR9XXX_RESET_POWER_ON:
      return reset_power_on(hw);
    case AR9XXX_RESET_WARM:
    case AR9XXX_RESET_COLD:
      return reset_warm_cold(hw, type);
    default:
      return false;
  }
}

void ar9xxx_init_pll(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  // On the AR9485 the baseband PLL is set up field by field while bit 16 of DPLL2 is held, and
  // that bit is released at the end, with 1 ms to settle.
  if (ar9xxx_is_ar9485(hw)) {
    ar9xxx_set_bits(hw, AR_CH0_BB_DPLL2, 1u << 16);
    ar9xxx_write_field(hw, AR_CH0_BB_DPLL2, 0x7f << 19, 0x40);
    ar9xxx_write_field(hw, AR_CH0_BB_DPLL2, 0xfu << 26, 4);
    ar9xxx_write_field(hw, AR_CH0_BB_DPLL1, 0x1fu << 27, 5);
    ar9xxx_write_field(hw, AR_CH0_BB_DPLL1, 0x1ff << 18, 0x58);
    ar9xxx_write_field(hw, AR_CH0_BB_DPLL1, 0x3ffff, 0);
    ar9xxx_write_field(hw, AR_CH0_BB_DPLL2, 7 << 13, 1);
    ar9xxx_set_bits(hw, AR_CH0_BB_DPLL2, (1u << 30) | (1u << 18));
    ar9xxx_write_field(hw, AR_CH0_BB_DPLL3, 0x7f << 23, 6);
    ar9xxx_clear_bits(hw, AR_CH0_BB_DPLL2, 1u << 16);
    udelay(1000);
  }
  wr(hw, AR_RTC_PLL_CONTROL, hw->private_ops.pll_control_value(hw, chan));
  if (ar9xxx_is_ar9485(hw)) udelay(1000);
  if (ar9xxx_is_ar9271(hw)) {
    udelay(500);
    wr(hw, AR9271_RESET_POWER_DOWN_CONTROL, 0x304);
  }
  udelay(100);
  wr(hw, AR_RTC_SLEEP_CLK, AR_RTC_FORCE_DERIVED_CLK);
}

bool ar9xxx_phy_disable(ar9xxx_hw* hw) {
  if (!ar9xxx_set_reset(hw, AR9XXX_RESET_WARM)) return false;
  ar9xxx_init_pll(hw, nullptr);
  return true;
}

bool ar9xxx_disable(ar9xxx_hw* hw) {
  if (!ar9xxx_set_power(hw, AR9XXX_PM_AWAKE)) return false;
  if (!ar9xxx_set_reset(hw, AR9XXX_RESET_COLD)) return false;
  ar9xxx_init_pll(hw, nullptr);
  return true;
}

// ---- MAC timing ----------------------------------------------------------------

void ar9xxx_set_clock_rate(ar9xxx_hw* hw) {
  // The rate is in clocks per microsecond: ar9xxx_init_global_settings multiplies microseconds by
  // it, so it has to be set before that runs. Without a channel the rate is 22.
  const ar9xxx_channel* c = hw->curchan;
  uint32_t rate;
  if (!c)
    rate = 22;
  else if (ar9xxx_chan_is_2ghz(c))
    rate = 44;
  else
    rate = (hw->caps.hw_caps & AR9XXX_HW_CAP_FASTCLOCK) ? 44 : 40;
  hw->common.clockrate = rate;
}

void ar9xxx_set_station_mode(ar9xxx_hw* hw) {
  ar9xxx_clear_bits(hw, AR_CFG, 1u << 5);
  ar9xxx_reg_rmw(hw, AR_STA_ID1, AR_STA_ID1_KSRCHMODE, AR_STA_ID1_STA_AP | AR_STA_ID1_ADHOC);
}

void ar9xxx_init_global_settings(ar9xxx_hw* hw) {
  if (hw->misc_mode) ar9xxx_set_bits(hw, AR_PCU_MISC, hw->misc_mode);
  bool five = hw->curchan && ar9xxx_chan_is_5ghz(hw->curchan);
  uint32_t sifs = five ? 16 : 10;
  const uint32_t coverage_class = 0;
  uint32_t acktimeout = 3 * coverage_class + hw->slottime + sifs;
  if (hw->curchan && ar9xxx_chan_is_2ghz(hw->curchan)) acktimeout = 3 * coverage_class + 64;
  uint32_t clk = hw->common.clockrate;
  // Microseconds become clock counts: at a rate of 44 a slot of 20 gives 880 and the 2 GHz timeout
  // of 64 gives 2816. Values too large for their fields, 16 bits for the slot and 14 for the
  // timeout, are capped so that they cannot spill into neighbouring bits.
  uint32_t slot = hw->slottime * clk;
  wr(hw, AR_D_GBL_IFS_SLOT, slot > 0xffff ? 0xffff : slot);
  uint32_t ack = acktimeout * clk;
  if (ack > 0x3fff) ack = 0x3fff;
  ar9xxx_reg_rmw(hw, AR_TIME_OUT, ack | ack << 16, 0x3fff | 0x3fff << 16);
}

uint32_t ar9xxx_compute_tx_time(ar9xxx_hw* hw, uint32_t phy, uint32_t kbps, uint32_t frame_len,
                                uint16_t rateix, bool short_preamble) {
  if (kbps == 0) return 0;
  switch (phy) {
    case AR9XXX_CHAN_CCK: {
      uint32_t t = 106 + (short_preamble ? 0 : 96);
      // Bits over rate, in microseconds and rounded down: 100 bytes at 1000 kbit/s take 800 on top
      // of 202 with the long preamble, so 1002.
      return t + frame_len * 8 * 1000 / kbps;
    }
    case AR9XXX_CHAN_OFDM: {
      uint32_t bits = 22 + 8 * frame_len;
      uint32_t flags = hw->curchan ? hw->curchan->channel_flags : 0;
      uint32_t per, base, sym;
      if (flags & (1u << 15)) {  // quarter rate
        per = kbps * 16 / 1000;
        base = 144;
        sym = 16;
      } else if (flags & (1u << 14)) {  // half rate
        per = kbps / 125;
        base = 72;
        sym = 8;
      } else {
        per = kbps / 250;
        base = 36;
        sym = 4;
      }
      if (per == 0) return 0;
      // Rounded up to whole symbols: 100 bytes at 6000 kbit/s make 822 bits at 24 per symbol, so
      // 35 symbols and 36 + 4 * 35 = 176 us.
      uint32_t symbols = (bits + per - 1) / per;
      return base + sym * symbols;
    }
    default:
      return 0;
  }
}

// ---- Small register routines ---------------------------------------------------

bool ar9xxx_wait_register(ar9xxx_hw* hw, uint32_t reg, uint32_t mask, uint32_t val,
                          uint32_t timeout_us) {
  // The register is read at most timeout_us / 10 times; a timeout under 10 gives no read at all
  // and returns false. The time spent in the reads themselves comes on top.
  for (uint32_t i = 0; i < timeout_us / 10; i++) {
    if ((rd(hw, reg) & mask) == val) return true;
    udelay(10);
  }
  return false;
}

void ar9xxx_write_ini_column(ar9xxx_hw* hw, const ar9xxx_ini_array* array, uint32_t column,
                             unsigned* writecnt) {
  if (!array->cells || column >= array->columns) return;
  for (uint32_t r = 0; r < array->rows; r++) {
    wr(hw, ar9xxx_ini_cell(array, r, 0), ar9xxx_ini_cell(array, r, column));
    // The counter belongs to the caller and can run on over several arrays, so the 1 us pause
    // falls after every 64th write in total, not per array.
    if ((++*writecnt & 63) == 0) udelay(1);
  }
}

uint32_t ar9xxx_reverse_bits(uint32_t value, uint32_t n) {
  uint32_t r = 0;
  for (uint32_t i = 0; i < n; i++) {
    r = (r << 1) | (value & 1);
    value >>= 1;
  }
  return r;
}

void ar9xxx_channel_centers(ar9xxx_hw*, const ar9xxx_channel* chan,
                            ar9xxx_chan_centers* centers) {
  uint16_t f = chan->channel;
  if (!ar9xxx_chan_is_ht40(chan)) {
    centers->synth_center = centers->ctl_center = centers->ext_center = f;
    return;
  }
  // HT40 spans two 20 MHz halves with the synthesizer between them: control channel 2412 with the
  // extension above gives 2422 and 2432; with it below, 2437 gives 2427 and 2417.
  bool plus = chan->chan_mode & AR9XXX_CHAN_HT40PLUS;
  centers->synth_center = uint16_t(plus ? f + 10 : f - 10);
  centers->ctl_center = f;
  centers->ext_center = uint16_t(plus ? centers->synth_center + 10 : centers->synth_center - 10);
}

void ar9xxx_delta_slope_values(ar9xxx_hw*, uint32_t coef_scaled, uint32_t* coef_mantissa,
                               uint32_t* coef_exponent) {
  uint32_t e = 0;
  for (uint32_t b = 31; b > 0; b--) {
    if ((coef_scaled >> b) & 1) {
      e = b;
      break;
    }
  }
  // The exponent of the highest bit sits above 14 for every real channel;
  // smaller ones shift the other way rather than by a negative count.
  int sh = int(e) - 14;
  // Half of the last place is added before shifting. For 0x30000 the highest bit is 17, so sh is
  // 3, round is 4, the mantissa is 0x6000 and the exponent 5.
  uint32_t round = sh > 1 ? 1u << (sh - 1) : (sh == 1 ? 1 : 0);
  *coef_mantissa = sh >= 0 ? (coef_scaled + round) >> sh : coef_scaled << -sh;
  *coef_exponent = 22 - e;
}

uint16_t ar9xxx_regulatory_ctl(const ar9xxx_regulatory* reg, const ar9xxx_channel* chan) {
  unsigned band = chan->chan ? chan->chan->band : (ar9xxx_chan_is_2ghz(chan) ? 0 : 1);
  uint16_t ctl = ar9xxx_regulatory_band_ctl(reg, band);
  if (chan->chan_mode == AR9XXX_MODE_11B) {
    ctl |= 1;
  } else if (ar9xxx_chan_is_2ghz(chan)) {
    ctl |= 2;
  }
  return ctl;
}

void ar9xxx_set_tx_power_limit(ar9xxx_hw* hw, uint32_t limit, bool test) {
  ar9xxx_regulatory* reg = &hw->common.regulatory;
  // The limit is stored, capped at 63, even if no channel or EEPROM code is set yet; the power
  // registers are then left alone.
  reg->power_limit = uint16_t(limit < 63 ? limit : 63);
  ar9xxx_channel* c = hw->curchan;
  if (!c || !hw->eep_ops) return;
  uint32_t maxpow = c->chan ? 2u * c->chan->maxpower : 0;
  hw->eep_ops->set_txpower(hw, c, ar9xxx_regulatory_ctl(reg, c), 0, uint8_t(maxpow),
                           uint8_t(reg->power_limit), test);
}

void ar9xxx_write_bssid(ar9xxx_hw* hw) {
  const uint8_t* b = hw->common.curbssid;
  wr(hw, AR_BSS_ID0, b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24);
  wr(hw, AR_BSS_ID1, b[4] | b[5] << 8 | uint32_t(hw->common.curaid & 0x3fff) << 16);
}

void ar9xxx_set_mcast_filter(ar9xxx_hw* hw, uint32_t filter0, uint32_t filter1) {
  wr(hw, AR_MCAST_FIL0, filter0);
  wr(hw, AR_MCAST_FIL1, filter1);
}

uint32_t ar9xxx_get_default_antenna(ar9xxx_hw* hw) { return rd(hw, AR_DEF_ANTENNA) & 7; }

void ar9xxx_set_default_antenna(ar9xxx_hw* hw, uint32_t antenna) {
  wr(hw, AR_DEF_ANTENNA, antenna & 7);
}

uint32_t ar9xxx_get_rx_filter(ar9xxx_hw* hw) {
  uint32_t bits = rd(hw, AR_RX_FILTER);
  uint32_t phybits = rd(hw, AR_PHY_ERR);
  // Bits 8 and 13 of the filter are rebuilt from AR_PHY_ERR. ar9xxx_set_rx_filter maps bit 8 to
  // two error bits there, and either of them brings it back.
  if (phybits & (1u << 5)) bits |= 1u << 13;
  if (phybits & ((1u << 17) | (1u << 25))) bits |= 1u << 8;
  return bits;
}

void ar9xxx_set_rx_filter(ar9xxx_hw* hw, uint32_t bits) {
  wr(hw, AR_RX_FILTER, bits);
  uint32_t phybits = 0;
  if (bits & (1u << 13)) phybits |= 1u << 5;
  if (bits & (1u << 8)) phybits |= (1u << 17) | (1u << 25);
  wr(hw, AR_PHY_ERR, phybits);
  if (phybits)
    ar9xxx_set_bits(hw, AR_RXCFG, 1u << 4);
  else
    ar9xxx_clear_bits(hw, AR_RXCFG, 1u << 4);
}

void ar9xxx_set_mac_2040(ar9xxx_hw* hw) { wr(hw, AR_2040_MODE, 0); }

void ar9xxx_gpio_input(ar9xxx_hw* hw, uint32_t gpio) {
  ar9xxx_clear_bits(hw, gpio_oe_reg(hw), 3u << (2 * gpio));
}

uint32_t ar9xxx_gpio_read(ar9xxx_hw* hw, uint32_t gpio) {
  if (gpio >= hw->caps.num_gpio_pins) return 0xffffffff;
  uint32_t in = rd(hw, gpio_in_reg(hw));
  uint32_t v;
  // The tests run from special to general, as a newer version also meets the older comparisons.
  // The shift brings pin 0 to bit 0; on the AR9287 pin 3 is bit 14 of the register.
  if (ar9xxx_is_ar9003(hw))
    v = in & 0x1ffff;
  else if (ar9xxx_is_ar9271(hw))
    v = in >> 16;
  else if (ar9xxx_macver(hw) >= AR9XXX_SREV_AR9287)
    v = (in >> 11) & 0x7ff;
  else if (ar9xxx_macver(hw) >= AR9XXX_SREV_AR9285)
    v = (in >> 12) & 0xfff;
  else if (ar9xxx_is_ar9280(hw))
    v = (in >> 10) & 0x3ff;
  else
    v = (in >> 14) & 0x3fff;
  return (v >> gpio) & 1;
}

uint32_t ar9xxx_pll_sqsum(ar9xxx_hw* hw) {
  ar9xxx_clear_bits(hw, AR_CH0_BB_DPLL3, 1u << 30);
  udelay(100);
  ar9xxx_set_bits(hw, AR_CH0_BB_DPLL3, 1u << 30);
  // Bounded: a PLL measurement that never finishes reads as the largest
  // square sum, which the PLL check counts as a bad reading.
  unsigned i;
  // Waits up to 1000 * 100 us, so 100 ms, for bit 3. The timeout value 0xfffff is the most the
  // 20-bit result can hold.
  for (i = 0; i < 1000 && !(rd(hw, AR_CH0_BB_DPLL4) & 8); i++) udelay(100);
  if (i == 1000) return 0xfffff;
  return (rd(hw, AR_CH0_BB_DPLL3) >> 3) & 0xfffff;
}

// ---- Plain memory-mapped register access ------------------------------------------

namespace {
uint32_t mmio_read(ar9xxx_hw* hw, uint32_t reg) { return readl(io_at(hw->regs, reg)); }
void mmio_write(ar9xxx_hw* hw, uint32_t value, uint32_t reg) { writel(value, io_at(hw->regs, reg)); }
uint32_t mmio_rmw(ar9xxx_hw* hw, uint32_t reg, uint32_t set, uint32_t clr) {
  // Clearing comes before setting, so a bit in both masks ends up set. The value written is
  // returned without reading it back.
  uint32_t v = (mmio_read(hw, reg) & ~clr) | set;
  mmio_write(hw, v, reg);
  return v;
}
}  // namespace

constinit const ar9xxx_reg_ops ar9xxx_mmio_reg_ops = {
    mmio_read, nullptr, mmio_write, nullptr, nullptr, mmio_rmw,
};

}  // namespace zuvo
