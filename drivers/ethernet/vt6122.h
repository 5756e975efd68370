// VIA VT6122 gigabit PCI Ethernet controller: one receive ring and one
// transmit queue of eight descriptors each in heap memory whose addresses
// go to the controller as they are, receive descriptors handed over in
// groups of four with a credit count, and the integrated PHY behind the
// controller's MII registers, whose automatic polling is stopped around
// each access. Polled; the link change shows in the interrupt status.
#pragma once

#include "core/iobuf.h"
#include "drivers/bus/mii.h"
#include "drivers/bus/pci.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t VT6122_MODULE = 0x45;

constexpr size_t VT6122_BAR_SIZE = 256;
constexpr unsigned int VT6122_NUM_DESC = 8;
constexpr unsigned int VT6122_RX_GROUP = 4;  // descriptors handed over at once
constexpr size_t VT6122_RX_DESC_LEN = 16;
constexpr size_t VT6122_TX_DESC_LEN = 64;
constexpr size_t VT6122_RING_ALIGN = 64;
constexpr size_t VT6122_RX_BUF_LEN = 1536;
constexpr size_t VT6122_FCS_LEN = 4;
constexpr size_t VT6122_MIN_LEN = 60;
constexpr unsigned int VT6122_MAX_WAIT = 10000;  // polls, 1 us apart

// Registers.
enum : uint32_t {
  VT6122_MAC = 0x00,
  VT6122_RCR = 0x06,
  VT6122_CR0_SET = 0x08,
  VT6122_CR1_SET = 0x09,
  VT6122_INT_ENABLE = 0x0b,
  VT6122_CR0_CLEAR = 0x0c,
  VT6122_INT_DISABLE = 0x0f,
  VT6122_ISR = 0x24,  // 16-bit
  VT6122_IMR0 = 0x28,
  VT6122_IMR1 = 0x29,
  VT6122_TXQCSR = 0x30,  // 16-bit, bit 2 as a byte
  VT6122_RXQCSR = 0x32,  // 16-bit
  VT6122_RXDESC = 0x38,  // 32-bit
  VT6122_TXDESC = 0x40,  // 32-bit
  VT6122_RXSIZE = 0x50,  // 16-bit
  VT6122_TXSIZE = 0x52,  // 16-bit
  VT6122_RXCREDIT = 0x5e,  // 16-bit
  VT6122_MIISR = 0x6d,
  VT6122_PHYSR = 0x6e,
  VT6122_MIICR = 0x70,
  VT6122_MIIAD = 0x71,
  VT6122_MIIDATA = 0x72,  // 16-bit
  VT6122_STICKY = 0x78,
  VT6122_CHIPGCR = 0x83,
  VT6122_EECSR = 0x93,
};

enum : uint8_t {
  VT6122_RCR_VALUE = 0xff,
  VT6122_CR0_START = 0x0d,  // start, receive on, transmit on
  VT6122_CR0_STOP = 0x02,
  VT6122_CR0_TXON = 0x08,
  VT6122_CR0_RX_TX = 0x0c,
  VT6122_CR1_RESET = 0x80,
  VT6122_INT_GLOBAL = 0x02,
  VT6122_TXQ_WAKE = 0x04,
  VT6122_MIISR_IDLE = 0x80,
  VT6122_PHYSR_LINK = 0x40,
  VT6122_MIICR_AUTOPOLL = 0x80,
  VT6122_MIICR_WCMD = 0x20,
  VT6122_MIICR_RCMD = 0x40,
  VT6122_STICKY_DS0 = 0x01,
  VT6122_CHIPGCR_DS = 0x03,
  VT6122_EECSR_RELOAD = 0x20,
};
constexpr uint16_t VT6122_ISR_LINK = 0x8000;
constexpr uint16_t VT6122_TXQ_RUN = 0x0001;
constexpr uint16_t VT6122_RXQ_RUN_WAKE = 0x0005;

// PHY registers and bits beyond the generic ones.
constexpr unsigned int VT6122_PHY_GBCR = 9;
constexpr uint16_t VT6122_GBCR_ADV_1000 = 0x0300;
constexpr uint16_t VT6122_BMCR_SPEED1000 = 0x0040;

// Descriptor words.
enum : uint32_t { VT6122_DESC_STATUS = 0, VT6122_DESC_WORD1 = 4, VT6122_DESC_ADDR = 8,
                  VT6122_DESC_SIZE = 12 };
constexpr uint32_t VT6122_OWN = 0x80000000u;
constexpr uint32_t VT6122_LEN_SHIFT = 16;
constexpr uint32_t VT6122_LEN_MASK = 0x1fff;
constexpr uint32_t VT6122_RX_OK = 0x00008000u;
constexpr uint32_t VT6122_RX_ERRORS = 0x0000003eu;
constexpr uint32_t VT6122_RX_SIZE = 0x85ff0000u;
constexpr size_t VT6122_RX_ROOM = (VT6122_RX_SIZE >> VT6122_LEN_SHIFT) & VT6122_LEN_MASK;  // told to the controller
constexpr uint32_t VT6122_TX_ERROR = 0x00008000u;
constexpr uint32_t VT6122_TX_CONTROL = 0x23800000u;

struct vt6122_nic {
  void* regs;
  mdio_bus mdio;
  mii_interface mii;
  net_device* netdev;
  uint8_t* rx_ring;
  io_buffer* rx_iobuf[VT6122_NUM_DESC];
  uint32_t rx_prod;
  uint32_t rx_cons;
  uint32_t rx_credit;
  uint8_t* tx_ring;
  uint32_t tx_prod;
  uint32_t tx_cons;
};

int vt6122_probe(pci_device* pci);
void vt6122_remove(pci_device* pci);
int vt6122_mdio_read(mdio_bus* bus, unsigned int phy, unsigned int reg);
int vt6122_mdio_write(mdio_bus* bus, unsigned int phy, unsigned int reg, unsigned int value);

}  // namespace zuvo
