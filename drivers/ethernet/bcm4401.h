// Broadcom BCM4401 Fast Ethernet controller: an Ethernet core behind an
// on-chip backplane bridge, brought out of reset through the backplane's
// target-state registers, with its SPROM image mapped into the register
// window, and two 8-entry rings of 8-byte descriptors that reach host memory
// through a window covering the first 1 GiB.
#pragma once

#include "core/iobuf.h"
#include "drivers/bus/pci.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t BCM4401_MODULE = 0x4d;

constexpr size_t BCM4401_BAR_SIZE = 0x2000;
constexpr unsigned int BCM4401_RING_SIZE = 8;
constexpr size_t BCM4401_DESC_LEN = 8;
constexpr size_t BCM4401_RING_BYTES = BCM4401_RING_SIZE * BCM4401_DESC_LEN;
constexpr size_t BCM4401_RING_ALIGN = 4096;
constexpr size_t BCM4401_RX_BUF_LEN = 1630;
constexpr size_t BCM4401_RX_HEADER_LEN = 30;
constexpr size_t BCM4401_RX_MAX_FRAME = 1600;  // without the check sequence
constexpr size_t BCM4401_FCS_LEN = 4;
constexpr uint32_t BCM4401_RX_DESC_LEN = 0x640;
constexpr uint64_t BCM4401_DMA_LIMIT = 0x40000000;   // what the window reaches
constexpr uint32_t BCM4401_DMA_OFFSET = 0x40000000;  // added by the window

// Registers (32-bit).
enum : uint32_t {
  BCM4401_DEVCTRL = 0x000,
  BCM4401_ISTAT = 0x020,
  BCM4401_IMASK = 0x024,
  BCM4401_MAC_CTRL = 0x0a8,
  BCM4401_RCV_LAZY = 0x100,
  BCM4401_BRIDGE_CTRL = 0x108,  // in the PCI core's window
  BCM4401_DMATX_CTRL = 0x200,
  BCM4401_DMATX_ADDR = 0x204,
  BCM4401_DMATX_PTR = 0x208,
  BCM4401_DMATX_STAT = 0x20c,
  BCM4401_DMARX_CTRL = 0x210,
  BCM4401_DMARX_ADDR = 0x214,
  BCM4401_DMARX_PTR = 0x218,
  BCM4401_DMARX_STAT = 0x21c,
  BCM4401_RXCONFIG = 0x400,
  BCM4401_RXMAXLEN = 0x404,
  BCM4401_TXMAXLEN = 0x408,
  BCM4401_MDIO_CTRL = 0x410,
  BCM4401_MDIO_DATA = 0x414,
  BCM4401_EMAC_ISTAT = 0x41c,
  BCM4401_CAM_DATA_LO = 0x420,
  BCM4401_CAM_DATA_HI = 0x424,
  BCM4401_CAM_CTRL = 0x428,
  BCM4401_ENET_CTRL = 0x42c,
  BCM4401_TX_WMARK = 0x434,
  BCM4401_MIB_CTRL = 0x438,
  BCM4401_SPROM = 0x1000,
  BCM4401_SBIMSTATE = 0xf90,
  BCM4401_SBINTVEC = 0xf94,
  BCM4401_SBTMSLOW = 0xf98,
  BCM4401_SBTMSHIGH = 0xf9c,
  BCM4401_PCI_WINDOW = 0x80,  // configuration dword: what the window shows
};

constexpr size_t BCM4401_SPROM_LEN = 128;
constexpr size_t BCM4401_SPROM_MAC = 78;
constexpr size_t BCM4401_SPROM_PHY = 90;
constexpr uint32_t BCM4401_PCI_CORE_WINDOW = 0x18002000;

