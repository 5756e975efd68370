// MTD800-family PCI 10/100 Ethernet controllers: a 256-byte memory-mapped
// register window and 4-entry transmit and receive rings of linked 16-byte
// descriptors holding 32-bit bus addresses. The link is reported up from
// probe on and not followed afterwards.
#pragma once

#include "drivers/bus/pci.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t MTD800_MODULE = 0x66;

constexpr size_t MTD800_BAR_SIZE = 256;
constexpr unsigned int MTD800_NUM_DESC = 4;
constexpr size_t MTD800_DESC_LEN = 16;
constexpr size_t MTD800_RING_ALIGN = 4;
constexpr size_t MTD800_RX_BUF_LEN = 1522;
constexpr size_t MTD800_FCS_LEN = 4;

// Registers, offsets into the window.
enum : uint32_t {
  MTD800_PAR0 = 0x00,   // station address bytes 0-3
  MTD800_PAR1 = 0x04,   // station address bytes 4-5
  MTD800_TCRRCR = 0x18, // transmit and receive settings
  MTD800_BCR = 0x1c,    // bus settings; bit 0 software reset
  MTD800_TXPDR = 0x20,  // transmit start
  MTD800_RXPDR = 0x24,  // receive start
  MTD800_TXLBA = 0x2c,  // transmit ring address
  MTD800_RXLBA = 0x30,  // receive ring address
  MTD800_ISR = 0x34,    // interrupt status, written back to acknowledge
  MTD800_IMR = 0x38,    // interrupt mask
  MTD800_MISC = 0x40,   // bit 20 awaited during reset
};

enum : uint32_t {
  MTD800_TCRRCR_ON = 0x000400ed,
  MTD800_TCRRCR_BUSY = 0x80008000,
  MTD800_BCR_RESET = 0x00000001,
  MTD800_BCR_CLEAR = 0x00000038,
  MTD800_BCR_SET = 0x000001f0,
  MTD800_MISC_RESET = 0x00100000,
  MTD800_ISR_RX = 0x04,
  MTD800_ISR_TX = 0x08,
  MTD800_IMR_ON = 0x0c,
};

// Descriptor words (byte offsets) and bits.
enum : size_t {
  MTD800_DESC_STATUS = 0,
  MTD800_DESC_CONTROL = 4,
  MTD800_DESC_BUFFER = 8,
  MTD800_DESC_NEXT = 12,
};
enum : uint32_t {
  MTD800_DESC_OWN = 0x80000000,
  MTD800_TX_ERRORS = 0x00003000,
  MTD800_TX_CONTROL = 0xbe000000,
  MTD800_RX_ERROR = 0x00000080,
  MTD800_RX_LENGTH_SHIFT = 16,
  MTD800_RX_LENGTH_MASK = 0xfff,
};

struct mtd800_ring {
  uint8_t* desc;
  uint32_t prod, cons;  // free-running
  uint32_t count;
  uint32_t reg;  // the ring-address register
};

struct mtd800_nic {
  void* regs;
  mtd800_ring tx;
  mtd800_ring rx;
  io_buffer* rx_iobuf[MTD800_NUM_DESC];
};

int mtd800_reset(mtd800_nic* nic);
int mtd800_probe(pci_device* pci);
void mtd800_remove(pci_device* pci);

}  // namespace zuvo
