// Atheros AR5416/AR9xxx 802.11 adapters: the hardware record shared by the
// family-independent core and the AR5008/AR9002/AR9003 family code, the three
// operation tables the family code fills at attach, the small shared records
// (channel, calibration data and descriptors, initial-value arrays), and every
// routine one half of the driver calls in the other.
#pragma once

#include "core/errors.h"
#include "core/types.h"
#include "wireless/net80211.h"

namespace zuvo {

// Goes with MC_DRIVER into each code built by `ar9xxx_err`, so an error can be traced back to this
// driver.
constexpr uint32_t AR9XXX_MODULE = 0x5f;
// Being constexpr, the codes below are compile-time constants and can serve as case labels. They
// all leave `disc` at 0; pass another value to tell two failures with the same base apart.
constexpr int ar9xxx_err(uint32_t base, uint32_t disc = 0) {
  return error(base, MC_DRIVER, AR9XXX_MODULE, disc);
}
// The driver's error codes.
constexpr int AR9XXX_EIO = ar9xxx_err(ZEIO);
constexpr int AR9XXX_ENOMEM = ar9xxx_err(ZENOMEM);
constexpr int AR9XXX_EINVAL = ar9xxx_err(ZEINVAL);
constexpr int AR9XXX_ENODEV = ar9xxx_err(ZENODEV);
constexpr int AR9XXX_EOPNOTSUPP = ar9xxx_err(ZEOPNOTSUPP);
constexpr int AR9XXX_EADDRNOTAVAIL = ar9xxx_err(ZEADDRNOTAVAIL);
constexpr int AR9XXX_EINPROGRESS = ar9xxx_err(ZEINPROGRESS);

// ---- Chip versions -----------------------------------------------------

enum : uint32_t {
  // Values of `hw_version.mac_version`. Their numeric order matters, because the chip tests
  // further down compare by range: AR9287 (0x180) counts as "AR9280 or later" as it is above 0x7f,
  // and AR9300 (0x1c0) is the first value above 0x1bf. A new chip must be checked against those
  // cut-offs.
  AR9XXX_SREV_AR5418 = 0x0c,
  AR9XXX_SREV_AR5416 = 0x0d,
  AR9XXX_SREV_AR9160 = 0x40,
  AR9XXX_SREV_AR9280 = 0x80,
  AR9XXX_SREV_AR9285 = 0xc0,
  AR9XXX_SREV_AR9271 = 0x140,
  AR9XXX_SREV_AR9287 = 0x180,
  AR9XXX_SREV_AR9300 = 0x1c0,
  AR9XXX_SREV_AR9485 = 0x240,
};

// ---- Channels ----------------------------------------------------------

enum : uint32_t {
  // One bit each, so band, modulation and width can be combined. The mode values below are such
  // combinations.
  AR9XXX_CHAN_CW_INT = 0x02,
  AR9XXX_CHAN_CCK = 0x20,
  AR9XXX_CHAN_OFDM = 0x40,
  AR9XXX_CHAN_2GHZ = 0x80,
  AR9XXX_CHAN_5GHZ = 0x100,
  AR9XXX_CHAN_HT20 = 0x10000,
  AR9XXX_CHAN_HT40PLUS = 0x20000,
  AR9XXX_CHAN_HT40MINUS = 0x40000,
};
enum : uint32_t {
  // Each mode is a band bit plus a modulation or width bit: 11B is 2GHZ 0x80 | CCK 0x20 = 0xa0,
  // 11A is 5GHZ 0x100 | OFDM 0x40 = 0x140, and 11NG_HT40PLUS is 0x80 | 0x20000 = 0x20080. The HT
  // modes do not contain the OFDM bit, so OFDM has to be tested on `channel_flags`, not on the
  // mode.
  AR9XXX_MODE_11B = 0xa0,
  AR9XXX_MODE_11G = 0xc0,
  AR9XXX_MODE_11A = 0x140,
  AR9XXX_MODE_11NG_HT20 = 0x10080,
  AR9XXX_MODE_11NA_HT20 = 0x10100,
  AR9XXX_MODE_11NG_HT40PLUS = 0x20080,
  AR9XXX_MODE_11NA_HT40PLUS = 0x20100,
  AR9XXX_MODE_11NG_HT40MINUS = 0x40080,
  AR9XXX_MODE_11NA_HT40MINUS = 0x40100,
};

// Size of the `channels` array in the hardware record; an index into it must stay below this.
constexpr unsigned AR9XXX_NR_CHANNELS = 38;

// Register values of the AR9003 ANI thresholds found after the initial
// values were written, which its levels are relative to.
struct ar9003_ani_ini_values {
  uint16_t m1_thresh_low, m2_thresh_low, m1_thresh, m2_thresh;
  uint16_t m2_count_thr, m2_count_thr_low;
  uint16_t m1_thresh_low_ext, m2_thresh_low_ext, m1_thresh_ext, m2_thresh_ext;
  uint16_t firstep, firstep_low, cycpwr_thr1, cycpwr_thr1_ext;
};

// Per-channel adaptive-noise-immunity state.
struct ar9xxx_ani_state {
  // The baseline for this channel. It has to be captured before ANI changes a threshold, otherwise
  // later levels would be computed from values that were already adjusted.
  ar9003_ani_ini_values ini;
  // Two algorithms share this record. The older one uses this single level, the table-driven one
  // keeps separate OFDM and CCK levels, so check which algorithm is in use before reading one of
  // them.
  uint8_t noise_immunity_level;       // older algorithm
  uint8_t ofdm_noise_immunity_level;  // level-table algorithm
  uint8_t cck_noise_immunity_level;
  uint32_t ofdm_turn;
  uint8_t mrc_cck_off;
  uint8_t spur_immunity_level;
  uint8_t firstep_level;
  uint8_t ofdm_weak_sig_detect_on;
  uint8_t cck_weak_sig_threshold;
  uint32_t listen_time;  // ms, accumulated
  int32_t rssi_thr_low;
  int32_t rssi_thr_high;
  uint32_t rssi_at_last_change;
  uint32_t ofdm_phy_err_count;
  uint32_t cck_phy_err_count;
};

// The ANI state is held by value, so every channel keeps its own levels and error counts. Band and
// OFDM tests read `channel_flags` while HT tests read `chan_mode`; the two fields must therefore
// describe the same channel.
struct ar9xxx_channel {
  net80211_channel* chan;
  ar9xxx_ani_state ani;
  uint16_t channel;  // centre frequency, MHz
  uint32_t channel_flags;
  // Holds one complete AR9XXX_MODE_* value. `ar9xxx_chan_is_ht` compares the whole word, so an
  // additional bit here would make an HT channel look like a legacy one.
  uint32_t chan_mode;
  int16_t raw_noise_floor;
};

// Synthesiser, control and extension centre frequencies (MHz).
struct ar9xxx_chan_centers {
  // On a 20 MHz channel there is no separate extension channel. On a 40 MHz channel the
  // synthesiser sits midway between the two halves: control 2412 and extension 2432 give a
  // synthesiser centre of 2422.
  uint16_t synth_center;
  uint16_t ctl_center;
  uint16_t ext_center;
};

// ---- Calibration ---------------------------------------------------------

// Calibration type bits (supported mask, valid bits of the calibration data)
// are each family's own: its calibration code defines them.

constexpr unsigned AR9XXX_NF_HIST_LEN = 5;
// Twice AR9XXX_MAX_CHAINS: chain c has its control reading at index c and its extension reading at
// c + 3, so extension chain 1 is entry 4.
constexpr unsigned AR9XXX_NF_CHAINS = 6;  // control 0-2, extension 0-2
constexpr unsigned AR9XXX_MAX_CHAINS = 3;

// Readings of one chain, from which `private_nf` is derived. `curr_index` selects a slot of
// `readings` and so has to wrap at AR9XXX_NF_HIST_LEN.
struct ar9xxx_nf_hist {
  int16_t readings[AR9XXX_NF_HIST_LEN];
  uint8_t curr_index;
  int16_t private_nf;  // the filtered value
  uint8_t invalid_nf_count;  // readings still taken unfiltered
};

// Calibration results for one channel, kept outside the hardware record, which holds just a
// pointer to them. `channel` and `channel_flags` say which channel the results were measured on;
// if they differ from the channel in use, the results do not apply.
struct ar9xxx_caldata {
  uint16_t channel;
  uint32_t channel_flags;
  uint32_t cal_valid;
  uint32_t nf_cal_pending;
  ar9xxx_nf_hist nf_cal_hist[AR9XXX_NF_CHAINS];
};

// Declared early because the function pointers below take this type before its definition, which
// itself embeds several of these records.
struct ar9xxx_hw;

// The unchanging part of one calibration; its progress lives in `ar9xxx_cal_list_entry`, which is
// why that entry can point here through a const pointer. Neither callback returns anything:
// `collect` and `post_process` communicate through accumulators in the hardware record.
struct ar9xxx_cal_descriptor {
  uint32_t cal_type;
  uint32_t samples_per_measurement;
  uint32_t count_limit;
  void (*collect)(ar9xxx_hw* hw);
  void (*post_process)(ar9xxx_hw* hw, uint8_t num_chains);
};

// Values of `cal_state`. INACTIVE is 0, so a zeroed list entry starts out inactive.
enum : uint32_t {
  AR9XXX_CAL_INACTIVE = 0,
  AR9XXX_CAL_WAITING = 1,
  AR9XXX_CAL_RUNNING = 2,
  AR9XXX_CAL_DONE = 3,
};

// The link is part of the entry, so building the list needs no allocation, but an entry can be on
// just one list at a time. Entries are embedded in the hardware record and live as long as it
// does.
struct ar9xxx_cal_list_entry {
  const ar9xxx_cal_descriptor* cal_data;
  uint32_t cal_state;
  ar9xxx_cal_list_entry* next;
};

// ---- Initial-value arrays -------------------------------------------------

// Row r, column c is cells[r * columns + c]; column 0 holds the register.
struct ar9xxx_ini_array {
  // The cells are const and are only pointed to, so copying this record shares the table and does
  // not duplicate it.
  const uint32_t* cells;
  uint32_t rows;
  uint32_t columns;
};

// Does no bounds check: `row` must be below `rows` and `col` below `columns`. With 6 columns, row
// 2, column 3 is cells[2 * 6 + 3] = cells[15], and the register for that row is cells[12].
inline uint32_t ar9xxx_ini_cell(const ar9xxx_ini_array* a, uint32_t row, uint32_t col) {
  return a->cells[row * a->columns + col];
}

// The table kinds the family code fills (one `ar9xxx_ini_array` each).
enum ar9xxx_ini_kind : unsigned {
  // AR5008/AR9002 family
  AR9XXX_INI_MODES,
  // These are consecutive indexes into `hw->ini`. A new kind has to go before AR9XXX_INI_KINDS so
  // that the array grows with it.
  AR9XXX_INI_COMMON,
  AR9XXX_INI_BANK0,
  AR9XXX_INI_BB_RFGAIN,
  AR9XXX_INI_BANK1,
  AR9XXX_INI_BANK2,
  AR9XXX_INI_BANK3,
  AR9XXX_INI_BANK6,
  AR9XXX_INI_BANK6_TPC,
  AR9XXX_INI_BANK7,
  AR9XXX_INI_ADDAC,
  AR9XXX_INI_PCIE_SERDES,
  AR9XXX_INI_PCIE_SERDES_LOW_POWER,
  AR9XXX_INI_MODES_ADDITIONAL,  // fast clock
  AR9XXX_INI_MODES_RXGAIN,
  AR9XXX_INI_MODES_TXGAIN,
  AR9XXX_INI_CCK_FIR_NORMAL,
  // Replaces the normal CCK filter on channel 14, 2484 MHz, which is used in Japan.
  AR9XXX_INI_CCK_FIR_JAPAN_2484,
  AR9XXX_INI_MODES_AR9271_1_0_ONLY,
  AR9XXX_INI_MODES_AR9271_ANI,
  AR9XXX_INI_MODES_HIGH_POWER_TXGAIN_AR9271,
  AR9XXX_INI_MODES_NORMAL_POWER_TXGAIN_AR9271,
  // AR9003 family: four groups in three stages
  AR9XXX_INI_MAC_PRE,
  // Each group takes three consecutive indexes in the order pre, core, post, and the groups run
  // MAC, BB, RADIO, SOC. Stage s of group g is therefore AR9XXX_INI_MAC_PRE + 3 * g + s; keep this
  // layout if anything walks the tables by arithmetic.
  AR9XXX_INI_MAC_CORE,
  AR9XXX_INI_MAC_POST,
  AR9XXX_INI_BB_PRE,
  AR9XXX_INI_BB_CORE,
  AR9XXX_INI_BB_POST,
  AR9XXX_INI_RADIO_PRE,
  AR9XXX_INI_RADIO_CORE,
  AR9XXX_INI_RADIO_POST,
  AR9XXX_INI_SOC_PRE,
  AR9XXX_INI_SOC_CORE,
  AR9XXX_INI_SOC_POST,
  // Not a table but the number of kinds, 34 as the list stands, used as the size of `hw->ini`.
  AR9XXX_INI_KINDS
};

// ---- Register access and bus operations ----------------------------------

struct ar9xxx_reg_ops {
  // The register accessors below reach the hardware through this table, so a different bus can be
  // supported by filling in other functions.
  uint32_t (*read)(ar9xxx_hw* hw, uint32_t reg);
  void (*multi_read)(ar9xxx_hw* hw, uint32_t* values, const uint32_t* regs, unsigned count);
  // The value comes before the register here, the reverse of `ar9xxx_reg_write`. Both are
  // uint32_t, so the compiler will not notice a swap.
  void (*write)(ar9xxx_hw* hw, uint32_t value, uint32_t reg);
  void (*enable_write_buffer)(ar9xxx_hw* hw);
  void (*write_flush)(ar9xxx_hw* hw);
  // An implementation must clear `clr` first and set `set` afterwards. `ar9xxx_write_field` passes
  // the whole field as `clr` and the new bits as `set`, which overlap; the other order would erase
  // the value just written.
  uint32_t (*rmw)(ar9xxx_hw* hw, uint32_t reg, uint32_t set, uint32_t clr);
};

struct ar9xxx_common;

// These take the common block, not the hardware record; an implementation gets to the latter
// through `common->ah`.
struct ar9xxx_bus_ops {
  uint32_t bus_type;  // 0: PCI
  void (*read_cachesize)(ar9xxx_common* common, int* csz);
  // The word is delivered through `data`, so the return value is the only sign of a failed read.
  bool (*eeprom_read)(ar9xxx_common* common, uint32_t off, uint16_t* data);
  void (*extn_synch_en)(ar9xxx_common* common);
};

// Regulatory domain pair: its conformance-test limits per band.
struct ar9xxx_regd_pair {
  uint16_t reg_domain;
  uint16_t reg_5ghz_ctl;
  uint16_t reg_2ghz_ctl;
};

// Power here counts in half-dB steps, so a level of 40 stands for 20 dBm.
struct ar9xxx_regulatory {
  uint16_t max_power_level;  // half-dB
  uint16_t power_limit;
  const ar9xxx_regd_pair* regpair;
};

// Cipher capability bits of the common block.
enum : uint32_t {
  AR9XXX_CRYPT_CAP_CIPHER_AESCCM = 1,
  AR9XXX_CRYPT_CAP_MIC_COMBINED = 2,
};

// Counts of clock cycles. With `clockrate` in MHz, milliseconds are cycles / (clockrate * 1000):
// at 44 MHz, 4,400,000 cycles are 100 ms. A 32-bit count at that rate wraps after about 97
// seconds, so it has to be collected more often than that.
struct ar9xxx_cycle_counters {
  uint32_t cycles;
  uint32_t rx_busy;
  uint32_t rx_frame;
  uint32_t tx_frame;
};

// Periodic-calibration timing, all in milliseconds.
struct ar9xxx_ani_timers {
  bool cal_done;
  // Unsigned subtraction gives the right age even when the millisecond clock wraps: last
  // 0xfffffff0 and now 0x10 give 0x20, or 32 ms. Comparing the two stamps directly would fail
  // there.
  uint32_t last_long;
  uint32_t last_short;
  uint32_t last_reset;
  uint32_t last_ani;
  // As 0 stands for "none", a real deadline must not be stored as 0.
  uint32_t deadline;  // 0: none
};

// The part of the hardware record that helpers and bus operations can use without the rest. It is
// embedded in `ar9xxx_hw` by value and `ah` points back to its owner, so copying or moving the
// hardware record would leave `ah` aimed at the old one.
struct ar9xxx_common {
  ar9xxx_hw* ah;
  // Untyped, so this header does not depend on the driver's own state type; the user must cast it
  // back to the type that was stored.
  void* priv;  // the driver state
  net80211_device* dev;
  uint32_t state;  // 1 once attach completed
  uint16_t cachelsz;  // bytes
  uint8_t macaddr[6];
  uint8_t curbssid[6];
  uint8_t bssidmask[6];
  // One bit per chain: 0x5 means chains 0 and 2.
  uint8_t tx_chainmask;
  uint8_t rx_chainmask;
  uint32_t rx_bufsize;
  uint32_t keymax;
  uint32_t crypt_caps;
  uint32_t clockrate;  // MHz
  ar9xxx_cycle_counters cc_ani;
  ar9xxx_regulatory regulatory;
  // Separate from the `reg_ops` table held in the hardware record. The inline accessors below go
  // through `hw->reg_ops`, so changing this pointer alone does not redirect them.
  const ar9xxx_reg_ops* ops;
  const ar9xxx_bus_ops* bus_ops;
  uint16_t curaid;
  ar9xxx_ani_timers ani;
};

enum : uint32_t { AR9XXX_COMMON_INITIALIZED = 1 };

// ---- Operation tables ---------------------------------------------------

struct ar9xxx_tx_status;
// The operation tables use these two types just through pointers, so a forward declaration is
// enough here.
struct ar9xxx_rate_series;

// Single steps of reset, calibration and channel change that differ between the families. The
// steps returning void have no way to report failure; the results of the bool and int ones need
// checking.
struct ar9xxx_private_ops {
  void (*select_calibrations)(ar9xxx_hw* hw);
  bool (*initial_calibration)(ar9xxx_hw* hw, ar9xxx_channel* chan);
  void (*load_init_arrays)(ar9xxx_hw* hw);
  void (*load_gain_arrays)(ar9xxx_hw* hw);
  void (*start_calibration)(ar9xxx_hw* hw, ar9xxx_cal_list_entry* entry);
  int (*set_channel)(ar9xxx_hw* hw, ar9xxx_channel* chan);
  void (*mitigate_spur)(ar9xxx_hw* hw, ar9xxx_channel* chan);
  // Pairs with `free_rf_banks`; the buffers hang off `hw->rf_banks` between the two calls.
  int (*alloc_rf_banks)(ar9xxx_hw* hw);
  void (*free_rf_banks)(ar9xxx_hw* hw);
  bool (*write_rf_banks)(ar9xxx_hw* hw, ar9xxx_channel* chan, uint16_t modes_index);
  void (*set_channel_regs)(ar9xxx_hw* hw, ar9xxx_channel* chan);
  void (*activate_baseband)(ar9xxx_hw* hw, ar9xxx_channel* chan);
  int (*write_init_values)(ar9xxx_hw* hw, ar9xxx_channel* chan);
  void (*init_open_loop_power)(ar9xxx_hw* hw);
  void (*set_rf_mode)(ar9xxx_hw* hw, ar9xxx_channel* chan);
  void (*deactivate_phy)(ar9xxx_hw* hw);
  void (*set_delta_slope)(ar9xxx_hw* hw, ar9xxx_channel* chan);
  // Can fail, so the result must be checked before touching the radio. `release_rf_bus` is its
  // counterpart.
  bool (*request_rf_bus)(ar9xxx_hw* hw);
  void (*release_rf_bus)(ar9xxx_hw* hw);
  void (*restore_chain_mask)(ar9xxx_hw* hw);
  void (*set_diversity)(ar9xxx_hw* hw, bool on);
  uint32_t (*pll_control_value)(ar9xxx_hw* hw, ar9xxx_channel* chan);
  // `cmd` is one AR9XXX_ANI_* value, and what `param` means depends on it: a level for some
  // commands, an on/off switch for others.
  bool (*ani_command)(ar9xxx_hw* hw, uint32_t cmd, int param);
  // The array size in the signature is not enforced, since the parameter is a plain pointer. The
  // caller must supply room for six entries, control chains first.
  void (*read_noise_floor)(ar9xxx_hw* hw, int16_t nfarray[AR9XXX_NF_CHAINS]);
  void (*radar_params)(ar9xxx_hw* hw);  // not used by the driver
  // Fills the ANI baseline, so it belongs after the initial values are written and before the
  // first ANI command changes a threshold.
  void (*ani_save_ini_values)(ar9xxx_hw* hw);
};

// Descriptors are passed as void* because their layout belongs to the family; callers should go
// through these operations and not reach into the memory themselves.
struct ar9xxx_hw_ops {
  void (*configure_pcie_power_save)(ar9xxx_hw* hw, int restore, int power_off);
  void (*enable_receive)(ar9xxx_hw* hw);
  void (*set_descriptor_link)(void* ds, uint32_t link);
  // Hands back the address of the link word inside the descriptor, so the caller can chain a later
  // descriptor without knowing the layout.
  void (*descriptor_link_field)(void* ds, uint32_t** link);
  bool (*calibrate)(ar9xxx_hw* hw, ar9xxx_channel* chan, uint8_t rxchainmask, bool longcal);
  bool (*read_interrupt_status)(ar9xxx_hw* hw, uint32_t* masked);
  // Called once per segment of a frame. A frame in three segments passes first = true, then
  // neither, then last = true; a frame in one segment passes both as true.
  void (*fill_tx_descriptor)(ar9xxx_hw* hw, void* ds, uint32_t seglen, bool first, bool last,
                             const void* ds0, uint32_t buf_addr, uint32_t qcu);
  int (*read_tx_status)(ar9xxx_hw* hw, void* ds, ar9xxx_tx_status* ts);
  // `type` takes an AR9XXX_PKT_TYPE_* value, `key_type` an AR9XXX_KEY_TYPE_* value and `flags`
  // AR9XXX_TXDESC_* bits. They are all uint32_t, so mixing them up compiles without complaint.
  void (*set_tx_parameters)(ar9xxx_hw* hw, void* ds, uint32_t pkt_len, uint32_t type,
                            uint32_t tx_power, uint32_t key_index, uint32_t key_type,
                            uint32_t flags);
  // `series` always needs four readable entries, whatever `nseries` says. The hardware works
  // through them in order: with tries of 4 and 2, the first rate is attempted four times before
  // the second is used twice.
  void (*set_tx_rate_series)(ar9xxx_hw* hw, void* ds, void* last_ds, uint32_t dur_update,
                             uint32_t rtscts_rate, uint32_t rtscts_duration,
                             const ar9xxx_rate_series series[4], uint32_t nseries,
                             uint32_t flags);
  // Aggregation descriptor operations: not used by the driver.
  void (*set_11n_aggr_first)(ar9xxx_hw* hw, void* ds, uint32_t aggr_len);
  void (*set_11n_aggr_middle)(ar9xxx_hw* hw, void* ds, uint32_t num_delims);
  void (*set_11n_aggr_last)(ar9xxx_hw* hw, void* ds);
  void (*clr_11n_aggr)(ar9xxx_hw* hw, void* ds);
  void (*set_clear_dest_mask)(ar9xxx_hw* hw, void* ds, bool on);
  // Antenna-combining get and set: not used by the driver.
  void (*antdiv_comb_get)(ar9xxx_hw* hw, void* conf);
  void (*antdiv_comb_set)(ar9xxx_hw* hw, const void* conf);
};

// One table per EEPROM layout, chosen through `hw->eep_ops`. `fill` loads the image into
// `hw->eeprom`, so it must succeed before the operations that interpret that image are used.
struct ar9xxx_eeprom_ops {
  int (*check)(ar9xxx_hw* hw);
  // Takes an AR9XXX_EEP_* id and hides where a layout keeps the value. There is no separate error
  // result, so the return value has to be read with the id in mind.
  uint32_t (*get_param)(ar9xxx_hw* hw, uint32_t param);
  bool (*fill)(ar9xxx_hw* hw);
  int (*version)(ar9xxx_hw* hw);
  int (*revision)(ar9xxx_hw* hw);
  void (*set_board_values)(ar9xxx_hw* hw, ar9xxx_channel* chan);
  void (*set_addac)(ar9xxx_hw* hw, ar9xxx_channel* chan);
  // The "twice" values are in half-dB, so 17 dBm is passed as 34. `power_limit` is 8 bits wide
  // while the regulatory record keeps 16, so anything above 255 would be cut off.
  void (*set_txpower)(ar9xxx_hw* hw, ar9xxx_channel* chan, uint16_t cfg_ctl,
                      uint8_t twice_antenna_reduction, uint8_t twice_max_regulatory_power,
                      uint8_t power_limit, bool test);
  uint16_t (*spur_channel)(ar9xxx_hw* hw, uint16_t index, bool is_2ghz);
};

// EEPROM parameter ids.
enum : uint32_t {
  AR9XXX_EEP_NFTHRESH_5 = 0,
  AR9XXX_EEP_NFTHRESH_2 = 1,
  // The station address is split over three 16-bit words, most significant first in this list,
  // making up the 6 bytes of `macaddr`.
  AR9XXX_EEP_MAC_MSW = 2,
  AR9XXX_EEP_MAC_MID = 3,
  AR9XXX_EEP_MAC_LSW = 4,
  AR9XXX_EEP_REG_0 = 5,
  AR9XXX_EEP_REG_1 = 6,
  AR9XXX_EEP_OP_CAP = 7,
  AR9XXX_EEP_OP_MODE = 8,
  AR9XXX_EEP_RF_SILENT = 9,
  AR9XXX_EEP_OB_5 = 10,
  AR9XXX_EEP_DB_5 = 11,
  AR9XXX_EEP_OB_2 = 12,
  AR9XXX_EEP_DB_2 = 13,
  AR9XXX_EEP_MINOR_REV = 14,
  AR9XXX_EEP_TX_MASK = 15,
  AR9XXX_EEP_RX_MASK = 16,
  AR9XXX_EEP_FSTCLK_5G = 17,
  AR9XXX_EEP_RXGAIN_TYPE = 18,
  AR9XXX_EEP_OL_PWRCTRL = 19,
  AR9XXX_EEP_TXGAIN_TYPE = 20,
  AR9XXX_EEP_RC_CHAIN_MASK = 21,
  AR9XXX_EEP_DAC_HPWR_5G = 22,
  AR9XXX_EEP_FRAC_N_5G = 23,
  AR9XXX_EEP_DEV_TYPE = 24,
  AR9XXX_EEP_TEMPSENSE_SLOPE = 25,
  AR9XXX_EEP_TEMPSENSE_SLOPE_PAL_ON = 26,
  AR9XXX_EEP_PWR_TABLE_OFFSET = 27,
  // The ids jump from 27 to 32, so they cannot be used as indexes into a dense table.
  AR9XXX_EEP_MODAL_VER = 32,
  AR9XXX_EEP_ANT_DIV_CTL1 = 33,
};

// Largest EEPROM image of the four layouts (the default layout's 3256 bytes).
constexpr size_t AR9XXX_EEPROM_MAX = 3256;

// ---- Descriptor-side records -------------------------------------------

struct ar9xxx_rate_series {
  uint32_t tries;
  uint32_t rate;
  uint32_t pkt_duration;  // microseconds
  uint32_t chain_sel;
  uint32_t rate_flags;    // bit 0: RTS/CTS protection
};
enum : uint32_t { AR9XXX_RATESERIES_RTS_CTS = 1 };

struct ar9xxx_tx_status {
  uint32_t ts_tstamp;
  uint16_t ts_seqnum;
  uint8_t ts_status;  // 0x01 excessive retries ... 0x10 timer expired
  uint8_t ts_rateindex;
  // Signed: AR9XXX_RSSI_BAD (-128) marks a reading that is not valid and must be left out of
  // averages.
  int8_t ts_rssi;
  uint8_t ts_shortretry;
  uint8_t ts_longretry;
  uint8_t ts_virtcol;
  uint8_t ts_flags;
  int8_t ts_rssi_ctl[3];
  int8_t ts_rssi_ext[3];
  uint8_t qid;
  // `qid`, `desc_id` and `tid` let a status be matched to its frame when it arrives in a separate
  // status ring and not in the frame's own descriptor.
  uint16_t desc_id;
  uint8_t tid;
  // The two halves of the 64-bit block-ack bitmap. Relative to the start of the window, frame 5 is
  // bit 5 of `ba_low` and frame 40 is bit 8 of `ba_high`.
  uint32_t ba_low;
  uint32_t ba_high;
  uint32_t evm[3];
};
enum : uint8_t {
  AR9XXX_TXERR_XRETRY = 0x01,
  AR9XXX_TXERR_FILT = 0x02,
  AR9XXX_TXERR_FIFO = 0x04,
  AR9XXX_TXERR_XTXOP = 0x08,
  AR9XXX_TXERR_TIMER_EXPIRED = 0x10,
  AR9XXX_TX_ACKED = 0x20,
  // The five error bits together. AR9XXX_TX_ACKED lies outside it, so a status of 0x20 masks to 0,
  // meaning no error, while 0x21 masks to 0x01, excessive retries.
  AR9XXX_TXERR_MASK = 0x1f,
};

// TX frame types and flags of set_tx_parameters.
enum : uint32_t {
  AR9XXX_PKT_TYPE_NORMAL = 0,
  AR9XXX_PKT_TYPE_BEACON = 3,
  AR9XXX_PKT_TYPE_PROBE_RESP = 4,
};
enum : uint32_t {
  AR9XXX_TXDESC_CTSENA = 0x0008,
  AR9XXX_TXDESC_INTREQ = 0x0010,
};
enum : uint32_t {
  AR9XXX_KEY_TYPE_CLEAR = 0,
  AR9XXX_KEY_TYPE_WEP = 1,
  AR9XXX_KEY_TYPE_AES = 2,
  AR9XXX_KEY_TYPE_TKIP = 3,
};

struct ar9xxx_rx_status {
  uint32_t tstamp;
  uint16_t datalen;
  uint8_t errors;  // AR9XXX_RXERR_*
  // Says which PHY error occurred, and so has meaning when AR9XXX_RXERR_PHY is set in `errors`.
  uint8_t phy_error;
  int8_t rssi;
  uint8_t key_index;
  uint8_t rate_code;
  uint8_t antenna;
  uint8_t more;
  int8_t rssi_ctl[3];
  int8_t rssi_ext[3];
  uint8_t aggregate;
  uint8_t more_aggregate;
  uint8_t delimiters;
  uint8_t flags;
};
enum : uint8_t {
  // Independent bits, so one frame can report several; test with & and not with ==.
  AR9XXX_RXERR_CRC = 0x01,
  AR9XXX_RXERR_PHY = 0x02,
  AR9XXX_RXERR_DECRYPT = 0x08,
  AR9XXX_RXERR_MIC = 0x10,
};
enum : uint8_t {
  AR9XXX_RX_SHORT_GI = 0x04,
  AR9XXX_RX_2040 = 0x08,
  AR9XXX_RX_DECRYPT_BUSY = 0x10,
  AR9XXX_RX_DELIM_CRC_PRE = 0x40,
  AR9XXX_RX_DELIM_CRC_POST = 0x20,
};
constexpr int8_t AR9XXX_RSSI_BAD = -128;  // 0x80: not valid
// Check for this before using `key_index` to look up a key, since 0xff stands for no valid entry.
constexpr uint8_t AR9XXX_RXKEYIX_INVALID = 0xff;

// Receive-descriptor flag of the family set-up routine.
enum : uint32_t { AR9XXX_RXDESC_INTREQ = 0x20 };

// ---- Transmit queues ----------------------------------------------------

constexpr unsigned AR9XXX_NUM_TX_QUEUES = 10;
// All 32 bits set, which fits the 32-bit members of the queue record. The 16-bit retry members
// cannot hold it: they would keep 0xffff, which no longer compares equal.
constexpr uint32_t AR9XXX_TXQ_USEDEFAULT = 0xffffffff;

// INACTIVE is 0, so a zeroed queue record is an unused queue.
enum : uint32_t { AR9XXX_TX_QUEUE_INACTIVE = 0, AR9XXX_TX_QUEUE_DATA = 1 };
enum : uint32_t {
  AR9XXX_TXQ_FLAG_TXOK_ERR_INT = 0x01,
  AR9XXX_TXQ_FLAG_TXDESC_INT = 0x02,
  AR9XXX_TXQ_FLAG_TXEOL_INT = 0x04,
  AR9XXX_TXQ_FLAG_TXURN_INT = 0x08,
  AR9XXX_TXQ_FLAG_BACKOFF_DISABLE = 0x10,
  AR9XXX_TXQ_FLAG_RDYTIME_EXP_POLICY = 0x40,
  AR9XXX_TXQ_FLAG_FRAG_BURST_BACKOFF = 0x80,
};

// Parameters of one transmit queue, indexed by queue number in `hw->txq`. In 802.11 a contention
// window is one less than a power of two, such as 15 or 1023, and `aifs` counts slots.
struct ar9xxx_tx_queue_info {
  uint32_t version;
  uint32_t type;
  uint32_t subtype;
  uint32_t qflags;
  uint32_t priority;
  uint32_t aifs;
  uint32_t cwmin;
  uint32_t cwmax;
  uint16_t short_retry;
  uint16_t long_retry;
  uint32_t cbr_period;
  uint32_t cbr_overflow_limit;
  uint32_t burst_time;
  uint32_t ready_time;
  uint32_t comp_buf;
  uint32_t int_flags;  // bit 0: lockout backoff disable
};

// Interrupt kinds (driver-level bits).
enum : uint32_t {
  AR9XXX_INT_RX = 0x00000001,
  AR9XXX_INT_RXEOL = 0x00000010,
  AR9XXX_INT_RXORN = 0x00000020,
  AR9XXX_INT_TX = 0x00000040,
  AR9XXX_INT_TIM_TIMER = 0x00000100,
  AR9XXX_INT_BB_WATCHDOG = 0x00000400,
  AR9XXX_INT_TXURN = 0x00000800,
  AR9XXX_INT_GENTIMER = 0x08000000,
  AR9XXX_INT_FATAL = 0x40000000,
  AR9XXX_INT_GLOBAL = 0x80000000,
  // A mask, not a single kind. Of the kinds named above it contains RXEOL, RXORN and TXURN; RX,
  // TX, the timers, the watchdog, FATAL and GLOBAL are outside it and have to be tested on their
  // own.
  AR9XXX_INT_COMMON = 0x0105d8ba,
};

// ---- ANI -----------------------------------------------------------------

enum : uint32_t {
  AR9XXX_ANI_NOISE_IMMUNITY_LEVEL = 0x2,
  AR9XXX_ANI_OFDM_WEAK_SIGNAL_DETECTION = 0x4,
  AR9XXX_ANI_CCK_WEAK_SIGNAL_THR = 0x8,
  AR9XXX_ANI_FIRSTEP_LEVEL = 0x10,
  AR9XXX_ANI_SPUR_IMMUNITY_LEVEL = 0x20,
  AR9XXX_ANI_MODE = 0x40,
  AR9XXX_ANI_MRC_CCK = 0x100,
  // Covers all the commands above as a mask. Since each command is a single bit, a set of them can
  // be enabled or disabled by masking.
  AR9XXX_ANI_ALL = 0xfff,
};

// Counters the family's ani_command keeps.
struct ar9xxx_ani_stats {
  uint32_t noise_immunity_raises;
  uint32_t noise_immunity_lowerings;
  uint32_t spur_immunity_raises;
  uint32_t spur_immunity_lowerings;
  uint32_t ofdm_on_events;
  uint32_t ofdm_off_events;
  uint32_t cck_high_events;
  uint32_t cck_low_events;
  uint32_t first_step_raises;
  uint32_t first_step_lowerings;
  uint32_t ofdm_errors;
  uint32_t cck_errors;
  uint32_t restarts;
  uint32_t zero_listen_times;
  uint32_t negative_listen_times;
};

// Noise-floor limits of one band.
struct ar9xxx_nf_limits {
  // Signed dBm values, so `max` is the one nearer to zero: with limits of -80 and -120, -80 is the
  // maximum. `nominal` should lie between the two.
  int16_t max;
  int16_t min;
  int16_t nominal;
};

enum : uint32_t {
  // AWAKE is 0, so a zeroed record claims an awake chip; UNDEFINED is there for a state that is
  // not yet known.
  AR9XXX_PM_AWAKE = 0,
  AR9XXX_PM_FULL_SLEEP = 1,
  AR9XXX_PM_NETWORK_SLEEP = 2,
  AR9XXX_PM_UNDEFINED = 3,
};
enum : uint32_t { AR9XXX_RESET_POWER_ON = 0, AR9XXX_RESET_WARM = 1, AR9XXX_RESET_COLD = 2 };

// Hardware-capability flags.
enum : uint32_t {
  AR9XXX_HW_CAP_RFSILENT = 1u << 1,
  AR9XXX_HW_CAP_AUTOSLEEP = 1u << 4,
  AR9XXX_HW_CAP_4KB_SPLITTRANS = 1u << 5,
  AR9XXX_HW_CAP_FASTCLOCK = 1u << 9,
  AR9XXX_HW_CAP_2GHZ = 1u << 13,
  AR9XXX_HW_CAP_5GHZ = 1u << 14,
  AR9XXX_HW_CAP_APM = 1u << 15,
};

struct ar9xxx_config {
  int dma_beacon_response_time;
  int sw_beacon_response_time;
  int additional_swba_backoff;
  int ack_6mb;
  uint32_t cwm_ignore_extcca;
  uint8_t pcie_powersave_enable;
  uint8_t pcie_clock_req;
  uint32_t pcie_waen;
  uint8_t analog_shiftreg;
  uint8_t ht_enable;
  uint32_t ofdm_trig_low;
  uint32_t ofdm_trig_high;
  uint32_t cck_trig_high;
  uint32_t cck_trig_low;
  uint32_t enable_ani;
  int serialize_regmode;
  bool rx_intr_mitigation;
  bool tx_intr_mitigation;
  uint32_t spurmode;  // 0: no spur; 2: spur channels from the EEPROM
  // Up to five spur channels for each of two bands, the same pair of choices that `spur_channel`
  // takes as `index` and `is_2ghz`.
  uint16_t spurchans[5][2];
  uint8_t max_txtrig_level;
  uint16_t ani_poll_interval;  // ms
  bool pcie_serdes_write;
};

struct ar9xxx_hw_capabilities {
  uint32_t hw_caps;
  uint8_t tx_chainmask;
  uint8_t rx_chainmask;
  // The descriptor and status lengths differ between families, so code stepping through descriptor
  // memory should use these and not a fixed size.
  uint8_t rx_status_len;
  uint8_t tx_desc_len;
  uint16_t pcie_lcr_offset;
  uint32_t pcie_lcr_extsync_en;
  uint16_t num_gpio_pins;
};

// Version fields.
struct ar9xxx_version {
  uint16_t devid;
  // Every chip test below reads this field, so it must be filled in before the first of them is
  // called; while it is 0, the "or later" tests all answer false.
  uint32_t mac_version;
  uint16_t mac_rev;
  uint16_t phy_rev;
  uint16_t analog5g_rev;
  uint16_t analog2g_rev;
  uint16_t subsysid;
};

// The AR5008 PHY's radio bank buffers.
struct ar9xxx_rf_banks {
  // These pointers are managed by `alloc_rf_banks` and `free_rf_banks` and should not be replaced
  // elsewhere.
  uint32_t* bank0;
  uint32_t* bank1;
  uint32_t* bank2;
  uint32_t* bank3;
  uint32_t* bank6;
  uint32_t* bank6_tpc;
  uint32_t* bank7;
  uint32_t* addac;
  uint32_t* bank6_temp;
};

// ---- The hardware record -------------------------------------------------

struct ar9xxx_hw {
  // Held by value and used by every register accessor below, so it has to be filled before the
  // first register access.
  ar9xxx_reg_ops reg_ops;
  net80211_device* dev;
  ar9xxx_common common;
  ar9xxx_version hw_version;
  ar9xxx_config config;
  ar9xxx_hw_capabilities caps;

