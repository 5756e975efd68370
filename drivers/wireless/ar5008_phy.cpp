// AR5008 PHY (AR5416, AR5418, AR9160 with their separate radio): the
// baseband and radio operations of the private operation table, most of
// which the single-chip AR9002 PHY reuses.
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/wireless/ar9002_hw.h"
#include "drivers/wireless/ar9002_phy.h"
#include "drivers/wireless/ar9xxx_eeprom.h"
#include "drivers/wireless/ar9xxx_reset.h"

namespace zuvo {

namespace {

// Supplies the baseband and radio routines that ar5008_phy_attach installs in hw->private_ops,
// through which they are then called. write_init_values does the main load: register tables for
// the channel's mode, then channel registers, chain masks, transmit power and RF banks. The banks
// are built in host buffers, so alloc_rf_banks must come first, and bank 6 is shared state that
// both write_rf_banks and ar5008_set_channel edit and send. ar5008_set_channel also records
// hw->curchan, which the bus-release, ANI and noise-floor routines read.
enum : uint32_t {
  AR_PHY_BASE = 0x9800,
  AR_PHY_TURBO = 0x9804,
  AR_PHY_TIMING3 = 0x9814,
  AR_PHY_ACTIVE = 0x981c,
  AR_PHY_RF_CTL3 = 0x9828,
  AR_PHY_SPECTRAL_SCAN = 0x9910,
  AR_PHY_ADC_SERIAL_CTL = 0x9830,
  AR_PHY_DESIRED_SZ = 0x9850,
  AR_PHY_FIND_SIG = 0x9858,
  AR_PHY_AGC_CTL1 = 0x985c,
  AR_PHY_SFCORR = 0x9868,
  AR_PHY_SFCORR_LOW = 0x986c,
  AR_PHY_RF_CTL = 0x98dc,
  AR_PHY_RX_DELAY = 0x9914,
  AR_PHY_TIMING_CTRL4 = 0x9920,
  AR_PHY_TIMING5 = 0x9924,
  AR_PHY_SPUR_REG = 0x994c,
  AR_PHY_RFBUS_REQ = 0x997c,
  AR_PHY_TIMING11 = 0x99a0,
  AR_PHY_RX_CHAINMASK = 0x99a4,
  AR_PHY_SFCORR_EXT = 0x99c0,
  AR_PHY_HALFGI = 0x99d0,
  AR_PHY_HEAVY_CLIP = 0x99ec,
  AR_PHY_RFBUS_GRANT = 0x9c20,
  AR_PHY_MODE = 0xa200,
  AR_PHY_CCK_TX_CTRL = 0xa204,
  AR_PHY_CCK_DETECT = 0xa208,
  AR_PHY_SPUR_ENA = 0xa22c,
  AR_PHY_ANALOG_SWAP = 0xa268,
  AR_PHY_CAL_CHAINMASK = 0xa39c,
  AR_PHY_CHAIN_SWAP = 0x832c,
  AR_PCU_MISC_MODE2 = 0x8344,
  AR_DIAG_SW = 0x8048,
  AR_TIMER_2040 = 0x0064,
  AR_TIMER_2040_B = 0x006c,
  AR_AN_TOP2 = 0x7894,

