// AR5xxx driver proper: the private area after the 802.11 device, the
// buffer records of the descriptor rings, and the hardware rate table.
#pragma once

#include "core/iobuf.h"
#include "drivers/wireless/ar5xxx.h"

namespace zuvo {

struct ar5xxx_rate {
  uint16_t bitrate;   // 100 kbit/s
  uint8_t mask;       // 1 long preamble, 2 short preamble
  uint8_t code;
};
constexpr unsigned AR5XXX_NR_RATES = 15;
extern const ar5xxx_rate ar5xxx_rates[AR5XXX_NR_RATES];

constexpr unsigned AR5XXX_NR_RX = 16, AR5XXX_NR_TX = 16, AR5XXX_NR_BUFS = 33;

enum : uint32_t { AR5XXX_BUF_KEEP = 1 };
struct ar5xxx_buf {
  ar5xxx_buf* next;
  uint32_t flags;
  ar5xxx_desc* desc;
  uint32_t daddr;
  io_buffer* iob;
  uint32_t iobaddr;
  uint32_t room;   // receive: the size the descriptor offers
};

enum : uint32_t { AR5XXX_STATUS_INVALID = 1 };
struct ar5xxx_priv {
  pci_device* pci;
  void* iobase;
  net80211_device* dev;
  ar5xxx_hw* hw;
  net80211_hardware_info* info;
  uint32_t status;
  int irq_ena;
  uint32_t cachelsz;
  ar5xxx_buf* bufs;
  ar5xxx_desc* desc;
  uint32_t desc_daddr;
  size_t desc_len;
  ar5xxx_buf* rx_list;
  uint32_t* rxlink;
  ar5xxx_buf* tx_free;
  unsigned tx_free_count;
  unsigned txq_num;
  uint32_t* txq_link;
  ar5xxx_buf* txq_list;
  int txq_setup;
  uint32_t imask;
  uint32_t filter;
  net80211_channel* channel;
  uint32_t rxbufsize;
  uint8_t bssidmask[6];
  unsigned power_level;
  int assoc;
  uint8_t hw_rate;
  uint8_t hw_rtscts_rate;
  uint64_t last_calib_ticks;
};

int ar5xxx_probe(pci_device* pci);
void ar5xxx_remove(pci_device* pci);
unsigned ar5xxx_copy_channels(ar5xxx_hw* hw, net80211_channel* out, unsigned mode, unsigned room);

}  // namespace zuvo
