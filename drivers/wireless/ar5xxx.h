// Atheros AR5210/AR5211/AR5212 802.11a/b/g: the hardware layer's records
// (the per-chip record, the parsed EEPROM, transmit-power state, the
// transmit queue) and the operations of its parts: attach and reset,
// EEPROM, radio and calibration, protocol control unit, key cache,
// transmit queue and GPIO, descriptors, DMA and interrupts, transmit power.
#pragma once

#include "core/errors.h"
#include "core/types.h"
#include "wireless/net80211.h"

namespace zuvo {

// Gives the parts of the driver one shared state, ar5xxx_hw, which their operations take as first
// argument along with the register helpers. The record carries the chip family, the parsed EEPROM,
// queue and power state, and a software copy of the interrupt mask. Descriptor work goes through
// four function pointers in it, which ar5xxx_hw_init_desc_functions sets by family, so that call
// must come before the first descriptor is built or decoded. A descriptor is built from
// driver-level flags, handed to the chip by address and later decoded into a status record.
// Failures are reported as codes made by ar5xxx_err.
struct pci_device;

constexpr uint32_t AR5XXX_MODULE = 0x50;
// The disc argument tells apart failures that share a base code. Descriptor setup, for example,
// returns ZEINVAL with 31 for a frame that is too long and with 33 for RTS combined with CTS.
constexpr int ar5xxx_err(uint32_t base, uint32_t disc = 0) {
  return error(base, MC_DRIVER, AR5XXX_MODULE, disc);
}

// MAC families (the PCI driver data).
enum : uint32_t { AR5XXX_AR5210 = 0, AR5XXX_AR5211 = 1, AR5XXX_AR5212 = 2 };
// Radio kinds.
enum : uint32_t {
  AR5XXX_RF5110 = 0, AR5XXX_RF5111, AR5XXX_RF5112, AR5XXX_RF2413, AR5XXX_RF5413,
  AR5XXX_RF2316, AR5XXX_RF2317, AR5XXX_RF2425,
};
// Channel hardware-value bits.
enum : uint16_t {
  AR5XXX_CHAN_TURBO = 0x10, AR5XXX_CHAN_CCK = 0x20, AR5XXX_CHAN_OFDM = 0x40,
  AR5XXX_CHAN_2GHZ = 0x80, AR5XXX_CHAN_5GHZ = 0x100, AR5XXX_CHAN_XR = 0x800,
  // These are unions of the bits above: B is CCK plus 2 GHz (0x20 + 0x80 = 0xA0), and A is OFDM
  // plus 5 GHz (0x40 + 0x100 = 0x140). A and G share the OFDM bit, so a test for one of them must
  // compare the whole masked value, not just check for non-zero.
  AR5XXX_CHAN_B = 0xA0, AR5XXX_CHAN_G = 0xC0, AR5XXX_CHAN_G_TURBO = 0xD0,
  AR5XXX_CHAN_A = 0x140, AR5XXX_CHAN_A_TURBO = 0x150,
};
// EEPROM modes.
enum : unsigned { AR5XXX_EEMODE_A = 0, AR5XXX_EEMODE_B = 1, AR5XXX_EEMODE_G = 2 };

// ---- EEPROM ----

struct ar5xxx_pd_curve {
  // Both arrays lie outside the record, so copying the struct copies only the pointers and leaves
  // two records sharing the same storage.
  uint8_t points;
  uint8_t* pd_step;
  int16_t* pd_pwr;
};

struct ar5xxx_pcal_pier {
  uint16_t freq;   // MHz; 0xFF an empty slot
  int16_t max_pwr;
  int16_t min_pwr;
  // The three layouts overlap in memory and nothing in the pier says which one is filled. Code
  // must choose the member by radio kind, and must read the same member that was written.
  union {
    struct {
      uint8_t pwr[11];
      uint8_t pcdac[11];
      uint8_t pcdac_min;
      uint8_t pcdac_max;
    } rf5111;
    struct {
      int8_t pwr_x0[4];
      int8_t pwr_x3[3];
      uint8_t pcdac_x0[4];
      uint8_t pcdac_x3[3];
    } rf5112;
    struct {
      int8_t pwr_i[4];
      uint8_t pddac_i[4];
      int8_t pwr[4][5];
      uint8_t pddac[4][5];
    } rf2413;
  };
  ar5xxx_pd_curve* curves;   // 4, one per power-detector gain
};

struct ar5xxx_rate_target {
  uint16_t freq;
  uint16_t set[4];   // 6-24, 36, 48, 54 Mbit/s
};

struct ar5xxx_edge_power {
  uint16_t freq;
  uint16_t edge;
  uint32_t flag;
};

// The arrays with three entries have one slot per AR5XXX_EEMODE value, so a mode index must be 0
// to 2 before it is used here.
struct ar5xxx_eeprom {
  uint16_t magic, protect, regdomain, version, header, ant_gain;
  uint8_t rfkill_pin;
  uint32_t rfkill_polarity;
  uint32_t is_hb63;
  uint16_t misc[7];
  uint16_t cck_ofdm_gain_delta, cck_ofdm_power_delta, scaled_cck_delta;
  uint16_t i_cal[3], q_cal[3], fixed_bias[3], turbo_max_power[3], xr_power[3];
  uint16_t switch_settling[3], atn_tx_rx[3];
  uint16_t ant_control[3][11];
  uint16_t ob[3][4], db[3][4];
  uint16_t tx_end2xlna_enable[3], tx_end2xpa_disable[3], tx_frm2xpa_enable[3], thr_62[3];
  uint16_t xlna_gain[3], xpd[3], x_gain[3], i_gain[3], margin_tx_rx[3];
  uint16_t switch_settling_turbo[3], margin_tx_rx_turbo[3], atn_tx_rx_turbo[3];
  uint16_t false_detect[3];
  uint8_t n_pd_gains[3];
  uint8_t pd_gain_idx[3][4];
  uint8_t n_piers[3];
  // Mode A has room for ten piers, while B and G have four each. A count in n_piers has to respect
  // the smaller limit, since the arrays are adjacent and an overrun would land in the next one.
  ar5xxx_pcal_pier piers_a[10], piers_b[4], piers_g[4];
  uint8_t n_target_powers[3];
  ar5xxx_rate_target target_a[10], target_b[4], target_g[4];
  uint8_t n_ctls;
  uint8_t ctl[32];
  // The first index runs parallel to ctl, with up to eight edges for each of its 32 entries.
  ar5xxx_edge_power ctl_edges[32][8];
  int16_t nf_thr[3];
  uint8_t adc_desired_size[3], pga_desired_size[3];
  uint8_t adc_desired_size_turbo[3], pga_desired_size_turbo[3];
  uint8_t pd_gain_overlap;
};

// EEPROM header bits.
enum : uint16_t {
  AR5XXX_EEPROM_HDR_A = 1, AR5XXX_EEPROM_HDR_B = 2, AR5XXX_EEPROM_HDR_G = 4,
  AR5XXX_EEPROM_HDR_RFKILL = 0x4000,
};

// ---- Transmit queue ----

struct ar5xxx_txq_info {
  // ar5xxx_hw_start_tx_dma and ar5xxx_hw_stop_tx_dma refuse to work while this is
  // AR5XXX_TXQ_INACTIVE. As that value is 0, a zero-filled record counts as not set up.
  uint32_t type;
  uint32_t subtype;
  uint16_t flags;
  int32_t aifs, cw_min, cw_max;
  uint32_t cbr_period, cbr_overflow_limit, burst_time, ready_time;
};
enum : uint32_t { AR5XXX_TXQ_INACTIVE = 0, AR5XXX_TXQ_DATA = 1 };

// ---- Transmit power ----

struct ar5xxx_txpower {
  uint8_t tmp[4][64];
  uint8_t scratch[4][64];
  uint8_t table[128];
  uint16_t rate_pwr[16];
  int16_t max_pwr;
  // Signed, and added to the requested power when a four-word descriptor is built; the sum is then
  // clamped to 0-63.
  int16_t offset;
  int16_t cck_ofdm_gain_delta;
};

// ---- Gain optimisation ----

struct ar5xxx_gain_opt {
  uint8_t step, current, target, low, high, correction, state;
};
enum : uint8_t {
  AR5XXX_GAIN_OFF = 0, AR5XXX_GAIN_ACTIVE = 1, AR5XXX_GAIN_PROBE = 2, AR5XXX_GAIN_CHANGE = 3,
};

// Receive and transmit status records of the descriptor operations.
struct ar5xxx_tx_status {
  // Twelve bits wide in the descriptor, so it wraps after 4095.
  uint16_t seq;
  uint16_t tstamp;
  // Zero means success; otherwise it holds a combination of AR5XXX_TXERR bits.
  uint8_t status;
  uint8_t rate;
  // The status decoder gives this and long_retries the same value.
  uint8_t series0_retries;
  uint8_t long_retries;
  uint8_t final_idx;
  uint8_t ack_rssi;
  uint8_t short_retries;
  // Numbered from 1: the four-word decoder reports 1 or 2, and the two-word decoder reports 1
  // throughout.
  uint8_t antenna;
};
struct ar5xxx_rx_status {
  uint16_t data_len;
  // The width depends on the chip: 13 bits before the AR5212 and 15 bits on it. Differences
  // between two stamps must be taken modulo 8192 or 32768 accordingly.
  uint16_t tstamp;
  uint8_t status;
  // Meaningful only when status has AR5XXX_RXERR_PHY; the decoders set it to 0 otherwise.
  uint8_t phyerr;
  int8_t rssi;
  // Both decoders store 0xFF here.
  uint8_t keyix;
  uint8_t rate;
  uint8_t antenna;
  uint8_t more;
};
// Bits can be combined in one status. FIFO comes only from the two-word decoder and MIC only from
// the AR5212 one.
enum : uint8_t {
  AR5XXX_RXERR_CRC = 1, AR5XXX_RXERR_PHY = 2, AR5XXX_RXERR_FIFO = 4, AR5XXX_RXERR_DECRYPT = 8,
  AR5XXX_RXERR_MIC = 0x10,
};
enum : uint8_t { AR5XXX_TXERR_XRETRY = 1, AR5XXX_TXERR_FILT = 2, AR5XXX_TXERR_FIFO = 4 };

// Transmit descriptor flags.
enum : uint32_t {
  // These are driver values, not chip bits. The setup functions translate them, and positions
  // differ by format: the no-ack flag is bit 23 of the second control word in one and bit 24 in
  // the other.
  AR5XXX_TXDESC_CLRDMASK = 1, AR5XXX_TXDESC_NOACK = 2, AR5XXX_TXDESC_RTSENA = 4,
  AR5XXX_TXDESC_CTSENA = 8, AR5XXX_TXDESC_INTREQ = 0x10, AR5XXX_TXDESC_VEOL = 0x20,
};

// Interrupt bits.
enum : uint32_t {
  AR5XXX_INT_RXOK = 0x1, AR5XXX_INT_RXERR = 0x4, AR5XXX_INT_RXEOL = 0x10, AR5XXX_INT_RXORN = 0x20,
  AR5XXX_INT_TXOK = 0x40, AR5XXX_INT_TXDESC = 0x80, AR5XXX_INT_TXERR = 0x100,
  AR5XXX_INT_TXEOL = 0x400, AR5XXX_INT_TXURN = 0x800, AR5XXX_INT_FATAL = 0x80000,
  AR5XXX_INT_GPIO = 0x1000000, AR5XXX_INT_GLOBAL = 0x80000000,
  // Covers bits 0-18, GPIO (bit 24) and GLOBAL (bit 31), which have the same position in the
  // driver's mask and the chip's registers. FATAL is bit 19 and falls outside, so it is translated
  // separately.
  AR5XXX_INT_COMMON = 0x8107FFFF,
};

// Receive filter bits.
enum : uint32_t {
  AR5XXX_RX_UCAST = 1, AR5XXX_RX_MCAST = 2, AR5XXX_RX_BCAST = 4, AR5XXX_RX_BEACON = 0x10,
  AR5XXX_RX_PROM = 0x20, AR5XXX_RX_PHYERR = 0x100, AR5XXX_RX_RADARERR = 0x200,
};

struct ar5xxx_hw;
// Declared early because the function pointers in ar5xxx_hw take descriptors before the struct
// itself is defined.
struct ar5xxx_desc;

// ---- The hardware record ----

struct ar5xxx_hw {
  void* sc;
  void* iobase;
  // The mask last given to ar5xxx_hw_set_imr, in driver bits and including GLOBAL.
  // ar5xxx_hw_get_isr filters by it, so writing the chip's mask registers directly would leave the
  // two out of step.
  uint32_t imr;
  // Written to the interrupt enable register whenever a mask with GLOBAL is set; it must hold the
  // enabling value by then.
  uint32_t ier;
  net80211_channel* curchan;
  uint32_t turbo;
  uint32_t iq_cal_pending;
  uint32_t single_chip;
  uint32_t combined_mic;
  uint32_t srev;
  // Not the family: this is a separate number, and stopping transmit DMA takes an extra step when
  // it is above 6. Family checks use version, which holds AR5XXX_AR5210 to AR5XXX_AR5212.
  uint16_t mac_version;
  uint16_t mac_revision;
  uint16_t phy_revision;
  uint16_t radio_5ghz_rev;
  uint16_t radio_2ghz_rev;
  uint32_t version;
  uint32_t radio;
  uint32_t phy_base;
  uint32_t aifs, cw_min;
  uint32_t retry_override, retry_limit;
  uint32_t antenna[3][3];
  uint8_t sta_id[6];
  uint8_t bssid[6];
  uint8_t bssid_mask[6];
  uint16_t cap_modes;
  uint16_t range_2ghz_min, range_2ghz_max;
  uint16_t range_5ghz_min, range_5ghz_max;
  ar5xxx_eeprom eeprom;
  // There is one queue record, which is why starting and stopping transmit DMA accept only queue
  // 0.
  ar5xxx_txq_info txq;
  uint32_t txq_status;
  uint32_t txq_imr[9];   // OK, error, underrun, descriptor, end of list, CBR over/under, trigger, no-frame
  uint32_t* rf_banks;
  uint32_t rf_bank_rows;
  uint32_t rf_field_count;
  uint8_t rf_bank_start[8];
  ar5xxx_gain_opt gain;
  ar5xxx_txpower txpower;
  int32_t noise_floor;
  pci_device* pci;
  int (*setup_rx_desc)(ar5xxx_hw* hw, ar5xxx_desc* desc, uint32_t size, uint32_t flags);
  int (*setup_tx_desc)(ar5xxx_hw* hw, ar5xxx_desc* desc, uint32_t pkt_len, uint32_t hdr_len,
                       uint32_t type, uint32_t power, uint32_t rate, uint32_t tries,
                       uint32_t key_index, uint32_t antenna, uint32_t flags, uint32_t rtscts_rate,
                       uint32_t rtscts_duration);
  // Returns ZEINPROGRESS and leaves the status record untouched until the chip has marked the
  // descriptor done, so callers can poll with it.
  int (*proc_tx_desc)(ar5xxx_hw* hw, ar5xxx_desc* desc, ar5xxx_tx_status* ts);
  int (*proc_rx_desc)(ar5xxx_hw* hw, ar5xxx_desc* desc, ar5xxx_rx_status* rs);
};

// A descriptor as the chip reads it: little-endian words.
struct ar5xxx_desc {
  // The setup functions write only word[], so link and buf are the caller's to fill, in
  // little-endian order.
  uint32_t link;
  uint32_t buf;
  // Receive and two-word transmit descriptors use words 0-1 for control and 2-3 for status.
  // Four-word transmit descriptors use 0-3 for control and 4-5 for status.
  uint32_t word[6];   // control then status words
};
// Eight 32-bit words. The chip reads this memory directly, so an added or padded field would shift
// what it sees.
static_assert(sizeof(ar5xxx_desc) == 32);

// ---- Register access ----
uint32_t ar5xxx_read(ar5xxx_hw* hw, uint32_t reg);
void ar5xxx_write(ar5xxx_hw* hw, uint32_t reg, uint32_t value);
// Sets bits lo-hi of a register to `value` (read, replace, write back).
void ar5xxx_write_bits(ar5xxx_hw* hw, uint32_t reg, unsigned lo, unsigned hi, uint32_t value);
void ar5xxx_set_bits(ar5xxx_hw* hw, uint32_t reg, uint32_t bits);
void ar5xxx_clear_bits(ar5xxx_hw* hw, uint32_t reg, uint32_t bits);

// ---- Attach and reset ----
int ar5xxx_hw_attach(void* sc, void* iobase, pci_device* pci, uint32_t family, ar5xxx_hw** out);
void ar5xxx_hw_detach(ar5xxx_hw* hw);
int ar5xxx_hw_reset(ar5xxx_hw* hw, net80211_device* dev, net80211_channel* chan,
                    int change_channel);
int ar5xxx_hw_get_capability(ar5xxx_hw* hw, uint32_t cap, uint32_t sub, uint32_t* result);
int ar5xxx_hw_nic_wakeup(ar5xxx_hw* hw, uint16_t flags);
int ar5xxx_hw_nic_reset(ar5xxx_hw* hw, uint32_t bits);
int ar5xxx_hw_set_power_awake(ar5xxx_hw* hw);
int ar5xxx_hw_write_initvals(ar5xxx_hw* hw, unsigned mode, int change_channel);
// Hardware rate code of a bitrate (100 kbit/s); 0x1B when none matches.
uint8_t ar5xxx_rate_code(uint16_t bitrate);

// ---- EEPROM ----
int ar5xxx_eeprom_read(ar5xxx_hw* hw, uint32_t offset, uint16_t* result);
int ar5xxx_eeprom_init(ar5xxx_hw* hw);
void ar5xxx_eeprom_free(ar5xxx_hw* hw);
int ar5xxx_eeprom_read_mac(ar5xxx_hw* hw, uint8_t mac[6]);
int ar5xxx_eeprom_is_hb63(ar5xxx_hw* hw);
uint16_t ar5xxx_eeprom_bin2freq(const ar5xxx_eeprom* ee, uint16_t bin, unsigned mode);

// ---- Radio, channel and calibration ----
uint32_t ar5xxx_bitswap(uint32_t value, unsigned bits);
int ar5xxx_rfgain_init(ar5xxx_hw* hw, unsigned band);
int ar5xxx_rfregs(ar5xxx_hw* hw, const net80211_channel* chan, unsigned mode);
int ar5xxx_gain_opt_init(ar5xxx_hw* hw);
int ar5xxx_gain_opt_step(ar5xxx_hw* hw);
int ar5xxx_channel_ok(ar5xxx_hw* hw, uint16_t freq, uint16_t flags);
int ar5xxx_channel_set(ar5xxx_hw* hw, net80211_channel* chan);
int ar5xxx_noise_floor(ar5xxx_hw* hw, uint16_t freq);
int ar5xxx_phy_calibrate(ar5xxx_hw* hw, net80211_channel* chan);
void ar5xxx_phy_disable(ar5xxx_hw* hw);
uint16_t ar5xxx_radio_revision(ar5xxx_hw* hw, uint16_t band);

// ---- Protocol control unit, key cache, transmit queue, GPIO ----
void ar5xxx_hw_set_opmode(ar5xxx_hw* hw);
void ar5xxx_hw_set_ack_bitrate_high(ar5xxx_hw* hw, int on);
int ar5xxx_hw_set_lladdr(ar5xxx_hw* hw, const uint8_t mac[6]);
void ar5xxx_hw_set_associd(ar5xxx_hw* hw, const uint8_t bssid[6], uint16_t id);
int ar5xxx_hw_set_bssid_mask(ar5xxx_hw* hw, const uint8_t mask[6]);
void ar5xxx_hw_start_rx_pcu(ar5xxx_hw* hw);
void ar5xxx_hw_stop_rx_pcu(ar5xxx_hw* hw);
void ar5xxx_hw_set_mcast_filter(ar5xxx_hw* hw, uint32_t lo, uint32_t hi);
void ar5xxx_hw_set_rx_filter(ar5xxx_hw* hw, uint32_t filter);
int ar5xxx_hw_reset_key(ar5xxx_hw* hw, unsigned entry);
int ar5xxx_hw_setup_tx_queue(ar5xxx_hw* hw, uint32_t type, const ar5xxx_txq_info* info);
int ar5xxx_hw_set_tx_queueprops(ar5xxx_hw* hw, const ar5xxx_txq_info* info);
void ar5xxx_hw_release_tx_queue(ar5xxx_hw* hw);
int ar5xxx_hw_reset_tx_queue(ar5xxx_hw* hw);
int ar5xxx_gpio_set_input(ar5xxx_hw* hw, unsigned pin);
int ar5xxx_gpio_set_output(ar5xxx_hw* hw, unsigned pin);
uint32_t ar5xxx_gpio_get(ar5xxx_hw* hw, unsigned pin);
int ar5xxx_gpio_set(ar5xxx_hw* hw, unsigned pin, uint32_t value);
void ar5xxx_gpio_set_intr(ar5xxx_hw* hw, unsigned pin, int level);
void ar5xxx_rfkill_start(ar5xxx_hw* hw);
void ar5xxx_rfkill_stop(ar5xxx_hw* hw);

// ---- Descriptors, DMA and interrupts ----
int ar5xxx_hw_init_desc_functions(ar5xxx_hw* hw);
void ar5xxx_hw_start_rx_dma(ar5xxx_hw* hw);
int ar5xxx_hw_stop_rx_dma(ar5xxx_hw* hw);
void ar5xxx_hw_set_rxdp(ar5xxx_hw* hw, uint32_t address);
int ar5xxx_hw_start_tx_dma(ar5xxx_hw* hw, unsigned queue);
int ar5xxx_hw_stop_tx_dma(ar5xxx_hw* hw, unsigned queue);
int ar5xxx_hw_set_txdp(ar5xxx_hw* hw, unsigned queue, uint32_t address);
int ar5xxx_hw_is_intr_pending(ar5xxx_hw* hw);
int ar5xxx_hw_get_isr(ar5xxx_hw* hw, uint32_t* status);
// Returns the previous mask, so a caller can switch interrupts off and later pass that value back
// to restore them.
uint32_t ar5xxx_hw_set_imr(ar5xxx_hw* hw, uint32_t mask);
int ar5xxx_hw_update_tx_triglevel(ar5xxx_hw* hw, int increase);

// ---- Transmit power ----
int ar5xxx_txpower_set(ar5xxx_hw* hw, const net80211_channel* chan, unsigned eemode,
                       unsigned power);
int16_t ar5xxx_interpolate(int x, int x0, int x1, int y0, int y1);
void ar5xxx_power_curve(int pmin, int pmax, const int16_t* pwr, const uint8_t* step, int n,
                        uint8_t* out, unsigned kind);
void ar5xxx_write_pcdac(ar5xxx_hw* hw);

}  // namespace zuvo