  ar9xxx_channel channels[AR9XXX_NR_CHANNELS];
  ar9xxx_channel* curchan;

  // A byte array on its own guarantees an alignment of 1. The alignas lets the image be viewed as
  // a layout structure with wider members without misaligned access.
  alignas(8) uint8_t eeprom[AR9XXX_EEPROM_MAX];
  const ar9xxx_eeprom_ops* eep_ops;

  bool is_pciexpress;
  uint32_t power_mode;
  uint16_t tx_trig_level;
  // Register addresses in the same order as the noise-floor readings: control chains at 0-2,
  // extension chains at 3-5.
  uint32_t nf_regs[AR9XXX_NF_CHAINS];
  ar9xxx_nf_limits nf_2g;
  ar9xxx_nf_limits nf_5g;
  uint16_t rfsilent;
  uint32_t rfkill_gpio;
  uint32_t rfkill_polarity;
  ar9xxx_caldata* caldata;
  bool need_an_top2_fixup;
  bool paprd_table_write_done;

  // ANI
  uint32_t ani_function;
  uint32_t proc_phyerr;  // bit 0: ANI processing on
  ar9xxx_ani_stats stats;
  uint32_t ani_period;
  // Four parallel tables: the entries with the same index form one setting, so they have to be
  // changed together and indexed below 5.
  int32_t total_size_desired[5];
  int32_t coarse_high[5];
  int32_t coarse_low[5];
  int32_t fir_power[5];
  uint32_t ofdm_phy_err_base;
  uint32_t cck_phy_err_base;
  uint32_t stats_listen_time;
  // The marker is 295 in decimal, beyond what an int8_t RSSI can reach, so it cannot be confused
  // with a measured average.
  int32_t ani_avg_beacon_rssi;  // 0x127 marker after association

