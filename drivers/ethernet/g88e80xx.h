// 88E80xx-family gigabit PCI Ethernet controllers (single and dual port,
// chip ids 0xb3-0xba) with an integrated PHY. Each port is its own net
// device with a transmit and a receive ring of 8-byte list elements fed to
// the controller's prefetch units; completions of both ports come back
// through one status ring per controller, which the poll of either port
// serves. Rings and buffers go to the controller by the low 32 bits of
// their processor addresses; no DMA mappings are made.
#pragma once

#include "core/iobuf.h"
#include "drivers/bus/pci.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t G88E80XX_MODULE = 0x4f;

constexpr size_t G88_WINDOW = 16384;
constexpr size_t G88_RING_ALIGN = 4096;
constexpr unsigned int G88_TX_RING = 128;  // list elements, both rings
constexpr unsigned int G88_RX_RING = 128;
constexpr unsigned int G88_RX_SLOTS = 19;  // receive buffers posted at once
constexpr unsigned int G88_STATUS_RING = 512;
constexpr size_t G88_ELEMENT = 8;
constexpr uint16_t G88_RX_DATA = 1520;  // told to the controller
constexpr size_t G88_RX_BUF = 1522;
constexpr unsigned int G88_PHY_TRIES = 1000;  // 10 us apart
constexpr unsigned int G88_PHY_RESET_TRIES = 100;
constexpr unsigned int G88_RX_DRAIN_TRIES = 65535;

// List element fields and opcodes.
enum : uint32_t { G88_LE_ADDR = 0, G88_LE_LEN = 4, G88_LE_CTRL = 6, G88_LE_OPCODE = 7 };
enum : uint8_t {
  G88_OP_OWN = 0x80,  // owned by the chip (lists), valid (status ring)
  G88_OP_PACKET = 0xc1,
  G88_OP_ADDR64 = 0xa1,
  G88_OP_RX_CSUM = 0x92,
  G88_OP_STATUS_RX = 0x60,
  G88_OP_STATUS_TX = 0x68,
  G88_CTRL_EOP = 0x80,
  G88_CTRL_PORT = 0x01,
};
constexpr uint32_t G88_RX_CSUM_START = 0x000e000e;

// Receive status word.
constexpr uint32_t G88_RXS_ERRORS = 0x187b;
constexpr uint32_t G88_RXS_FIFO_OVERRUN = 0x0001;
constexpr uint32_t G88_RXS_OK = 0x0100;
constexpr unsigned int G88_RXS_LEN_SHIFT = 16;
constexpr uint32_t G88_RXS_LEN_MASK = 0x7fff;
constexpr uint32_t G88_TXS_PORT0_MASK = 0xfff;

// Controller registers.
enum : uint32_t {
  G88_CSR = 0x04,        // byte: 1 reset set, 2 reset clear, 8 master reset clear
  G88_CSR_HI = 0x05,
  G88_POWER_CTRL = 0x07,
  G88_ISR = 0x0c,        // 32-bit interrupt mask
  G88_HW_ERROR = 0x10,   // 32-bit hardware-error source
  G88_HW_ERROR_MASK = 0x14,
  G88_ISR_SOURCE = 0x24,
  G88_ISR_CLEAR = 0x28,
  G88_MAC_ADDR = 0x100,  // 8 bytes a port
  G88_CHIP_MEDIA = 0x119,
  G88_CHIP_REV = 0x11a,
  G88_CHIP_ID = 0x11b,
  G88_RAM_SIZE = 0x11c,
  G88_CONFIG = 0x11d,
  G88_PORT_CFG = 0x11e,
  G88_PCI_CFG_MODE = 0x158,
  G88_STATUS_CTRL = 0xe80,
  G88_STATUS_LAST = 0xe84,
  G88_STATUS_ADDR_LO = 0xe88,
  G88_STATUS_ADDR_HI = 0xe8c,
  G88_STATUS_PUT = 0xe9c,
  G88_STATUS_TX_TIMER = 0xec8,
  G88_PHY_POWER = 0x1c40,
};

// Per-port controller registers (+ 0x80 a port) and queue-relative ones.
enum : uint32_t {
  G88_GMAC_CTRL = 0x0f00,
  G88_GPHY_CTRL = 0x0f04,
  G88_GMAC_IRQ_SRC = 0x0f08,
  G88_GMAC_LINK = 0x0f0c,
  G88_RX_GMF_CTRL = 0x0c48,
  G88_TX_GMF_CTRL = 0x0d48,
  G88_LINK_LED = 0x0c3c,
  G88_Q_CSR = 0x434,
  G88_Q_PREFETCH = 0x450,
  G88_Q_LAST = 0x454,
  G88_Q_ADDR_LO = 0x458,
  G88_Q_ADDR_HI = 0x45c,
  G88_Q_PUT = 0x464,
  G88_Q_RAM = 0x800,
  G88_Q_RAM_CTRL = 0x828,
};
constexpr uint32_t G88_PORT_STRIDE = 0x80;
constexpr uint32_t G88_RXQ[2] = {0x000, 0x080};
constexpr uint32_t G88_TXQ[2] = {0x280, 0x380};
constexpr uint32_t G88_PORT_IRQ[2] = {0x1d, 0x1d00};

