// RDC R6040 fast Ethernet PCI controller: 16-bit registers in a 256-byte
// memory window, a 16-entry transmit ring and an 8-entry receive ring of
// chained 16-byte descriptors in DMA memory, and a PHY on the controller's
// MDIO interface.
#pragma once

#include "core/dma.h"
#include "core/iobuf.h"
#include "drivers/bus/mii.h"
#include "drivers/bus/pci.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t R6040_MODULE = 0xd1;

constexpr size_t R6040_BAR_SIZE = 256;
constexpr size_t R6040_PRIV_LEN = 200;
constexpr size_t R6040_DESC_LEN = 16;
constexpr unsigned int R6040_NUM_TX = 16;
constexpr unsigned int R6040_NUM_RX = 8;
constexpr size_t R6040_RX_BUF_LEN = 1522;
constexpr size_t R6040_FCS_LEN = 4;
constexpr size_t R6040_MIN_LEN = 60;
constexpr unsigned int R6040_MDIO_WAIT = 2048;  // polls, 1 us apart
constexpr unsigned int R6040_RESET_WAIT = 10;   // polls, 1 ms apart

// Registers (16-bit).
enum : uint32_t {
  R6040_MCR0 = 0x00,
  R6040_MCR1 = 0x04,
  R6040_MTPR = 0x14,  // transmit poll
  R6040_MRBSR = 0x18,  // receive buffer size
  R6040_MMDIO = 0x20,
  R6040_MMRD = 0x24,
  R6040_MMWD = 0x28,
  R6040_MTDSA = 0x2c,  // transmit ring base, low then high half
  R6040_MRDSA = 0x34,  // receive ring base, low then high half
  R6040_MISR = 0x3c,
  R6040_MIER = 0x40,
  R6040_MID0L = 0x68,  // station address, 32 bits then 16
  R6040_MID0H = 0x6c,
  R6040_PHY_CC = 0x88,
  R6040_MAC_SM = 0xac,
};

constexpr uint16_t R6040_MCR0_RUN = 0x9022;
constexpr uint16_t R6040_MCR1_RESET = 0x0001;
constexpr uint16_t R6040_MDIO_READ = 0x2000;
constexpr uint16_t R6040_MDIO_WRITE = 0x4000;
constexpr uint16_t R6040_MISR_RX = 0x0001;
constexpr uint16_t R6040_MISR_TX = 0x0010;
constexpr uint16_t R6040_MISR_PHY = 0x0200;
constexpr uint16_t R6040_MISR_UNEXPECTED = 0xfde4;
constexpr uint16_t R6040_MIER_ON = 0x0211;
constexpr uint16_t R6040_PHY_CC_VALUE = 0x8007;

// Descriptor fields.
enum : uint32_t { R6040_DESC_STATUS = 0, R6040_DESC_LEN_FIELD = 2, R6040_DESC_BUF = 4,
                  R6040_DESC_NEXT = 8 };
constexpr uint16_t R6040_DESC_OWN = 0x8000;
constexpr uint16_t R6040_DESC_RX_GOOD = 0x4000;

struct r6040_ring {
  uint8_t* desc;
  dma_mapping map;
  uint32_t prod;
  uint32_t cons;
  uint32_t count;
  uint32_t reg;  // base address register
};

struct r6040_nic {
  void* regs;
  dma_device* dma;
  mdio_bus mdio;
  mii_interface mii;
  r6040_ring tx;
  r6040_ring rx;
  io_buffer* rx_iobuf[R6040_NUM_RX];
};
static_assert(sizeof(r6040_nic) <= R6040_PRIV_LEN);

int r6040_probe(pci_device* pci);
void r6040_remove(pci_device* pci);
int r6040_mdio_read(mdio_bus* bus, unsigned int phy, unsigned int reg);
int r6040_mdio_write(mdio_bus* bus, unsigned int phy, unsigned int reg, unsigned int value);

}  // namespace zuvo
