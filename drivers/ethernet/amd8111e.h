// AMD 8111 south-bridge Ethernet controller, an old-style driver run by
// the legacy NIC wrapper: one adapter at a time, a memory-mapped register
// window, a 2-entry transmit and a 4-entry receive ring with their buffers
// in one block of DMA memory, and the PHY behind the controller's own PHY
// access register.
#pragma once

#include "drivers/bus/legacy.h"
#include "drivers/bus/pci.h"

namespace zuvo {

constexpr unsigned int AMD8111E_NUM_TX = 2;
constexpr unsigned int AMD8111E_NUM_RX = 4;
constexpr size_t AMD8111E_DESC_LEN = 16;
constexpr size_t AMD8111E_BUF_LEN = 1536;
constexpr size_t AMD8111E_MAX_PAYLOAD = 1500;

// Registers, offsets into BAR 0.
enum : uint32_t {
  AMD8111E_STAT0 = 0x30,  // link status
  AMD8111E_INT0 = 0x38,   // interrupt status, written back to acknowledge
  AMD8111E_INTEN0 = 0x40,
  AMD8111E_CMD0 = 0x48,
  AMD8111E_CMD2 = 0x50,
  AMD8111E_CMD3 = 0x54,
  AMD8111E_CMD7 = 0x64,
  AMD8111E_CTRL1 = 0x6c,
  AMD8111E_CTRL2 = 0x70,
  AMD8111E_PHY_SELECT = 0x88,  // 16-bit
  AMD8111E_PHY_ACCESS = 0xd0,
  AMD8111E_TX_RING = 0x100,
  AMD8111E_RX_RING = 0x120,
  AMD8111E_TX_RING_LEN = 0x140,  // 16-bit
  AMD8111E_RX_RING_LEN = 0x150,  // 16-bit
  AMD8111E_PADR = 0x160,         // 6 bytes
};

enum : uint32_t {
  AMD8111E_STAT0_READY = 0x10,
  AMD8111E_STAT0_LINK = 0x20,
  AMD8111E_STAT0_FULL_DUPLEX = 0x40,
  AMD8111E_STAT0_SPEED_SHIFT = 7,
  AMD8111E_STAT0_SPEED_MASK = 7,
  AMD8111E_STAT0_SPEED_100 = 3,
  AMD8111E_PHY_BUSY = 0x80000000,
  AMD8111E_PHY_READ = 0x20000000,
  AMD8111E_PHY_ERROR = 0x10000000,
  AMD8111E_CMD0_START = 0x00810081,  // run, receive demand
  AMD8111E_CMD0_RX_DEMAND = 0x00810000,
  AMD8111E_CMD0_TX_DEMAND = 0x00008100,
};

// Descriptor fields (byte offsets) and flags.
enum : size_t {
  AMD8111E_TX_BCNT = 0,
  AMD8111E_TX_FLAGS = 2,
  AMD8111E_TX_ADDR = 8,
  AMD8111E_RX_MSG_LEN = 4,
  AMD8111E_RX_BUF_SIZE = 8,
  AMD8111E_RX_FLAGS = 10,
  AMD8111E_RX_ADDR = 12,
};
enum : uint16_t {
  AMD8111E_OWN = 0x8000,
  AMD8111E_RX_ERROR = 0x4000,
  AMD8111E_RX_START_END = 0x0300,
  AMD8111E_TX_POSTED = 0xb300,
};

int amd8111e_probe(legacy_nic* nic, void* hwdev);
void amd8111e_disable(legacy_nic* nic, void* hwdev);

}  // namespace zuvo