  // Interrupts
  uint32_t imask;
  uint32_t secondary_mask_s2;
  // This and the four masks after it carry one bit per transmit queue: queue 3 is 0x8, and ten
  // queues use bits 0 to 9.
  uint32_t txok_interrupt_mask;
  uint32_t txerr_interrupt_mask;
  uint32_t txdesc_interrupt_mask;
  uint32_t txeol_interrupt_mask;
  uint32_t txurn_interrupt_mask;
  uint32_t tx_interrupt_queues;  // queues with a pending TX interrupt
  uint32_t intr_enable_word;  // interrupt-enable word: 1 while the 802.11 layer enables
  uint32_t intr_gen_timer_trigger;
  uint32_t intr_gen_timer_thresh;
  ar9xxx_tx_queue_info txq[AR9XXX_NUM_TX_QUEUES];

  bool chip_fullsleep;

  // Calibration
  uint32_t supp_cals;
  ar9xxx_cal_list_entry iq_caldata;
  ar9xxx_cal_list_entry adcgain_caldata;
  ar9xxx_cal_list_entry adcdc_caldata;
  // Head, tail and current entry of the calibration list. They link entries embedded in this
  // record, such as the three above, so the record must not be copied or moved while the list is
  // in use.
  ar9xxx_cal_list_entry* cal_list;
  ar9xxx_cal_list_entry* cal_list_last;
  ar9xxx_cal_list_entry* cal_list_curr;
  // Running sums with one element per chain. They must be zeroed before a new run, or samples of
  // the previous one would distort the result.
  uint32_t meas_power_i[AR9XXX_MAX_CHAINS];
  uint32_t meas_power_q[AR9XXX_MAX_CHAINS];
  int32_t meas_iq_corr[AR9XXX_MAX_CHAINS];
  uint32_t meas_adc_i_odd[AR9XXX_MAX_CHAINS];  // the fourth accumulator set
  uint16_t cal_samples;

