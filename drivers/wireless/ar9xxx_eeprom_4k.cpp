// The 4K calibration EEPROM layout of the single-chain 2 GHz AR9285 and
// AR9271: a 376-byte image at EEPROM words 64 to 251.
#include "core/byteorder.h"
#include "drivers/wireless/ar9xxx_eeprom.h"

namespace zuvo {

namespace {

// Describes the 4K EEPROM image to the shared code and programs the board-specific analog and
// baseband registers from it. The ops table at the end is the way in: fill loads the image, check
// repairs and validates it, and the other entries read fields from hw->eeprom by byte offset.
// Those readers therefore rely on fill and check having succeeded. Older images lack some fields,
// so the minor revision and the modal version decide which values are used and which defaults
// replace them.
constexpr uint32_t WORDS = 188;
// Offsets below are relative to this word: byte 0x34 of the image is EEPROM word 64 + 26 = 90.
constexpr uint32_t FIRST_WORD = 64;

// Byte offsets into hw->eeprom. Several hold two 4-bit values, which lo and hi pull apart.
enum : uint16_t {
  E_TXGAIN_TYPE = 0x1f,
  E_ANT_CTRL_CHAIN = 0x34,
  E_ANT_CTRL_COMMON = 0x38,
  E_ANT_GAIN = 0x3c,
  E_SWITCH_SETTLING = 0x3d,
  E_TXRX_ATTEN = 0x3e,
  E_RXTX_MARGIN = 0x3f,
  E_ADC_DESIRED = 0x40,
  E_TX_END_XPA_OFF = 0x43,
  E_TX_END_RX_ON = 0x44,
  E_TX_FRAME_XPA_ON = 0x45,
  E_THRESH62 = 0x46,
  E_NF_THRESH = 0x47,
  E_XPD_GAIN = 0x48,
  E_IQ_I = 0x4a,
  E_IQ_Q = 0x4b,
  E_PD_OVERLAP = 0x4c,
  E_OB_01 = 0x4d,
  E_DB1_01 = 0x4e,
  E_TX_FRAME_DATA_START = 0x50,
  E_TX_FRAME_PA_ON = 0x51,
  E_HT40_INC = 0x52,
  E_BSW_ATTEN = 0x53,
  E_BSW_MARGIN = 0x54,
  E_SWITCH_SETTLING_HT40 = 0x55,
  E_XATTEN2_DB = 0x56,
  E_XATTEN2_MARGIN = 0x57,
  E_DB2_01 = 0x58,
  E_MODAL_VER = 0x59,
  E_OB_23 = 0x5a,
  E_OB4_DIV1 = 0x5b,
  E_DB1_23 = 0x5c,
  E_DB1_4_DIV2 = 0x5d,
  E_DB2_23 = 0x5e,
  E_DB2_4 = 0x5f,
  E_DESIRED_SCALE = 0x62,
  E_SPUR = 0x64,
  // From here the tables lie back to back, so a changed count moves what follows: 3 pier bins, 3
  // pier records of 20 bytes, 3 CCK and 3 OFDM entries of 5, 3 HT20 and 3 HT40 entries of 9, then
  // 12 CTL index bytes.
  E_PIERS = 0x78,
  E_PIER_DATA = 0x7b,
  E_CCK = 0xb7,
  E_OFDM = 0xc6,
  E_HT20 = 0xd5,
  E_HT40 = 0xf0,
  E_CTL_INDEX = 0x10b,
  E_CTL_EDGES = 0x117,
};

constexpr auto& b8 = ar9xxx_eep8;
inline uint8_t lo(uint8_t v) { return v & 0xf; }
inline uint8_t hi(uint8_t v) { return v >> 4; }

constexpr auto& version = ar9xxx_eeprom_base_version;
constexpr auto& revision = ar9xxx_eeprom_base_revision;

bool fill(ar9xxx_hw* hw) { return ar9xxx_eeprom_fill_words(hw, FIRST_WORD, WORDS); }

int check(ar9xxx_hw* hw) {
  // Besides the base header, the spur channel that opens each of the five 4-byte spur entries is a
  // 16-bit field to swap back; the other two bytes of an entry are left alone.
  uint16_t u16s[AR9XXX_BASE_U16_FIELDS + 5];
  for (unsigned i = 0; i < AR9XXX_BASE_U16_FIELDS; i++) u16s[i] = ar9xxx_base_u16_fields[i];
  for (unsigned i = 0; i < 5; i++) u16s[AR9XXX_BASE_U16_FIELDS + i] = uint16_t(E_SPUR + 4 * i);
  // The antenna control values are read with load_le32, so a swapped image needs all four of their
  // bytes reversed.
  static const uint16_t u32s[] = {E_ANT_CTRL_CHAIN, E_ANT_CTRL_COMMON};
  return ar9xxx_eeprom_check_image(hw, WORDS, u16s, AR9XXX_BASE_U16_FIELDS + 5, u32s, 2);
}

// Ids the base header answers are served first. Anything unknown yields 0, which a caller can't
// tell from a stored 0.
uint32_t get_param(ar9xxx_hw* hw, uint32_t id) {
  uint32_t v;
  if (ar9xxx_eeprom_base_param(hw, id, &v)) return v;
  switch (id) {
    // Sign-extended before widening, so a stored 0xff reaches the caller as -1 rather than 255.
    case AR9XXX_EEP_NFTHRESH_2: return static_cast<uint32_t>(static_cast<int8_t>(b8(hw, E_NF_THRESH)));
    case AR9XXX_EEP_OB_2: return lo(b8(hw, E_OB_01));
    case AR9XXX_EEP_DB_2: return hi(b8(hw, E_DB1_01));
    // Revisions up to 18 report type 0, which also lets set_board_values apply the desired scale.
    case AR9XXX_EEP_TXGAIN_TYPE: return revision(hw) > 18 ? b8(hw, E_TXGAIN_TYPE) : 0;
    case AR9XXX_EEP_PWR_TABLE_OFFSET: return static_cast<uint32_t>(-5);
    case AR9XXX_EEP_MODAL_VER: return b8(hw, E_MODAL_VER);
    case AR9XXX_EEP_ANT_DIV_CTL1: return hi(b8(hw, E_OB4_DIV1));
    default: return 0;
  }
}

void set_board_values(ar9xxx_hw* hw, ar9xxx_channel* chan) {
  int minor = revision(hw);
  uint8_t modal = b8(hw, E_MODAL_VER);
  ar9xxx_reg_write(hw, 0x9964, load_le32(&hw->eeprom[E_ANT_CTRL_COMMON]));
  ar9xxx_reg_write(hw, 0x9960, load_le32(&hw->eeprom[E_ANT_CTRL_CHAIN]));
  // Both corrections are masked to their field width, so the set bits of a negative value can't
  // spill into the neighbouring field.
  ar9xxx_reg_rmw(hw, 0x9920, (b8(hw, E_IQ_I) & 0x3fu) << 5 | (b8(hw, E_IQ_Q) & 0x1fu), 0x7ff);

  // Images before revision 3 use this fixed attenuation and leave the two registers of the block
  // below untouched.
  uint32_t atten = 23;
  if (minor >= 3) {
    atten = b8(hw, E_TXRX_ATTEN);
    static const uint32_t regs[] = {0xa20c, 0xb20c};
    for (uint32_t reg : regs) {
      ar9xxx_write_field(hw, reg, 0x1f000, b8(hw, E_BSW_MARGIN));
      ar9xxx_write_field(hw, reg, 0x3f, b8(hw, E_BSW_ATTEN));
      ar9xxx_write_field(hw, reg, 0x3e0000, b8(hw, E_XATTEN2_MARGIN));
      ar9xxx_write_field(hw, reg, 0xfc0, b8(hw, E_XATTEN2_DB));
    }
  }
  static const uint32_t att_regs[] = {0x9848, 0xa848};
  for (uint32_t reg : att_regs) {
    ar9xxx_write_field(hw, reg, 0x3f80, atten);
    ar9xxx_write_field(hw, reg, 0x1fc000, b8(hw, E_RXTX_MARGIN));
  }

  if (modal >= 3) {
    // The two nibbles are scattered over bits 24 to 30, and the top bit of c1 goes to register
    // 0xa208. With c1 = 11 and c2 = 6, v is 0x2d000000 and bit 13 there is set.
    uint8_t c1 = hi(b8(hw, E_OB4_DIV1)), c2 = hi(b8(hw, E_DB1_4_DIV2));
    uint32_t v = (c1 & 1u) << 24 | (c2 & 3u) << 25 | ((c2 >> 2) & 3u) << 27 |
                 ((c1 >> 1) & 1u) << 29 | ((c1 >> 2) & 1u) << 30;
    ar9xxx_reg_rmw(hw, 0x99ac, v, 0x7f000000);
    ar9xxx_reg_read(hw, 0x99ac);
    ar9xxx_reg_rmw(hw, 0xa208, ((c1 >> 3) & 1u) << 13, 1u << 13);
    ar9xxx_reg_read(hw, 0xa208);
  }

  uint8_t ob[5], db1[5], db2[5];
  // Modal version 2 and later store five separate values per setting. Version 1 stores two, the
  // low nibble for index 0 and the high one for the rest. Version 0 has one value for all five,
  // and db2 copies db1.
  if (modal >= 2) {
    uint8_t o[5] = {lo(b8(hw, E_OB_01)), hi(b8(hw, E_OB_01)), lo(b8(hw, E_OB_23)),
                    hi(b8(hw, E_OB_23)), lo(b8(hw, E_OB4_DIV1))};
    uint8_t d1[5] = {lo(b8(hw, E_DB1_01)), hi(b8(hw, E_DB1_01)), lo(b8(hw, E_DB1_23)),
                     hi(b8(hw, E_DB1_23)), lo(b8(hw, E_DB1_4_DIV2))};
    uint8_t d2[5] = {lo(b8(hw, E_DB2_01)), hi(b8(hw, E_DB2_01)), lo(b8(hw, E_DB2_23)),
                     hi(b8(hw, E_DB2_23)), lo(b8(hw, E_DB2_4))};
    for (int i = 0; i < 5; i++) ob[i] = o[i], db1[i] = d1[i], db2[i] = d2[i];
  } else if (modal == 1) {
    ob[0] = lo(b8(hw, E_OB_01));
    db1[0] = lo(b8(hw, E_DB1_01));
    db2[0] = lo(b8(hw, E_DB2_01));
    for (int i = 1; i < 5; i++) {
      ob[i] = hi(b8(hw, E_OB_01));
      db1[i] = hi(b8(hw, E_DB1_01));
      db2[i] = hi(b8(hw, E_DB2_01));
    }
  } else {
    for (int i = 0; i < 5; i++) {
      ob[i] = lo(b8(hw, E_OB_01));
      db1[i] = db2[i] = lo(b8(hw, E_DB1_01));
    }
  }
  // Fields are 3 bits wide, so the top bit of a nibble is dropped: 10 is written as 2. Each call
  // waits 100 microseconds after its write.
  auto field = [hw](uint32_t reg, unsigned shift, uint8_t v) {
    ar9xxx_analog_shift_rmw(hw, reg, 7u << shift, shift, v);
  };
  // This chip takes just the first three ob values and the first db1 and db2 values.
  if (ar9xxx_is_ar9271(hw)) {
    field(0x7828, 18, ob[0]);
    field(0x7828, 15, ob[1]);
    field(0x7828, 12, ob[2]);
    field(0x7828, 21, db1[0]);
    field(0x782c, 29, db2[0]);
  } else {
    for (int i = 0; i < 5; i++) field(0x7828, 21 - 3 * i, ob[i]);
    // The db1 values straddle two registers: the first three end at bit 0 of 0x7828, the last two
    // sit at the top of 0x782c.
    for (int i = 0; i < 3; i++) field(0x7828, 6 - 3 * i, db1[i]);
    field(0x782c, 29, db1[3]);
    field(0x782c, 26, db1[4]);
    for (int i = 0; i < 5; i++) field(0x782c, 23 - 3 * i, db2[i]);
  }

  ar9xxx_write_field(hw, 0x9844, 0x3f80, b8(hw, E_SWITCH_SETTLING));
  ar9xxx_write_field(hw, 0x9850, 0xff, b8(hw, E_ADC_DESIRED));
  uint32_t x = b8(hw, E_TX_END_XPA_OFF), y = b8(hw, E_TX_FRAME_XPA_ON);
  ar9xxx_reg_write(hw, 0x9834, x << 24 | x << 16 | y << 8 | y);
  ar9xxx_write_field(hw, 0x9828, 0xff0000, b8(hw, E_TX_END_RX_ON));
  ar9xxx_write_field(hw, 0x9864, 0xff000, b8(hw, E_THRESH62));
  ar9xxx_write_field(hw, 0x99b8, 0xff, b8(hw, E_THRESH62));
  if (minor >= 2) {
    ar9xxx_write_field(hw, 0x9824, 0xff, b8(hw, E_TX_FRAME_DATA_START));
    ar9xxx_write_field(hw, 0x9824, 0xff00, b8(hw, E_TX_FRAME_PA_ON));
  }
  // Overwrites the settling time written above for HT40 channels, so it has to stay after that
  // write.
  if (minor >= 3 && ar9xxx_chan_is_ht40(chan))
    ar9xxx_write_field(hw, 0x9844, 0x3f80, b8(hw, E_SWITCH_SETTLING_HT40));

  uint8_t scale = b8(hw, E_DESIRED_SCALE) & 0x1f;
  if (get_param(hw, AR9XXX_EEP_TXGAIN_TYPE) == 0 && scale) {
    // Register and field count: six fields at bits 0, 5, 10, 15, 20, 25;
    // three at 0, 5, 15; two at 0, 5.
    static const struct { uint32_t reg; uint8_t n; } regs[] = {
        {0xa278, 6}, {0xa394, 6}, {0xa3dc, 6}, {0xa27c, 3}, {0xa398, 2}, {0xa3e0, 2}};
    static const uint8_t six[] = {0, 5, 10, 15, 20, 25}, three[] = {0, 5, 15};
    for (const auto& r : regs)
      for (unsigned i = 0; i < r.n; i++)
        ar9xxx_write_field(hw, r.reg, 0x1fu << (r.n == 3 ? three[i] : six[i]), scale);
  }
}

// Does nothing for this layout; it fills the set_addac slot of the ops table.
void set_addac(ar9xxx_hw*, ar9xxx_channel*) {}

void program_pd(ar9xxx_hw* hw, ar9xxx_channel* chan, const ar9xxx_txpower_layout*,
                uint16_t pd_gains, uint16_t overlap) {
  // Without chain 0 in the transmit mask there is no detector to program.
  if (!(b8(hw, AR9XXX_BASE_TX_MASK) & 1)) return;
  uint16_t b[AR9XXX_PD_GAINS];
  uint8_t pdadc[AR9XXX_NUM_PDADC];
  // The 3 is the number of piers in this layout. The buffers are filled completely even when fewer
  // gains are in use, so the two writes below see no unset entries.
  ar9xxx_get_gain_boundaries_pdadcs(hw, chan, &hw->eeprom[E_PIER_DATA], &hw->eeprom[E_PIERS], 3,
                                    overlap, b, pdadc, pd_gains);
  ar9xxx_write_pd_boundaries(hw, 0, overlap, b);
  ar9xxx_write_pdadc(hw, 0, pdadc);
}

// Describes the layout's tables for the shared procedure. The pointers refer to hw->eeprom itself,
// so nothing is copied, and fields not set here stay zero.
void set_txpower(ar9xxx_hw* hw, ar9xxx_channel* chan, uint16_t cfg_ctl, uint8_t antenna_reduction,
                 uint8_t max_regulatory, uint8_t power_limit, bool test) {
  ar9xxx_txpower_layout l = {};
  l.kind = AR9XXX_LAYOUT_4K;
  l.antenna_gain = b8(hw, E_ANT_GAIN);
  l.cck = &hw->eeprom[E_CCK];
  l.ofdm = &hw->eeprom[E_OFDM];
  l.ht20 = &hw->eeprom[E_HT20];
  l.ht40 = &hw->eeprom[E_HT40];
  l.n_cck = l.n_ofdm = l.n_ht20 = l.n_ht40 = 3;
  l.ctl_index = &hw->eeprom[E_CTL_INDEX];
  l.n_ctl = 12;
  l.ctl_edges = &hw->eeprom[E_CTL_EDGES];
  // Four edges of two bytes make 8, and with one chain per entry the chain stride is the same.
  l.ctl_entry_stride = 8;
  l.ctl_chain_stride = 8;
  l.n_edges = 4;
  l.ctl_chains = 1;
  // Equals minus twice the power table offset of -5 that get_param reports, so the two values
  // belong together.
  l.offset_step = 10;
  l.ht40_increment = revision(hw) >= 2 ? b8(hw, E_HT40_INC) : 2;
  l.is_2ghz = true;
  l.xpd_mask = b8(hw, E_XPD_GAIN);
  l.pd_gain_max = 2;
  l.overlap = b8(hw, E_PD_OVERLAP);
  l.program_pd = program_pd;
  ar9xxx_set_txpower_common(hw, chan, &l, cfg_ctl, antenna_reduction, max_regulatory,
                            power_limit, test);
}

// The band flag is ignored because the layout has a single spur list.
uint16_t spur_channel(ar9xxx_hw* hw, uint16_t index, bool) {
  return ar9xxx_eeprom_spur_at(hw, E_SPUR, index);
}

}  // namespace

// Initialised by position, so the order must follow the members of ar9xxx_eeprom_ops. The table's
// address also identifies the layout in the shared pier code.
const ar9xxx_eeprom_ops ar9xxx_eeprom_4k_ops = {
    check, get_param, fill, version, revision, set_board_values, set_addac, set_txpower,
    spur_channel,
};

}  // namespace zuvo
