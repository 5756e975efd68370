// AR9002 family (every chip below the AR9003 family): the initial-value
// tables chosen for the chip and its EEPROM, the PCIe power-save sequence,
// and the routines the core calls directly during attach and reset (radio
// revision, asynchronous FIFO, WEP aggregation, AR9271 ANI registers, the
// AR9287 CCK FIR tables).
#include "drivers/wireless/ar9002_hw.h"

#include "core/timer.h"
#include "drivers/wireless/ar9002_mac.h"
#include "drivers/wireless/ar9002_phy.h"
#include "drivers/wireless/ar9xxx_initvals.h"

namespace zuvo {

namespace {

// Picks the register tables that suit a chip and runs the short register sequences its attach and
// reset need. ar9002_attach only installs function pointers in hw; the tables arrive later, when
// the core calls the loaders, which fill the shared hw->ini slots. The initial-value loader resets
// the slots first, so the gain and CCK FIR loaders have to run after it. The PCIe power-save and
// ANI routines then write registers straight from those slots, while the FIFO and WEP routines
// depend only on the chip and its revision.
enum : uint32_t {
  AR_TIME_OUT = 0x8014,
  AR_USEC = 0x801c,
  AR_D_GBL_IFS_SIFS = 0x1030,
  AR_D_GBL_IFS_SLOT = 0x1070,
  AR_D_GBL_IFS_EIFS = 0x10b0,
  AR_WA = 0x4004,
  AR_PCIE_PM_CTRL = 0x4014,
  AR_AHB_MODE = 0x4024,
  AR_SERDES = 0x4040,
  AR_SERDES2 = 0x4044,
  AR_AN_TOP1 = 0x7868,
  AR_PCU_MISC_MODE2 = 0x8344,
  AR_MAC_PCU_ASYNC_FIFO_REG3 = 0x8358,
  AR_MAC_PCU_LOGIC_ANALYZER = 0x8264,
  AR_PHY = 0x9800,
  AR_PHY_ANALOG_SWAP_SEQ = 0x98d8,
  AR_PHY_BANK_READ = 0x9880,
  AR_PHY_RADIO_REV = 0x9c00,
  AR_PHY_MODE_ASYNCFIFO = 0xa200,
  AR_PHY_ANI_CCK = 0xa208,

