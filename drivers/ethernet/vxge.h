// Neterion X3100 10-gigabit Ethernet adapter: up to 17 virtual paths
// (vpaths), each with its own register block, transmit FIFO and receive
// ring; the driver runs the lowest-numbered vpath assigned to its function.
// Registers are 64 bits wide, little-endian, found through a table of
// contents behind BAR 0. The hardware layer returns small positive
// statuses (VXGE_HW_*), which the driver turns into error codes.
#pragma once

#include "core/dma.h"
#include "core/iobuf.h"
#include "drivers/bus/pci.h"
#include "net/netdevice.h"

namespace zuvo {

// Sets out what the driver's three layers share: register offsets and bit values, descriptor
// constants, and the records that tie them together. A vxge_device owns the register map and
// exactly one vpath, ring and FIFO, while the vxge_nic lives with the net device and points back
// to it. The usual path is vxge_query_hw_info, vxge_device_init, then vxge_vpath_open_all,
// vxge_vpath_set_mtu and vxge_vpath_enable for each opening. Vpaths are numbered from the most
// significant bit, so vpath v is bit 63 - v of a 64-bit mask.
constexpr uint32_t VXGE_MODULE = 0xf2;
constexpr unsigned int VXGE_MAX_VPATHS = 17;
constexpr uint32_t VXGE_MTU = 1500;
constexpr uint32_t VXGE_FRAME_EXTRA = 26;  // MTU to frame length
constexpr uint32_t VXGE_RX_BUF_LEN = VXGE_MTU + VXGE_FRAME_EXTRA;
constexpr uint32_t VXGE_FCS_LEN = 4;
constexpr uint64_t VXGE_BAR0_LEGACY_SIZE = 0x1000000;  // legacy block at +0x800000
// Written by vxge_device_init; vxge_device_free replaces it with VXGE_DEAD just before the memory
// goes back.
constexpr uint32_t VXGE_MAGIC = 0x12345678;
constexpr uint32_t VXGE_DEAD = 0xdeaddead;
constexpr unsigned int VXGE_MAC_READ_TRIES = 64;  // bound on repeated MAC-table answers

// Hardware-layer statuses.
enum : uint32_t {
  // Success is zero, so callers test a status as a truth value.
  VXGE_HW_OK = 0,
  VXGE_HW_FAIL = 1,
  VXGE_HW_INF_NO_MORE_COMPLETED = 101,
  VXGE_HW_ERR_OUT_OF_MEMORY = 202,
  VXGE_HW_ERR_VPATH_NOT_AVAILABLE = 203,
  VXGE_HW_ERR_VPATH_NOT_OPEN = 204,
  VXGE_HW_ERR_WRONG_IRQ = 205,
  VXGE_HW_ERR_SWAPPER_CTRL = 206,
  VXGE_HW_ERR_INVALID_MTU = 207,
  VXGE_HW_ERR_NO_REGISTER_MAP = 221,
  VXGE_HW_ERR_SLOT_FREEZE = 222,
};

// Legacy block.
enum : uint32_t {
  VXGE_LEGACY_SWAPPER_FB = 0x10,
  VXGE_LEGACY_PIFM_RD_SWAP = 0x18,
  VXGE_LEGACY_PIFM_RD_FLIP = 0x20,
  VXGE_LEGACY_PIFM_WR_SWAP = 0x28,
  VXGE_LEGACY_PIFM_WR_FLIP = 0x30,
  VXGE_LEGACY_TOC = 0x38,
};
// The feedback register's reading when no swapping is needed. The next three are the same pattern
// with its bytes reversed, with the bits inside each byte reversed (0x23 becomes 0xc4), and with
// both.
constexpr uint64_t VXGE_SWAPPER_OK = 0x0123456789abcdefull;
constexpr uint64_t VXGE_SWAPPER_BYTES = 0xefcdab8967452301ull;
constexpr uint64_t VXGE_SWAPPER_BITS = 0x80c4a2e691d5b3f7ull;
constexpr uint64_t VXGE_SWAPPER_BOTH = 0xf7b3d591e6a2c480ull;

// Table of contents.
enum : uint32_t {
  // Each entry holds a 64-bit offset from the start of BAR 0. Per-vpath entries are 8 bytes apart,
  // so vpath 2's register block is found at 0x3a0.
  VXGE_TOC_COMMON = 0x50,
  VXGE_TOC_MRPCIM = 0x1e0,
  VXGE_TOC_SRPCIM = 0x1e8,  // + 8 i
  VXGE_TOC_VPMGMT = 0x278,  // + 8 i
  VXGE_TOC_VPATH = 0x390,   // + 8 i
  VXGE_TOC_KDFC = 0x4a0,
  VXGE_TOC_KDFC_STRIDE = 0x4b0,
};

// Common block.
enum : uint32_t {
  VXGE_CMN_VPATH_RST_IN_PROG = 0xee0,
  // A 32-bit write to the upper half reaches the vpath bits directly: vpath v is bit 31 - v there.
  VXGE_CMN_VPATH_RESET = 0xd04,   // upper half of 0xd00
  VXGE_CMN_VPATH_ENABLE = 0xd0c,  // upper half of 0xd08
  VXGE_CMN_VPATH_ASSIGNMENTS = 0x1108,
  VXGE_CMN_HOST_TYPE = 0x1118,
  VXGE_CMN_TITAN_GENERAL_INT = 0xe60,
  VXGE_CMN_TITAN_MASK_ALL = 0xe74,  // upper half of 0xe70
  VXGE_CMN_TIM_INT_STATUS0 = 0xe80,
  VXGE_CMN_TIM_INT_MASK0 = 0xe88,
  VXGE_CMN_TIM_INT_STATUS1 = 0xe94,
  VXGE_CMN_TIM_INT_MASK1 = 0xe9c,
  VXGE_CMN_ADAPTER_STATUS = 0xeb0,
};
// One bit for each of the 17 vpaths, 63 down to 47.
constexpr uint64_t VXGE_RST_IN_PROG_ALL = 0xffff800000000000ull;
constexpr uint32_t VXGE_MASK_ALL_ENABLE = 0x00010000;
constexpr uint32_t VXGE_MASK_ALL_DISABLE = 0x01010000;

// Vpath management block.
enum : uint32_t {
  VXGE_MGMT_FUNC_ID = 0x40,
  // In these three registers the low 14 bits hold a frame length, and bit 56 makes
  // vxge_check_rx_config refuse the adapter.
  VXGE_MGMT_RXMAC_CFG0_PORT0 = 0x1d8,
  VXGE_MGMT_RXMAC_CFG0_PORT1 = 0x1e0,
  VXGE_MGMT_RXMAC_CFG0_PORT2 = 0x1e8,
  VXGE_MGMT_PORT_ASSIGN = 0x240,
  VXGE_MGMT_XGMAC_STATUS = 0x260,
};

// Vpath register block.
enum : uint32_t {
  VXGE_VP_ALARM_STATUS = 0x2000,
  VXGE_VP_ASIC_NTWK_CFG_RD = 0xd30,
  VXGE_VP_ASIC_NTWK_INT = 0xd40,
  VXGE_VP_ASIC_NTWK_INT_MASK = 0xd48,
  // Commands go in here, with arguments and answers in the two data registers.
  VXGE_VP_RTS_ACCESS_STEER_CTRL = 0xc98,
  VXGE_VP_RTS_ACCESS_STEER_DATA0 = 0xca0,
  VXGE_VP_RTS_ACCESS_STEER_DATA1 = 0xca8,
  VXGE_VP_RXMAC_VCFG0 = 0xc88,
  VXGE_VP_PRC_RXD_DOORBELL = 0xa88,
  VXGE_VP_PRC_CFG6 = 0xa98,
  VXGE_VP_PRC_CFG4 = 0xa60,
  VXGE_VP_PRC_CFG5 = 0xa68,
  VXGE_VP_PRC_CFG7 = 0xa70,
  VXGE_VP_PRC_CFG4_EN = 0xa48,
  VXGE_VP_CFG_RD_ADDR = 0x22b0,
  VXGE_VP_CFG_RD_CTRL = 0x22b8,
  VXGE_VP_CFG_RD_DATA = 0x22c0,
};
// Set to start a command and polled until clear. Both select codes below are odd, so shifting them
// into bits 48 to 55 sets this bit as well.
constexpr uint64_t VXGE_STEER_STROBE = 1ull << 48;
constexpr uint64_t VXGE_STEER_SUCCESS = 1ull << 63;
constexpr uint8_t VXGE_STEER_SELECT_FW = 0xd1;
constexpr uint8_t VXGE_STEER_SELECT_DA = 0x01;  // the MAC-address table
constexpr uint8_t VXGE_ACTION_FW_VERSION = 0;
constexpr uint8_t VXGE_ACTION_FIRST_ENTRY = 2;
constexpr uint8_t VXGE_ACTION_NEXT_ENTRY = 3;
// Shares the value 3 with VXGE_ACTION_NEXT_ENTRY; the select code decides which is meant.
constexpr uint8_t VXGE_ACTION_FW_MEMO = 3;
constexpr uint8_t VXGE_ACTION_FUNC_MODE = 0x1d;

// Descriptors: four little-endian quadwords each.
constexpr size_t VXGE_DESC_LEN = 32;
// 128 descriptors of 32 bytes come to exactly 4096 bytes.
constexpr unsigned int VXGE_TX_DESCS = 128;
// 127 descriptors take 4064 bytes, one slot less than VXGE_BLOCK_LEN.
constexpr unsigned int VXGE_RX_DESCS = 127;
constexpr size_t VXGE_BLOCK_LEN = 4096;
constexpr uint64_t VXGE_TXD_GATHER_FIRST_LAST = 3ull << 40;
constexpr uint64_t VXGE_DESC_OWN = 1ull << 56;
constexpr uint64_t VXGE_TXD_INT_PER_LIST = 1ull << 17;
constexpr uint32_t VXGE_RXD_DB_THRESHOLD = 16;
constexpr unsigned int VXGE_RX_BUDGET = 8;

inline uint32_t vxge_tcode(uint64_t q) { return static_cast<uint32_t>((q >> 48) & 0xf); }

struct vxge_version {
  uint32_t major, minor, build;
  char text[32];
};
struct vxge_date {
  uint32_t day, month, year;
  char text[32];
};

// Filled by vxge_query_hw_info before a device record exists, then copied into it; function_mode
// is added by probe afterwards.
struct vxge_hw_info {
  uint32_t host_type;
  uint64_t function_mode;
  uint32_t func_id;
  uint64_t vpath_mask;
  vxge_version fw_version;
  vxge_date fw_date;
  vxge_version flash_version;
  vxge_date flash_date;
  char serial_number[64];
  char part_number[64];
  char product_desc[64];
  // Indexed by vpath number; entries of unassigned vpaths stay zero.
  uint8_t mac_addrs[VXGE_MAX_VPATHS][6];
  uint8_t mac_addr_masks[VXGE_MAX_VPATHS][6];
};

// The adapter's register blocks, all checked to lie inside BAR 0.
struct vxge_regmap {
  void* legacy;
  void* toc;
  void* common;
  void* mrpcim;
  // Entries of the three arrays may be null, as may mrpcim, so a vpath's blocks need checking
  // before use.
  void* srpcim[VXGE_MAX_VPATHS];
  void* vpmgmt[VXGE_MAX_VPATHS];
  void* vpath[VXGE_MAX_VPATHS];
  void* kdfc;  // null when the table gives no usable doorbell area
  uint64_t kdfc_stride;
};

struct vxge_device;

// Meaningful while open is set; closing zeroes the whole record, including the pointers.
struct vxge_vpath {
  uint32_t vp_id;
  uint32_t open;
  vxge_device* hldev;
  void* vp_reg;
  void* vpmgmt_reg;
  void* doorbell;
  // The largest frame length of the three port registers plus VXGE_FRAME_EXTRA, the upper limit
  // for vxge_vpath_set_mtu.
  uint32_t max_frame;
  uint32_t port;
  uint32_t kdfc_db_len;
};

// netdev has to be set before vxge_fifo_create; vxge_vpath_open_all does so.
struct vxge_fifo {
  void* vp_reg;
  void* doorbell;
  uint32_t vp_id;
  uint32_t tx_intr_num;
  uint8_t* txdl;
  dma_mapping map;
  uint16_t hw_offset;
  uint16_t count;
  uint16_t sw_offset;
  vxge_vpath* vpath;
  net_device* netdev;
  io_buffer* iobuf[VXGE_TX_DESCS];  // what each descriptor carries
};

// netdev and dma have to be set before vxge_ring_create.
struct vxge_ring {
  void* vp_reg;
  void* common;
  uint32_t vp_id;
  uint32_t doorbell_count;
  uint32_t block_count;
  uint64_t doorbell_threshold;
  uint8_t* block;
  dma_mapping map;
  uint16_t offset;
  uint16_t budget;
  vxge_vpath* vpath;
  net_device* netdev;
  dma_device* dma;
  io_buffer* iobuf[VXGE_RX_DESCS];  // one receive buffer per slot
};

struct vxge_nic;

struct vxge_device {
  uint32_t magic;
  void* bar0;
  pci_device* pdev;
  net_device* ndev;
  vxge_nic* vdev;
  uint32_t link_state;  // 1 down, 2 up
  uint32_t host_type;
  uint32_t func_id;
  uint8_t titan1;
  // Bit mask from vxge_access_rights; the value 4 permits writes to the mrpcim block.
  uint32_t access_rights;
  vxge_regmap regs;
  vxge_vpath vpath;
  vxge_ring ring;
  vxge_fifo fifo;
  uint64_t vpath_assignments;
  // The vpaths now open, as opposed to those the adapter assigns.
  uint64_t vpaths_deployed;
  uint32_t first_vp_id;
  // Four bits per vpath for 0 to 15: vpath 2 uses bit 55 for transmit and bit 54 for receive.
  uint64_t tim_int_mask0[2];  // transmit, receive
  uint64_t tim_int_mask1;     // vpath 16, as two 32-bit halves
  vxge_hw_info hw_info;
};

struct vxge_nic {
  net_device* netdev;
  pci_device* pdev;
  vxge_device* vdev;
  uint8_t titan1;
  uint64_t flags;
  uint32_t vp_id;
  // Set after the whole opening succeeded, so it tells a usable vpath from a half-made one.
  uint32_t vp_open;
  uint8_t mac[6];
  vxge_vpath* vpath;
  void* bar0;
  uint32_t mtu;
};
constexpr uint64_t VXGE_FLAG_UP = 1ull << 1;

// Hardware layer.
uint32_t vxge_wait_clear(volatile void* reg, uint64_t mask, uint32_t limit);
uint32_t vxge_check_byte_order(void* legacy);
void* vxge_legacy_block(pci_device* pci, void* window);
uint32_t vxge_query_hw_info(pci_device* pci, void* window, vxge_hw_info* info);
uint32_t vxge_access_rights(uint32_t host_type, uint32_t func_id);
// Leaves a null pointer in out on failure; on success the caller frees the record with
// vxge_device_free.
uint32_t vxge_device_init(vxge_device** out, void* window, pci_device* pci, uint8_t titan1);
void vxge_device_free(vxge_device* dev);
uint32_t vxge_get_function_mode(vxge_device* dev, uint32_t* mode);
uint32_t vxge_check_rx_config(vxge_device* dev, uint64_t mask);
uint32_t vxge_vpath_open_all(vxge_device* dev, net_device* netdev);
uint32_t vxge_vpath_close(vxge_vpath* vpath);
uint32_t vxge_vpath_set_mtu(vxge_vpath* vpath, uint32_t mtu);
void vxge_vpath_clear_mtu(vxge_device* dev);
// Starts the reset without waiting for its end.
uint32_t vxge_vpath_reset(vxge_vpath* vpath);
void vxge_vpath_enable(vxge_vpath* vpath);

// Data path and interrupts.
uint32_t vxge_fifo_create(vxge_vpath* vpath, vxge_fifo* fifo);
void vxge_fifo_delete(vxge_fifo* fifo);
uint8_t* vxge_fifo_free_txd(vxge_fifo* fifo);
void vxge_fifo_fill_txd(vxge_fifo* fifo, uint8_t* txd, io_buffer* iobuf);
void vxge_fifo_post_txd(vxge_fifo* fifo, uint8_t* txd);
uint32_t vxge_fifo_poll(vxge_fifo* fifo);
uint32_t vxge_ring_create(vxge_vpath* vpath, vxge_ring* ring);
void vxge_ring_delete(vxge_ring* ring);
uint32_t vxge_ring_poll(vxge_ring* ring);
void vxge_ring_initial_doorbell(vxge_vpath* vpath);
void vxge_device_intr_enable(vxge_device* dev);
void vxge_device_intr_disable(vxge_device* dev);
uint32_t vxge_vpath_intr_enable(vxge_vpath* vpath);
uint32_t vxge_vpath_intr_disable(vxge_vpath* vpath);
uint32_t vxge_device_begin_irq(vxge_device* dev);
void vxge_clear_traffic_irq(vxge_device* dev);

// Driver.
int vxge_probe(pci_device* pci);
void vxge_remove(pci_device* pci);

// Register access.
uint64_t vxge_rd(void* block, uint32_t offset);
void vxge_wr(void* block, uint32_t offset, uint64_t value);
void vxge_wr32(void* block, uint32_t offset, uint32_t value);

}  // namespace zuvo