  AR_PHY_CCK_JAPAN = 1u << 4,
  AR_PHY_TX_END_TO_ADC_ON = 0xff000000,
  AR_PHY_SPECTRAL_SCAN_ENA = 1,
  AR_PHY_FC_DYN2040_EN = 0x800,
  AR_DIAG_OVERRIDE = 0x2000020,
  AR_AN_TOP2_PWDCLKIND = 1u << 22,
};

uint32_t rd(ar9xxx_hw* hw, uint32_t reg) { return ar9xxx_reg_read(hw, reg); }
void wr(ar9xxx_hw* hw, uint32_t reg, uint32_t v) { ar9xxx_reg_write(hw, reg, v); }
uint32_t eep(ar9xxx_hw* hw, uint32_t id) { return ar9xxx_eep_param(hw, id); }
// Needs both a 5 GHz channel and the capability bit. set_rf_mode and write_init_values share this
// test, so the mode bits and the additional table go together.
bool fast_clock_5g(ar9xxx_hw* hw, const ar9xxx_channel* c) {
  return ar9xxx_chan_is_5ghz(c) && (hw->caps.hw_caps & AR9XXX_HW_CAP_FASTCLOCK);
}

// ---- RF banks ----------------------------------------------------------------

uint32_t bank_cells(const ar9xxx_ini_array& a) { return a.rows; }

// Column 0 of a table holds register addresses and the later columns hold values. An absent table
// or column leaves dst untouched; otherwise dst needs room for a->rows cells.
void copy_ini_column(uint32_t* dst, const ar9xxx_ini_array* a, uint32_t column) {
  if (!a->cells || column >= a->columns) return;
  for (uint32_t r = 0; r < a->rows; r++) dst[r] = ar9xxx_ini_cell(a, r, column);
}

// Takes the registers from column 0 and the values from bank, so an edited bank still goes to the
// table's addresses. writecnt carries over between calls and brings a pause after every 64th
// write.
void write_rf_bank(ar9xxx_hw* hw, const ar9xxx_ini_array* a, const uint32_t* bank,
                   unsigned* writecnt) {
  if (!a->cells || !bank) return;
  for (uint32_t r = 0; r < a->rows; r++) {
    wr(hw, ar9xxx_ini_cell(a, r, 0), bank[r]);
    if ((++*writecnt & 63) == 0) udelay(1);
  }
}

// Bank 6 is filled from the TPC table and written with either table, so its
// buffer covers the larger of the two.
uint32_t bank6_cells(ar9xxx_hw* hw) {
  uint32_t a = hw->ini[AR9XXX_INI_BANK6].rows, b = hw->ini[AR9XXX_INI_BANK6_TPC].rows;
  return a > b ? a : b;
}

// An absent table has 0 rows but still gets one cell, so a null result means that memory ran out.
uint32_t* zalloc_cells(uint32_t cells) {
  return static_cast<uint32_t*>(heap_zalloc(4 * size_t(cells ? cells : 1)));
}

// slots and cells run in the same order and must be changed together. The slots should be empty on
// entry, because they are stored over without being freed.
int alloc_rf_banks(ar9xxx_hw* hw) {
  ar9xxx_rf_banks& b = hw->rf_banks;
  const ar9xxx_ini_array* ini = hw->ini;
  const ar9xxx_ini_array& addac = ini[AR9XXX_INI_ADDAC];
  uint32_t** slots[] = {&b.bank0, &b.bank1, &b.bank2, &b.bank3, &b.bank6,
                        &b.bank6_tpc, &b.bank7, &b.addac, &b.bank6_temp};
  const uint32_t cells[] = {bank_cells(ini[AR9XXX_INI_BANK0]), bank_cells(ini[AR9XXX_INI_BANK1]),
                            bank_cells(ini[AR9XXX_INI_BANK2]), bank_cells(ini[AR9XXX_INI_BANK3]),
                            bank6_cells(hw), bank_cells(ini[AR9XXX_INI_BANK6_TPC]),
                            bank_cells(ini[AR9XXX_INI_BANK7]), addac.rows * addac.columns,
                            bank6_cells(hw)};
  for (unsigned i = 0; i < 9; i++) {
    uint32_t* p = zalloc_cells(cells[i]);
    // Buffers obtained so far stay in hw->rf_banks, where free_rf_banks can release them.
    if (!p) return AR9XXX_ENOMEM;
    *slots[i] = p;
  }
  return 0;
}

// Clears each slot after freeing it, so the null checks in write_rf_banks and ar5008_set_channel
// notice that the buffers are gone.
void free_rf_banks(ar9xxx_hw* hw) {
  ar9xxx_rf_banks& b = hw->rf_banks;
  uint32_t** slots[] = {&b.bank0, &b.bank1, &b.bank2, &b.bank3, &b.bank6,
                        &b.bank6_tpc, &b.bank7, &b.addac, &b.bank6_temp};
  for (uint32_t** s : slots) {
    heap_free(*s);
    *s = nullptr;
  }
}

// Refills the banks from their tables, patches bank 6 from the EEPROM and sends them. AR9280 and
// later have nothing to load here and report success; missing buffers give false, which
// write_init_values turns into AR9XXX_EIO.
bool write_rf_banks(ar9xxx_hw* hw, ar9xxx_channel* chan, uint16_t freq_col) {
  if (ar9xxx_is_ar9280_or_later(hw)) return true;
  ar9xxx_rf_banks& b = hw->rf_banks;
  if (!b.bank0 || !b.bank6) return false;
  const ar9xxx_ini_array* ini = hw->ini;
  uint32_t minor = eep(hw, AR9XXX_EEP_MINOR_REV);
  // Banks 0, 1, 2 and 7 use one value column for both bands, while banks 3 and 6 are chosen by
  // freq_col.
  copy_ini_column(b.bank0, &ini[AR9XXX_INI_BANK0], 1);
  copy_ini_column(b.bank1, &ini[AR9XXX_INI_BANK1], 1);
  copy_ini_column(b.bank2, &ini[AR9XXX_INI_BANK2], 1);
  copy_ini_column(b.bank3, &ini[AR9XXX_INI_BANK3], freq_col);
  copy_ini_column(b.bank6, &ini[AR9XXX_INI_BANK6_TPC], freq_col);
  uint32_t cells = bank6_cells(hw);
  // Below minor revision 2 the table's own bank 6 values stay in force.
  if (minor >= 2) {
    if (ar9xxx_chan_is_2ghz(chan)) {
      // The two fields are neighbours in cell 24: position 197 covers bits 4 to 6 and position 194
      // covers bits 1 to 3.
      ar5008_modify_rf_bank(b.bank6, cells, eep(hw, AR9XXX_EEP_OB_2), 197, 0);
      ar5008_modify_rf_bank(b.bank6, cells, eep(hw, AR9XXX_EEP_DB_2), 194, 0);
    } else {
      // Position 203 is bits 2 to 4 of cell 25. Position 200 crosses a cell border: bit 7 of cell
      // 24, then bits 0 and 1 of cell 25.
      ar5008_modify_rf_bank(b.bank6, cells, eep(hw, AR9XXX_EEP_OB_5), 203, 0);
      ar5008_modify_rf_bank(b.bank6, cells, eep(hw, AR9XXX_EEP_DB_5), 200, 0);
    }
  }
  copy_ini_column(b.bank7, &ini[AR9XXX_INI_BANK7], 1);
  unsigned n = 0;
  write_rf_bank(hw, &ini[AR9XXX_INI_BANK0], b.bank0, &n);
  write_rf_bank(hw, &ini[AR9XXX_INI_BANK1], b.bank1, &n);
  write_rf_bank(hw, &ini[AR9XXX_INI_BANK2], b.bank2, &n);
  write_rf_bank(hw, &ini[AR9XXX_INI_BANK3], b.bank3, &n);
  write_rf_bank(hw, &ini[AR9XXX_INI_BANK6_TPC], b.bank6, &n);
  write_rf_bank(hw, &ini[AR9XXX_INI_BANK7], b.bank7, &n);
  return true;
}

// ---- Synthesiser ----------------------------------------------------------------

int ar5008_set_channel(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  ar9xxx_chan_centers c;
  ar9xxx_channel_centers(hw, chan, &c);
  // In MHz. A frequency that fits no branch below returns AR9XXX_EINVAL before the synthesiser
  // register or hw->curchan changes.
  int32_t f = c.synth_center;
  uint32_t select, ref = 0, b = 0;
  if (f < 4800) {
    int32_t s;
    // 2412 fits this base: 220 / 5 is 44, times 4 is 0xb0, reversed 0x0d, and the register gets
    // 0x0d21. 2484 needs the other one: 260 / 5 is 52, reversed 0x0b after scaling, and with b set
    // the register gets 0x0b23.
    if ((f - 2192) % 5 == 0) {
      s = (f - 2192) / 5;
    } else if ((f - 2224) % 5 == 0) {
      s = (f - 2224) / 5;
      b = 1;
    } else {
      return AR9XXX_EINVAL;
    }
    select = ar9xxx_reverse_bits(uint32_t(s * 4) & 0xff, 8);
    // The bit belongs to 2484 MHz alone, so tuning to another channel of this band has to clear it
    // again.
    if (f == 2484)
      ar9xxx_set_bits(hw, AR_PHY_CCK_TX_CTRL, AR_PHY_CCK_JAPAN);
    else
      ar9xxx_clear_bits(hw, AR_PHY_CCK_TX_CTRL, AR_PHY_CCK_JAPAN);
  } else if (f % 20 == 0 && f >= 5120) {
    // For 5180 this is 380 / 20 * 4 = 76 (0x4c), reversed 0x32. ref is 2 after its own reversal,
    // so the register gets 0x3229.
    select = ar9xxx_reverse_bits(uint32_t((f - 4800) / 20 * 4), 8);
    ref = ar9xxx_reverse_bits(1, 2);
  } else if (f % 10 == 0) {
    // All three 5 GHz branches scale to (f - 4800) / 5, so 5190 gives 78 before the reversal; only
    // ref can differ between them.
    select = ar9xxx_reverse_bits(uint32_t((f - 4800) / 10 * 2), 8);
    ref = ar9xxx_reverse_bits(ar9xxx_is_ar9160_or_later(hw) ? 2 : 1, 2);
  } else if (f % 5 == 0) {
    select = ar9xxx_reverse_bits(uint32_t((f - 4800) / 5), 8);
    ref = ar9xxx_reverse_bits(1, 2);
  } else {
    return AR9XXX_EINVAL;
  }

  if (ar9xxx_is_ar5416(hw) && f < 3000 && hw->rf_banks.bank6) {
    // 2407 MHz gives 0, 2412 to 2421 give 1, and 2422 upwards gives 2.
    uint32_t bias = f < 2412 ? 0 : f < 2422 ? 1 : 2;
    // ar5008_modify_rf_bank reverses the three bits once more, so the bias ends up in plain order,
    // in bits 28 to 30 of cell 22. The patch lasts until write_rf_banks refills the buffer.
    ar5008_modify_rf_bank(hw->rf_banks.bank6, bank6_cells(hw), ar9xxx_reverse_bits(bias, 3),
                          181, 3);
    // Through the TPC table's registers, as the bank is loaded (the plain
    // bank-6 table has the same register column).
    unsigned n = 0;
    write_rf_bank(hw, &hw->ini[AR9XXX_INI_BANK6_TPC], hw->rf_banks.bank6, &n);
  }
  wr(hw, AR_PHY_RF_CTL, (select << 8) | (ref << 2) | (b << 1) | 0x21);
  // Recorded only on success, so a rejected frequency leaves the earlier channel in place for the
  // routines that read it.
  hw->curchan = chan;
  return 0;
}

// ---- Spur mitigation --------------------------------------------------------------

void ar5008_mitigate_spur(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  if (!hw->eep_ops || !hw->eep_ops->spur_channel) return;
  bool two = ar9xxx_chan_is_2ghz(chan);
  int32_t spur = 0;
  bool found = false;
  // Looks at five entries at most, stops at the end mark, and takes the first spur that is close
  // enough.
  for (uint16_t i = 0; i < 5; i++) {
    uint16_t e = hw->eep_ops->spur_channel(hw, i, two);
    if (e == AR9XXX_NO_SPUR) break;
    // Counted in tenths of a MHz: a spur at 24400 on channel 2437 gives 24400 - 24370 = 30, or 3
    // MHz above. The window is just under 9.5 MHz to either side.
    int32_t s = int32_t(e) - 10 * int32_t(chan->channel);
    if (s > -95 && s < 95) {
      spur = s;
      found = true;
      break;
    }
  }
  if (!found) return;
  // Scales the offset to a 20-bit phase step: 30 gives 0x26666. The mask wraps a negative offset
  // to two's complement.
  uint32_t delta = uint32_t(spur * 524288 / 100) & 0xfffff;
  // Times 32 puts the offset on a scale where 100 is one 312.5 kHz subcarrier, so 30 becomes bin
  // 960, between subcarriers 9 and 10.
  ar5008_write_spur_masks(hw, spur * 32, delta, spur, two ? 440 : 400);
}

// ---- Mode, activation and the RF bus --------------------------------------------

void set_rf_mode(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  if (!chan) return;
  uint32_t fl = chan->channel_flags;
  bool two = fl & AR9XXX_CHAN_2GHZ;
  uint32_t ht = AR9XXX_CHAN_HT20 | AR9XXX_CHAN_HT40PLUS | AR9XXX_CHAN_HT40MINUS;
  uint32_t v = 0;
  if (chan->chan_mode == AR9XXX_MODE_11B || (two && (fl & AR9XXX_CHAN_OFDM)) || (two && (fl & ht)))
    v = 4;
  if (!ar9xxx_is_ar9280_or_later(hw) && !ar9xxx_chan_is_5ghz(chan)) v |= 2;
  // 0x104 includes the 4 from above, so a fast-clock 5 GHz channel gets that bit without meeting
  // the earlier condition.
  if (fast_clock_5g(hw, chan)) v |= 0x104;
  wr(hw, AR_PHY_MODE, v);
}

void deactivate_phy(ar9xxx_hw* hw) { wr(hw, AR_PHY_ACTIVE, 0); }

void activate_baseband(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  // The delay is read first, so that the wait can start directly after the activating write.
  uint32_t d = rd(hw, AR_PHY_RX_DELAY);
  wr(hw, AR_PHY_ACTIVE, 1);
  ar5008_wait_synth_delay(hw, chan, d);
}

// False means the grant bit did not come up in time. The request itself stays set until
// release_rf_bus clears it.
bool request_rf_bus(ar9xxx_hw* hw) {
  wr(hw, AR_PHY_RFBUS_REQ, 1);
  return ar9xxx_wait_register(hw, AR_PHY_RFBUS_GRANT, 1, 1, 100000);
}

// Waits for the synthesiser to settle on hw->curchan before giving the bus back, so
// ar5008_set_channel belongs between the request and this call.
void release_rf_bus(ar9xxx_hw* hw) {
  ar5008_wait_synth_delay(hw, hw->curchan, rd(hw, AR_PHY_RX_DELAY));
  wr(hw, AR_PHY_RFBUS_REQ, 0);
}

// Acts only on the two-chain masks 3 and 5; with others the registers keep their values.
void restore_chain_mask(ar9xxx_hw* hw) {
  uint32_t m = hw->rxchainmask;
  if (m == 3 || m == 5) {
    wr(hw, AR_PHY_RX_CHAINMASK, m);
    wr(hw, AR_PHY_CAL_CHAINMASK, m);
  }
}

void set_diversity(ar9xxx_hw* hw, bool on) {
  if (on)
    ar9xxx_set_bits(hw, AR_PHY_CCK_DETECT, 1u << 13);
  else
    ar9xxx_clear_bits(hw, AR_PHY_CCK_DETECT, 1u << 13);
}

// Supplies this PHY's register pair to the calculation shared with other chips.
void set_delta_slope(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  ar9xxx_write_delta_slope(hw, chan, AR_PHY_TIMING3, AR_PHY_HALFGI);
}

void set_channel_regs(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  uint32_t v = 0x3c0;
  // The register is written whole below, so from the AR9285 on this one bit has to be carried over
  // from its current value.
  if (ar9xxx_macver(hw) >= AR9XXX_SREV_AR9285) v |= rd(hw, AR_PHY_TURBO) & AR_PHY_FC_DYN2040_EN;
  // Without the carried bit, the results are 0x3d4 for HT40PLUS, 0x3c4 for HT40MINUS and 0x3c0
  // otherwise.
  if (chan->chan_mode & AR9XXX_CHAN_HT40PLUS)
    v |= 0x14;
  else if (chan->chan_mode & AR9XXX_CHAN_HT40MINUS)
    v |= 0x04;
  wr(hw, AR_PHY_TURBO, v);
  ar9xxx_set_mac_2040(hw);
  wr(hw, AR_TIMER_2040, 0x190000);
  wr(hw, AR_TIMER_2040_B, 0x0f0000);
}

// ---- Initial values ----------------------------------------------------------------

// A modes or common table, pausing after writes to the analog registers
// and after every 64th write of the whole load.
void write_ini_with_pauses(ar9xxx_hw* hw, const ar9xxx_ini_array* a, uint32_t col,
                           unsigned* writecnt) {
  if (!a->cells || col >= a->columns) return;
  for (uint32_t r = 0; r < a->rows; r++) {
    uint32_t reg = ar9xxx_ini_cell(a, r, 0);
    uint32_t v = ar9xxx_ini_cell(a, r, col);
    // Only the value being sent loses the bit; the table stays as it is.
    if (reg == AR_AN_TOP2 && hw->need_an_top2_fixup) v &= ~AR_AN_TOP2_PWDCLKIND;
    wr(hw, reg, v);
    if (reg >= 0x7800 && reg < 0x78a0) udelay(100);
    if ((++*writecnt & 63) == 0) udelay(1);
  }
}

void write_chain_masks(ar9xxx_hw* hw) {
  uint32_t rx = hw->rxchainmask;
  switch (rx) {
    // Mask 5 selects chains 0 and 2. Its swap bit is set first, and the case then joins the others
    // to write both mask registers.
    case 5:
      ar9xxx_set_bits(hw, AR_PHY_ANALOG_SWAP, 0x40);
      [[fallthrough]];
    case 1: case 2: case 3: case 7:
      wr(hw, AR_PHY_RX_CHAINMASK, rx);
      wr(hw, AR_PHY_CAL_CHAINMASK, rx);
      break;
    default:
      break;
  }
  wr(hw, AR_PHY_CHAIN_SWAP, hw->txchainmask);
  // The transmit mask can call for the swap bit too, even when the receive mask did not.
  if (hw->txchainmask == 5) ar9xxx_set_bits(hw, AR_PHY_ANALOG_SWAP, 0x40);
}

// The order of the loads matters: where two tables name the same register, the later one wins. The
// counter n runs through the table loads, so the pauses keep their spacing from one table to the
// next.
int write_init_values(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  uint32_t mode_col = ar9002_modes_column(chan);
  // Column 0 holds the register addresses, so 0 can serve as the answer for a channel without a
  // mode column.
  if (!mode_col) return AR9XXX_EINVAL;
  uint32_t freq_col = mode_col <= 2 ? 1 : 2;
  uint32_t v = ar9xxx_macver(hw);
  const ar9xxx_ini_array* ini = hw->ini;

  wr(hw, AR_PHY_BASE, 7);
  // This 1 stays in force while the ADDAC table goes out, and the 0 after it ends that phase.
  wr(hw, AR_PHY_ADC_SERIAL_CTL, 1);
  if (hw->eep_ops && hw->eep_ops->set_addac) hw->eep_ops->set_addac(hw, chan);

  unsigned n = 0;
  const ar9xxx_ini_array* addac = &ini[AR9XXX_INI_ADDAC];
  // AR5416 with MAC revision 0 or 1 gets one ADDAC cell forced to 0. The row and column checks
  // keep that cell inside the table; in other cases the table goes out unchanged.
  if (ar9xxx_is_ar5416(hw) && hw->hw_version.mac_rev <= 1 && hw->rf_banks.addac &&
      addac->cells && addac->columns > 1 && addac->rows > 31) {
    uint32_t cells = addac->rows * addac->columns;
    for (uint32_t i = 0; i < cells; i++) hw->rf_banks.addac[i] = addac->cells[i];
    // Row 31, column 1 of cells stored row by row: with two columns this is index 63.
    hw->rf_banks.addac[31 * addac->columns + 1] = 0;
    // Presents the patched buffer as a table, so the common writer can send it and the source
    // table is not altered.
    ar9xxx_ini_array copy = {hw->rf_banks.addac, addac->rows, addac->columns};
    ar9xxx_write_ini_column(hw, &copy, 1, &n);
  } else {
    ar9xxx_write_ini_column(hw, addac, 1, &n);
  }
  wr(hw, AR_PHY_ADC_SERIAL_CTL, 0);

  write_ini_with_pauses(hw, &ini[AR9XXX_INI_MODES], mode_col, &n);
  if (ar9xxx_is_ar9280(hw) || v > 0x17f)
    ar9xxx_write_ini_column(hw, &ini[AR9XXX_INI_MODES_RXGAIN], mode_col, &n);
  if (ar9xxx_is_ar9280(hw) || v > 0xbf)
    ar9xxx_write_ini_column(hw, &ini[AR9XXX_INI_MODES_TXGAIN], mode_col, &n);
  if (ar9xxx_is_ar9271(hw) && hw->hw_version.mac_rev == 0) {
    // Revision 0: spectral scan enabled and the TX-end-to-ADC-on delay 10.
    ar9xxx_set_bits(hw, AR_PHY_SPECTRAL_SCAN, AR_PHY_SPECTRAL_SCAN_ENA);
    ar9xxx_write_field(hw, AR_PHY_RF_CTL3, AR_PHY_TX_END_TO_ADC_ON, 0xa);
  }
  write_ini_with_pauses(hw, &ini[AR9XXX_INI_COMMON], 1, &n);
  if (ar9xxx_is_ar9271(hw)) {
    ar9xxx_ini_kind k = eep(hw, AR9XXX_EEP_TXGAIN_TYPE) == 1
                            ? AR9XXX_INI_MODES_HIGH_POWER_TXGAIN_AR9271
                            : AR9XXX_INI_MODES_NORMAL_POWER_TXGAIN_AR9271;
    ar9xxx_write_ini_column(hw, &ini[k], mode_col, &n);
  }
  ar9xxx_write_ini_column(hw, &ini[AR9XXX_INI_BB_RFGAIN], freq_col, &n);
  if (fast_clock_5g(hw, chan))
    ar9xxx_write_ini_column(hw, &ini[AR9XXX_INI_MODES_ADDITIONAL], mode_col, &n);

  // These register changes follow the table loads, so that a table value cannot undo them.
  ar9xxx_set_bits(hw, AR_DIAG_SW, AR_DIAG_OVERRIDE);
  if (v >= AR9XXX_SREV_AR9280) {
    uint32_t m = rd(hw, AR_PCU_MISC_MODE2);
    if (!ar9xxx_is_ar9271(hw)) m &= v > 0x17f ? ~((1u << 20) | (1u << 25)) : ~(1u << 20);
    wr(hw, AR_PCU_MISC_MODE2, m);
  }
  bool ar9160 = v >= AR9XXX_SREV_AR9160 && v < AR9XXX_SREV_AR9280;
  if ((ar9xxx_is_ar5416(hw) && hw->hw_version.mac_rev) || ar9160) {
    wr(hw, AR_PHY_SPUR_ENA, 0x11);
    if (ar9160) ar9xxx_write_field(hw, AR_PHY_HEAVY_CLIP, 0x3ff0000, 0);
  }

  // Called through the operation table, so a chip that installs its own version gets that one.
  hw->private_ops.set_channel_regs(hw, chan);
  write_chain_masks(hw);
  // ar5008_phy_attach leaves this null, so the step runs only if another operation was installed
  // afterwards.
  if (hw->private_ops.init_open_loop_power) hw->private_ops.init_open_loop_power(hw);
  ar9xxx_program_channel_tx_power(hw, chan);
  // The banks use the same band column as the gain table. A failure here comes after the registers
  // have already been loaded.
  if (hw->private_ops.write_rf_banks &&
      !hw->private_ops.write_rf_banks(hw, chan, uint16_t(freq_col)))
    return AR9XXX_EIO;
  return 0;
}

// ---- PLL ------------------------------------------------------------------------------

uint32_t pll_control_value(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  if (ar9xxx_is_ar9160_or_later(hw)) {
    // The value without a channel is 0x1400 | 0x58, with the same low bits that a 2 GHz channel
    // gets.
    if (!chan) return 0x1458;
    return ar9xxx_pll_base(chan, 0x5400, 0x9400, 0x1400) | (ar9xxx_chan_is_5ghz(chan) ? 0x50 : 0x58);
  }
  if (!chan) return 0x00eb;
  return ar9xxx_pll_base(chan, 0x1e0, 0x2e0, 0x0e0) | (ar9xxx_chan_is_5ghz(chan) ? 0x0a : 0x0b);
}

// ---- ANI ---------------------------------------------------------------------------------

void count(bool up, uint32_t* upc, uint32_t* downc) { ++*(up ? upc : downc); }

// Applies one ANI setting to the registers and notes it in the current channel's state, so levels
// are remembered per channel. False means no current channel, a command that is not enabled or a
// level out of range.
bool ani_command(ar9xxx_hw* hw, uint32_t cmd, int param) {
  // A command missing from ani_function becomes 0 and ends in the default case.
  cmd &= hw->ani_function;
  if (!hw->curchan) return false;
  ar9xxx_ani_state* s = &hw->curchan->ani;
  ar9xxx_ani_stats* st = &hw->stats;
  switch (cmd) {
    case 0x01:
      return true;
    case AR9XXX_ANI_NOISE_IMMUNITY_LEVEL: {
      // The level indexes four arrays, so it has to be checked before the first register write.
      if (param < 0 || param > 4) return false;
      ar9xxx_write_field(hw, AR_PHY_DESIRED_SZ, 0x0ff00000, uint32_t(hw->total_size_desired[param]));
      ar9xxx_write_field(hw, AR_PHY_AGC_CTL1, 0x7f80, uint32_t(hw->coarse_low[param]));
      ar9xxx_write_field(hw, AR_PHY_AGC_CTL1, 0x3f8000, uint32_t(hw->coarse_high[param]));
      ar9xxx_write_field(hw, AR_PHY_FIND_SIG, 0x03fc0000, uint32_t(hw->fir_power[param]));
      if (param != s->noise_immunity_level)
        count(param > s->noise_immunity_level, &st->noise_immunity_raises, &st->noise_immunity_lowerings);
      s->noise_immunity_level = uint8_t(param);
      return true;
    }
    case AR9XXX_ANI_OFDM_WEAK_SIGNAL_DETECTION: {
      bool on = param != 0;
      // Switching off raises each threshold to the top of its field: 127 in 7 bits, 63 in 6 bits
      // and 31 in 5 bits.
      uint32_t m1low = on ? 50 : 127, m2low = on ? 40 : 127, m1 = on ? 77 : 127,
               m2 = on ? 64 : 127, m2cnt = on ? 16 : 31, m2cntlow = on ? 48 : 63;
      ar9xxx_write_field(hw, AR_PHY_SFCORR_LOW, 0x1fc000, m1low);
      ar9xxx_write_field(hw, AR_PHY_SFCORR_LOW, 0xfe00000, m2low);
      ar9xxx_write_field(hw, AR_PHY_SFCORR, 0xfe0000, m1);
      ar9xxx_write_field(hw, AR_PHY_SFCORR, 0x7f000000, m2);
      ar9xxx_write_field(hw, AR_PHY_SFCORR, 0x1f, m2cnt);
      ar9xxx_write_field(hw, AR_PHY_SFCORR_LOW, 0x3f00, m2cntlow);
      ar9xxx_write_field(hw, AR_PHY_SFCORR_EXT, 0x1fc000, m1low);
      ar9xxx_write_field(hw, AR_PHY_SFCORR_EXT, 0xfe00000, m2low);
      ar9xxx_write_field(hw, AR_PHY_SFCORR_EXT, 0x7f, m1);
      ar9xxx_write_field(hw, AR_PHY_SFCORR_EXT, 0x3f80, m2);
      if (on)
        ar9xxx_set_bits(hw, AR_PHY_SFCORR_LOW, 1);
      else
        ar9xxx_clear_bits(hw, AR_PHY_SFCORR_LOW, 1);
      // The registers are rewritten on each call, but an event is counted only when the setting
      // really changes.
      if (on != bool(s->ofdm_weak_sig_detect_on)) {
        count(on, &st->ofdm_on_events, &st->ofdm_off_events);
        s->ofdm_weak_sig_detect_on = on;
      }
      return true;
    }
    case AR9XXX_ANI_CCK_WEAK_SIGNAL_THR: {
      bool on = param != 0;
      ar9xxx_write_field(hw, AR_PHY_CCK_DETECT, 0x3f, on ? 6 : 8);
      if (on != bool(s->cck_weak_sig_threshold)) {
        count(on, &st->cck_high_events, &st->cck_low_events);
        s->cck_weak_sig_threshold = on;
      }
      return true;
    }
    case AR9XXX_ANI_FIRSTEP_LEVEL: {
      if (param < 0 || param > 2) return false;
      // Levels 0, 1 and 2 are written as 0, 4 and 8.
      ar9xxx_write_field(hw, AR_PHY_FIND_SIG, 0x3f000, uint32_t(param) * 4);
      if (param != s->firstep_level)
        count(param > s->firstep_level, &st->first_step_raises, &st->first_step_lowerings);
      s->firstep_level = uint8_t(param);
      return true;
    }
    case AR9XXX_ANI_SPUR_IMMUNITY_LEVEL: {
      if (param < 0 || param > 7) return false;
      // Level 0 is written as 2 and level 7 as 16, in steps of 2.
      ar9xxx_write_field(hw, AR_PHY_TIMING5, 0xfe, uint32_t(param + 1) * 2);
      if (param != s->spur_immunity_level)
        count(param > s->spur_immunity_level, &st->spur_immunity_raises, &st->spur_immunity_lowerings);
      s->spur_immunity_level = uint8_t(param);
      return true;
    }
    default:
      return false;
  }
}

// ---- Noise floor ---------------------------------------------------------------------------

void read_noise_floor(ar9xxx_hw* hw, int16_t nf[AR9XXX_NF_CHAINS]) {
  static constexpr uint32_t ctl[] = {0x9864, 0xa864, 0xb864}, ext[] = {0x99bc, 0xa9bc, 0xb9bc};
  // Entries 3 to 5 are filled only on an HT40 channel; otherwise they keep what the caller put
  // there.
  bool ht40 = hw->curchan && ar9xxx_chan_is_ht40(hw->curchan);
  for (unsigned i = 0; i < 3; i++) {
    // The reading is a signed 9-bit number in bits 19 to 27, where 0x1a0 stands for -96. The
    // extension registers hold theirs in bits 23 to 31.
    nf[i] = int16_t(ar9xxx_sign9((rd(hw, ctl[i]) >> 19) & 0x1ff));
    if (ht40) nf[3 + i] = int16_t(ar9xxx_sign9((rd(hw, ext[i]) >> 23) & 0x1ff));
  }
}

}  // namespace

// ---- Shared with the AR9002 and AR9003 PHYs ----------------------------------------------------

void ar9xxx_write_delta_slope(ar9xxx_hw* hw, const ar9xxx_channel* chan, uint32_t full_reg,
                              uint32_t half_gi_reg) {
  // Half-rate and quarter-rate channels use a half and a quarter of this constant, so the slope
  // follows the channel's clock.
  uint32_t clock = 0x64000000;
  if (chan->channel_flags & AR9XXX_CHAN_HALF)
    clock = 0x32000000;
  else if (chan->channel_flags & AR9XXX_CHAN_QUARTER)
    clock = 0x19000000;
  ar9xxx_chan_centers c;
  ar9xxx_channel_centers(hw, chan, &c);
  // Keeps a zero centre frequency out of the division below.
  if (!c.synth_center) return;
  // At 2412 MHz and full rate this is 1677721600 / 2412 = 695572.
  uint32_t coef = clock / c.synth_center;
  uint32_t man, exp;
  ar9xxx_delta_slope_values(hw, coef, &man, &exp);
  ar9xxx_write_field(hw, full_reg, 0xfffe0000, man);
  ar9xxx_write_field(hw, full_reg, 0x1e000, exp);
  // A symbol with the short guard interval lasts 3.6 instead of 4 microseconds, so its coefficient
  // is nine tenths: 695572 becomes 626014.
  ar9xxx_delta_slope_values(hw, coef * 9 / 10, &man, &exp);
  ar9xxx_write_field(hw, half_gi_reg, 0x7fff0, man);
  ar9xxx_write_field(hw, half_gi_reg, 0xf, exp);
}

void ar5008_wait_synth_delay(ar9xxx_hw*, const ar9xxx_channel* chan, uint32_t delay) {
  // Only the low 14 bits count. A value of 1000 waits 281 microseconds for 11b and 200 for other
  // modes, the fixed 100 included.
  uint32_t d = delay & 0x3fff;
  udelay(chan && chan->chan_mode == AR9XXX_MODE_11B ? 4 * d / 22 + 100 : d / 10 + 100);
}

void ar5008_modify_rf_bank(uint32_t* bank, uint32_t cells, uint32_t value, uint32_t first_bit,
                           uint32_t column) {
  // Bit positions count from 1, so 0 is refused and position 1 is bit 0 of cell 0.
  if (!bank || !first_bit) return;
  value = ar9xxx_reverse_bits(value, 3);
  // The field is 3 bits wide. column picks one byte of each 32-bit cell, so a cell holds 8
  // positions per column: position 200 starts at bit 7 of cell 24.
  uint32_t p = (first_bit - 1) % 8, idx = (first_bit - 1) / 8, remaining = 3;
  // Cells past the buffer (a bank table shorter than the field) are skipped.
  while (remaining && idx < cells) {
    uint32_t end = p + remaining < 8 ? p + remaining : 8;
    uint32_t bits = end - p;
    uint32_t shift = p + 8 * column;
    uint32_t mask = ((1u << bits) - 1) << shift;
    bank[idx] = (bank[idx] & ~mask) | ((value << shift) & mask);
    // Drops the bits just stored when the field runs on. From bit 7 one bit fits, the value moves
    // down by one, and the other two go to bits 0 and 1 of the next cell.
    value >>= 8 - p;
    remaining -= bits;
    p = 0;
    idx++;
  }
}

void ar5008_write_spur_masks(ar9xxx_hw* hw, int32_t bin, uint32_t delta, int32_t offset,
                             int32_t denominator) {
  ar9xxx_set_bits(hw, AR_PHY_TIMING_CTRL4, 0xf0000000);
  wr(hw, AR_PHY_SPUR_REG, 0x3ffff28);
  // Kept to 10 bits: offset 30 with denominator 440 gives 139, and -30 gives 0x375. With phase
  // step 0x26666 the first case writes 0x48b26666 to the register below.
  uint32_t sd = uint32_t(offset * 2048 / denominator) & 0x3ff;
  wr(hw, AR_PHY_TIMING11, 0x40000000 | sd << 20 | delta);

  static constexpr uint32_t pilot[] = {0x9980, 0x9984, 0xa3b0, 0xa3b4};
  static constexpr uint32_t chanmask[] = {0x9998, 0x999c, 0x99d4, 0x99d8};
  // Starts at subcarrier -60, with 100 units per subcarrier. Four words of 30 bits cover -60 to 60
  // without the centre.
  int32_t cur = -6000;
  for (unsigned i = 0; i < 4; i++) {
    uint32_t mask = 0;
    for (unsigned b = 0; b < 30; b++) {
      // Marks subcarriers less than one spacing away from the spur: bin 960 marks 900 and 1000,
      // which are bits 8 and 9 of the third word.
      if (cur > bin - 100 && cur < bin + 100) mask |= 1u << b;
      cur += 100;
    }
    // After 60 steps cur stands at 0; the extra step leaves out the centre, so the third word
    // begins at subcarrier 1.
    if (i == 1) cur += 100;
    wr(hw, pilot[i], mask);
    wr(hw, chanmask[i], mask);
  }

  // m holds the negative subcarriers and pl the rest, both indexed by distance from the centre.
  // The loop goes no further than 61, well inside the arrays.
  uint8_t m[123] = {}, pl[123] = {};
  for (int32_t v = 6100; v >= -6100; v -= 100) {
    if (v > bin - 120 && v < bin + 120) {
      // The window is 120 wide, but only a distance below 75 gives a 1. For bin 960 the distances
      // are 60 and 40, so pl[9] and pl[10] are set.
      uint8_t amount = ar9xxx_iabs(v - bin) < 75 ? 1 : 0;
      if (v < 0)
        m[ar9xxx_iabs(v / 100)] = amount;
      else
        pl[v / 100] = amount;
    }
  }
  struct field { uint8_t entry, bit; };
  // Packs the listed entries into one word. Entries are 0 or 1, and the bit positions used below
  // are two apart, so they do not overlap.
  auto word = [](const uint8_t* arr, const field* fs, unsigned n) {
    uint32_t w = 0;
    for (unsigned i = 0; i < n; i++) w |= uint32_t(arr[fs[i].entry]) << fs[i].bit;
    return w;
  };
  // Lists consecutive entries with evenly spaced bit positions and returns how many there are. out
  // has 16 places, just enough for a run such as 46 to 61.
  auto run = [](field* out, unsigned first, unsigned last, int top_bit, int step) {
    unsigned n = 0;
    for (unsigned k = first; k <= last; k++, n++) out[n] = {uint8_t(k), uint8_t(top_bit + step * int(n))};
    return n;
  };
  field f[16];
  unsigned n;
  // On the negative side the bits fall as the entry number rises: entry 46 goes to bit 30 and
  // entry 61 to bit 0. The runs for pl climb instead.
  n = run(f, 46, 61, 30, -2);
  uint32_t w0 = word(m, f, n);
  static constexpr field row1[] = {{31, 28}, {32, 26}, {33, 24}, {34, 22}, {35, 20},
                                   {36, 18}, {37, 16}, {48, 14}, {39, 12}, {40, 10},
                                   {41, 8},  {42, 6},  {43, 4},  {44, 2},  {45, 0}};
  static constexpr field row2[] = {{16, 30}, {16, 28}, {18, 26}, {18, 24}, {20, 22}, {20, 20},
                                   {22, 18}, {22, 16}, {24, 14}, {24, 12}, {25, 10}, {26, 8},
                                   {27, 6},  {28, 4},  {29, 2},  {30, 0}};
  uint32_t w1 = word(m, row1, 15), w2 = word(m, row2, 16);
  n = run(f, 0, 15, 30, -2);
  uint32_t w3 = word(m, f, n);
  // For bin 960, entries 9 and 10 land on bits 16 and 18, so p0 is 0x50000. pl[0], the centre, is
  // in none of these runs.
  n = run(f, 1, 15, 0, 2);
  uint32_t p0 = word(pl, f, n);
  n = run(f, 16, 30, 0, 2);
  uint32_t p1 = word(pl, f, n);
  n = run(f, 31, 45, 0, 2);
  uint32_t p2 = word(pl, f, n);
  n = run(f, 46, 61, 0, 2);
  uint32_t p3 = word(pl, f, n);
  // A row names two registers that receive the same word.
  const uint32_t rows[8][3] = {{0x9900, 0xa3a0, w0}, {0x9904, 0xa3a4, w1}, {0x9908, 0xa3a8, w2},
                               {0x990c, 0xa3ac, w3}, {0x9988, 0xa3b8, p0}, {0x998c, 0xa3bc, p1},
                               {0x9990, 0xa3c0, p2}, {0x9994, 0xa3c4, p3}};
  for (const auto& r : rows) {
    wr(hw, r[0], r[2]);
    wr(hw, r[1], r[2]);
  }
}

// Overwrites the listed operations, so an attach routine that builds on this one must store its
// own replacements afterwards.
void ar5008_phy_attach(ar9xxx_hw* hw) {
  ar9xxx_private_ops& p = hw->private_ops;
  p.set_channel = ar5008_set_channel;
  p.mitigate_spur = ar5008_mitigate_spur;
  p.alloc_rf_banks = alloc_rf_banks;
  p.free_rf_banks = free_rf_banks;
  p.write_rf_banks = write_rf_banks;
  p.set_channel_regs = set_channel_regs;
  p.activate_baseband = activate_baseband;
  p.write_init_values = write_init_values;
  // Null means that this PHY has no such step; write_init_values tests the pointer before calling
  // it.
  p.init_open_loop_power = nullptr;
  p.set_rf_mode = set_rf_mode;
  p.deactivate_phy = deactivate_phy;
  p.set_delta_slope = set_delta_slope;
  p.request_rf_bus = request_rf_bus;
  p.release_rf_bus = release_rf_bus;
  p.restore_chain_mask = restore_chain_mask;
  p.set_diversity = set_diversity;
  p.pll_control_value = pll_control_value;
  p.ani_command = ani_command;
  p.read_noise_floor = read_noise_floor;
  p.ani_save_ini_values = nullptr;

  static constexpr uint32_t nf_regs[] = {0x9864, 0xa864, 0xb864, 0x99bc, 0xa9bc, 0xb9bc};
  // Keeps the order of read_noise_floor, control chains first and then extension chains, so an
  // index means the same chain in both. AR9XXX_NF_CHAINS must not exceed the six addresses.
  for (unsigned i = 0; i < AR9XXX_NF_CHAINS; i++) hw->nf_regs[i] = nf_regs[i];
  hw->nf_2g = {-80, -100, -90};
  hw->nf_5g = {-90, -110, -100};
}

}  // namespace zuvo