  AR_PCIE_PM_CTRL_ENA = 1u << 19,
  AR_AN_TOP1_DACIPMODE = 7,
};

uint32_t rd(ar9xxx_hw* hw, uint32_t reg) { return ar9xxx_reg_read(hw, reg); }
void wr(ar9xxx_hw* hw, uint32_t reg, uint32_t v) { ar9xxx_reg_write(hw, reg, v); }

void set(ar9xxx_hw* hw, ar9xxx_ini_kind kind, const ar9xxx_ini_array& a) { hw->ini[kind] = a; }

uint32_t eep(ar9xxx_hw* hw, uint32_t id) { return ar9xxx_eep_param(hw, id); }

// Gate shared by the asynchronous FIFO and WEP aggregation routines, which return without touching
// a register when it is false. Callers therefore need no chip test of their own.
bool async_fifo_chip(ar9xxx_hw* hw) {
  return ar9xxx_is_ar9287(hw) && hw->hw_version.mac_rev >= 3;
}

// Compares the whole three-bit field with 1, so a field value of 3 or 5 is false although its
// lowest bit is set.
bool dac_ip_mode(ar9xxx_hw* hw) { return (rd(hw, AR_AN_TOP1) & AR_AN_TOP1_DACIPMODE) == 1; }

void ar9002_load_init_arrays(ar9xxx_hw* hw) {
  uint32_t v = ar9xxx_macver(hw);
  // Resets each slot so that no table from an earlier load survives in one the chosen branch does
  // not set.
  for (ar9xxx_ini_array& a : hw->ini) a = {};
  // The version tests below are lower bounds and must run from newest to oldest; otherwise an
  // AR9287 would take the AR9280 tables. The AR9271 has its own test in front so that no bound can
  // claim it first.
  if (ar9xxx_is_ar9271(hw)) {
    set(hw, AR9XXX_INI_MODES, ar9271_modes);
    set(hw, AR9XXX_INI_COMMON, ar9271_common);
    // The AR9271's CCK filter coefficients are the AR9287's. Its revision-0
    // extra modes are two register settings the initial-value writer makes
    // itself; that slot stays empty.
    set(hw, AR9XXX_INI_CCK_FIR_NORMAL, ar9287_cck_fir_normal);
    set(hw, AR9XXX_INI_CCK_FIR_JAPAN_2484, ar9287_cck_fir_2484);
    set(hw, AR9XXX_INI_MODES_AR9271_ANI, ar9271_ani);
    set(hw, AR9XXX_INI_MODES_HIGH_POWER_TXGAIN_AR9271, ar9271_tx_gain_high_power);
    set(hw, AR9XXX_INI_MODES_NORMAL_POWER_TXGAIN_AR9271, ar9271_tx_gain_normal);
  } else if (v >= AR9XXX_SREV_AR9287) {
    set(hw, AR9XXX_INI_MODES, ar9287_modes);
    set(hw, AR9XXX_INI_COMMON, ar9287_common);
    set(hw, AR9XXX_INI_PCIE_SERDES, ar9280_pcie_serdes);
  } else if (v >= AR9XXX_SREV_AR9285) {
    set(hw, AR9XXX_INI_MODES, ar9285_modes);
    set(hw, AR9XXX_INI_COMMON, ar9285_common);
    set(hw, AR9XXX_INI_PCIE_SERDES, ar9280_pcie_serdes);
  } else if (v >= AR9XXX_SREV_AR9280) {
    set(hw, AR9XXX_INI_MODES, ar9280_modes);
    set(hw, AR9XXX_INI_COMMON, ar9280_common);
    set(hw, AR9XXX_INI_PCIE_SERDES, ar9280_pcie_serdes);
    set(hw, AR9XXX_INI_MODES_ADDITIONAL, ar9280_fast_clock);
  } else {
    bool ar9160 = v >= AR9XXX_SREV_AR9160;
    set(hw, AR9XXX_INI_MODES, ar9160 ? ar9160_modes : ar5416_modes);
    set(hw, AR9XXX_INI_COMMON, ar9160 ? ar9160_common : ar5416_common);
    // The radio banks. Bank 6 is written from its TPC table only (the two
    // bank-6 tables share their register column); the plain bank-6 slot
    // stays empty.
    set(hw, AR9XXX_INI_BB_RFGAIN, ar5416_rf_gain);
    set(hw, AR9XXX_INI_BANK0, ar5416_bank0);
    set(hw, AR9XXX_INI_BANK1, ar5416_bank1);
    set(hw, AR9XXX_INI_BANK2, ar5416_bank2);
    set(hw, AR9XXX_INI_BANK3, ar5416_bank3);
    set(hw, AR9XXX_INI_BANK6_TPC, ar5416_bank6_tpc);
    set(hw, AR9XXX_INI_BANK7, ar5416_bank7);
    // The AR9160 has two ADDAC tables: revision 1 alone takes the rev1 table, and other revisions
    // take the common one.
    if (!ar9160)
      set(hw, AR9XXX_INI_ADDAC, ar5416_addac);
    else
      set(hw, AR9XXX_INI_ADDAC, hw->hw_version.mac_rev == 1 ? ar9160_addac_rev1 : ar9160_addac);
  }
}

// Chips older than the AR9280 match no branch and keep empty gain slots. Of the others, the AR9285
// branch sets a transmit table only.
void ar9002_load_gain_arrays(ar9xxx_hw* hw) {
  uint32_t v = ar9xxx_macver(hw);
  if (v >= AR9XXX_SREV_AR9287) {
    set(hw, AR9XXX_INI_MODES_RXGAIN, ar9287_rx_gain);
    set(hw, AR9XXX_INI_MODES_TXGAIN, ar9287_tx_gain);
  } else if (ar9xxx_is_ar9280(hw)) {
    uint32_t minor = eep(hw, AR9XXX_EEP_MINOR_REV);
    const ar9xxx_ini_array* rx = &ar9280_rx_gain_default;
    // The EEPROM gain types are consulted only from a given minor revision on: 17 for receive, 19
    // for transmit. Minor 18 with both types equal to 1 thus gives the 13 dB receive table but the
    // default transmit table. A receive type other than 0 or 1 also keeps the default.
    if (minor >= 17) {
      uint32_t type = eep(hw, AR9XXX_EEP_RXGAIN_TYPE);
      if (type == 0)
        rx = &ar9280_rx_gain_23db;
      else if (type == 1)
        rx = &ar9280_rx_gain_13db;
    }
    set(hw, AR9XXX_INI_MODES_RXGAIN, *rx);
    bool high = minor >= 19 && eep(hw, AR9XXX_EEP_TXGAIN_TYPE) == 1;
    set(hw, AR9XXX_INI_MODES_TXGAIN, high ? ar9280_tx_gain_high_power : ar9280_tx_gain_default);
  } else if (v >= AR9XXX_SREV_AR9285) {
    bool high = eep(hw, AR9XXX_EEP_TXGAIN_TYPE) == 1;
    // Two independent choices, the EEPROM power type and the DAC mode read from the chip, select
    // one of four tables.
    bool second = dac_ip_mode(hw);
    const ar9xxx_ini_array* tx;
    if (high)
      tx = second ? &ar9285_tx_gain_high_power_xe2 : &ar9285_tx_gain_high_power;
    else
      tx = second ? &ar9285_tx_gain_normal_xe2 : &ar9285_tx_gain_normal;
    set(hw, AR9XXX_INI_MODES_TXGAIN, *tx);
  }
}

// A nonzero restore skips the SERDES programming and its delay; power_off then selects one of two
// paths. Powering off clears the PM enable bit before changing AR_WA, and powering on writes AR_WA
// before setting the bit, so AR_WA is changed while that bit is clear on the way down and before
// it is set on the way up.
void ar9002_configure_pcie_power_save(ar9xxx_hw* hw, int restore, int power_off) {
  if (!hw->is_pciexpress) return;
  if (!restore) {
    if (ar9xxx_is_ar9280_or_later(hw)) {
      const ar9xxx_ini_array* a = &hw->ini[AR9XXX_INI_PCIE_SERDES];
      // Column 0 is the register and column 1 its value. A table with fewer than two columns has
      // no values, so nothing is written.
      for (uint32_t r = 0; a->columns >= 2 && r < a->rows; r++)
        wr(hw, ar9xxx_ini_cell(a, r, 0), ar9xxx_ini_cell(a, r, 1));
    } else {
      static constexpr uint32_t serdes[] = {0x9248fc00, 0x24924924, 0x28000039,
                                            0x53160824, 0xe5980579, 0x001defff,
                                            0x1aaabe40, 0xbe105554, 0x000e3007};
      // All nine words go to the same register, so the array is an ordered sequence and must not
      // be sorted or shortened.
      for (uint32_t v : serdes) wr(hw, AR_SERDES, v);
      wr(hw, AR_SERDES2, 0);
    }
    udelay(1000);
  }
  uint32_t v;
  if (power_off) {
    ar9xxx_clear_bits(hw, AR_PCIE_PM_CTRL, AR_PCIE_PM_CTRL_ENA);
    // This path edits the current AR_WA value and keeps its other bits, whereas the power-on path
    // replaces the whole register with a constant.
    v = rd(hw, AR_WA);
    if (ar9xxx_is_ar9280(hw) || ar9xxx_is_ar9285(hw) || ar9xxx_is_ar9287(hw)) v &= ~0xc0u;
    if (ar9xxx_is_ar9280(hw))
      v |= 0x400000;
    else if (ar9xxx_macver(hw) >= AR9XXX_SREV_AR9285 && dac_ip_mode(hw))
      v |= 0x800000;
    wr(hw, AR_WA, v);
    return;
  }
  if (ar9xxx_is_ar9285(hw) || ar9xxx_is_ar9271(hw) || ar9xxx_is_ar9287(hw))
    v = 0x4a050b;
  else if (ar9xxx_is_ar9280(hw))
    v = 0x40073b;
  else
    v = 0x73f;
  // Puts back the two bits the power-off path cleared. An AR9285 in the DAC mode ends with
  // 0x4a050b | 0xc0 | 0x800000 = 0xca05cb.
  if (ar9xxx_is_ar9285(hw) || ar9xxx_is_ar9287(hw)) v |= 0xc0;
  if (ar9xxx_macver(hw) >= AR9XXX_SREV_AR9285 && dac_ip_mode(hw)) v |= 0x800000;
  wr(hw, AR_WA, v);
  ar9xxx_set_bits(hw, AR_PCIE_PM_CTRL, AR_PCIE_PM_CTRL_ENA);
}

}  // namespace

// The initial-value loader leaves these two slots empty for an AR9287, yet set_channel writes one
// of them on each 2 GHz channel change, so this has to run before the first such change.
void ar9287_load_cck_fir_arrays(ar9xxx_hw* hw) {
  if (ar9xxx_macver(hw) < AR9XXX_SREV_AR9287) return;
  set(hw, AR9XXX_INI_CCK_FIR_NORMAL, ar9287_cck_fir_normal);
  set(hw, AR9XXX_INI_CCK_FIR_JAPAN_2484, ar9287_cck_fir_2484);
}

int ar9002_read_radio_revision(ar9xxx_hw* hw) {
  wr(hw, AR_PHY, 7);
  wr(hw, AR_PHY_ANALOG_SWAP_SEQ, 0x7058);
  for (int i = 0; i < 8; i++) wr(hw, AR_PHY_BANK_READ, 0x10000);
  uint32_t v = (rd(hw, AR_PHY_RADIO_REV) >> 24) & 0xff;
  // Swapping the nibbles and then reversing all eight bits leaves each nibble in place with its
  // own bits reversed: a raw 0x30 becomes 0x03 and then 0xc0.
  v = ((v & 0xf0) >> 4) | ((v & 0x0f) << 4);
  v = ar9xxx_reverse_bits(v, 8);
  // The high nibble decides. Zero is recorded as 0xc0 whatever the low nibble holds, 0xc to 0xf
  // are stored whole (0xd2 stays 0xd2), and anything else fails with analog5g_rev unchanged.
  switch (v & 0xf0) {
    case 0x00:
      hw->hw_version.analog5g_rev = 0xc0;
      return 0;
    case 0xc0: case 0xd0: case 0xe0: case 0xf0:
      hw->hw_version.analog5g_rev = uint16_t(v);
      return 0;
    default:
      return AR9XXX_EOPNOTSUPP;
  }
}

void ar9002_enable_async_fifo(ar9xxx_hw* hw) {
  if (!async_fifo_chip(hw)) return;
  ar9xxx_set_bits(hw, AR_MAC_PCU_ASYNC_FIFO_REG3, 0x400);
  ar9xxx_set_bits(hw, AR_PHY_MODE_ASYNCFIFO, 0x80);
  // Bit 31 is pulsed low and then left high, after both FIFO mode bits have been set.
  ar9xxx_clear_bits(hw, AR_MAC_PCU_ASYNC_FIFO_REG3, 1u << 31);
  ar9xxx_set_bits(hw, AR_MAC_PCU_ASYNC_FIFO_REG3, 1u << 31);
}

void ar9002_update_async_fifo(ar9xxx_hw* hw) {
  if (!async_fifo_chip(hw)) return;
  // These five are whole-register writes: they discard timing programmed earlier, and a later
  // write to the same registers discards them.
  wr(hw, AR_D_GBL_IFS_SIFS, 0x3ab);
  wr(hw, AR_D_GBL_IFS_SLOT, 0x420);
  wr(hw, AR_D_GBL_IFS_EIFS, 0xa5eb);
  wr(hw, AR_TIME_OUT, 0x16001d56);
  wr(hw, AR_USEC, 0x12e00074);
  ar9xxx_set_bits(hw, AR_MAC_PCU_LOGIC_ANALYZER, 1u << 29);
  ar9xxx_write_field(hw, AR_AHB_MODE, 0xc0, 3);
}

void ar9002_enable_wep_aggregation(ar9xxx_hw* hw) {
  if (!async_fifo_chip(hw)) return;
  ar9xxx_set_bits(hw, AR_PCU_MISC_MODE2, 1u << 17);
}

void ar9002_load_ani_registers(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  uint32_t col = ar9002_modes_column(chan);
  // Column 0 of a table holds register addresses, so 0 can double as "no column for this mode".
  if (!col) return;
  const ar9xxx_ini_array* a = &hw->ini[AR9XXX_INI_MODES_AR9271_ANI];
  // Also stops chips whose ANI slot was never filled.
  if (a->columns <= col) return;
  for (uint32_t r = 0; r < a->rows; r++) {
    uint32_t reg = ar9xxx_ini_cell(a, r, 0);
    uint32_t v = ar9xxx_ini_cell(a, r, col);
    // Only the low six bits of this register come from the table. With 0x12345 in the register and
    // 0x7a in the table, 0x1237a is written.
    if (reg == AR_PHY_ANI_CCK) v = (rd(hw, reg) & ~0x3fu) | (v & 0x3f);
    wr(hw, reg, v);
  }
}

uint32_t ar9002_modes_column(const ar9xxx_channel* chan) {
  switch (chan->chan_mode) {
    case AR9XXX_MODE_11A: case AR9XXX_MODE_11NA_HT20:
      return 1;
    case AR9XXX_MODE_11NA_HT40PLUS: case AR9XXX_MODE_11NA_HT40MINUS:
      return 2;
    case AR9XXX_MODE_11NG_HT40PLUS: case AR9XXX_MODE_11NG_HT40MINUS:
      return 3;
    case AR9XXX_MODE_11B: case AR9XXX_MODE_11G: case AR9XXX_MODE_11NG_HT20:
      return 4;
    default:
      return 0;
  }
}

void ar9002_attach(ar9xxx_hw* hw) {
  hw->private_ops.load_init_arrays = ar9002_load_init_arrays;
  hw->private_ops.load_gain_arrays = ar9002_load_gain_arrays;
  hw->ops.configure_pcie_power_save = ar9002_configure_pcie_power_save;
  // The AR5008 operations go in first as the base, and the AR9002 ones then replace some of them
  // on AR9280 and later. In the reverse order the base would overwrite the replacements.
  ar5008_phy_attach(hw);
  if (ar9xxx_is_ar9280_or_later(hw)) ar9002_phy_attach(hw);
  ar9002_calibration_attach(hw);
  ar9002_mac_attach(hw);
}

}  // namespace zuvo
