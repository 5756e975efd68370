// 3C940-family gigabit controllers: one or two ports on one register file,
// in two generations. The GE generation (chip 0x0a) has a MAC of 16-bit
// registers by index and an internal fibre PHY or an external copper PHY;
// the YU generation (chips 0xb0-0xb2) a MAC of byte-addressed 16-bit
// registers and an integrated PHY. Each port is its own net device with an
// eight-descriptor receive ring and transmit ring of chained 32-byte
// descriptors, given to the chip by processor address.
#pragma once

#include "core/iobuf.h"
#include "drivers/bus/pci.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t G3C940_MODULE = 0x54;

constexpr size_t G3C940_BAR_SIZE = 0x4000;
constexpr unsigned int G3C940_RING_SIZE = 8;
constexpr size_t G3C940_DESC_LEN = 32;
constexpr size_t G3C940_BLOCK_LEN = 512;  // receive descriptors, then transmit ones
constexpr size_t G3C940_TX_OFFSET = 256;
constexpr size_t G3C940_RX_BUF_LEN = 1536;
constexpr unsigned int G3C940_PHY_WAIT = 1000;  // polls, 1 us apart

// Chip ids (byte 0x11b).
constexpr uint8_t G3C940_CHIP_GE = 0x0a;
constexpr uint8_t G3C940_CHIP_YU = 0xb0;
constexpr uint8_t G3C940_CHIP_YU_B1 = 0xb1;
constexpr uint8_t G3C940_CHIP_YU_B2 = 0xb2;

// Controller registers.
enum : uint32_t {
  G3C940_CONTROL = 0x04,  // control/status
  G3C940_POWER_CONTROL = 0x07,
  G3C940_ISR = 0x08,
  G3C940_IMR = 0x0c,  // interrupt mask
  G3C940_HW_ERROR = 0x10,
  G3C940_IRQ_SOURCE = 0x18,
  G3C940_MAC_ADDR = 0x100,  // eight bytes a port
  G3C940_MEDIA_TYPE = 0x119,
  G3C940_CONFIG = 0x11a,
  G3C940_CHIP_ID = 0x11b,
  G3C940_RAM_SIZE = 0x11c,
  G3C940_PHY_TYPE = 0x11d,
  G3C940_WRITE_ENABLE = 0x158,
  G3C940_GPIO = 0x15c,
};

constexpr uint32_t G3C940_ISR_PHY = 1u << 23;
constexpr uint8_t G3C940_CONFIG_SINGLE = 0x01;

// Per-port controller registers, at base + 0x80 * port.
enum : uint32_t {
  G3C940_RX_FIFO_CONTROL = 0x0c18,
  G3C940_RX_FIFO_COMMAND = 0x0c1c,
  G3C940_RX_ACTIVITY_INIT = 0x0c24,
  G3C940_RX_ACTIVITY_CONTROL = 0x0c28,
  G3C940_LINK_INDICATOR = 0x0c3c,
  G3C940_RX_QUEUE_FIFO = 0x0c48,
  G3C940_RX_QUEUE_FLUSH = 0x0c4c,
  G3C940_RX_QUEUE_THRESHOLD = 0x0c50,
  G3C940_TX_FIFO_CONTROL = 0x0d18,
  G3C940_TX_FIFO_COMMAND = 0x0d1c,
  G3C940_TX_ACTIVITY_INIT = 0x0d24,
  G3C940_TX_ACTIVITY_CONTROL = 0x0d28,
  G3C940_TX_QUEUE_FIFO = 0x0d48,
  G3C940_MAC_CONTROL = 0x0f00,
  G3C940_PHY_CONTROL = 0x0f04,
  G3C940_MAC_IRQ_SOURCE = 0x0f08,
  G3C940_LINK_CONTROL = 0x0f0c,
  G3C940_TX_PACE_INIT = 0x0200,
  G3C940_TX_PACE_LIMIT = 0x0208,
  G3C940_TX_PACE_CONTROL = 0x0210,
};

// Queue bases and the registers of a queue.
constexpr uint32_t G3C940_RXQ[2] = {0x000, 0x080};
constexpr uint32_t G3C940_TXQ[2] = {0x280, 0x380};
enum : uint32_t {
  G3C940_Q_ADDR_LO = 0x420,
  G3C940_Q_ADDR_HI = 0x424,
  G3C940_Q_COMMAND = 0x434,
  G3C940_Q_WATERMARK = 0x438,
  G3C940_RAM_START = 0x800,
  G3C940_RAM_END = 0x804,
  G3C940_RAM_WRITE = 0x808,
  G3C940_RAM_READ = 0x80c,
  G3C940_RAM_UPPER = 0x810,
  G3C940_RAM_LOWER = 0x814,
  G3C940_RAM_CONTROL = 0x828,
};

