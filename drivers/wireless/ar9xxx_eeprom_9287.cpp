// The AR9287 calibration EEPROM layout: two chains on 2 GHz with open-loop
// power-control data; a 726-byte image at EEPROM words 128 to 490.
#include "core/byteorder.h"
#include "drivers/wireless/ar9xxx_eeprom.h"

namespace zuvo {

namespace {

// Decodes the AR9287 calibration image that fill loads into hw->eeprom. The E_ constants are byte
// offsets into it, and fields are read through them on demand, with no parsed copy, so the image
// has to be loaded and checked before a parameter is read or a register set. set_txpower writes no
// power registers itself: it describes the tables in a layout and passes that to the shared power
// routine together with program_pd, which loads the power-detector curves of the active chains.
constexpr uint32_t WORDS = 363;
constexpr uint32_t FIRST_WORD = 128;

// The tables from the spur list on are packed end to end: five 4-byte spur entries from 0xaf end
// at 0xc3, where three pier bytes start, and the last table, twelve 16-byte limit entries from
// 0x216, ends at byte 726, the image size.
enum : uint16_t {
  E_DEV_TYPE = 0x1e,
  E_OPEN_LOOP = 0x1f,
  E_PWR_TABLE_OFFSET = 0x20,
  E_TEMP_SLOPE = 0x21,
  E_TEMP_SLOPE_PAL_ON = 0x22,
  E_ANT_CTRL_CHAIN = 0x60,  // chains 0 and 1, 4 bytes each
  E_ANT_CTRL_COMMON = 0x68,
  E_ANT_GAIN = 0x6c,  // chains 0 and 1
  E_SWITCH_SETTLING = 0x6e,
  E_TXRX_ATTEN = 0x6f,
  E_RXTX_MARGIN = 0x71,
  E_ADC_DESIRED = 0x73,
  E_TX_END_XPA_OFF = 0x74,
  E_TX_END_RX_ON = 0x75,
  E_TX_FRAME_XPA_ON = 0x76,
  E_THRESH62 = 0x77,
  E_NF_THRESH = 0x78,
  E_XPD_GAIN = 0x7a,
  E_IQ_I = 0x7c,
  E_IQ_Q = 0x7e,
  E_PD_OVERLAP = 0x80,
  E_XPA_BIAS = 0x81,
  E_TX_FRAME_DATA_START = 0x82,
  E_TX_FRAME_PA_ON = 0x83,
  E_HT40_INC = 0x84,
  E_BSW_ATTEN = 0x85,
  E_BSW_MARGIN = 0x87,
  E_SWITCH_SETTLING_HT40 = 0x89,
  E_OB_CCK = 0x8b,
  E_OB_PSK = 0x8c,
  E_OB_QAM = 0x8d,
  E_OB_PAL_OFF = 0x8e,
  E_DB1 = 0x8f,
  E_DB2 = 0x90,
  E_SPUR = 0xaf,
  E_PIERS = 0xc3,
  E_PIER_DATA = 0xc6,
  E_CCK = 0x1b6,
  E_OFDM = 0x1c5,
  E_HT20 = 0x1d4,
  E_HT40 = 0x1ef,
  E_CTL_INDEX = 0x20a,
  E_CTL_EDGES = 0x216,
};
// Three piers of 40 bytes per chain; two chains fill the 240 bytes between E_PIER_DATA and E_CCK.
constexpr uint16_t CHAIN_DATA = 120;

constexpr auto& b8 = ar9xxx_eep8;
constexpr auto& s8 = ar9xxx_eeps8;

constexpr auto& version = ar9xxx_eeprom_base_version;
constexpr auto& revision = ar9xxx_eeprom_base_revision;

bool fill(ar9xxx_hw* hw) { return ar9xxx_eeprom_fill_words(hw, FIRST_WORD, WORDS); }

int check(ar9xxx_hw* hw) {
  uint16_t u16s[AR9XXX_BASE_U16_FIELDS + 5];
  for (unsigned i = 0; i < AR9XXX_BASE_U16_FIELDS; i++) u16s[i] = ar9xxx_base_u16_fields[i];
  for (unsigned i = 0; i < 5; i++) u16s[AR9XXX_BASE_U16_FIELDS + i] = uint16_t(E_SPUR + 4 * i);
  static const uint16_t u32s[] = {E_ANT_CTRL_CHAIN, E_ANT_CTRL_CHAIN + 4, E_ANT_CTRL_COMMON};
  return ar9xxx_eeprom_check_image(hw, WORDS, u16s, AR9XXX_BASE_U16_FIELDS + 5, u32s, 3);
}

uint32_t get_param(ar9xxx_hw* hw, uint32_t id) {
  uint32_t v;
  if (ar9xxx_eeprom_base_param(hw, id, &v)) return v;
  int minor = revision(hw);
  switch (id) {
    // Signed bytes are sign-extended into the unsigned result, so -62 comes back as 0xffffffc2 and
    // the caller has to convert it to a signed type.
    case AR9XXX_EEP_NFTHRESH_2: return static_cast<uint32_t>(s8(hw, E_NF_THRESH));
    case AR9XXX_EEP_OL_PWRCTRL: return b8(hw, E_OPEN_LOOP);
    case AR9XXX_EEP_DEV_TYPE: return b8(hw, E_DEV_TYPE);
    case AR9XXX_EEP_TEMPSENSE_SLOPE:
      return minor >= 2 ? static_cast<uint32_t>(s8(hw, E_TEMP_SLOPE)) : 0;
    case AR9XXX_EEP_TEMPSENSE_SLOPE_PAL_ON:
      return minor >= 3 ? static_cast<uint32_t>(s8(hw, E_TEMP_SLOPE_PAL_ON)) : 0;
    default: return 0;
  }
}

void set_board_values(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  ar9xxx_reg_write(hw, 0x9964, load_le32(&hw->eeprom[E_ANT_CTRL_COMMON]));
  for (uint16_t c = 0; c < 2; c++) {
    uint32_t o = 0x1000u * c;
    ar9xxx_reg_write(hw, 0x9960 + o, load_le32(&hw->eeprom[E_ANT_CTRL_CHAIN + 4 * c]));
    ar9xxx_reg_rmw(hw, 0x9920 + o, (b8(hw, E_IQ_Q + c) & 0x1fu) | (b8(hw, E_IQ_I + c) & 0x3fu) << 5, 0x7ff);
    ar9xxx_write_field(hw, 0xa20c + o, 0x1f000, b8(hw, E_BSW_MARGIN + c));
    ar9xxx_write_field(hw, 0xa20c + o, 0x3f, b8(hw, E_BSW_ATTEN + c));
    ar9xxx_write_field(hw, 0x9848 + o, 0x3f80, b8(hw, E_TXRX_ATTEN + c));
    ar9xxx_write_field(hw, 0x9848 + o, 0x1fc000, b8(hw, E_RXTX_MARGIN + c));
  }
  ar9xxx_write_field(hw, 0x9844, 0x3f80,
                ar9xxx_chan_is_ht40(chan) ? b8(hw, E_SWITCH_SETTLING_HT40) : b8(hw, E_SWITCH_SETTLING));
  ar9xxx_write_field(hw, 0x9850, 0xff, b8(hw, E_ADC_DESIRED));
  uint32_t x = b8(hw, E_TX_END_XPA_OFF), y = b8(hw, E_TX_FRAME_XPA_ON);
  ar9xxx_reg_write(hw, 0x9834, x << 24 | x << 16 | y << 8 | y);
  ar9xxx_write_field(hw, 0x9828, 0xff0000, b8(hw, E_TX_END_RX_ON));
  ar9xxx_write_field(hw, 0x9864, 0xff000, b8(hw, E_THRESH62));
  ar9xxx_write_field(hw, 0x99b8, 0xff, b8(hw, E_THRESH62));

  static const uint32_t analog[] = {0x7808, 0x785c};
  for (uint32_t reg : analog) {
    // The low 14 bits of the register are kept. The CCK value needs no mask: shifted by 29 in 32
    // bits, just its low three bits survive, so 9 acts like 1.
    uint32_t v = (ar9xxx_reg_read(hw, reg) & 0x3fff) | uint32_t(b8(hw, E_OB_CCK)) << 29 |
                 (b8(hw, E_OB_PSK) & 7u) << 26 | (b8(hw, E_OB_QAM) & 7u) << 23 |
                 (b8(hw, E_OB_PAL_OFF) & 7u) << 20 | (b8(hw, E_DB1) & 7u) << 17 |
                 (b8(hw, E_DB2) & 7u) << 14;
    ar9xxx_analog_shift_write(hw, reg, v);
  }
  ar9xxx_write_field(hw, 0x9824, 0xff, b8(hw, E_TX_FRAME_DATA_START));
  ar9xxx_write_field(hw, 0x9824, 0xff00, b8(hw, E_TX_FRAME_PA_ON));
  ar9xxx_analog_shift_rmw(hw, 0x78b4, 0xc0000000, 30, b8(hw, E_XPA_BIAS));
}

void set_addac(ar9xxx_hw*, ar9xxx_channel*) {}

void program_pd(ar9xxx_hw* hw, ar9xxx_channel* chan, const ar9xxx_txpower_layout* l,
                uint16_t pd_gains, uint16_t overlap) {
  // Only 2 GHz has piers; the layout holds nothing for 5 GHz channels.
  if (!ar9xxx_chan_is_2ghz(chan)) return;
  const uint8_t* fbins = &hw->eeprom[E_PIERS];
  if (l->open_loop) hw->initial_pdadc = b8(hw, E_PIER_DATA + 10);
  int t = s8(hw, E_PWR_TABLE_OFFSET);
  for (uint16_t c = 0; c < 2; c++) {
    if (!(b8(hw, AR9XXX_BASE_TX_MASK) & (1u << c))) continue;
    const uint8_t* data = &hw->eeprom[E_PIER_DATA + CHAIN_DATA * c];
    if (l->open_loop) {
      ar9xxx_chan_centers cc;
      ar9xxx_channel_centers(hw, chan, &cc);
      uint16_t piers = 0;
      while (piers < 3 && fbins[piers] != AR9XXX_BCHAN_UNUSED) piers++;
      uint16_t lo, hi;
      bool exact = ar9xxx_find_bracket(ar9xxx_freq_to_fbin(cc.synth_center, true), fbins, piers,
                                       &lo, &hi);
      // Between two piers the signed values are averaged, not weighted by distance: -4 and -9 give
      // -6, as the division truncates toward zero. The cast to uint8_t on the write turns that
      // into 0xfa for the 8-bit field.
      int p = static_cast<int8_t>(data[40 * lo]);
      if (!exact) p = (p + static_cast<int8_t>(data[40 * hi])) / 2;
      ar9xxx_write_field(hw, 0xa270, 0x3000000, 3);
      ar9xxx_write_field(hw, 0xb270, 0x3000000, 3);
      ar9xxx_write_field(hw, c == 0 ? 0xa398 : 0xb398, 0xff0000, static_cast<uint8_t>(p));
      continue;
    }
    uint16_t b[AR9XXX_PD_GAINS];
    uint8_t pdadc[AR9XXX_NUM_PDADC];
    ar9xxx_get_gain_boundaries_pdadcs(hw, chan, data, fbins, 3, overlap, b, pdadc, pd_gains);
    if (c == 0) ar9xxx_write_pd_boundaries(hw, 0, overlap, b);
    // At -5 no shift is needed, since 2 * -5 + 10 is 0; an offset of 0 gives a shift of 10.
    if (t != -5) ar9xxx_shift_pdadc(pdadc, 2 * t + 10);
    ar9xxx_write_pdadc(hw, 0x1000u * c, pdadc);
  }
}

void set_txpower(ar9xxx_hw* hw, ar9xxx_channel* chan, uint16_t cfg_ctl, uint8_t antenna_reduction,
                 uint8_t max_regulatory, uint8_t power_limit, bool test) {
  ar9xxx_txpower_layout l = {};
  l.kind = AR9XXX_LAYOUT_9287;
  int8_t g0 = s8(hw, E_ANT_GAIN), g1 = s8(hw, E_ANT_GAIN + 1);
  l.antenna_gain = g0 > g1 ? g0 : g1;
  l.cck = &hw->eeprom[E_CCK];
  l.ofdm = &hw->eeprom[E_OFDM];
  l.ht20 = &hw->eeprom[E_HT20];
  l.ht40 = &hw->eeprom[E_HT40];
  l.n_cck = l.n_ofdm = l.n_ht20 = l.n_ht40 = 3;
  l.ctl_index = &hw->eeprom[E_CTL_INDEX];
  l.n_ctl = 12;
  l.ctl_edges = &hw->eeprom[E_CTL_EDGES];
  // A limit entry is 16 bytes: two chains of 8 bytes, each with four 2-byte edges.
  l.ctl_entry_stride = 16;
  l.ctl_chain_stride = 8;
  l.n_edges = 4;
  l.ctl_chains = 2;
  l.reduce2 = 6;
  l.reduce3 = 10;
  l.offset_step = 10;
  l.open_loop = b8(hw, E_OPEN_LOOP) != 0;
  // Open loop forces the increment to 0 before the revision is looked at; otherwise images below
  // revision 2 use 2 instead of their own byte.
  l.ht40_increment = l.open_loop ? 0 : revision(hw) >= 2 ? b8(hw, E_HT40_INC) : 2;
  l.is_2ghz = ar9xxx_chan_is_2ghz(chan);
  // The pointers above refer to 2 GHz tables whatever the channel, so a 5 GHz channel is flagged
  // as having no data.
  l.no_band_data = !l.is_2ghz;
  l.xpd_mask = b8(hw, E_XPD_GAIN);
  l.pd_gain_max = 4;
  l.overlap = b8(hw, E_PD_OVERLAP);
  l.program_pd = program_pd;
  ar9xxx_set_txpower_common(hw, chan, &l, cfg_ctl, antenna_reduction, max_regulatory,
                            power_limit, test);
}

uint16_t spur_channel(ar9xxx_hw* hw, uint16_t index, bool) {
  return ar9xxx_eeprom_spur_at(hw, E_SPUR, index);
}

}  // namespace

// The initializers are positional. set_board_values and set_addac have the same signature, so
// swapping them would still compile.
const ar9xxx_eeprom_ops ar9xxx_eeprom_9287_ops = {
    check, get_param, fill, version, revision, set_board_values, set_addac, set_txpower,
    spur_channel,
};

}  // namespace zuvo
