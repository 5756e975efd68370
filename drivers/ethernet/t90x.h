// 3c905 family (3c905, 3c905B/C, 3c556, 3c920, 3c980, 3c982): the
// EtherLink III command register and windows with the bus-master engine,
// an 8-entry download (transmit) list and an 8-entry upload (receive) list
// in host memory, and the EEPROM as non-volatile storage.
#pragma once

#include "core/iobuf.h"
#include "drivers/bus/nvs.h"
#include "drivers/bus/pci.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t T90X_MODULE = 50;

// Registers beyond the window set, as offsets from the I/O base.
enum : uint16_t {
  T90X_CMD = 0x0e,           // command (write), status (read)
  T90X_TX_STATUS = 0x1b,     // 8-bit, writing pops it
  T90X_DN_LIST_PTR = 0x24,   // 32-bit
  T90X_TX_THRESHOLD = 0x2f,  // 8-bit, earlier generation
  T90X_UP_LIST_PTR = 0x38,   // 32-bit
  T90X_W0_EEPROM_CMD = 0x0a,
  T90X_W0_EEPROM_DATA = 0x0c,
  T90X_W2_STATION_MASK = 0x06,
  T90X_W2_OPTIONS_556 = 0x0c,
  T90X_W3_CONFIG = 0x00,
  T90X_W3_MAX_PACKET = 0x04,
  T90X_W3_MEDIA = 0x08,
};

// Command numbers (shifted left by 11, argument in the low bits).
enum : uint16_t {
  T90X_GLOBAL_RESET = 0,
  T90X_SELECT_WINDOW = 1,
  T90X_START_COAX = 2,
  T90X_RX_DISABLE = 3,
  T90X_RX_ENABLE = 4,
  T90X_STALL = 6,
  T90X_TX_ENABLE = 9,
  T90X_TX_DISABLE = 10,
  T90X_TX_RESET = 11,
  T90X_ACK_INTR = 13,
  T90X_SET_INTR_ENB = 14,
  T90X_SET_STATUS_ENB = 15,
  T90X_SET_RX_FILTER = 16,
};
enum : uint16_t { T90X_UP_STALL = 0, T90X_UP_UNSTALL = 1, T90X_DN_STALL = 2, T90X_DN_UNSTALL = 3 };

constexpr unsigned int T90X_RING = 8;
constexpr size_t T90X_DESC_LEN = 16;
constexpr size_t T90X_LIST_LEN = T90X_RING * T90X_DESC_LEN;
constexpr size_t T90X_RX_BUF = 1536;
constexpr unsigned int T90X_COMMAND_POLLS = 100000;
constexpr unsigned int T90X_EEPROM_POLLS = 1000000;  // 1 us apart

// Descriptor fields and bits.
enum : uint32_t {
  T90X_DESC_NEXT = 0,
  T90X_DESC_STATUS = 4,
  T90X_DESC_ADDR = 8,
  T90X_DESC_LEN_FIELD = 12,
  T90X_LAST_FRAG = 0x80000000u,
  T90X_UP_COMPLETE = 0x8000,
  T90X_UP_ERROR = 0x4000,
  T90X_UP_LENGTH = 0x1fff,
};

struct t90x_nic {
  uint8_t is_3c556;
  uint8_t later;     // later generation (not 9000, 9001, 9050, 9051)
  uint8_t window;    // 0xff: unknown
  uint16_t ioaddr;
  uint8_t eeprom[64];  // 32 words, little-endian
  uint32_t tx_prod, tx_cnt, tx_cons, rx_idx;
  uint8_t* tx_list;
  uint8_t* rx_list;
  io_buffer* tx_buf[T90X_RING];
  io_buffer* rx_buf[T90X_RING];
  nvs_device nvs;
};

int t90x_probe(pci_device* pci);
void t90x_remove(pci_device* pci);
// EEPROM word i of the private copy.
uint16_t t90x_eeprom_word(const t90x_nic* nic, unsigned int i);

}  // namespace zuvo
