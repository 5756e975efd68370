// AR5416/AR9xxx calibration EEPROM: the layout tables, the power-calibration
// arithmetic the 4K, AR9287 and default layouts share (target-power and
// band-edge look-ups, VPD and PDADC tables) and the per-rate transmit-power
// procedure built on it. The routines the rest of the driver calls are
// declared in ar9xxx_hw.h; this header adds what the layouts and their tests
// share.
#pragma once

#include "drivers/wireless/ar9xxx_hw.h"

namespace zuvo {

// EEPROM magic as read from word 0 in host order, and byte-swapped.
constexpr uint16_t AR9XXX_EEPROM_MAGIC = 0xa55a;
constexpr uint16_t AR9XXX_EEPROM_MAGIC_SWAPPED = 0x5aa5;
constexpr int AR9XXX_EEP_MAJOR = 14;
constexpr uint8_t AR9XXX_BCHAN_UNUSED = 0xff;
constexpr uint16_t AR9XXX_NO_SPUR = 0x8000;
constexpr unsigned AR9XXX_NUM_PDADC = 128;
constexpr unsigned AR9XXX_PD_GAINS = 4;
constexpr unsigned AR9XXX_VPD_SIZE = 64;
constexpr unsigned AR9XXX_RATE_TABLE = 36;

// The base header of the 4K, AR9287 and default layouts (byte offsets);
// multi-byte fields are little-endian in the image.
enum : uint16_t {
  AR9XXX_BASE_LENGTH = 0x00,
  AR9XXX_BASE_VERSION = 0x04,
  AR9XXX_BASE_OP_MODE = 0x06,
  AR9XXX_BASE_REG0 = 0x08,
  AR9XXX_BASE_REG1 = 0x0a,
  AR9XXX_BASE_MAC = 0x0c,
  AR9XXX_BASE_RX_MASK = 0x12,
  AR9XXX_BASE_TX_MASK = 0x13,
  AR9XXX_BASE_RF_SILENT = 0x14,
  AR9XXX_BASE_OP_CAP = 0x18,
};
// Its u16 fields, which a byte-swapped image has swapped back.
constexpr unsigned AR9XXX_BASE_U16_FIELDS = 8;
extern const uint16_t ar9xxx_base_u16_fields[AR9XXX_BASE_U16_FIELDS];

inline uint8_t ar9xxx_eep8(const ar9xxx_hw* hw, uint16_t off) { return hw->eeprom[off]; }
inline int8_t ar9xxx_eeps8(const ar9xxx_hw* hw, uint16_t off) {
  return static_cast<int8_t>(hw->eeprom[off]);
}
inline uint16_t ar9xxx_eep16(const ar9xxx_hw* hw, uint16_t off) {
  return static_cast<uint16_t>(hw->eeprom[off] | hw->eeprom[off + 1] << 8);
}

// Version and revision from the base header, the parameters every
// 16-bit-word layout answers alike (MAC address, regulatory domains,
// capabilities, modes, RF silent, revision, chain masks: false for any
// other id), and a spur channel from a layout's five 4-byte entries.
int ar9xxx_eeprom_base_version(ar9xxx_hw* hw);
int ar9xxx_eeprom_base_revision(ar9xxx_hw* hw);
bool ar9xxx_eeprom_base_param(ar9xxx_hw* hw, uint32_t id, uint32_t* value);
uint16_t ar9xxx_eeprom_spur_at(ar9xxx_hw* hw, uint16_t entries, uint16_t index);

// The layout tables (ar9xxx_eeprom_attach picks one by MAC version).
extern const ar9xxx_eeprom_ops ar9xxx_eeprom_4k_ops;
extern const ar9xxx_eeprom_ops ar9xxx_eeprom_9287_ops;
extern const ar9xxx_eeprom_ops ar9xxx_eeprom_def_ops;
extern const ar9xxx_eeprom_ops ar9300_eeprom_ops;

// A target-power entry: frequency bin and up to eight powers (half-dB).
struct ar9xxx_target_power {
  uint8_t fbin;
  uint8_t power[8];
};

// Channel centre to frequency bin (8 bits).
uint8_t ar9xxx_freq_to_fbin(uint16_t freq, bool is_2ghz);

void ar9xxx_fill_vpd_table(uint8_t pwr_min, uint8_t pwr_max, const uint8_t* pwr_list,
                           const uint8_t* vpd_list, uint16_t intercepts, uint8_t* vpd_table);
// Entries are `count` records of 5 bytes (legacy, 4 rates) or 9 bytes (HT,
// 8 rates) in the image: {fbin, powers}.
void ar9xxx_get_legacy_target_powers(ar9xxx_hw* hw, const ar9xxx_channel* chan,
                                     const uint8_t* entries, uint16_t count,
                                     ar9xxx_target_power* out, uint16_t rates, bool ext_chan);
void ar9xxx_get_ht_target_powers(ar9xxx_hw* hw, const ar9xxx_channel* chan,
                                 const uint8_t* entries, uint16_t count,
                                 ar9xxx_target_power* out, uint16_t rates, bool is_ht40);
// Band edges are `count` {fbin, control} byte pairs.
uint16_t ar9xxx_get_max_edge_power(uint16_t freq, const uint8_t* edges, bool is_2ghz, int count);
// Pier data: `available` records in the chip's layout (AR9287 8 bytes,
// 4K layout 20 bytes, default layout 40 bytes), pier fbins beside them.
void ar9xxx_get_gain_boundaries_pdadcs(ar9xxx_hw* hw, const ar9xxx_channel* chan,
                                       const uint8_t* pier_data, const uint8_t* pier_fbins,
                                       uint16_t available, uint16_t overlap,
                                       uint16_t boundaries[AR9XXX_PD_GAINS],
                                       uint8_t pdadc[AR9XXX_NUM_PDADC], uint16_t pd_gains);

// Shared by the 4K, AR9287 and default layouts: the check's word sum over
// an image of `words` 16-bit words, the byte-order repair of a swapped
// image, and the fill from EEPROM words [first, first + words).
bool ar9xxx_eeprom_fill_words(ar9xxx_hw* hw, uint32_t first, uint32_t words);
int ar9xxx_eeprom_check_image(ar9xxx_hw* hw, uint32_t words, const uint16_t* u16_fields,
                              unsigned n16, const uint16_t* u32_fields, unsigned n32);

// What the shared transmit-power procedure takes from a layout for one
// channel: its target-power and CTL data, its constants, and its
// power-detector step.
enum ar9xxx_eep_layout : uint8_t { AR9XXX_LAYOUT_4K, AR9XXX_LAYOUT_9287, AR9XXX_LAYOUT_DEF };

struct ar9xxx_txpower_layout {
  ar9xxx_eep_layout kind;
  int16_t antenna_gain;  // largest antenna gain, half-dB
  const uint8_t* cck;  // legacy 5-byte entries
  uint16_t n_cck;
  const uint8_t* ofdm;
  uint16_t n_ofdm;
  const uint8_t* ht20;  // HT 9-byte entries
  uint16_t n_ht20;
  const uint8_t* ht40;
  uint16_t n_ht40;
  const uint8_t* ctl_index;  // CTL index bytes, 0 ends the list
  uint16_t n_ctl;
  const uint8_t* ctl_edges;  // band edges of CTL entry 0, chain 0
  uint16_t ctl_entry_stride;
  uint16_t ctl_chain_stride;
  uint16_t n_edges;
  uint8_t ctl_chains;  // band-edge sets per CTL entry
  uint8_t reduce2, reduce3;  // lowering of the power limit for 2 / 3 TX chains
  uint8_t increase2, increase3;  // raising of the maximum power for 2 / 3 TX chains
  int16_t offset_step;  // added to every entry on AR9280 and later
  uint8_t ht40_increment;
  bool is_2ghz;  // band of the data (the 4K layout's is 2 GHz on every channel)
  bool no_band_data;  // no targets on this band: they stay 0
  bool open_loop;
  uint8_t xpd_mask;
  uint8_t pd_gain_max;
  uint8_t overlap;
  uint8_t pwr_decr2, pwr_decr3;  // default layout: register 0xa3c8
  // Per-chain power-detector programming after the gain registers.
  void (*program_pd)(ar9xxx_hw* hw, ar9xxx_channel* chan, const ar9xxx_txpower_layout* l,
                     uint16_t pd_gains, uint16_t overlap);
};

// Power-detector registers of one chain: gain boundaries with the overlap,
// and the 128-entry PDADC table.
void ar9xxx_write_pd_boundaries(ar9xxx_hw* hw, uint32_t chain_off, uint16_t overlap,
                                const uint16_t b[AR9XXX_PD_GAINS]);
void ar9xxx_write_pdadc(ar9xxx_hw* hw, uint32_t chain_off, const uint8_t pdadc[AR9XXX_NUM_PDADC]);
// The PDADC table shift for a power-table offset: d = 2 x offset + 10.
void ar9xxx_shift_pdadc(uint8_t pdadc[AR9XXX_NUM_PDADC], int d);
void ar9xxx_set_txpower_common(ar9xxx_hw* hw, ar9xxx_channel* chan, const ar9xxx_txpower_layout* l,
                               uint16_t cfg_ctl, uint8_t twice_antenna_reduction,
                               uint8_t twice_max_regulatory_power, uint8_t power_limit,
                               bool test);

// AR9300 layout: the 1088-byte image and its own parameter ids.
constexpr unsigned AR9300_EEPROM_SIZE = 1088;
// The chip maker's templates that a board's blocks patch, in lookup order
// (template versions 2, 5, 4, 3, 6; byte 1 of each holds its version).
constexpr unsigned AR9300_TEMPLATES = 5;
extern const uint8_t ar9300_eeprom_templates[AR9300_TEMPLATES][AR9300_EEPROM_SIZE];
enum : uint32_t {
  AR9300_EEP_DRIVE_STRENGTH = 28,
  AR9300_EEP_INTERNAL_REGULATOR = 29,
  AR9300_EEP_SWREG = 30,
  AR9300_EEP_PAPRD = 31,
  AR9300_EEP_CHAIN_MASK_REDUCE = 34,
};

// Answers for the AR9003 family code: the gain-table types and the
// band's five spur-channel bytes (0 ends the list).
uint8_t ar9300_eeprom_tx_gain_type(ar9xxx_hw* hw);
uint8_t ar9300_eeprom_rx_gain_type(ar9xxx_hw* hw);
const uint8_t* ar9300_eeprom_spur_list(ar9xxx_hw* hw, bool is_2ghz);

// The image restore and what it is built from: memory readers taking
// bytes from an address downwards, the interpolation of the AR9300 data,
// target-power look-ups and the PAPRD scale.
bool ar9300_eeprom_restore(ar9xxx_hw* hw);
bool ar9300_read_eeprom_bytes(ar9xxx_hw* hw, int address, uint8_t* buffer, int count);
bool ar9300_read_otp_bytes(ar9xxx_hw* hw, int address, uint8_t* buffer, int count);
int32_t ar9300_interpolate(int32_t x, const int32_t* bins, const int32_t* values, uint16_t count);
uint8_t ar9300_target_power_legacy(ar9xxx_hw* hw, uint16_t group, uint16_t freq, bool is_2ghz);
uint8_t ar9300_target_power_ht20(ar9xxx_hw* hw, uint16_t group, uint16_t freq, bool is_2ghz);
uint8_t ar9300_target_power_ht40(ar9xxx_hw* hw, uint16_t group, uint16_t freq, bool is_2ghz);
uint8_t ar9300_target_power_cck(ar9xxx_hw* hw, uint16_t group, uint16_t freq);
uint32_t ar9300_paprd_scale_factor(ar9xxx_hw* hw, const ar9xxx_channel* chan);
bool ar9300_pmu_write_verify(ar9xxx_hw* hw, uint32_t reg, uint32_t value);

}  // namespace zuvo
