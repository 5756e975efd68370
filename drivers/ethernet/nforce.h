// nForce chipset Ethernet (nForce to MCP89): memory-mapped registers, a
// 16-entry receive ring and a 32-entry transmit ring of 8-byte descriptors,
// the PHY behind the controller's own MII management registers, and an
// optional management unit that may own the PHY.
#pragma once

#include "core/iobuf.h"
#include "drivers/bus/pci.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t NFORCE_MODULE = 0x3a;

constexpr unsigned int NFORCE_RX_RING = 16;
constexpr unsigned int NFORCE_TX_RING = 32;
constexpr size_t NFORCE_DESC_LEN = 8;
constexpr size_t NFORCE_RING_BLOCK = 384;  // receive ring, then the transmit ring at 0x80
constexpr size_t NFORCE_TX_RING_OFFSET = 0x80;
constexpr size_t NFORCE_RX_BUF = 1578;

// Registers.
enum : uint32_t {
  NF_IRQ_STATUS = 0x000,
  NF_IRQ_MASK = 0x004,
  NF_SETUP_8 = 0x008,
  NF_SETUP_C = 0x00c,
  NF_MAC_RESET = 0x034,
  NF_MISC = 0x080,
  NF_TX_CTRL = 0x084,
  NF_TX_STATUS = 0x088,
  NF_RX_SETTINGS = 0x08c,
  NF_RX_BUF_SIZE = 0x090,
  NF_RX_CTRL = 0x094,
  NF_RX_STATUS = 0x098,
  NF_TIMING = 0x09c,
  NF_TX_TIMING = 0x0a0,
  NF_RX_TIMING = 0x0a4,
  NF_MAC_A = 0x0a8,
  NF_MAC_B = 0x0ac,
  NF_MULTICAST = 0x0b0,
  NF_PHY_IFACE = 0x0c0,
  NF_TX_RING = 0x100,
  NF_RX_RING = 0x104,
  NF_RING_SIZES = 0x108,
  NF_MAC_ORDER = 0x10c,
  NF_LINK_SPEED = 0x110,
  NF_READY = 0x130,
  NF_R13C = 0x13c,
  NF_TXRX_CTRL = 0x144,
  NF_PAUSE = 0x170,
  NF_PAUSE_LIMIT = 0x174,
  NF_MII_STATUS = 0x180,
  NF_MII_EVENTS = 0x184,
  NF_ADAPTER_CTRL = 0x188,
  NF_MII_TIMING = 0x18c,
  NF_MII_CTRL = 0x190,
  NF_MII_DATA = 0x194,
  NF_R200 = 0x200,
  NF_MGMT_VERSION_REQ = 0x204,
  NF_MGMT_VERSION = 0x208,
  NF_POWER = 0x26c,
  NF_MGMT_CTRL = 0x278,
  NF_R300 = 0x300,
  NF_POWER2 = 0x600,
};

constexpr uint32_t NF_EVENTS = 0x83ff;
constexpr uint32_t NF_EVENT_LINK = 0x40;
constexpr uint32_t NF_OWN = 0x80000000u;
constexpr uint32_t NF_RX_POSTED = 0x8000062a;
constexpr uint32_t NF_RX_ERROR = 0x40010000u;
constexpr uint32_t NF_TX_POSTED = 0x80010000u;
constexpr uint32_t NF_SPEED_10 = 0x103e8, NF_SPEED_100 = 0x10064, NF_SPEED_1000 = 0x10032;

// Driver-data feature bits.
enum : uint32_t {
  NF_DEV_LARGE_WINDOW = 0xfa0,
  NF_DEV_MID_WINDOW = 0x200,
  NF_DEV_POWER2 = 0x100,
  NF_DEV_MGMT = 0x2000,
  NF_DEV_MAC_ORDER = 0x4000,
  NF_DEV_HALF_TIMING = 0x8000,
  NF_DEV_PAUSE = 0x70000,
  NF_DEV_PAUSE_V2 = 0x20000,
  NF_DEV_PAUSE_V3 = 0x40000,
  NF_DEV_PHY_FIX = 0x400000,
  NF_DEV_POWER2_BIT0 = 0x800000,
};

struct nforce_nic {
  pci_device* pci;
  net_device* netdev;
  uint8_t* regs;
  uint32_t linkspeed;
  uint32_t duplex;
  uint32_t phy_addr;
  uint32_t phy_oui;
  uint32_t phy_rev;
  uint32_t phy_model;
  uint16_t gigabit;
  uint32_t mac_in_use;
  uint32_t mgmt_version;
  uint32_t mgmt_sema;
  uint8_t* rx_ring;
  io_buffer* rx_buf[NFORCE_RX_RING];
  uint32_t rx_index;
  uint8_t* tx_ring;
  io_buffer* tx_buf[NFORCE_TX_RING];
  uint32_t tx_fill;
  uint32_t tx_prod;
  uint32_t tx_cons;
  uint32_t pause_flags;
  uint64_t driver_data;
};

// 0 when (register & mask) == target, 1 after the limit.
int nforce_reg_wait(uint8_t* regs, uint32_t offset, uint32_t mask, uint32_t target,
                    unsigned int step_us, int limit_us);
// The read value, 0 after a write, -1 on timeout or error.
int nforce_mii_rw(nforce_nic* nic, uint32_t phy, uint32_t reg, int value);
int nforce_update_linkspeed(nforce_nic* nic);

int nforce_probe(pci_device* pci);
void nforce_remove(pci_device* pci);

}  // namespace zuvo
