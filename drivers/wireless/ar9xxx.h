// AR5416/AR9xxx driver state: the 802.11 device's private area with the
// descriptor rings, the data transmit queue, the legacy rate table and the
// delayed work, and the routines of the PCI binding, receive and transmit
// paths and 802.11 operations.
#pragma once

#include "core/dma.h"
#include "core/iobuf.h"
#include "core/list.h"
#include "drivers/bus/pci.h"
#include "drivers/wireless/ar9xxx_hw.h"

namespace zuvo {

constexpr size_t AR9XXX_PRIV_LEN = 3384;
constexpr unsigned AR9XXX_NUM_RXBUF = 16;
constexpr unsigned AR9XXX_NUM_TXBUF = 16;
// AR9003 transmit status ring: entries of nine words, twice the buffers.
constexpr unsigned AR9XXX_TXSTATUS_ENTRIES = 32;
constexpr unsigned AR9XXX_TXSTATUS_LEN = 36;
// 128 KiB: the AR9003 family has registers (OTP, synthesiser, PLL) above 64 KiB.
constexpr size_t AR9XXX_MAP_LEN = 0x20000;
constexpr uint32_t AR9XXX_RX_BUF_BASE = 1926;
constexpr unsigned AR9XXX_NR_LEGACY_RATES = 12;
constexpr uint16_t AR9XXX_RSSI_DUMMY_MARKER = 0x127;

// Operation flags of the driver state.
enum : uint32_t {
  AR9XXX_OP_INVALID = 1u << 0,
  AR9XXX_OP_PREAMBLE_SHORT = 1u << 5,
  AR9XXX_OP_PROTECT_ENABLE = 1u << 6,
  AR9XXX_OP_RXFLUSH = 1u << 7,
  AR9XXX_OP_ANI_RUN = 1u << 14,
  AR9XXX_OP_PRIM_STA_VIF = 1u << 16,
};

// One descriptor and what it carries.
struct ar9xxx_buf {
  list_links list;
  ar9xxx_buf* last;
  io_buffer* iob;
  void* desc;
  uint32_t desc_addr;  // descriptor bus address
  uint32_t data_addr;  // frame data bus address
  bool stale;
  uint16_t desc_flags;
  uint8_t state;  // bit 2: failed after all retries
};

// A descriptor area and its buffer records.
struct ar9xxx_descdma {
  void* area;
  uint32_t area_addr;
  uint32_t area_len;
  ar9xxx_buf* bufs;
  dma_mapping map;
};

struct ar9xxx_txq {
  uint32_t qnum;
  uint32_t* link;
  list_links queued;
  uint32_t depth;
  uint32_t in_progress;
};

struct ar9xxx_legacy_rate {
  uint16_t bitrate;  // 100 kbit/s
  bool short_preamble;
  uint8_t hw_value;
  uint8_t hw_value_short;
};

struct ar9xxx_device {
  net80211_device* dev;
  pci_device* pdev;
  void (*tasklet_fn)(ar9xxx_device* sc);
  ar9xxx_hw* hw;
  void* mem;
  uint8_t irq;

  uint32_t irq_status;
  uint32_t op_flags;
  uint16_t tx_power;
  uint16_t tx_power_limit;  // half-dBm
  uint8_t default_antenna;
  uint8_t other_antenna_frames;

  // Receive
  uint32_t* rx_link;
  list_links rx_bufs;
  ar9xxx_descdma rx_area;

  // Transmit
  list_links tx_free;
  ar9xxx_descdma tx_area;
  uint32_t txq_setup_mask;
  ar9xxx_txq txq;
  ar9xxx_txq* data_txq;
  dma_mapping ts_map;  // the AR9003 transmit status ring

  net80211_hardware_info* hwinfo;
  ar9xxx_legacy_rate rates[16];
  int rate_index;
  const ar9xxx_legacy_rate* last_rx_rate;  // of a frame continued across buffers

  ar9xxx_caldata caldata;

  uint32_t tx_hang_deadline;  // ms, 0: not armed
  void (*tx_hang_work)(ar9xxx_device* sc);
  uint32_t pll_deadline;
  void (*pll_work)(ar9xxx_device* sc);
};

inline ar9xxx_device* ar9xxx_priv(net80211_device* dev) {
  return static_cast<ar9xxx_device*>(dev->priv);
}

// Milliseconds of the tick counter.
uint32_t ar9xxx_now_ms();

// PCI binding and bring-up
int ar9xxx_probe(pci_device* pdev);
void ar9xxx_remove(pci_device* pdev);
int ar9xxx_descdma_setup(ar9xxx_device* sc, ar9xxx_descdma* dd, list_links* head, uint32_t nbuf,
                         uint32_t ndesc, bool is_tx);
void ar9xxx_descdma_cleanup(ar9xxx_device* sc, ar9xxx_descdma* dd, list_links* head);
extern const ar9xxx_bus_ops ar9xxx_pci_bus_ops;
extern const ar9xxx_legacy_rate ar9xxx_legacy_rates[AR9XXX_NR_LEGACY_RATES];

// Receive
int ar9xxx_rx_init(ar9xxx_device* sc, uint32_t nbufs);
void ar9xxx_rx_cleanup(ar9xxx_device* sc);
int ar9xxx_rx_start(ar9xxx_device* sc);
bool ar9xxx_rx_stop(ar9xxx_device* sc);
void ar9xxx_rx_loop(ar9xxx_device* sc, bool flush);
void ar9xxx_rx_flush(ar9xxx_device* sc);
int ar9xxx_rx_read_status(ar9xxx_hw* hw, void* ds, ar9xxx_rx_status* rs);

// Transmit
int ar9xxx_tx_init(ar9xxx_device* sc, uint32_t nbufs);
void ar9xxx_tx_cleanup(ar9xxx_device* sc);
ar9xxx_txq* ar9xxx_txq_setup(ar9xxx_device* sc, uint32_t qtype, uint32_t subtype);
void ar9xxx_txq_cleanup(ar9xxx_device* sc, ar9xxx_txq* txq);
int ar9xxx_tx_send(net80211_device* dev, io_buffer* iob, ar9xxx_txq* txq);
void ar9xxx_tx_process(ar9xxx_device* sc);
bool ar9xxx_drain_all(ar9xxx_device* sc);
void ar9xxx_tx_hang_check(ar9xxx_device* sc);

// 802.11 operations and periodic work
extern const net80211_device_operations ar9xxx_ops;
int ar9xxx_change_channel(ar9xxx_device* sc, net80211_device* dev, ar9xxx_channel* chan);
int ar9xxx_driver_reset(ar9xxx_device* sc, bool retry);
void ar9xxx_radio_disable(ar9xxx_device* sc, net80211_device* dev);
void ar9xxx_start_ani(ar9xxx_common* common);
void ar9xxx_calibrate_step(ar9xxx_device* sc);
void ar9xxx_tasklet(ar9xxx_device* sc);
void ar9xxx_pll_check(ar9xxx_device* sc);

}  // namespace zuvo
