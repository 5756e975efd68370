// AR9003 family (AR9300, AR9485): attach, the four-group initial-value and
// gain tables chosen for the chip and its EEPROM, and PCIe power save.
#include "drivers/wireless/ar9003_hw.h"

#include "drivers/wireless/ar9003_mac.h"
#include "drivers/wireless/ar9xxx_eeprom.h"
#include "drivers/wireless/ar9xxx_initvals.h"

namespace zuvo {

namespace {

// Fills in the AR9003 operation hooks and supplies three of them: two choose register tables for
// hw->ini and one programs PCIe power save. Attach stores function pointers, so the tables are
// picked later, when the hooks run. The initial-value hook wipes hw->ini before filling it, so the
// gain hook has to run after it. The power-save hook reads the SerDes tables that the
// initial-value hook left there.
enum : uint32_t { AR_WA = 0x4004, AR_PCIE_PM_CTRL = 0x4014, AR_PCIE_PM_CTRL_ENA = 1u << 19 };

bool ar9485_rev1(ar9xxx_hw* hw) { return ar9xxx_is_ar9485(hw) && hw->hw_version.mac_rev == 1; }

// Kinds that the chosen branch does not assign stay empty after the reset, such as SOC_POST on the
// AR9485 branch. ar9003_write_ini_table skips a table without cells or rows, so such gaps are
// harmless there.
void ar9003_load_init_arrays(ar9xxx_hw* hw) {
  ar9xxx_ini_array* ini = hw->ini;
  for (unsigned k = 0; k < AR9XXX_INI_KINDS; k++) ini[k] = {};
  if (ar9485_rev1(hw)) {
    ini[AR9XXX_INI_MAC_CORE] = ar9485_mac_core;
    ini[AR9XXX_INI_MAC_POST] = ar9485_mac_post;
    ini[AR9XXX_INI_BB_PRE] = ar9485_baseband_pre;
    ini[AR9XXX_INI_BB_CORE] = ar9485_baseband_core;
    ini[AR9XXX_INI_BB_POST] = ar9485_baseband_post;
    ini[AR9XXX_INI_RADIO_CORE] = ar9485_radio_core;
    ini[AR9XXX_INI_RADIO_POST] = ar9485_radio_post;
    ini[AR9XXX_INI_SOC_PRE] = ar9485_soc_pre;
    ini[AR9XXX_INI_PCIE_SERDES] = ar9485_pcie_serdes;
    // Both SerDes kinds hold the same table, so power_off does not change what
    // ar9003_configure_pcie_power_save writes.
    ini[AR9XXX_INI_PCIE_SERDES_LOW_POWER] = ar9485_pcie_serdes;
  } else {
    ini[AR9XXX_INI_MAC_CORE] = ar9300_mac_core;
    ini[AR9XXX_INI_MAC_POST] = ar9300_mac_post;
    ini[AR9XXX_INI_BB_CORE] = ar9300_baseband_core;
    ini[AR9XXX_INI_BB_POST] = ar9300_baseband_post;
    ini[AR9XXX_INI_RADIO_CORE] = ar9300_radio_core;
    ini[AR9XXX_INI_RADIO_POST] = ar9300_radio_post;
    ini[AR9XXX_INI_SOC_PRE] = ar9300_soc_pre;
    ini[AR9XXX_INI_SOC_POST] = ar9300_soc_post;
    ini[AR9XXX_INI_MODES_ADDITIONAL] = ar9300_fast_clock;
    ini[AR9XXX_INI_PCIE_SERDES] = ar9300_pcie_serdes;
    ini[AR9XXX_INI_PCIE_SERDES_LOW_POWER] = ar9300_pcie_serdes;
  }
}

void ar9003_load_gain_arrays(ar9xxx_hw* hw) {
  uint8_t tx = ar9300_eeprom_tx_gain_type(hw), rx = ar9300_eeprom_rx_gain_type(hw);
  // Keeps the index inside the four-entry arrays below: an EEPROM value of 5 is treated as type 0.
  if (tx > 3) tx = 0;
  if (ar9485_rev1(hw)) {
    // Type 2 shares the type 0 table on this chip.
    static const ar9xxx_ini_array* const txt[] = {&ar9485_tx_gain_type0, &ar9485_tx_gain_type1,
                                                  &ar9485_tx_gain_type0, &ar9485_tx_gain_type3};
    hw->ini[AR9XXX_INI_MODES_TXGAIN] = *txt[tx];
    hw->ini[AR9XXX_INI_MODES_RXGAIN] = ar9485_rx_gain;
  } else {
    static const ar9xxx_ini_array* const txt[] = {&ar9300_tx_gain_type0, &ar9300_tx_gain_type1,
                                                  &ar9300_tx_gain_type2, &ar9300_tx_gain_type3};
    hw->ini[AR9XXX_INI_MODES_TXGAIN] = *txt[tx];
    hw->ini[AR9XXX_INI_MODES_RXGAIN] = rx == 1 ? ar9300_rx_gain_type1 : ar9300_rx_gain;
  }
}

// A nonzero restore skips the power-management enable and the workaround register and rewrites
// just the SerDes rows.
void ar9003_configure_pcie_power_save(ar9xxx_hw* hw, int restore, int power_off) {
  if (!hw->is_pciexpress) return;
  if (!restore) {
    ar9xxx_set_bits(hw, AR_PCIE_PM_CTRL, AR_PCIE_PM_CTRL_ENA);
    ar9xxx_reg_write(hw, AR_WA, hw->pcie_workaround_value);
  }
  const ar9xxx_ini_array* a =
      &hw->ini[power_off ? AR9XXX_INI_PCIE_SERDES : AR9XXX_INI_PCIE_SERDES_LOW_POWER];
  // An empty table, or one without a value column, writes nothing.
  for (uint32_t r = 0; a->cells && a->columns >= 2 && r < a->rows; r++)
    ar9xxx_reg_write(hw, ar9xxx_ini_cell(a, r, 0), ar9xxx_ini_cell(a, r, 1));
}

}  // namespace

void ar9003_attach(ar9xxx_hw* hw) {
  hw->private_ops.load_init_arrays = ar9003_load_init_arrays;
  hw->private_ops.load_gain_arrays = ar9003_load_gain_arrays;
  hw->ops.configure_pcie_power_save = ar9003_configure_pcie_power_save;
  ar9003_phy_attach(hw);
  ar9003_calibration_attach(hw);
  ar9003_mac_attach(hw);
}

}  // namespace zuvo