// MAC (16-bit registers at 0x2800 + 0x1000 a port).
constexpr uint32_t G88_MAC_BASE = 0x2800;
constexpr uint32_t G88_MAC_STRIDE = 0x1000;
enum : uint32_t {
  G88_GM_GP_CTRL = 0x04,
  G88_GM_RX_CTRL = 0x0c,
  G88_GM_ADDR1 = 0x1c,
  G88_GM_ADDR2 = 0x28,
  G88_GM_SMI_CTRL = 0x80,
  G88_GM_SMI_DATA = 0x84,
  G88_GM_PHY_ADDR = 0x88,
};
constexpr uint16_t G88_GP_RX_TX_ENABLE = 0x1800;
constexpr uint16_t G88_SMI_READ = 0x20;
constexpr uint16_t G88_SMI_READ_VALID = 0x10;
constexpr uint16_t G88_SMI_BUSY = 0x08;

// PHY registers beyond the generic ones.
enum : unsigned int {
  G88_PHY_CTRL = 0,
  G88_PHY_ADV = 4,
  G88_PHY_LP = 5,
  G88_PHY_1000T_CTRL = 9,
  G88_PHY_SPEC_CTRL = 0x10,
  G88_PHY_SPEC_STAT = 0x11,
  G88_PHY_INT_MASK = 0x12,
  G88_PHY_INT_STAT = 0x13,
  G88_PHY_EXT_CTRL = 0x14,
  G88_PHY_PAGE = 0x16,
};
constexpr uint16_t G88_PHY_INT_AN_DONE = 0x0800;
constexpr uint16_t G88_PHY_INT_DEFAULT = 0x6400;

// Feature flags.
enum : uint64_t {
  G88_F_FIBRE = 0x02,
  G88_F_GIGABIT = 0x04,
  G88_F_NEWER_PHY = 0x08,
  G88_F_RAM = 0x10,
  G88_F_NO_RX_CSUM = 0x20,
  G88_F_NEW_LE = 0x40,
  G88_F_PM = 0x80,
};

// Advertisement bits.
enum : uint16_t {
  G88_ADV_10_HALF = 0x01,
  G88_ADV_10_FULL = 0x02,
  G88_ADV_100_HALF = 0x04,
  G88_ADV_100_FULL = 0x08,
  G88_ADV_1000_HALF = 0x10,
  G88_ADV_1000_FULL = 0x20,
  G88_ADV_AUTONEG = 0x40,
  G88_ADV_TP = 0x80,
  G88_ADV_FIBRE = 0x400,
};

struct g88e80xx_port;

struct g88e80xx_hw {
  void* regs;
  pci_device* pci;
  net_device* netdev[2];
  uint64_t flags;
  uint8_t chip_id;
  uint8_t chip_rev;
  uint8_t media;
  uint8_t ports;
  uint8_t* status_ring;
  uint32_t status_index;
  uint32_t status_bus;
};

struct g88e80xx_buffer {
  io_buffer* iobuf;
  uint32_t address;
};

struct g88e80xx_port {
  g88e80xx_hw* hw;
  net_device* netdev;
  uint32_t port;
  g88e80xx_buffer* tx_table;
  uint8_t* tx_ring;
  uint16_t tx_cons, tx_prod;
  g88e80xx_buffer* rx_table;
  uint8_t* rx_ring;
  uint16_t rx_next, rx_prod;
  uint16_t rx_data_size;
  uint32_t rx_ring_bus, tx_ring_bus;
  uint16_t advertising;
  uint16_t speed;
  uint8_t autoneg;
  uint8_t duplex;
  uint32_t flow_request;
  uint32_t flow_status;
};

int g88e80xx_probe(pci_device* pci);
void g88e80xx_remove(pci_device* pci);
uint16_t g88e80xx_mac_read16(g88e80xx_hw* hw, unsigned int port, uint32_t reg);
void g88e80xx_mac_write16(g88e80xx_hw* hw, unsigned int port, uint32_t reg, uint16_t value);
void g88e80xx_mac_set_address(g88e80xx_hw* hw, unsigned int port, uint32_t reg, const uint8_t* addr);
// PHY address 0 behind the port's MAC; reads never fail (0 when no answer).
uint16_t g88e80xx_phy_read(g88e80xx_hw* hw, unsigned int port, unsigned int reg);
int g88e80xx_phy_write(g88e80xx_hw* hw, unsigned int port, unsigned int reg, uint16_t value);
uint16_t g88e80xx_phy_speed(const g88e80xx_hw* hw, uint16_t status);
int g88e80xx_phy_init(g88e80xx_hw* hw, unsigned int port);
void g88e80xx_phy_interrupt(g88e80xx_hw* hw, unsigned int port);
void g88e80xx_link_up(g88e80xx_port* port);
void g88e80xx_mac_reset(g88e80xx_hw* hw, unsigned int port);
void g88e80xx_mac_interrupt(g88e80xx_hw* hw, unsigned int port);
void g88e80xx_port_error(g88e80xx_hw* hw, unsigned int port, uint32_t bits);
// Packet-RAM window of a queue, start and size in KiB.
void g88e80xx_ram_set(g88e80xx_hw* hw, uint32_t queue, uint32_t start, uint32_t size);
void g88e80xx_prefetch_init(g88e80xx_hw* hw, uint32_t queue, uint32_t address);
// Completes the frames from the consumer index up to `done`.
void g88e80xx_tx_complete(g88e80xx_port* port, unsigned int done);

}  // namespace zuvo
