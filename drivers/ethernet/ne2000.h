// NE2000-compatible cards around the 8390 network interface controller:
// the ISA driver "ne", found by probing fixed I/O addresses, and the PCI
// driver for NE2000 clones. Both run under the legacy NIC wrapper with
// port I/O and move data through the controller's remote-DMA data port;
// the card's buffer memory holds a transmit area and a receive ring of
// 256-byte pages. Each driver has its own state: one card of each kind.
#pragma once

#include "drivers/bus/isa.h"
#include "drivers/bus/legacy.h"
#include "drivers/bus/pci.h"

namespace zuvo {

constexpr uint32_t NE2000_MODULE = 0x4c;  // driver class; the card kind has no number of its own

// 8390 registers, offsets from the controller base; page 0 unless noted.
enum : uint16_t {
  NE_CMD = 0x00,
  NE_PSTART = 0x01,
  NE_PSTOP = 0x02,
  NE_BNRY = 0x03,
  NE_TPSR = 0x04,
  NE_TBCR0 = 0x05,
  NE_TBCR1 = 0x06,
  NE_ISR = 0x07,
  NE_RSAR0 = 0x08,
  NE_RSAR1 = 0x09,
  NE_RBCR0 = 0x0a,
  NE_RBCR1 = 0x0b,
  NE_RCR = 0x0c,  // read: receive status
  NE_RSR = 0x0c,
  NE_TCR = 0x0d,
  NE_DCR = 0x0e,
  NE_IMR = 0x0f,
  NE_P1_PAR0 = 0x01,  // page 1: station address, 6 bytes
  NE_P1_CURR = 0x07,
  NE_P1_MAR0 = 0x08,  // page 1: multicast filter, 8 bytes
  NE_DATA = 0x10,     // remote-DMA data port
  NE_RESET = 0x1f,
};

// Command register values.
enum : uint8_t {
  NE_CMD_STOP = 0x21,
  NE_CMD_START = 0x22,
  NE_CMD_RREAD = 0x0a,
  NE_CMD_RWRITE = 0x12,
  NE_CMD_TRANSMIT = 0x26,
  NE_CMD_PAGE1 = 0x40,
  NE_CMD_PAGE1_NODMA = 0x60,
  NE_CMD_PAGE1_STOP = 0x61,
  NE_CMD_PAGE0_NODMA = 0x20,
  NE_CMD_PAGE0 = 0x00,
};

enum : uint8_t {
  NE_ISR_OVW = 0x10,  // receive ring overflow
  NE_ISR_RDC = 0x40,  // remote DMA complete
  NE_ISR_ALL = 0xff,
  NE_RSR_PRX = 0x01,  // received intact
  NE_DCR_BYTE = 0x48,
  NE_DCR_WORD = 0x49,
  NE_RCR_MONITOR = 0x20,
  NE_RCR_BROADCAST = 0x04,
  NE_RCR_NORMAL = 0x0c,  // broadcast and multicast
  NE_TCR_LOOPBACK = 0x02,
  NE_TCR_NORMAL = 0x00,
};

// Card memory layout, in 256-byte pages.
constexpr uint8_t NE_TX_START_8BIT = 0x20, NE_RX_START_8BIT = 0x26, NE_RX_STOP_8BIT = 0x40;
constexpr uint8_t NE_TX_START_16BIT = 0x40, NE_RX_START_16BIT = 0x46, NE_RX_STOP_16BIT = 0x80;
constexpr uint16_t NE_MEMTEST_8BIT = 0x2000, NE_MEMTEST_16BIT = 0x4000;
constexpr uint16_t NE_DELAY_PORT = 0x84;
constexpr uint32_t NE_HEADER_LEN = 4;  // status, next page, length (16-bit)
constexpr uint32_t NE_MIN_LEN = 64, NE_MAX_LEN = 1518;  // header length field, CRC included

enum : uint32_t {
  NE_FLAG_REMOTE_DMA = 0x1,
  NE_FLAG_16BIT = 0x2,
};

// One driver's state.
struct ne_state {
  uint16_t base;
  uint16_t data_port;
  uint32_t flags;
  uint8_t tx_start, rx_start, rx_stop;
  void* shared_mem;        // always none: data moves through the data port
  bool pci;                // the PCI driver: waits for remote-DMA completion, reports faults
  bool recovering;         // inside ring-overflow recovery
};

extern ne_state ne_isa_state;
extern ne_state ne_pci_state;

int ne_isa_probe(isa_device* isa);
void ne_isa_remove(isa_device* isa);
int ne_pci_probe(pci_device* pci);
void ne_pci_remove(pci_device* pci);

}  // namespace zuvo
