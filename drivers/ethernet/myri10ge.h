// 10-gigabit adapter whose running firmware is driven through a command
// mailbox in the memory BAR. The MAC address and the non-volatile options
// live in an EEPROM behind a vendor-specific PCI capability; completions and
// link changes arrive in an interrupt-data record the firmware writes into
// host memory. Fields shared with the card are big-endian.
#pragma once

#include "core/dma.h"
#include "core/iobuf.h"
#include "drivers/bus/nvo.h"
#include "drivers/bus/nvs.h"
#include "drivers/bus/pci.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t MYRI10GE_MODULE = 0x53;

constexpr uint8_t MYRI10GE_CAP_VENDOR = 9;
// Vendor-specific capability registers.
enum : uint32_t {
  MYRI10GE_CAP_READ_ADDR = 5,  // three address bytes, bits 0-7 first
  MYRI10GE_CAP_READ_DATA = 8,  // four EEPROM bytes; as a byte, the write status
  MYRI10GE_CAP_WRITE_READY = 0xc,
  MYRI10GE_CAP_MODE = 0x10,
  MYRI10GE_CAP_DATA = 0x14,
  MYRI10GE_CAP_ADDR = 0x18,
};
enum : uint8_t {
  MYRI10GE_MODE_OFF = 0,
  MYRI10GE_MODE_READ32 = 3,
  MYRI10GE_MODE_LOCATE = 8,
  MYRI10GE_MODE_WRITE8 = 0xb,
};
constexpr uint32_t MYRI10GE_LOCATE_STRINGS = 3;
constexpr size_t MYRI10GE_STRINGS_MAX = 256;

// EEPROM header (big-endian dwords).
enum : uint32_t {
  MYRI10GE_HDR_SIZE = 8,
  MYRI10GE_HDR_SECTOR = 0xc,
  MYRI10GE_HDR_STRINGS = 0x14,
  MYRI10GE_HDR_OPTIONS = 0x18,
  MYRI10GE_HDR_LEN = 28,
};
constexpr size_t MYRI10GE_NVO_LEN = 512;

constexpr uint32_t MYRI10GE_MAILBOX = 0xf80000;
constexpr size_t MYRI10GE_MAILBOX_LEN = 64;
constexpr uint32_t MYRI10GE_PENDING = 0xffffffff;
constexpr unsigned int MYRI10GE_COMMAND_WAIT = 2000;  // polls, 1 ms apart
constexpr unsigned int MYRI10GE_NVS_WAIT = 1000;      // polls, 1 ms apart
constexpr unsigned int MYRI10GE_VALID_WAIT = 1000;    // polls, 1 us apart

enum : uint32_t {
  MYRI10GE_CMD_RESET = 1,
  MYRI10GE_CMD_SET_BIG_BUFFER = 4,
  MYRI10GE_CMD_SET_SMALL_BUFFER = 5,
  MYRI10GE_CMD_GET_SEND_OFFSET = 6,
  MYRI10GE_CMD_GET_SMALL_RX_OFFSET = 7,
  MYRI10GE_CMD_GET_IRQ_ACK_OFFSET = 9,
  MYRI10GE_CMD_GET_IRQ_DEASSERT_OFFSET = 10,
  MYRI10GE_CMD_GET_SEND_RING_SIZE = 11,
  MYRI10GE_CMD_GET_RX_RING_SIZE = 12,
  MYRI10GE_CMD_SET_INTRQ_SIZE = 13,
  MYRI10GE_CMD_ETHERNET_UP = 14,
  MYRI10GE_CMD_SET_MTU = 16,
  MYRI10GE_CMD_GET_IRQ_COAL_OFFSET = 17,
  MYRI10GE_CMD_SET_INTRQ_DMA = 3,
  MYRI10GE_CMD_SET_MAC = 22,
  MYRI10GE_CMD_ENABLE_PROMISC = 24,
  MYRI10GE_CMD_ENABLE_FLOW_CONTROL = 26,
  MYRI10GE_CMD_SET_STATS_DMA = 31,
};
constexpr uint32_t MYRI10GE_INTRQ_SIZE = 0x80000080;
constexpr uint32_t MYRI10GE_MTU = 1514;
constexpr uint32_t MYRI10GE_RX_BUF_LEN = 1516;
constexpr size_t MYRI10GE_RX_SHIFT = 2;
constexpr size_t MYRI10GE_MIN_LEN = 60;

// DMA area.
constexpr size_t MYRI10GE_AREA_LEN = 200;
constexpr size_t MYRI10GE_AREA_ALIGN = 128;
enum : uint32_t {
  MYRI10GE_AREA_DONE = 0,  // 32 entries of {checksum, length}
  MYRI10GE_AREA_STATS = 0x80,
  MYRI10GE_AREA_SEND_DONE = 0x98,
  MYRI10GE_AREA_LINK_UP = 0x9c,
  MYRI10GE_AREA_LINK_CHANGED = 0xbe,
  MYRI10GE_AREA_VALID = 0xbf,
  MYRI10GE_AREA_RESPONSE = 0xc0,  // {data, result}
};
constexpr uint32_t MYRI10GE_STATS_LEN = 0x40;
constexpr unsigned int MYRI10GE_DONE_COUNT = 32;

constexpr unsigned int MYRI10GE_NUM_TX = 2;
constexpr unsigned int MYRI10GE_NUM_RX = 8;
constexpr size_t MYRI10GE_TX_DESC = 16;
constexpr size_t MYRI10GE_RX_DESC = 8;
constexpr uint32_t MYRI10GE_TX_LAST_WORD = 0x13000100;  // as stored
constexpr uint16_t MYRI10GE_CMD_INTX_DISABLE = 0x0400;

// Failure sites.
enum : uint32_t {
  MYRI10GE_AT_ALLOC = 1,
  MYRI10GE_AT_MAC = 2,
  MYRI10GE_AT_COMMAND = 3,
  MYRI10GE_AT_RING = 4,
  MYRI10GE_AT_TX = 5,
  MYRI10GE_AT_RX = 6,
  MYRI10GE_AT_NVS = 7,
  MYRI10GE_AT_MAP = 8,
};

struct myri10ge_private {
  volatile void* irq_claim;
  volatile void* irq_deassert;
  uint8_t* area;
  dma_mapping area_map;
  volatile void* tx_ring;
  uint32_t tx_mask;
  uint32_t tx_posted, tx_done;
  io_buffer* tx_iobuf[MYRI10GE_NUM_TX];
  volatile void* rx_ring;
  uint32_t rx_mask;
  uint32_t rx_posted, rx_done;
  io_buffer* rx_iobuf[MYRI10GE_NUM_RX];
  volatile void* mailbox;
  nvs_device nvs;
  nvo_block nvo;
  bool nvo_registered;
  uint8_t cap;
  // The card's window and what it lets the firmware name.
  void* regs;
  size_t regs_len;
  pci_device* pci;
  dma_device* dma;
};

// The adapter's EEPROM strings (NUL-separated, `strings[len]` a NUL): the
// station address from the "MAC=" string.
int myri10ge_parse_strings(const char* strings, size_t len, uint8_t* mac);
int myri10ge_probe(pci_device* pci);
void myri10ge_remove(pci_device* pci);

}  // namespace zuvo
