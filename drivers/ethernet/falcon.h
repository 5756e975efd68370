// Falcon 10-gigabit controllers (silicon revisions A1 and B0): 128-bit
// registers, a buffer table mapping buffer ids to 4 KiB host pages, and one
// transmit, one receive and one event queue of one page each (falcon.cpp);
// the SPI storage with the configuration block, the I2C bus on two GPIO
// lines, the boards, MDIO and the PHYs, and the two MAC blocks
// (falcon_phy.cpp).
#pragma once

#include "core/iobuf.h"
#include "drivers/bus/i2c_bit.h"
#include "drivers/bus/nvo.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/spi.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t FALCON_MODULE = 0x24;

enum : uint32_t { FALCON_A1 = 1, FALCON_B0 = 2 };

// Registers (window offsets; A1/B0 where they differ).
enum : uint32_t {
  FALCON_INT_EN = 0x0010,
  FALCON_INT_ADDR = 0x0030,
  FALCON_A1_INT_ACK = 0x0050,
  FALCON_A1_INT_ACK_READ = 0x0070,
  FALCON_B0_INT_ISR = 0x0090,
  FALCON_SPI_CMD = 0x0100,
  FALCON_SPI_ADDR = 0x0110,
  FALCON_SPI_DATA = 0x0120,
  FALCON_SPI_CFG = 0x0140,
  FALCON_STATUS = 0x0200,
  FALCON_GPIO = 0x0210,
  FALCON_GLB_CTL = 0x0220,
  FALCON_FPGA_ID = 0x0300,
  FALCON_CTL_310 = 0x0310,
  FALCON_CTL_420 = 0x0420,
  FALCON_CTL_610 = 0x0610,
  FALCON_CTL_620 = 0x0620,
  FALCON_MEM_SETUP = 0x0630,
  FALCON_CTL_800 = 0x0800,
  FALCON_CTL_810 = 0x0810,
  FALCON_RX_DB = 0x083c,
  FALCON_CTL_840 = 0x0840,
  FALCON_CTL_890 = 0x0890,
  FALCON_TX_DB = 0x0a1c,
  FALCON_CTL_A20 = 0x0a20,
  FALCON_CTL_A80 = 0x0a80,
  FALCON_MD_TXD = 0x0c00,
  FALCON_MD_RXD = 0x0c10,
  FALCON_MD_CS = 0x0c20,
  FALCON_MD_ADDR = 0x0c30,
  FALCON_MD_ID = 0x0c40,
  FALCON_MD_STAT = 0x0c50,
  FALCON_MAC_CTRL = 0x0c80,
  FALCON_GMAC = 0x0e00,
  FALCON_XMAC = 0x1200,
};

// Status register bits.
constexpr uint32_t FALCON_STATUS_XG_PHY = 1u << 2;
constexpr uint32_t FALCON_STATUS_EEPROM = 1u << 8;
constexpr uint32_t FALCON_STATUS_FLASH = 1u << 9;

// Queue tables by revision.
struct falcon_offsets {
  uint32_t rx_ptr, tx_ptr, ev_ptr, ev_rptr, buf_tbl;
};
const falcon_offsets& falcon_offsets_of(uint32_t revision);

// Rings: one page of 512 entries of 8 bytes.
constexpr unsigned int FALCON_RING_SIZE = 512;
constexpr size_t FALCON_RING_BYTES = 4096;
constexpr unsigned int FALCON_RX_SLOTS = 16;
constexpr uint32_t FALCON_RX_FILL = 15;
constexpr size_t FALCON_RX_BUF_LEN = 1600;

// Link flags (bits of the MII advertisement register and its extension).
enum : uint32_t {
  FALCON_LINK_10HD = 0x20,
  FALCON_LINK_10FD = 0x40,
  FALCON_LINK_100HD = 0x80,
  FALCON_LINK_100FD = 0x100,
  FALCON_LINK_100T4 = 0x200,
  FALCON_LINK_PAUSE = 0x400,
  FALCON_LINK_ASYM = 0x800,
  FALCON_LINK_1000HD = 0x10000,
  FALCON_LINK_1000FD = 0x20000,
  FALCON_LINK_10000FD = 0x40000,
  FALCON_LINK_FD = 0x60140,
};

struct falcon_nic;

struct falcon_board_operations {
  int (*init)(falcon_nic* nic);
  void (*fini)(falcon_nic* nic);
};
struct falcon_mac_operations {
  int (*init)(falcon_nic* nic);
};
struct falcon_phy_operations {
  int (*init)(falcon_nic* nic);
  uint32_t mmds;  // bit n: MMD n must be present
};

struct falcon_ring {
  uint8_t* mem;
  uint32_t id;
};
struct falcon_rx_queue {
  uint8_t* ring;
  io_buffer* buf[FALCON_RX_SLOTS];
  falcon_ring rec;
  uint32_t prod, cons;
};
struct falcon_tx_queue {
  uint8_t* ring;
  io_buffer* buf[FALCON_RING_SIZE];
  falcon_ring rec;
  uint32_t prod, cons;
};
struct falcon_event_queue {
  uint8_t* ring;
  falcon_ring rec;
  uint32_t rptr;
};

struct falcon_nic {
  net_device* netdev;
  uint32_t revision;
  uint32_t is_asic;
  i2c_bit_basher i2c;
  spi_bus spi;
  spi_device flash, eeprom;
  nvs_device* config_nvs;
  nvo_block nvo;
  const falcon_board_operations* board_op;
  const falcon_mac_operations* mac_op;
  const falcon_phy_operations* phy_op;
  uint32_t phy_addr, phy_type, phy_10g, board_type;
  void* regs;
  uint32_t next_buffer_id;
  falcon_rx_queue rxq;
  falcon_tx_queue txq;
  falcon_event_queue evq;
  uint8_t mac[6];
  uint32_t link_flags;
  uint32_t link_up;
  uint8_t int_area[16];
};

using falcon_oword = uint32_t[4];

int falcon_err(uint32_t base);
void falcon_write(falcon_nic* nic, uint32_t offset, const falcon_oword value);
void falcon_read(falcon_nic* nic, uint32_t offset, falcon_oword value);
void falcon_writel(falcon_nic* nic, uint32_t offset, uint32_t value);
uint32_t falcon_readl(falcon_nic* nic, uint32_t offset);
// A register whose meaning is in dword 0: written as a zeroed 128-bit value.
void falcon_write_dword0(falcon_nic* nic, uint32_t offset, uint32_t value);
uint32_t falcon_read_dword0(falcon_nic* nic, uint32_t offset);
int falcon_reset(falcon_nic* nic);
bool falcon_is_b0(const falcon_nic* nic);

// falcon_phy.cpp
int falcon_probe_storage(falcon_nic* nic);
int falcon_spi_rw(spi_bus* bus, spi_device* device, unsigned int command, int address,
                  const void* data_out, void* data_in, size_t len);
int falcon_mdio_read(falcon_nic* nic, uint32_t mmd, uint32_t reg);
void falcon_mdio_write(falcon_nic* nic, uint32_t mmd, uint32_t reg, uint32_t value);
int falcon_xmac_port_reset(falcon_nic* nic);
void falcon_mac_speed_set(falcon_nic* nic);

}  // namespace zuvo