// Queue control commands (byte at queue + 0x434).
constexpr uint8_t G3C940_Q_START = 0x10;
constexpr uint8_t G3C940_Q_CLEAR_IRQ = 0x02;
constexpr uint8_t G3C940_Q_RX_ENABLE = 0x12;

// MAC blocks.
constexpr uint32_t G3C940_GE_MAC = 0x2000;
constexpr uint32_t G3C940_YU_MAC = 0x2800;
constexpr uint32_t G3C940_MAC_STRIDE = 0x1000;

// Descriptor fields.
enum : uint32_t {
  G3C940_DESC_CONTROL = 0x00,
  G3C940_DESC_NEXT = 0x04,
  G3C940_DESC_ADDR = 0x08,
  G3C940_DESC_STATUS = 0x10,
  G3C940_DESC_RX_WORD = 0x18,
};
constexpr uint32_t G3C940_DESC_OWN = 0x80000000;
constexpr uint32_t G3C940_TX_CONTROL = 0xe9550000;
constexpr uint32_t G3C940_RX_CONTROL = 0xc8560000;
constexpr uint64_t G3C940_RX_WORD = 0x000e000e00000000ull;
constexpr uint32_t G3C940_GE_RX_ERRORS = 0x20002;
constexpr uint32_t G3C940_YU_RX_CHECK = 0x11f2;
constexpr uint32_t G3C940_YU_RX_GOOD = 0x100;

// Advertisement bits.
enum : uint32_t {
  G3C940_ADV_10_HALF = 0x01,
  G3C940_ADV_10_FULL = 0x02,
  G3C940_ADV_100_HALF = 0x04,
  G3C940_ADV_100_FULL = 0x08,
  G3C940_ADV_1000_HALF = 0x10,
  G3C940_ADV_1000_FULL = 0x20,
  G3C940_ADV_AUTONEG = 0x40,
  G3C940_ADV_TP = 0x80,
  G3C940_ADV_FIBRE = 0x400,
};

// Flow-control modes.
enum : uint32_t {
  G3C940_FLOW_NONE = 1,
  G3C940_FLOW_ONE_WAY_2 = 2,
  G3C940_FLOW_ONE_WAY_3 = 3,
  G3C940_FLOW_BOTH = 4,
};

struct g3c940_hw {
  void* regs;
  pci_device* pci;
  uint32_t intr_mask;
  net_device* netdev[2];
  uint8_t chip_id;
  uint8_t chip_rev;
  uint8_t copper;
  uint8_t ports;
  uint8_t phy_type;
  uint32_t ram_size;
  uint32_t ram_offset;
  uint16_t phy_addr;
};

struct g3c940_element {
  g3c940_element* next;
  uint8_t* desc;
  io_buffer* iobuf;
};

struct g3c940_ring {
  g3c940_element* oldest;
  g3c940_element* next_free;
  g3c940_element* elements;
};

struct g3c940_port {
  g3c940_hw* hw;
  net_device* netdev;
  uint32_t port;
  g3c940_ring tx;
  g3c940_ring rx;
  uint32_t flow_requested;
  uint32_t flow_status;
  uint8_t autoneg;
  uint8_t duplex;  // 1 full, 0 half, 0xff undetermined
  uint16_t speed;  // Mb/s, 0xffff undetermined
  uint32_t advertising;
  uint8_t* desc;
  uint32_t desc_bus;
  uint32_t link_poll;
};

int g3c940_probe(pci_device* pci);
void g3c940_remove(pci_device* pci);

uint16_t g3c940_ge_read16(g3c940_hw* hw, uint32_t port, uint32_t reg);
void g3c940_ge_write16(g3c940_hw* hw, uint32_t port, uint32_t reg, uint16_t value);
void g3c940_ge_write32(g3c940_hw* hw, uint32_t port, uint32_t reg, uint32_t value);
uint16_t g3c940_yu_read16(g3c940_hw* hw, uint32_t port, uint32_t reg);
void g3c940_yu_write16(g3c940_hw* hw, uint32_t port, uint32_t reg, uint16_t value);

int g3c940_ge_phy_read(g3c940_hw* hw, uint32_t port, uint32_t reg);
int g3c940_ge_phy_write(g3c940_hw* hw, uint32_t port, uint32_t reg, uint16_t value);
int g3c940_yu_phy_read(g3c940_hw* hw, uint32_t port, uint32_t reg);
int g3c940_yu_phy_write(g3c940_hw* hw, uint32_t port, uint32_t reg, uint16_t value);

}  // namespace zuvo
