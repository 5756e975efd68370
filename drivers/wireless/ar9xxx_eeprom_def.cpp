// The default calibration EEPROM layout of the AR5416, AR5418, AR9160 and
// AR9280: up to three chains and both bands, a modal header per band; a
// 3256-byte image at EEPROM words 256 to 1883.
#include "core/byteorder.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "drivers/wireless/ar9xxx_eeprom.h"

namespace zuvo {

namespace {

// Turns the default calibration image into register settings. Per-band values are addressed as a
// modal header offset plus an M_ offset, with modal choosing the header from the channel. Much of
// the code branches on the image revision, which decides whether a newer field is read, and on the
// chip, because register fields sit elsewhere from the AR9280 on. set_txpower describes the band's
// tables in a layout and passes it with program_pd to the shared power routine, while set_addac
// edits a table in memory and writes no register. The image has to be loaded and checked before
// the other functions read it.
constexpr uint32_t WORDS = 1628;
constexpr uint32_t FIRST_WORD = 256;

// Offsets are bytes from the start of the image. The two modal headers are 0x68 bytes each, and
// pier data is 40 bytes per pier: 8 piers times 3 chains take 960 bytes from 0x15c to 0x51c. The
// limit edges, 24 entries of 48 bytes from 0x837, end at byte 3255, one short of the image size.
enum : uint16_t {
  E_PWDCLKIND = 0x1f,
  E_FASTCLK_5G = 0x20,
  E_RXGAIN_TYPE = 0x22,
  E_DAC_HPWR_5G = 0x23,
  E_OPEN_LOOP = 0x24,
  E_DAC_LPMODE = 0x25,
  E_TXGAIN_TYPE = 0x26,
  E_RC_CHAIN_MASK = 0x27,
  E_DESIRED_SCALE_CCK = 0x28,
  E_PWR_TABLE_OFFSET = 0x29,
  E_FRAC_N_5G = 0x2a,
  E_MODAL_5G = 0x80,
  E_MODAL_2G = 0xe8,
  E_PIERS_5G = 0x150,
  E_PIERS_2G = 0x158,
  E_DATA_5G = 0x15c,
  E_DATA_2G = 0x51c,
  E_OFDM_5G = 0x6fc,
  E_HT20_5G = 0x724,
  E_HT40_5G = 0x76c,
  E_CCK = 0x7b4,
  E_OFDM_2G = 0x7c3,
  E_HT20_2G = 0x7d7,
  E_HT40_2G = 0x7fb,
  E_CTL_INDEX = 0x81f,
  E_CTL_EDGES = 0x837,
};

// Offsets within a modal header.
constexpr uint16_t M_ANT_CTRL_CHAIN = 0x00;  // three u32
constexpr uint16_t M_ANT_CTRL_COMMON = 0x0c;
constexpr uint16_t M_ANT_GAIN = 0x10;
constexpr uint16_t M_SWITCH_SETTLING = 0x13;
constexpr uint16_t M_TXRX_ATTEN = 0x14;
constexpr uint16_t M_RXTX_MARGIN = 0x17;
constexpr uint16_t M_ADC_DESIRED = 0x1a;
constexpr uint16_t M_PGA_DESIRED = 0x1b;
constexpr uint16_t M_TX_END_XPA_OFF = 0x1f;
constexpr uint16_t M_TX_END_RX_ON = 0x20;
constexpr uint16_t M_TX_FRAME_XPA_ON = 0x21;
constexpr uint16_t M_THRESH62 = 0x22;
constexpr uint16_t M_NF_THRESH = 0x23;
constexpr uint16_t M_XPD_GAIN = 0x26;
constexpr uint16_t M_IQ_I = 0x28;
constexpr uint16_t M_IQ_Q = 0x2b;
constexpr uint16_t M_PD_OVERLAP = 0x2e;
constexpr uint16_t M_OB = 0x2f;
constexpr uint16_t M_DB = 0x30;
constexpr uint16_t M_XPA_BIAS = 0x31;
constexpr uint16_t M_PWR_DECR_2CHAIN = 0x32;
constexpr uint16_t M_PWR_DECR_3CHAIN = 0x33;
constexpr uint16_t M_TX_FRAME_DATA_START = 0x34;
constexpr uint16_t M_TX_FRAME_PA_ON = 0x35;
constexpr uint16_t M_HT40_INC = 0x36;
constexpr uint16_t M_BSW_ATTEN = 0x37;
constexpr uint16_t M_BSW_MARGIN = 0x3a;
constexpr uint16_t M_SWITCH_SETTLING_HT40 = 0x3d;
constexpr uint16_t M_XATTEN2_DB = 0x3e;
constexpr uint16_t M_XATTEN2_MARGIN = 0x41;
constexpr uint16_t M_OB_CH1 = 0x44;
constexpr uint16_t M_DB_CH1 = 0x45;
constexpr uint16_t M_LNA_CTL = 0x46;
constexpr uint16_t M_MISC = 0x47;
constexpr uint16_t M_XPA_BIAS_FREQ = 0x48;  // three u16
constexpr uint16_t M_SPUR = 0x54;

constexpr auto& b8 = ar9xxx_eep8;
constexpr auto& w16 = ar9xxx_eep16;
inline uint16_t modal(const ar9xxx_channel* chan) {
  return ar9xxx_chan_is_2ghz(chan) ? E_MODAL_2G : E_MODAL_5G;
}

constexpr auto& version = ar9xxx_eeprom_base_version;
constexpr auto& revision = ar9xxx_eeprom_base_revision;

bool fill(ar9xxx_hw* hw) { return ar9xxx_eeprom_fill_words(hw, FIRST_WORD, WORDS); }

int check(ar9xxx_hw* hw) {
  // Sized for 8 base fields plus 3 bias and 5 spur words per modal header, and for 4 antenna words
  // per header. A longer ar9xxx_base_u16_fields needs a larger u16s.
  uint16_t u16s[8 + 2 * 8], u32s[2 * 4];
  unsigned n16 = 0, n32 = 0;
  for (uint16_t f : ar9xxx_base_u16_fields) u16s[n16++] = f;
  const uint16_t modals[] = {E_MODAL_5G, E_MODAL_2G};
  for (uint16_t m : modals) {
    for (uint16_t i = 0; i < 4; i++) u32s[n32++] = static_cast<uint16_t>(m + 4 * i);
    for (uint16_t i = 0; i < 3; i++) u16s[n16++] = static_cast<uint16_t>(m + M_XPA_BIAS_FREQ + 2 * i);
    for (uint16_t i = 0; i < 5; i++) u16s[n16++] = static_cast<uint16_t>(m + M_SPUR + 4 * i);
  }
  int rc = ar9xxx_eeprom_check_image(hw, WORDS, u16s, n16, u32s, n32);
  if (rc) return rc;
  if (hw->hw_version.devid == 0x0029 && (w16(hw, AR9XXX_BASE_VERSION) & 0xff) > 10 &&
      b8(hw, E_PWDCLKIND) == 0)
    hw->need_an_top2_fixup = true;
  return 0;
}

int8_t power_table_offset(ar9xxx_hw* hw) {
  // Up to revision 20 the byte is not read and -5 is used, the value for which the curve shift 2 *
  // t + 10 in program_pd is 0.
  return revision(hw) > 20 ? static_cast<int8_t>(b8(hw, E_PWR_TABLE_OFFSET)) : -5;
}

uint32_t get_param(ar9xxx_hw* hw, uint32_t id) {
  uint32_t v;
  if (ar9xxx_eeprom_base_param(hw, id, &v)) return v;
  int minor = revision(hw);
  switch (id) {
    case AR9XXX_EEP_NFTHRESH_5: return static_cast<uint32_t>(static_cast<int8_t>(b8(hw, E_MODAL_5G + M_NF_THRESH)));
    case AR9XXX_EEP_NFTHRESH_2: return static_cast<uint32_t>(static_cast<int8_t>(b8(hw, E_MODAL_2G + M_NF_THRESH)));
    case AR9XXX_EEP_OB_5: return b8(hw, E_MODAL_5G + M_OB);
    case AR9XXX_EEP_DB_5: return b8(hw, E_MODAL_5G + M_DB);
    case AR9XXX_EEP_OB_2: return b8(hw, E_MODAL_2G + M_OB);
    case AR9XXX_EEP_DB_2: return b8(hw, E_MODAL_2G + M_DB);
    case AR9XXX_EEP_FSTCLK_5G: return b8(hw, E_FASTCLK_5G);
    case AR9XXX_EEP_RXGAIN_TYPE: return b8(hw, E_RXGAIN_TYPE);
    // Any nonzero byte is reported as 1, but revisions up to 18 report 0 whatever the byte holds.
    case AR9XXX_EEP_OL_PWRCTRL: return b8(hw, E_OPEN_LOOP) && minor > 18 ? 1 : 0;
    case AR9XXX_EEP_TXGAIN_TYPE: return b8(hw, E_TXGAIN_TYPE);
    case AR9XXX_EEP_RC_CHAIN_MASK: return minor > 18 ? b8(hw, E_RC_CHAIN_MASK) : 0;
    case AR9XXX_EEP_DAC_HPWR_5G: return minor > 19 ? b8(hw, E_DAC_HPWR_5G) : 0;
    case AR9XXX_EEP_FRAC_N_5G: return minor > 21 ? b8(hw, E_FRAC_N_5G) : 0;
    case AR9XXX_EEP_PWR_TABLE_OFFSET: return static_cast<uint32_t>(int32_t(power_table_offset(hw)));
    default: return 0;
  }
}

// Chips whose chains 1 and 2 have their own gain and power-detector
// registers: AR5416/AR5418 from MAC revision 1, and MAC versions 0x14 on.
bool per_chain_regs(ar9xxx_hw* hw) {
  return (ar9xxx_is_ar5416(hw) && hw->hw_version.mac_rev >= 1) || ar9xxx_macver(hw) >= 0x14;
}

uint32_t chain_offset(ar9xxx_hw* hw, unsigned c) {
  if (c == 0) return 0;
  // Mask 5 selects chains 0 and 2. The register blocks of chains 1 and 2 then trade places, so the
  // data of chain 2 goes to the block at 0x1000. Per-chain writes therefore take their offset from
  // this function instead of multiplying by 0x1000.
  if (per_chain_regs(hw) && (hw->rxchainmask == 5 || hw->txchainmask == 5))
    return c == 1 ? 0x2000 : 0x1000;
  return 0x1000u * c;
}

void set_board_values(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  uint16_t m = modal(chan);
  int minor = revision(hw);
  bool is_2ghz = ar9xxx_chan_is_2ghz(chan);
  bool later = ar9xxx_is_ar9280_or_later(hw);
  ar9xxx_reg_write(hw, 0x9964, load_le32(&hw->eeprom[m + M_ANT_CTRL_COMMON]) & 0xffff);
  // Fallback attenuation for images below revision 3, whose own per-chain byte is not used.
  uint32_t a0 = is_2ghz ? 23 : 44;
  unsigned chains = ar9xxx_is_ar9280(hw) ? 2 : 3;
  for (unsigned c = 0; c < chains; c++) {
    uint32_t o = chain_offset(hw, c);
    ar9xxx_reg_write(hw, 0x9960 + o, load_le32(&hw->eeprom[m + M_ANT_CTRL_CHAIN + 4 * c]));
    ar9xxx_reg_rmw(hw, 0x9920 + o,
            (b8(hw, m + M_IQ_I + c) & 0x3fu) << 5 | (b8(hw, m + M_IQ_Q + c) & 0x1fu), 0x7ff);
    // Antenna control and IQ correction are written for chains 1 and 2 in any case, but their gain
    // registers are skipped on chips that lack them.
    if (c != 0 && !per_chain_regs(hw)) continue;
    uint32_t a = a0;
    if (minor >= 3) {
      a = b8(hw, m + M_TXRX_ATTEN + c);
      if (later) {
        ar9xxx_write_field(hw, 0xa20c + o, 0x1f000, b8(hw, m + M_BSW_MARGIN + c));
        ar9xxx_write_field(hw, 0xa20c + o, 0x3f, b8(hw, m + M_BSW_ATTEN + c));
        ar9xxx_write_field(hw, 0xa20c + o, 0x3e0000, b8(hw, m + M_XATTEN2_MARGIN + c));
        ar9xxx_write_field(hw, 0xa20c + o, 0xfc0, b8(hw, m + M_XATTEN2_DB + c));
      } else {
        ar9xxx_write_field(hw, 0xa20c + o, 0x3c00, b8(hw, m + M_BSW_MARGIN + c));
        ar9xxx_write_field(hw, 0xa20c + o, 0x1f, b8(hw, m + M_BSW_ATTEN + c));
      }
    }
    if (later) {
      ar9xxx_write_field(hw, 0x9848 + o, 0x3f80, a);
      ar9xxx_write_field(hw, 0x9848 + o, 0x1fc000, b8(hw, m + M_RXTX_MARGIN + c));
    } else {
      ar9xxx_write_field(hw, 0x9848 + o, 0x3f000, a);
      ar9xxx_write_field(hw, 0xa20c + o, 0xfc0000, b8(hw, m + M_RXTX_MARGIN + c));
    }
  }

  if (later) {
    // Builds the mask from width and shift: 3 bits at 23 give 0x3800000, 2 bits at 30 give
    // 0xc0000000.
    auto field = [hw](uint32_t reg, unsigned shift, uint32_t v, uint32_t bits = 3) {
      ar9xxx_analog_shift_rmw(hw, reg, ((1u << bits) - 1) << shift, shift, v);
    };
    if (is_2ghz) {
      field(0x7810, 23, b8(hw, m + M_OB));
      field(0x7810, 26, b8(hw, m + M_DB));
      field(0x7834, 23, b8(hw, m + M_OB_CH1));
      field(0x7834, 26, b8(hw, m + M_DB_CH1));
    } else {
      field(0x7818, 16, b8(hw, m + M_OB));
      field(0x7818, 19, b8(hw, m + M_DB));
      field(0x783c, 16, b8(hw, m + M_OB_CH1));
      field(0x783c, 19, b8(hw, m + M_DB_CH1));
    }
    uint8_t lna = b8(hw, m + M_LNA_CTL);
    field(0x7894, 30, b8(hw, m + M_XPA_BIAS), 2);
    field(0x7894, 21, (lna >> 5) & 1u, 1);
    ar9xxx_write_field(hw, 0xa3d8, 1, (lna >> 6) & 1u);
  }

  ar9xxx_write_field(hw, 0x9844, 0x3f80, b8(hw, m + M_SWITCH_SETTLING));
  ar9xxx_write_field(hw, 0x9850, 0xff, b8(hw, m + M_ADC_DESIRED));
  if (!later) ar9xxx_write_field(hw, 0x9850, 0xff00, b8(hw, m + M_PGA_DESIRED));
  uint32_t x = b8(hw, m + M_TX_END_XPA_OFF), y = b8(hw, m + M_TX_FRAME_XPA_ON);
  ar9xxx_reg_write(hw, 0x9834, x << 24 | x << 16 | y << 8 | y);
  ar9xxx_write_field(hw, 0x9828, 0xff0000, b8(hw, m + M_TX_END_RX_ON));
  if (later) {
    ar9xxx_write_field(hw, 0x9864, 0xff000, b8(hw, m + M_THRESH62));
    ar9xxx_write_field(hw, 0x99b8, 0xff, b8(hw, m + M_THRESH62));
  } else {
    ar9xxx_write_field(hw, 0x9864, 0x7f000, b8(hw, m + M_THRESH62));
    ar9xxx_write_field(hw, 0x99bc, 0x7f0000, b8(hw, m + M_THRESH62));
  }
  if (minor >= 2) {
    ar9xxx_write_field(hw, 0x9824, 0xff, b8(hw, m + M_TX_FRAME_DATA_START));
    ar9xxx_write_field(hw, 0x9824, 0xff00, b8(hw, m + M_TX_FRAME_PA_ON));
  }
  // Overwrites the settling time written above, so it has to come after that general write.
  if (minor >= 3 && ar9xxx_chan_is_ht40(chan))
    ar9xxx_write_field(hw, 0x9844, 0x3f80, b8(hw, m + M_SWITCH_SETTLING_HT40));
  uint8_t misc = b8(hw, m + M_MISC);
  if (later && minor >= 19) ar9xxx_write_field(hw, 0xa204, 0xc, misc & 3u);
  if (ar9xxx_is_ar9280(hw) && minor >= 20) {
    // A nonzero E_DAC_HPWR_5G byte on a 5 GHz channel forces this bit to 0; otherwise E_DAC_LPMODE
    // decides.
    uint32_t lp = !is_2ghz && b8(hw, E_DAC_HPWR_5G) ? 0 : b8(hw, E_DAC_LPMODE);
    ar9xxx_write_field(hw, 0x7890, 1u << 18, lp);
    udelay(100);
    ar9xxx_write_field(hw, 0x9944, 0x38, (misc >> 2) & 7u);
    ar9xxx_write_field(hw, 0xa27c, 0x7c00, b8(hw, E_DESIRED_SCALE_CCK));
  }
}

// AR9160 from revision 7: the XPA bias level of the channel goes into the
// ADDAC table the family writes at reset.
void set_addac(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  if (ar9xxx_macver(hw) != AR9XXX_SREV_AR9160 || revision(hw) < 7) return;
  uint16_t m = modal(chan);
  bool is_2ghz = ar9xxx_chan_is_2ghz(chan);
  uint8_t level = b8(hw, m + M_XPA_BIAS);
  // 0xff means that the level depends on frequency. An entry holds a frequency bin in its low byte
  // and the level in its top two bits. Entry 0 is the default; later ones replace it as long as
  // their bin is not above the channel's, so they must ascend, and a zero ends the list. With bins
  // 40 and 80 in entries 1 and 2, a channel at bin 50 takes the level of entry 1.
  if (level == 0xff) {
    ar9xxx_chan_centers c;
    ar9xxx_channel_centers(hw, chan, &c);
    uint8_t f = ar9xxx_freq_to_fbin(c.synth_center, is_2ghz);
    level = static_cast<uint8_t>(w16(hw, m + M_XPA_BIAS_FREQ) >> 14);
    for (uint16_t i = 1; i < 3; i++) {
      uint16_t e = w16(hw, static_cast<uint16_t>(m + M_XPA_BIAS_FREQ + 2 * i));
      if (e == 0 || (e & 0xff) > f) break;
      level = static_cast<uint8_t>(e >> 14);
    }
  }
  // The built-in table is read-only: the family's writable ADDAC buffer
  // takes a copy of it once and stands in for it from then on, so that the
  // reset writes the adjusted cell.
  ar9xxx_ini_array* addac = &hw->ini[AR9XXX_INI_ADDAC];
  uint32_t* cells = hw->rf_banks.addac;
  uint32_t row = is_2ghz ? 7 : 6;
  // Without the buffer, a table of at least two columns, or the needed row, the adjustment is
  // skipped silently.
  if (!cells || !addac->cells || addac->columns < 2 || row >= addac->rows) return;
  // Equal pointers are the sign that the copy was made earlier. The buffer must hold rows *
  // columns words, and the array merely refers to it, so it has to stay alive as long as the array
  // is used.
  if (addac->cells != cells) {
    memcpy(cells, addac->cells, 4u * addac->rows * addac->columns);
    addac->cells = cells;
  }
  uint32_t& cell = cells[row * addac->columns + 1];
  // 2 GHz keeps the level in bits 3 and 4 of row 7, 5 GHz in bits 6 and 7 of row 6. The old bits
  // are cleared first because the cell may still hold the level of an earlier channel.
  if (is_2ghz)
    cell = (cell & ~0x18u) | (level & 3u) << 3;
  else
    cell = (cell & ~0xc0u) | (level & 3u) << 6;
}

void program_pd(ar9xxx_hw* hw, ar9xxx_channel* chan, const ar9xxx_txpower_layout* l,
                uint16_t pd_gains, uint16_t overlap) {
  bool is_2ghz = ar9xxx_chan_is_2ghz(chan);
  const uint8_t* fbins = &hw->eeprom[is_2ghz ? E_PIERS_2G : E_PIERS_5G];
  uint16_t npiers = is_2ghz ? 4 : 8;
  uint16_t stride = is_2ghz ? 160 : 320;
  uint16_t data_off = is_2ghz ? E_DATA_2G : E_DATA_5G;
  bool later = ar9xxx_is_ar9280_or_later(hw);
  int t = power_table_offset(hw);
  // How far the curves move when the table offset is not -5: t = 0 gives 10, t = -5 gives 0.
  int d = 2 * t + 10;
  if (l->open_loop && is_2ghz) hw->initial_pdadc = b8(hw, E_DATA_2G + 10);
  for (unsigned c = 0; c < 3; c++) {
    if (!(b8(hw, AR9XXX_BASE_TX_MASK) & (1u << c))) continue;
    uint32_t o = chain_offset(hw, c);
    const uint8_t* data = &hw->eeprom[data_off + stride * c];
    uint16_t b[AR9XXX_PD_GAINS] = {};
    uint8_t pdadc[AR9XXX_NUM_PDADC];
    if (l->open_loop) {
      ar9xxx_chan_centers cc;
      ar9xxx_channel_centers(hw, chan, &cc);
      uint16_t piers = 0;
      while (piers < npiers && fbins[piers] != AR9XXX_BCHAN_UNUSED) piers++;
      uint16_t lo, hi;
      bool exact = ar9xxx_find_bracket(ar9xxx_freq_to_fbin(cc.synth_center, is_2ghz), fbins,
                                       piers, &lo, &hi);
      unsigned p = data[40 * lo];
      uint8_t g = data[40 * hi + 20];
      if (!exact) p = (p + data[40 * hi]) / 2;
      unsigned k = 0;
      while (k < 21 && g > hw->saved_tx_gains[k]) k++;
      ar9xxx_write_field(hw, 0xa270, 0x3000000, 3);
      ar9xxx_write_field(hw, 0xb270, 0x3000000, 3);
      ar9xxx_write_field(hw, 0xa274, 0x1f80000, k);
      // No measured curve is used here: the table is a step from 0 to 0xff at entry p / 2, so p =
      // 40 leaves entries 0 to 19 at 0.
      for (unsigned j = 0; j < AR9XXX_NUM_PDADC; j++) pdadc[j] = j < p / 2 ? 0 : 0xff;
    } else {
      ar9xxx_get_gain_boundaries_pdadcs(hw, chan, data, fbins, npiers, overlap, b, pdadc, pd_gains);
    }
    if (later) {
      // Boundaries move down by the same d as the curves and are then kept between 0 and 63 minus
      // the overlap. With overlap 6 and d = 10, 60 becomes 50 and 5 becomes 0, while an unshifted
      // 63 becomes 57.
      int limit = overlap < 63 ? 63 - overlap : 0;
      for (unsigned i = 0; i < pd_gains && i < AR9XXX_PD_GAINS; i++) {
        int v = b[i];
        if (t != -5 && d > 0 && d < int(AR9XXX_NUM_PDADC)) v -= d;
        if (v < 0) v = 0;
        if (v > limit) v = limit;
        b[i] = static_cast<uint16_t>(v);
      }
    }
    // Chips without per-chain registers get the boundaries once, from chain 0, while the tables
    // below are written for each active chain.
    if (c == 0 || per_chain_regs(hw)) {
      if (l->open_loop)
        ar9xxx_reg_write(hw, 0xa26c + o, 0xe38e386);
      else
        ar9xxx_write_pd_boundaries(hw, o, overlap, b);
    }
    if (later && t != -5) ar9xxx_shift_pdadc(pdadc, d);
    ar9xxx_write_pdadc(hw, o, pdadc);
  }
}

void set_txpower(ar9xxx_hw* hw, ar9xxx_channel* chan, uint16_t cfg_ctl, uint8_t antenna_reduction,
                 uint8_t max_regulatory, uint8_t power_limit, bool test) {
  uint16_t m = modal(chan);
  bool is_2ghz = ar9xxx_chan_is_2ghz(chan);
  ar9xxx_txpower_layout l = {};
  l.kind = AR9XXX_LAYOUT_DEF;
  // Takes the largest of three unsigned gains; l starts zeroed, so the result is at least 0.
  for (uint16_t i = 0; i < 3; i++)
    if (b8(hw, m + M_ANT_GAIN + i) > l.antenna_gain) l.antenna_gain = b8(hw, m + M_ANT_GAIN + i);
  // On 5 GHz the CCK pointer and count stay null and zero from the initializer, as there are no
  // CCK rates in that band.
  if (is_2ghz) {
    l.cck = &hw->eeprom[E_CCK];
    l.n_cck = 3;
    l.ofdm = &hw->eeprom[E_OFDM_2G];
    l.ht20 = &hw->eeprom[E_HT20_2G];
    l.ht40 = &hw->eeprom[E_HT40_2G];
    l.n_ofdm = l.n_ht20 = l.n_ht40 = 4;
  } else {
    l.ofdm = &hw->eeprom[E_OFDM_5G];
    l.ht20 = &hw->eeprom[E_HT20_5G];
    l.ht40 = &hw->eeprom[E_HT40_5G];
    l.n_ofdm = l.n_ht20 = l.n_ht40 = 8;
  }
  l.ctl_index = &hw->eeprom[E_CTL_INDEX];
  l.n_ctl = 24;
  l.ctl_edges = &hw->eeprom[E_CTL_EDGES];
  // 48 bytes per entry: three chains of 16 bytes, with eight 2-byte edges each.
  l.ctl_entry_stride = 48;
  l.ctl_chain_stride = 16;
  l.n_edges = 8;
  l.ctl_chains = 3;
  l.reduce2 = 6;
  l.reduce3 = 9;
  l.increase2 = 6;
  l.increase3 = 10;
  // An offset of -5 gives 10, the constant used in the AR9287 layout.
  l.offset_step = static_cast<int16_t>(-2 * power_table_offset(hw));
  l.ht40_increment = revision(hw) >= 2 ? b8(hw, m + M_HT40_INC) : 2;
  l.is_2ghz = is_2ghz;
  // The image byte alone is not enough: the chip must be an AR9280 or later, and get_param also
  // wants revision 19 or above.
  l.open_loop = ar9xxx_is_ar9280_or_later(hw) && get_param(hw, AR9XXX_EEP_OL_PWRCTRL);
  l.xpd_mask = b8(hw, m + M_XPD_GAIN);
  l.pd_gain_max = 4;
  l.overlap = b8(hw, m + M_PD_OVERLAP);
  l.pwr_decr2 = b8(hw, m + M_PWR_DECR_2CHAIN);
  l.pwr_decr3 = b8(hw, m + M_PWR_DECR_3CHAIN);
  l.program_pd = program_pd;
  ar9xxx_set_txpower_common(hw, chan, &l, cfg_ctl, antenna_reduction, max_regulatory,
                            power_limit, test);
}

uint16_t spur_channel(ar9xxx_hw* hw, uint16_t index, bool is_2ghz) {
  return ar9xxx_eeprom_spur_at(hw, uint16_t((is_2ghz ? E_MODAL_2G : E_MODAL_5G) + M_SPUR), index);
}

}  // namespace

const ar9xxx_eeprom_ops ar9xxx_eeprom_def_ops = {
    check, get_param, fill, version, revision, set_board_values, set_addac, set_txpower,
    spur_channel,
};

}  // namespace zuvo