  uint32_t sta_id1_defaults;
  uint32_t misc_mode;
  uint32_t beacon_interval;

  ar9xxx_private_ops private_ops;
  ar9xxx_hw_ops ops;

  uint32_t slottime;
  uint32_t acktimeout;
  uint32_t ctstimeout;
  uint32_t globaltxtimeout;
  uint32_t gen_timer_avail;  // general-timer availability mask

  // Chain masks are held in three places: here, in `common` and in `caps`. A change to one does
  // not reach the others.
  uint32_t txchainmask;
  uint32_t rxchainmask;
  uint32_t txpower_limit;
  uint32_t gpio_mask;
  uint32_t gpio_val;

  ar9xxx_ini_array ini[AR9XXX_INI_KINDS];
  ar9xxx_rf_banks rf_banks;

  uint32_t pcie_workaround_value;  // saved PCIe workaround register value
  // Gains kept aside so that temperature compensation can start from unadjusted values; applying
  // each delta to gains that were already corrected would let the corrections add up.
  uint32_t saved_tx_gains[22];
  uint32_t initial_pdadc;
  int32_t pdadc_delta;  // open-loop temperature compensation last applied

  // AR9002 calibration PA state
  uint32_t pa_prev_offset;
  uint8_t pa_max_skipcount;
  uint8_t pa_skipcount;

