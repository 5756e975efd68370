// jme gigabit and fast Ethernet PCI Express controllers: 16-entry transmit
// and receive rings of 16-byte descriptors and a PHY at MDIO address 1
// behind the serial management register. Open only prepares memory and
// starts autonegotiation; the rings go to the controller, and the MAC is set
// for the negotiated speed, when poll sees the link come up.
#pragma once

#include "drivers/bus/pci.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t JME_MODULE = 0x5b;
constexpr uint16_t JME_DEVICE_GIGABIT = 0x250;
constexpr uint32_t JME_RING_SIZE = 16;
constexpr uint32_t JME_RING_MASK = 15;
constexpr size_t JME_DESC_LEN = 16;
constexpr size_t JME_RX_BUF_LEN = 1526;
constexpr size_t JME_WINDOW = 4096;

enum : uint32_t {
  JME_TXCS = 0x000,
  JME_TXDBA_LO = 0x004,
  JME_TXDBA_HI = 0x008,
  JME_TXQDC = 0x00c,
  JME_TXNDA = 0x010,
  JME_TXMCS = 0x014,
  JME_TXTRHD = 0x01c,
  JME_RXCS = 0x020,
  JME_RXDBA_LO = 0x024,
  JME_RXDBA_HI = 0x028,
  JME_RXQDC = 0x02c,
  JME_RXNDA = 0x030,
  JME_RXMCS = 0x034,
  JME_RXUMA_LO = 0x038,
  JME_RXUMA_HI = 0x03c,
  JME_RXMCHT_LO = 0x040,
  JME_RXMCHT_HI = 0x044,
  JME_WFODP = 0x048,
  JME_WFOI = 0x04c,
  JME_SMI = 0x050,
  JME_GHC = 0x054,
  JME_PHY_LINK = 0x430,
  JME_SMBCSR = 0x440,
  JME_GPREG0 = 0x808,
  JME_GPREG1 = 0x80c,
  JME_IEVE = 0x820,
  JME_IENS = 0x828,
  JME_IENC = 0x82c,
  JME_CHIPMODE = 0x844,
};

enum : uint32_t {
  JME_INT_TX = 1u << 0,
  JME_INT_RX = (1u << 8) | (1u << 12),
  JME_INT_RX_EMPTY = 1u << 12,
  JME_INT_LINK = 0xa0000000,
  JME_INT_ENABLED = 0x20001101,
};

struct jme_adapter {
  uint8_t* regs;
  uint32_t phy;
  net_device* netdev;
  pci_device* pci;
  uint32_t fpga_version;
  uint32_t chip_revision;
  uint32_t ghc;
  uint32_t txcs;
  uint32_t rxcs;
  uint32_t rxmcs;
  uint32_t phylink;
  uint8_t* rx_ring;
  uint64_t rx_ring_dma;
  io_buffer** rx_buffers;
  uint32_t rx_next_to_use, rx_next_to_fill;
  uint32_t rx_size, rx_mask;
  uint8_t* tx_ring;
  uint64_t tx_ring_dma;
  io_buffer** tx_buffers;
  uint32_t tx_next_to_clean, tx_next_to_use, tx_free;
  uint32_t tx_size, tx_mask;
};

uint16_t jme_mdio_read(net_device* netdev, uint32_t phy, uint32_t reg);
void jme_mdio_write(net_device* netdev, uint32_t phy, uint32_t reg, uint16_t value);
int jme_check_link(net_device* netdev, bool test_only);
int jme_probe(pci_device* pci);
void jme_remove(pci_device* pci);

}  // namespace zuvo
