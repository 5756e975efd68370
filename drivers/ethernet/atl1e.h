// atl1e PCI Express gigabit Ethernet controllers. Transmit is a ring of
// 16-byte packet descriptors; receive is two large pages the controller
// fills with frames back to back, each behind a 16-byte status header,
// reporting through a write-back word how far each page is filled. The PHY
// sits behind the controller's MDIO control register. Every ring lives in
// one heap block whose 32-bit addresses go to the controller as they are.
#pragma once

#include "drivers/bus/pci.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t ATL1E_MODULE = 0x51;

constexpr uint16_t ATL1E_TX_COUNT = 32;
constexpr uint32_t ATL1E_RX_PAGE_SIZE = 0x2000;
constexpr uint32_t ATL1E_RX_PAGE_SLACK = 0x611;  // room for a frame started near the end
constexpr size_t ATL1E_TPD_LEN = 16;
constexpr size_t ATL1E_RX_HEADER_LEN = 16;
constexpr size_t ATL1E_FCS_LEN = 4;
constexpr unsigned int ATL1E_POLL_PASSES = 64;

// Register offsets.
enum : uint32_t {
  ATL1E_EEPROM_PRESENT = 0x0058,  // 16-bit: high byte 0x6c when absent
  ATL1E_DMA_CAPS = 0x0060,
  ATL1E_SPI_CTRL = 0x0200,
  ATL1E_TWSI_CTRL = 0x0218,
  ATL1E_PHY_MISC = 0x1008,
  ATL1E_CONTROL = 0x1400,
  ATL1E_IPG_A = 0x1408,       // 16-bit
  ATL1E_IPG_B = 0x140a,       // 16-bit
  ATL1E_PHY_CONTROL = 0x140c,  // 16-bit
  ATL1E_LED_TIMER = 0x140e,   // 16-bit
  ATL1E_IDLE = 0x1410,
  ATL1E_MDIO = 0x1414,
  ATL1E_MASTER = 0x1418,
  ATL1E_MAC_CTRL = 0x1480,
  ATL1E_MAC_LOW = 0x1488,
  ATL1E_MAC_HIGH = 0x148c,
  ATL1E_HASH_0 = 0x1490,
  ATL1E_HASH_1 = 0x1494,
  ATL1E_MAX_FRAME = 0x149c,
  ATL1E_WOL = 0x14a0,
  ATL1E_SRAM_RXF = 0x1524,
  ATL1E_LOAD_PTR = 0x1534,
  ATL1E_DESC_HIGH = 0x1540,
  ATL1E_RX_PAGE0 = 0x1544,
  ATL1E_RX_PAGE1 = 0x1548,
  ATL1E_TX_RING = 0x154c,
  ATL1E_RX_PAGE_LEN = 0x1558,
  ATL1E_TX_RING_LEN = 0x155c,
  ATL1E_SMB_TIMER = 0x1560,
  ATL1E_TX_JUMBO = 0x157c,
  ATL1E_TXQ_CTRL = 0x1580,    // 16-bit
  ATL1E_TXQ_BURST = 0x1582,   // 16-bit
  ATL1E_TXQ_THRESH = 0x1584,
  ATL1E_RXQ_CTRL = 0x15a0,
  ATL1E_RXQ_JUMBO = 0x15a4,
  ATL1E_RXQ_FLOW = 0x15a8,
  ATL1E_DMA_CTRL = 0x15c0,
  ATL1E_SMB_STAT = 0x15c4,
  ATL1E_IMT_INIT = 0x15c8,    // 16-bit, with 0x15ca, 0x15cc, 0x15ce
  ATL1E_IMT_CTRL = 0x15ca,
  ATL1E_IMT_TX = 0x15cc,
  ATL1E_IMT_RX = 0x15ce,
  ATL1E_TX_PRODUCER = 0x15f0,
  ATL1E_RX_PAGE0_VALID = 0x15f4,  // byte
  ATL1E_RX_PAGE1_VALID = 0x15f5,  // byte
  ATL1E_ISR = 0x1600,
  ATL1E_IMR = 0x1604,
  ATL1E_TX_CONSUMER = 0x1804,  // 16-bit
  ATL1E_RX_PAGE0_WB = 0x1820,
  ATL1E_RX_PAGE1_WB = 0x1824,
  ATL1E_TX_WB = 0x1840,
};

enum : uint32_t {
  ATL1E_CONTROL_RESET = 0x201,
  ATL1E_CONTROL_CONFIG = 0x224,
  ATL1E_CONTROL_ENABLE = 0x8,
  ATL1E_MDIO_READ = 0xe00000,
  ATL1E_MDIO_WRITE = 0xc00000,
  ATL1E_MDIO_BUSY = 0x8800000,
  ATL1E_ISR_HOLD = 0x80000000,
  ATL1E_ISR_FATAL_CONFIG = 1u << 28,
  ATL1E_ISR_FATAL = 0xc00,
  ATL1E_ISR_PHY = 1u << 12,
  ATL1E_ISR_LINK = 0x1004,
  ATL1E_ISR_TX = (1u << 8) | (1u << 17),
  ATL1E_ISR_RX = 0x10018,
  ATL1E_IMR_ENABLED = 0x10035d1d,
};

struct atl1e_adapter;

struct atl1e_hw {
  uint8_t* regs;
  atl1e_adapter* adapter;
  uint32_t type;  // 0, 1 or 2
  uint8_t mac[6];
  uint8_t perm_mac[6];
  uint16_t advertise;
  uint16_t gbit_control;
  uint32_t dma_read;
  uint32_t dma_write;
  uint8_t phy_configured;
  uint8_t reautoneg;
};

struct atl1e_rx_page {
  uint32_t dma;
  uint8_t* addr;
  uint32_t wb_dma;
  uint32_t* wb;  // bytes the controller has written into the page
  uint32_t read_offset;
};

struct atl1e_tx_buffer {
  io_buffer* iobuf;
  uint16_t length;
  uint32_t flags;
  uint32_t dma;
};

struct atl1e_adapter {
  net_device* netdev;
  pci_device* pci;
  atl1e_hw hw;
  uint32_t ring_dma;
  uint8_t* ring;
  uint32_t ring_size;
  uint8_t* tx_ring;
  uint32_t tx_ring_dma;
  uint16_t tx_count;
  uint16_t next_to_use, next_to_clean;
  atl1e_tx_buffer* tx_buffers;
  uint32_t* tx_wb;
  uint32_t tx_wb_dma;
  uint32_t rx_page_size;
  uint32_t real_page_size;
  atl1e_rx_page rx_page[2];
  uint8_t current_page;
  uint16_t expected_seq;
  uint16_t speed, duplex;
};

int atl1e_read_phy_reg(atl1e_hw* hw, uint32_t reg, uint16_t* value);
int atl1e_write_phy_reg(atl1e_hw* hw, uint32_t reg, uint16_t value);
int atl1e_probe(pci_device* pci);
void atl1e_remove(pci_device* pci);

}  // namespace zuvo