  // AR9003 TX status ring
  void* ts_ring;
  // `ts_ring` is the processor's address of the ring; these two are the bus addresses of the same
  // memory, as the chip sees it. `ts_tail` counts entries and wraps at `ts_size`, which is 8 bits
  // wide and so limits the ring to 255 entries.
  uint32_t ts_paddr_start;
  uint32_t ts_paddr_end;
  uint16_t ts_tail;
  uint8_t ts_size;

  // Register window (processor address) and the register-access seam
  // used by the plain memory-mapped operations.
  void* regs;
};

// The reverse step is `common->ah`.
inline ar9xxx_common* ar9xxx_hw_common(ar9xxx_hw* hw) { return &hw->common; }

// ---- Chip tests ----------------------------------------------------------

inline uint32_t ar9xxx_macver(const ar9xxx_hw* hw) { return hw->hw_version.mac_version; }
// Same cut-off as `ar9xxx_is_ar9160_or_later`: 0x3f lies just below AR9160 (0x40), so AR5416
// (0x0d) and AR5418 (0x0c) fail both. Change the two together.
inline bool AR_SREV_9100_OR_LATER(const ar9xxx_hw* hw) { return ar9xxx_macver(hw) > 0x3f; }
inline bool ar9xxx_is_ar9160_or_later(const ar9xxx_hw* hw) { return ar9xxx_macver(hw) > 0x3f; }
// Also true for the AR9003 family, since 0x1c0 is above 0x7f. Code meant for the AR9002 family
// alone must exclude `ar9xxx_is_ar9003` as well.
inline bool ar9xxx_is_ar9280_or_later(const ar9xxx_hw* hw) { return ar9xxx_macver(hw) > 0x7f; }
inline bool ar9xxx_is_ar9003(const ar9xxx_hw* hw) { return ar9xxx_macver(hw) > 0x1bf; }
inline bool ar9xxx_is_ar5416(const ar9xxx_hw* hw) {
  return ar9xxx_macver(hw) == AR9XXX_SREV_AR5416 || ar9xxx_macver(hw) == AR9XXX_SREV_AR5418;
}
// A range and not an equality test: any version from 0x80 up to just below AR9285 (0xc0) is
// treated as an AR9280.
inline bool ar9xxx_is_ar9280(const ar9xxx_hw* hw) {
  return ar9xxx_macver(hw) >= 0x80 && ar9xxx_macver(hw) <= 0xbf;
}
inline bool ar9xxx_is_ar9285(const ar9xxx_hw* hw) { return ar9xxx_macver(hw) == AR9XXX_SREV_AR9285; }
inline bool ar9xxx_is_ar9271(const ar9xxx_hw* hw) { return ar9xxx_macver(hw) == AR9XXX_SREV_AR9271; }
inline bool ar9xxx_is_ar9287(const ar9xxx_hw* hw) { return ar9xxx_macver(hw) == AR9XXX_SREV_AR9287; }
inline bool ar9xxx_is_ar9485(const ar9xxx_hw* hw) { return ar9xxx_macver(hw) == AR9XXX_SREV_AR9485; }
inline bool ar9xxx_chan_is_2ghz(const ar9xxx_channel* c) { return c->channel_flags & AR9XXX_CHAN_2GHZ; }
// The bool return type matters: the flag is 0x100, which would become 0 in an 8-bit integer but
// converts to true here.
inline bool ar9xxx_chan_is_5ghz(const ar9xxx_channel* c) { return c->channel_flags & AR9XXX_CHAN_5GHZ; }
inline bool ar9xxx_chan_is_ofdm(const ar9xxx_channel* c) { return c->channel_flags & AR9XXX_CHAN_OFDM; }
inline bool ar9xxx_chan_is_ht(const ar9xxx_channel* c) {
  switch (c->chan_mode) {
    case AR9XXX_MODE_11NG_HT20: case AR9XXX_MODE_11NA_HT20:
    case AR9XXX_MODE_11NG_HT40PLUS: case AR9XXX_MODE_11NA_HT40PLUS:
    case AR9XXX_MODE_11NG_HT40MINUS: case AR9XXX_MODE_11NA_HT40MINUS:
      return true;
    default:
      return false;
  }
}
// Looks at the two HT40 bits alone: 0x40080 & 0x60000 is 0x40000, so true, while the HT20 mode
// 0x10080 gives 0.
inline bool ar9xxx_chan_is_ht40(const ar9xxx_channel* c) {
  return c->chan_mode & (AR9XXX_CHAN_HT40PLUS | AR9XXX_CHAN_HT40MINUS);
}

// ---- Register access -----------------------------------------------------

inline uint32_t ar9xxx_reg_read(ar9xxx_hw* hw, uint32_t reg) { return hw->reg_ops.read(hw, reg); }
// Takes the register first and swaps the arguments for the table's `write`.
inline void ar9xxx_reg_write(ar9xxx_hw* hw, uint32_t reg, uint32_t value) {
  hw->reg_ops.write(hw, value, reg);
}
inline uint32_t ar9xxx_reg_rmw(ar9xxx_hw* hw, uint32_t reg, uint32_t set, uint32_t clr) {
  return hw->reg_ops.rmw(hw, reg, set, clr);
}
inline void ar9xxx_set_bits(ar9xxx_hw* hw, uint32_t reg, uint32_t bits) { ar9xxx_reg_rmw(hw, reg, bits, 0); }
inline void ar9xxx_clear_bits(ar9xxx_hw* hw, uint32_t reg, uint32_t bits) { ar9xxx_reg_rmw(hw, reg, 0, bits); }
// Field write: bits of `mask` take `value` shifted to the mask's lowest bit.
inline void ar9xxx_write_field(ar9xxx_hw* hw, uint32_t reg, uint32_t mask, uint32_t value) {
  // `mask` must not be 0, as counting its trailing zeros would be undefined. For mask 0xf0, value
  // 5 becomes 0x50. A value that is too big loses its upper bits and leaves the neighbouring
  // fields alone: 0x1f becomes 0x1f0, masked to 0xf0.
  ar9xxx_reg_rmw(hw, reg, (value << __builtin_ctz(mask)) & mask, mask);
}
// The inverse of `ar9xxx_write_field`, with the same need for a non-zero mask: 0x1234 with mask
// 0xf0 gives 0x30 >> 4 = 3. The result is unsigned, so a signed field has to be sign-extended by
// the caller.
inline uint32_t ar9xxx_read_field(ar9xxx_hw* hw, uint32_t reg, uint32_t mask) {
  return (ar9xxx_reg_read(hw, reg) & mask) >> __builtin_ctz(mask);
}

// The plain memory-mapped register operations on hw->regs.
extern const ar9xxx_reg_ops ar9xxx_mmio_reg_ops;

// ---- Core routines (the family code calls these) --------------------------

// Common block
void ar9xxx_write_bssid_mask(ar9xxx_common* common);
void ar9xxx_update_cycle_counters(ar9xxx_common* common);
// Signed because the result can come out negative; `ar9xxx_ani_stats` has counters for both
// negative and zero listen times.
int32_t ar9xxx_get_listen_time(ar9xxx_common* common);
bool ar9xxx_keycache_reset_entry(ar9xxx_common* common, uint16_t entry);
uint16_t ar9xxx_regulatory_band_ctl(const ar9xxx_regulatory* reg, unsigned band);

// Attach, power, reset and small register routines
int ar9xxx_hw_attach(ar9xxx_hw* hw);
void ar9xxx_hw_detach(ar9xxx_hw* hw);
bool ar9xxx_set_power(ar9xxx_hw* hw, uint32_t mode);
bool ar9xxx_set_reset(ar9xxx_hw* hw, uint32_t type);
void ar9xxx_init_pll(ar9xxx_hw* hw, ar9xxx_channel* chan);
bool ar9xxx_phy_disable(ar9xxx_hw* hw);
bool ar9xxx_disable(ar9xxx_hw* hw);
void ar9xxx_set_clock_rate(ar9xxx_hw* hw);
void ar9xxx_set_station_mode(ar9xxx_hw* hw);
void ar9xxx_init_global_settings(ar9xxx_hw* hw);
// The rate is in kbps, so 54 Mbps is passed as 54000. `short_preamble` concerns CCK rates, as OFDM
// has a single preamble length.
uint32_t ar9xxx_compute_tx_time(ar9xxx_hw* hw, uint32_t phy, uint32_t kbps, uint32_t frame_len,
                                uint16_t rateix, bool short_preamble);
bool ar9xxx_wait_register(ar9xxx_hw* hw, uint32_t reg, uint32_t mask, uint32_t val,
                          uint32_t timeout_us);
// Writes cell [r, column] to the register named in cell [r, 0] for each row, so `column` must be
// at least 1. `writecnt` is a pointer so that one count can run on across several tables.
void ar9xxx_write_ini_column(ar9xxx_hw* hw, const ar9xxx_ini_array* array, uint32_t column,
                             unsigned* writecnt);
// Mirrors the lowest `n` bits: value 1 with n = 8 gives 0x80, and 0x3 with n = 4 gives 0xc.
uint32_t ar9xxx_reverse_bits(uint32_t value, uint32_t n);
void ar9xxx_channel_centers(ar9xxx_hw* hw, const ar9xxx_channel* chan,
                            ar9xxx_chan_centers* centers);
void ar9xxx_delta_slope_values(ar9xxx_hw* hw, uint32_t coef_scaled, uint32_t* coef_mantissa,
                               uint32_t* coef_exponent);
void ar9xxx_set_tx_power_limit(ar9xxx_hw* hw, uint32_t limit, bool test);
uint16_t ar9xxx_regulatory_ctl(const ar9xxx_regulatory* reg, const ar9xxx_channel* chan);
void ar9xxx_write_bssid(ar9xxx_hw* hw);
// Two 32-bit halves of a 64-bit multicast hash filter.
void ar9xxx_set_mcast_filter(ar9xxx_hw* hw, uint32_t filter0, uint32_t filter1);
uint32_t ar9xxx_get_default_antenna(ar9xxx_hw* hw);
void ar9xxx_set_default_antenna(ar9xxx_hw* hw, uint32_t antenna);
uint32_t ar9xxx_get_rx_filter(ar9xxx_hw* hw);
void ar9xxx_set_rx_filter(ar9xxx_hw* hw, uint32_t bits);
void ar9xxx_set_mac_2040(ar9xxx_hw* hw);
void ar9xxx_gpio_input(ar9xxx_hw* hw, uint32_t gpio);
uint32_t ar9xxx_gpio_read(ar9xxx_hw* hw, uint32_t gpio);
uint32_t ar9xxx_pll_sqsum(ar9xxx_hw* hw);

// Transmit queues, receive DMA control, interrupts
int ar9xxx_setup_tx_queue(ar9xxx_hw* hw, uint32_t type, const ar9xxx_tx_queue_info* qinfo);
bool ar9xxx_set_tx_queue_props(ar9xxx_hw* hw, int q, const ar9xxx_tx_queue_info* qinfo);
bool ar9xxx_release_tx_queue(ar9xxx_hw* hw, uint32_t q);
bool ar9xxx_reset_tx_queue(ar9xxx_hw* hw, uint32_t q);
void ar9xxx_set_txq_interrupts(ar9xxx_hw* hw);
void ar9xxx_put_tx_buf(ar9xxx_hw* hw, uint32_t q, uint32_t txdp);
// The queue's descriptor address has to be loaded with `ar9xxx_put_tx_buf` first, or the DMA
// engine would start from an outdated address.
void ar9xxx_tx_start(ar9xxx_hw* hw, uint32_t q);
uint32_t ar9xxx_num_tx_pending(ar9xxx_hw* hw, uint32_t q);
void ar9xxx_abort_tx_dma(ar9xxx_hw* hw);
void ar9xxx_get_tx_interrupt_queues(ar9xxx_hw* hw, uint32_t* txqs);
bool ar9xxx_update_tx_trigger_level(ar9xxx_hw* hw, bool increase);
void ar9xxx_put_rx_buf(ar9xxx_hw* hw, uint32_t rxdp);
bool ar9xxx_set_rx_abort(ar9xxx_hw* hw, bool set);
void ar9xxx_start_pcu_receive(ar9xxx_hw* hw);
void ar9xxx_abort_pcu_receive(ar9xxx_hw* hw);
// Reports in two ways, through the return value and through `reset`, so a caller has to look at
// both.
bool ar9xxx_stop_dma_receive(ar9xxx_hw* hw, bool* reset);
bool ar9xxx_interrupt_pending(ar9xxx_hw* hw);
void ar9xxx_disable_interrupts(ar9xxx_hw* hw);
void ar9xxx_enable_interrupts(ar9xxx_hw* hw);
void ar9xxx_set_interrupts(ar9xxx_hw* hw, uint32_t ints);

// ANI
void ar9xxx_ani_setup(ar9xxx_hw* hw);
void ar9xxx_ani_attach(ar9xxx_hw* hw);
void ar9xxx_ani_restart(ar9xxx_hw* hw);
void ar9xxx_ani_reset(ar9xxx_hw* hw);
void ar9xxx_ani_monitor(ar9xxx_hw* hw, ar9xxx_channel* chan);
void ar9xxx_set_ofdm_level(ar9xxx_hw* hw, uint8_t level);
void ar9xxx_set_cck_level(ar9xxx_hw* hw, uint8_t level);

// Noise floor, calibration bookkeeping and channel routines
void ar9xxx_start_noise_floor(ar9xxx_hw* hw, bool update);
void ar9xxx_load_noise_floor(ar9xxx_hw* hw, ar9xxx_channel* chan);
// The measurement runs in the chip after `ar9xxx_start_noise_floor` returns, so this call may come
// before it has finished, and its result must be checked.
bool ar9xxx_read_noise_floor_result(ar9xxx_hw* hw, ar9xxx_channel* chan);
void ar9xxx_init_noise_floor_history(ar9xxx_hw* hw, ar9xxx_channel* chan);
void ar9xxx_reset_calibration(ar9xxx_hw* hw, ar9xxx_cal_list_entry* entry);
bool ar9xxx_calibration_still_valid(ar9xxx_hw* hw);
void ar9xxx_make_channel(ar9xxx_channel* chan, net80211_channel* channel);
ar9xxx_channel* ar9xxx_current_channel(net80211_device* dev, ar9xxx_hw* hw);
void ar9xxx_update_tx_power(ar9xxx_hw* hw, uint16_t cur, uint16_t newval, uint16_t* curout);

// ---- Routines of the EEPROM code --------------------------------------------

int ar9xxx_eeprom_attach(ar9xxx_hw* hw);
bool ar9xxx_eeprom_read_word(ar9xxx_common* common, uint32_t off, uint16_t* data);
// A byte cannot hold a frequency in MHz, so the EEPROM stores a code whose meaning depends on the
// band; the wrong `is_2ghz` yields a wrong frequency and no error.
uint16_t ar9xxx_fbin_to_freq(uint8_t fbin, bool is_2ghz);
// Linear interpolation: a target of 2437 between 2412 (value 20) and 2462 (value 30) is halfway
// and gives 25.
int ar9xxx_interpolate(uint16_t target, uint16_t src_left, uint16_t src_right, int16_t target_left,
                       int16_t target_right);
// `list` has to be in ascending order for the two neighbours to mean anything; `left` and `right`
// receive indexes into it, not values.
bool ar9xxx_find_bracket(uint8_t target, const uint8_t* list, uint16_t size, uint16_t* left,
                         uint16_t* right);
void ar9xxx_analog_shift_write(ar9xxx_hw* hw, uint32_t reg, uint32_t val);
// Unlike `ar9xxx_write_field`, mask and shift are separate arguments here, and the shift must
// match the mask's lowest set bit: 4 for a mask of 0xf0.
void ar9xxx_analog_shift_rmw(ar9xxx_hw* hw, uint32_t reg, uint32_t mask, uint32_t shift,
                             uint32_t val);

// ---- Routines of the reset and family code ---------------------------------

int ar9xxx_hw_reset(ar9xxx_hw* hw, ar9xxx_channel* chan, ar9xxx_caldata* caldata,
                    bool fastcc);
// This and `ar9003_attach` fill the same operation tables, so one hardware record takes one of the
// two, according to its chip version.
void ar9002_attach(ar9xxx_hw* hw);
void ar9003_attach(ar9xxx_hw* hw);
void ar9287_load_cck_fir_arrays(ar9xxx_hw* hw);
int ar9002_read_radio_revision(ar9xxx_hw* hw);
void ar9002_enable_async_fifo(ar9xxx_hw* hw);
void ar9002_update_async_fifo(ar9xxx_hw* hw);
void ar9002_enable_wep_aggregation(ar9xxx_hw* hw);
void ar9002_load_ani_registers(ar9xxx_hw* hw, ar9xxx_channel* chan);
// `flags` takes AR9XXX_RXDESC_INTREQ, which asks for an interrupt on this descriptor.
void ar9002_setup_rx_descriptor(ar9xxx_hw* hw, void* ds, uint32_t size, uint32_t flags);
void ar9003_set_rx_buffer_size(ar9xxx_hw* hw, uint32_t size);
// The driver's tail and the chip's write position must agree, so the ring has to be reset whenever
// the chip starts over at the beginning of it.
void ar9003_reset_tx_status_ring(ar9xxx_hw* hw);
void ar9003_disable_phy_restart(ar9xxx_hw* hw);
// Receive comes before transmit here, while the records above list transmit first. Both are
// uint8_t, so swapped arguments would compile unnoticed.
void ar9003_set_chain_masks(ar9xxx_hw* hw, uint8_t rx, uint8_t tx);

}  // namespace zuvo
