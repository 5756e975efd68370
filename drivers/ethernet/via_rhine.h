// VIA Rhine 10/100 PCI Ethernet controllers. Reset and the set-up before
// memory-mapped access go through the I/O ports; everything else through
// the 256-byte memory BAR. Two small rings of 16-byte chained descriptors
// (8 transmit, 4 receive) live in heap memory whose addresses go to the
// chip as they are. The PHY is reached through the chip's MII management
// registers. Polled; interrupts are only masked or unmasked.
#pragma once

#include "core/iobuf.h"
#include "drivers/bus/mii.h"
#include "drivers/bus/pci.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t VIA_RHINE_MODULE = 0x44;

constexpr size_t VIA_RHINE_BAR_SIZE = 256;
constexpr size_t VIA_RHINE_DESC_LEN = 16;
constexpr size_t VIA_RHINE_RING_ALIGN = 4;
constexpr unsigned int VIA_RHINE_NUM_TX = 8;
constexpr unsigned int VIA_RHINE_NUM_RX = 4;
constexpr size_t VIA_RHINE_RX_BUF_LEN = 1536;
constexpr size_t VIA_RHINE_FCS_LEN = 4;
constexpr size_t VIA_RHINE_MIN_LEN = 60;
constexpr unsigned int VIA_RHINE_MAX_WAIT = 10000;  // polls, 1 us apart

// Registers (8-bit unless noted).
enum : uint32_t {
  VIA_RHINE_MAC = 0x00,      // station address, 6 bytes
  VIA_RHINE_RCR = 0x06,      // receive configuration
  VIA_RHINE_CR0 = 0x08,
  VIA_RHINE_CR1 = 0x09,
  VIA_RHINE_ISR0 = 0x0c,
  VIA_RHINE_ISR1 = 0x0d,
  VIA_RHINE_IMR0 = 0x0e,
  VIA_RHINE_IMR1 = 0x0f,
  VIA_RHINE_RXQ = 0x18,      // 32-bit receive ring address
  VIA_RHINE_TXQ = 0x1c,      // 32-bit transmit ring address
  VIA_RHINE_MIISR = 0x6d,
  VIA_RHINE_MIICR = 0x70,
  VIA_RHINE_MIIAD = 0x71,
  VIA_RHINE_MIIDATA = 0x72,  // 16-bit
  VIA_RHINE_EECSR = 0x74,    // I/O only
  VIA_RHINE_CFGA = 0x78,     // I/O only
  VIA_RHINE_CFGD = 0x7b,     // I/O only
};

enum : uint8_t {
  VIA_RHINE_RCR_VALUE = 0x1a,
  VIA_RHINE_CR0_START = 0x1a,  // start, receiver and transmitter on
  VIA_RHINE_CR0_STOP = 0x04,
  VIA_RHINE_CR1_FDX = 0x04,
  VIA_RHINE_CR1_TDMD = 0x20,
  VIA_RHINE_CR1_RESET = 0x80,
  VIA_RHINE_MIISR_LNKFL = 0x02,
  VIA_RHINE_MIISR_MIIERR = 0x08,
  VIA_RHINE_MIICR_WCMD = 0x20,
  VIA_RHINE_MIICR_RCMD = 0x40,
  VIA_RHINE_MIICR_MAUTO_OFF = 0x80,
  VIA_RHINE_MIIAD_BMSR = 0x01,
  VIA_RHINE_MIIAD_MDONE = 0x20,
  VIA_RHINE_MIIAD_AUTO_BMSR = 0x41,
  VIA_RHINE_EECSR_RELOAD = 0x20,
  VIA_RHINE_CFGA_MMIO = 0x20,
  VIA_RHINE_CFGD_MMIO = 0x80,
  VIA_RHINE_OLD_REVISION = 0x1f,  // last revision enabled through CFGA
};

// Interrupt status bits the poll acts on.
enum : uint8_t {
  VIA_RHINE_ISR0_TX_ERRORS = 0xf0,
  VIA_RHINE_ISR0_TX_DONE = 0x0a,
  VIA_RHINE_ISR0_RX_DONE = 0x05,
  VIA_RHINE_ISR1_TX_ERRORS = 0xae,
  VIA_RHINE_ISR1_RX_NOBUF = 0x10,
  VIA_RHINE_ISR1_LINK = 0x40,
};

// Descriptor words.
enum : uint32_t {
  VIA_RHINE_DESC_STATUS = 0,
  VIA_RHINE_DESC_CONTROL = 4,
  VIA_RHINE_DESC_ADDR = 8,
  VIA_RHINE_DESC_NEXT = 12,
};
constexpr uint32_t VIA_RHINE_OWN = 0x80000000u;
constexpr uint32_t VIA_RHINE_RX_GOOD = 0x00008000u;
constexpr uint32_t VIA_RHINE_TX_ERROR = 0x00008000u;
constexpr uint32_t VIA_RHINE_RX_CONTROL = 0x008085ffu;  // 1535-byte buffer
constexpr uint32_t VIA_RHINE_TX_CONTROL = 0x00e08000u;
constexpr uint32_t VIA_RHINE_LEN_MASK = 0x7ff;
constexpr size_t VIA_RHINE_RX_SIZE = VIA_RHINE_RX_CONTROL & VIA_RHINE_LEN_MASK;  // told to the chip

struct via_rhine_ring {
  uint8_t* desc;
  uint32_t prod;
  uint32_t cons;
  uint32_t count;
  uint32_t reg;  // ring address register
};

struct via_rhine_private {
  uint16_t ioaddr;
  void* regs;
  uint8_t cr1;  // the value last written to CR1
  mdio_bus mdio;
  mii_interface mii;
  via_rhine_ring tx;
  via_rhine_ring rx;
  io_buffer* rx_iobuf[VIA_RHINE_NUM_RX];
};

int via_rhine_probe(pci_device* pci);
void via_rhine_remove(pci_device* pci);
int via_rhine_mdio_read(mdio_bus* bus, unsigned int phy, unsigned int reg);
int via_rhine_mdio_write(mdio_bus* bus, unsigned int phy, unsigned int reg, unsigned int value);

}  // namespace zuvo
