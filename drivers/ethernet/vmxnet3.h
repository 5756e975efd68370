// VMware vmxnet3 paravirtual network adapter: one transmit and one receive
// queue of 32 descriptors with their completion rings in one area shared
// with the device; no offloads, interrupts kept disabled, polled.
#pragma once

#include "core/dma.h"
#include "drivers/bus/pci.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t VMXNET3_MODULE = 0x61;

// BAR 0 (pass-through) and BAR 1 (virtual device) registers.
enum : uint32_t {
  VMXNET3_BAR_SIZE = 4096,
  VMXNET3_PT_TXPROD = 0x600,
  VMXNET3_PT_RXPROD = 0x800,
  VMXNET3_VD_VRRS = 0x00,
  VMXNET3_VD_UVRS = 0x08,
  VMXNET3_VD_DSAL = 0x10,
  VMXNET3_VD_DSAH = 0x18,
  VMXNET3_VD_CMD = 0x20,
  VMXNET3_VD_MACL = 0x28,
  VMXNET3_VD_MACH = 0x30,
  VMXNET3_VD_ECR = 0x40,
};

enum : uint32_t {
  VMXNET3_CMD_ACTIVATE_DEV = 0xCAFE0000,
  VMXNET3_CMD_QUIESCE_DEV = 0xCAFE0001,
  VMXNET3_CMD_RESET_DEV = 0xCAFE0002,
  VMXNET3_CMD_GET_QUEUE_STATUS = 0xF00D0000,
  VMXNET3_CMD_GET_LINK = 0xF00D0002,
  VMXNET3_CMD_GET_PERM_MAC_LO = 0xF00D0003,
  VMXNET3_CMD_GET_PERM_MAC_HI = 0xF00D0004,
};

enum : uint32_t { VMXNET3_ECR_RQERR = 1, VMXNET3_ECR_TQERR = 2, VMXNET3_ECR_LINK = 4 };

constexpr uint32_t VMXNET3_NUM_DESC = 32;
constexpr uint32_t VMXNET3_TX_FILL = VMXNET3_NUM_DESC - 1;
constexpr uint32_t VMXNET3_RX_FILL = 8;
constexpr uint32_t VMXNET3_MTU = 1522;
constexpr uint32_t VMXNET3_RX_ALIGN = 2;
constexpr size_t VMXNET3_RX_BUF_LEN = VMXNET3_MTU + VMXNET3_RX_ALIGN;

// Layout of the shared area.
enum : uint32_t {
  VMXNET3_AREA_TX_RING = 0x000,
  VMXNET3_AREA_TX_COMP = 0x200,
  VMXNET3_AREA_RX_RING = 0x400,
  VMXNET3_AREA_RX_COMP = 0x600,
  VMXNET3_AREA_TXQ = 0x800,
  VMXNET3_AREA_RXQ = 0x900,
  VMXNET3_AREA_SHARED = 0xA00,
  VMXNET3_AREA_LEN = 0xCD0,
  VMXNET3_AREA_ALIGN = 512,
};

// Offsets in the driver shared area.
enum : uint32_t {
  VMXNET3_DS_MAGIC = 0x000,
  VMXNET3_DS_VERSION = 0x008,
  VMXNET3_DS_REV = 0x010,
  VMXNET3_DS_UPT = 0x014,
  VMXNET3_DS_QDESC = 0x028,
  VMXNET3_DS_QDESC_LEN = 0x034,
  VMXNET3_DS_MTU = 0x038,
  VMXNET3_DS_NUM_TXQ = 0x03E,
  VMXNET3_DS_NUM_RXQ = 0x03F,
  VMXNET3_DS_NUM_INTRS = 0x051,
  VMXNET3_DS_INTR_CTRL = 0x06C,
  VMXNET3_DS_RX_MODE = 0x078,
  VMXNET3_DS_ECR = 0x2B8,
};
constexpr uint32_t VMXNET3_MAGIC = 0xBABEFEE1;
constexpr uint32_t VMXNET3_DRIVER_VERSION = 0x5A75766F;  // "Zuvo"
constexpr uint32_t VMXNET3_RX_MODE = 0x0D;  // unicast, broadcast, all multicast

// Offsets in a queue descriptor.
enum : uint32_t {
  VMXNET3_QD_RING = 0x10,
  VMXNET3_QD_COMP = 0x20,
  VMXNET3_QD_RING_SIZE = 0x38,
  VMXNET3_QD_COMP_SIZE = 0x40,
};

struct vmxnet3_desc {
  uint64_t address;
  uint32_t flags[2];
};
struct vmxnet3_comp {
  uint32_t index;
  uint32_t word1;
  uint32_t word2;  // receive: length in bits 0-13
  uint32_t flags;  // bit 31 generation
};
static_assert(sizeof(vmxnet3_desc) == 16 && sizeof(vmxnet3_comp) == 16);

constexpr uint32_t VMXNET3_TXD_GEN = 1u << 14;
constexpr uint32_t VMXNET3_TXD_EOP_CQ = 0x3000;
constexpr uint32_t VMXNET3_RXD_GEN = 1u << 31;
constexpr uint32_t VMXNET3_COMP_GEN = 1u << 31;

struct vmxnet3_nic {
  void* bar0;
  void* bar1;
  uint8_t* area;  // shared with the device while open
  dma_mapping area_map;
  dma_device* dma;
  uint32_t tx_prod, tx_cons;
  uint32_t rx_prod, rx_fill, rx_cons;
  io_buffer* tx_iobuf[VMXNET3_NUM_DESC];
  io_buffer* rx_iobuf[VMXNET3_NUM_DESC];
};

int vmxnet3_probe(pci_device* pci);
void vmxnet3_remove(pci_device* pci);
uint32_t vmxnet3_command(vmxnet3_nic* nic, uint32_t code);

}  // namespace zuvo