constexpr uint32_t BCM4401_DEVCTRL_IPP = 1u << 10;  // internal PHY present
constexpr uint32_t BCM4401_DEVCTRL_EPR = 1u << 15;  // PHY in reset
constexpr uint32_t BCM4401_IRQ_TX = 1u << 24;
constexpr uint32_t BCM4401_IRQ_RX = 1u << 16;
constexpr uint32_t BCM4401_IRQ_ERRORS = 0x3fu << 10;
constexpr uint32_t BCM4401_IRQ_ALL = BCM4401_IRQ_TX | BCM4401_IRQ_RX | BCM4401_IRQ_ERRORS;
constexpr uint32_t BCM4401_STAT_DESC_SHIFT = 3;
constexpr uint32_t BCM4401_RXSTAT_STATE = 0xfu << 16;
constexpr uint32_t BCM4401_RXSTAT_IDLE = 1u << 13;
constexpr uint32_t BCM4401_MDIO_START = 0x40000000;
constexpr uint32_t BCM4401_MDIO_WRITE = 0x10000000;
constexpr uint32_t BCM4401_MDIO_READ = 0x20000000;
constexpr uint32_t BCM4401_MDIO_TA = 0x20000;
constexpr uint32_t BCM4401_EMAC_MDIO_DONE = 1;
constexpr uint32_t BCM4401_CAM_ENABLE = 1;
constexpr uint32_t BCM4401_CAM_WRITE = 8;
constexpr uint32_t BCM4401_CAM_BUSY = 1u << 31;
constexpr uint32_t BCM4401_CAM_VALID = 0x10000;
constexpr unsigned int BCM4401_CAM_ENTRIES = 64;
constexpr uint32_t BCM4401_ENET_ENABLE = 1;
constexpr uint32_t BCM4401_ENET_DISABLE = 2;
constexpr uint32_t BCM4401_ENET_EPSEL = 8;  // external PHY
constexpr uint32_t BCM4401_TMSLOW_RESET = 1;
constexpr uint32_t BCM4401_TMSLOW_REJECT = 2;
constexpr uint32_t BCM4401_TMSLOW_CLOCK = 1u << 16;
constexpr uint32_t BCM4401_TMSLOW_FGC = 1u << 17;
constexpr uint32_t BCM4401_TMSHIGH_SERR = 1;
constexpr uint32_t BCM4401_TMSHIGH_BUSY = 4;
constexpr uint32_t BCM4401_IMSTATE_ERRORS = 3u << 17;

// Descriptor control word.
constexpr uint32_t BCM4401_DESC_LEN_MASK = 0x1fff;
constexpr uint32_t BCM4401_DESC_EOT = 1u << 28;
constexpr uint32_t BCM4401_DESC_IOC = 1u << 29;
constexpr uint32_t BCM4401_DESC_EOF = 1u << 30;
constexpr uint32_t BCM4401_DESC_SOF = 1u << 31;
constexpr uint8_t BCM4401_RX_ERROR_FLAGS = 0x0f;  // header byte 2

// Chip reset kinds.
enum : int {
  BCM4401_FULL_RESET = 1,
  BCM4401_PARTIAL_RESET = 2,
  BCM4401_CHIP_RESET = 4,
  BCM4401_RESET_NO_PHY = 5
};

struct bcm4401_nic {
  net_device* netdev;
  pci_device* pci;
  void* regs;
  uint8_t phy;
  uint8_t* tx_ring;
  io_buffer* tx_buf[BCM4401_RING_SIZE];
  uint32_t tx_prod, tx_cons;
  uint8_t* rx_ring;
  io_buffer* rx_buf[BCM4401_RING_SIZE];
  uint32_t rx_cons;
};

int bcm4401_pci_probe(pci_device* pci);
// Up to `count` reads 10 us apart until (value AND mask) is non-zero, or
// zero with `clear`; ENODEV when it never is.
int bcm4401_reg_wait(bcm4401_nic* n, uint32_t reg, uint32_t mask, unsigned int count, bool clear);
void bcm4401_filter_write(bcm4401_nic* n, const uint8_t* addr, unsigned int index);
void bcm4401_core_off(bcm4401_nic* n);
void bcm4401_reset(bcm4401_nic* n, int kind);
void bcm4401_setup_hw(bcm4401_nic* n, int kind);
void bcm4401_pci_remove(pci_device* pci);

}  // namespace zuvo
