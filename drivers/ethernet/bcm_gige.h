// Broadcom 14e4 gigabit Ethernet family: one MAC design over many chip
// generations. Every register is reached through the PCI configuration
// window (the mapped BAR serves only the mailboxes of one generation); the
// standard receive ring, the return ring, the send ring and the status block
// live in host memory. The driver is split by concern:
//   bcm_gige.cpp        probe, rings and net-device operations
//   bcm_gige_chip.cpp   register access, identification, EEPROM, MAC address
//   bcm_gige_reset.cpp  halt, core-clock reset and hardware initialisation
//   bcm_gige_phy.cpp    PHY access, probe and reset
//   bcm_gige_link.cpp   copper, TBI fibre and SerDes link set-up
#pragma once

#include "core/dma.h"
#include "core/errors.h"
#include "core/iobuf.h"
#include "drivers/bus/pci.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t BCM_GIGE_MODULE = 0x2c;
// Tags a base error code with this driver's module number, so errors raised here can be told apart
// from those of other drivers.
inline constexpr int32_t bcm_gige_err(uint32_t base) { return error(base, MC_DRIVER, BCM_GIGE_MODULE); }

// Rings.
constexpr unsigned int BCM_RING_SIZE = 512;
// Masking replaces the modulo only while the ring size is a power of two: 512 gives 0x1ff, and
// (511 + 1) & 0x1ff wraps to 0.
constexpr uint32_t BCM_RING_MASK = BCM_RING_SIZE - 1;
// This has to divide BCM_RING_SIZE, because buffer slots are chosen by the descriptor index modulo
// this value and must stay in step when the ring wraps.
constexpr unsigned int BCM_RX_POSTED = 8;  // buffers posted at any time
constexpr size_t BCM_RX_BUF_LEN = 1602;
// Kept below BCM_RX_BUF_LEN, so a buffer has 66 bytes more than the chip is told it may fill. The
// receive path rejects any longer reported length.
constexpr uint32_t BCM_RX_ANNOUNCED = 1536;  // what each standard descriptor offers
constexpr size_t BCM_RX_DESC_LEN = 32;
constexpr size_t BCM_TX_DESC_LEN = 16;
constexpr size_t BCM_STATUS_LEN = 80;
constexpr size_t BCM_FCS_LEN = 4;
// Shorter frames are padded to this length before they are mapped; with the four-byte check
// sequence that makes the Ethernet minimum of 64.
constexpr size_t BCM_MIN_FRAME = 60;
constexpr size_t BCM_BAR_SIZE = 0x10000;
// Lies above the bits of BCM_RING_MASK, so cookie and index can share one word and be separated by
// masking.
constexpr uint32_t BCM_STD_RING_COOKIE = 0x10000;

// Receive buffer descriptor fields.
enum : uint32_t {
  // These are byte offsets into a 32-byte descriptor, each naming a little-endian 32-bit word. The
  // standard and return rings use the same layout.
  BCM_RXD_ADDR_HI = 0,
  BCM_RXD_ADDR_LO = 4,
  BCM_RXD_LEN_IDX = 8,
  BCM_RXD_FLAGS_TYPE = 12,
  BCM_RXD_CSUM = 16,
  BCM_RXD_VLAN_ERR = 20,
  // Written when the ring is initialised and read from the return ring to find which standard
  // descriptor a frame used.
  BCM_RXD_OPAQUE = 28,
};
constexpr uint32_t BCM_BD_END = 0x0004;
constexpr uint32_t BCM_RX_ERR_TOLERATED = 0x00100000;

// Status block fields.
enum : uint32_t { BCM_SB_STATUS = 0, BCM_SB_TAG = 4, BCM_SB_RX_PROD = 16, BCM_SB_TX_CONS = 18 };
// The poll routine clears these bits in host memory itself, the first on each pass and the second
// only when it was found set.
constexpr uint32_t BCM_SB_UPDATED = 1, BCM_SB_LINK_CHANGED = 2;

// Configuration-space registers.
enum : uint32_t {
  BCM_CFG_CACHE_LINE = 0x0c,
  BCM_CFG_SUBSYS_VENDOR = 0x2c,
  BCM_CFG_SUBSYS_DEVICE = 0x2e,
  BCM_CFG_MISC_HOST_CTRL = 0x68,
  BCM_CFG_DMA_RW_CTRL = 0x6c,
  BCM_CFG_PCI_STATE = 0x70,
  BCM_CFG_CLOCK_CTRL = 0x74,
  BCM_CFG_REG_BASE = 0x78,
  BCM_CFG_MEM_BASE = 0x7c,
  BCM_CFG_REG_DATA = 0x80,
  BCM_CFG_MEM_DATA = 0x84,
  BCM_CFG_LOCAL_CTRL = 0x90,
  BCM_CFG_STD_PROD = 0x9c,
  BCM_CFG_RET_CONS = 0xa4,
  BCM_CFG_PRODID_BC = 0xbc,
  BCM_CFG_PRODID_F4 = 0xf4,
  BCM_CFG_PRODID_FC = 0xfc,
};

// Mailboxes (offsets from the mailbox area at register 0x5600).
constexpr uint32_t BCM_MBOX_BASE = 0x5600;
// For example, the standard producer mailbox lies at 0x5600 + 0x26c = 0x586c when addressed from
// the start of the registers.
enum : uint32_t {
  BCM_MBOX_INTERRUPT = 0x204,
  BCM_MBOX_STD_PROD = 0x26c,
  BCM_MBOX_JUMBO_PROD = 0x274,
  BCM_MBOX_RET_CONS = 0x284,
  BCM_MBOX_TX_PROD = 0x304,
};

// Chip registers named by the driver and its tests.
enum : uint32_t {
  BCM_MAC_MODE = 0x400,
  BCM_MAC_STATUS = 0x404,
  BCM_MAC_EVENT = 0x408,
  BCM_MAC_LED = 0x40c,
  BCM_MAC_ADDR0_HI = 0x410,
  BCM_MAC_ADDR0_LO = 0x414,
  BCM_MAC_BACKOFF = 0x438,
  BCM_MAC_RX_MTU = 0x43c,
  BCM_MAC_TX_AUTONEG = 0x444,
  BCM_MAC_RX_AUTONEG = 0x448,
  BCM_MI_COMM = 0x44c,
  BCM_MI_MODE = 0x454,
  BCM_TX_MODE = 0x45c,
  BCM_TX_LENGTHS = 0x464,
  BCM_RX_MODE = 0x468,
  BCM_MAC_HASH0 = 0x470,
  BCM_RX_RULE0 = 0x480,
  BCM_SERDES_CFG = 0x590,
  BCM_SG_DIG_CTRL = 0x5b0,
  BCM_SG_DIG_STATUS = 0x5b4,
  BCM_DUAL_MAC_CTRL = 0xb8,
  BCM_STD_RING_HI = 0x2450,
  BCM_STD_RING_LO = 0x2454,
  BCM_STD_RING_LEN = 0x2458,
  BCM_HC_MODE = 0x3c00,
  BCM_HC_STATS_TICKS = 0x3c28,
  BCM_HC_STATUS_HI = 0x3c38,
  BCM_HC_STATUS_LO = 0x3c3c,
  BCM_MEM_ARB_MODE = 0x4000,
  BCM_BUFMGR_MODE = 0x4400,
  BCM_RDMA_MODE = 0x4800,
  BCM_WDMA_MODE = 0x4c00,
  BCM_FTQ_RESET = 0x5c00,
  BCM_GRC_MODE = 0x6800,
  BCM_GRC_MISC = 0x6804,
  BCM_GRC_LOCAL_CTRL = 0x6808,
  BCM_GRC_RX_CPU_EVENT = 0x6810,
  BCM_EEPROM_ADDR = 0x6838,
  BCM_EEPROM_DATA = 0x683c,
  BCM_PCIE_PWR_MGMT = 0x7d28,
};

// NIC memory (on-chip SRAM) addresses.
enum : uint32_t {
  BCM_SRAM_SEND_RCB = 0x100,
  BCM_SRAM_RET_RCB = 0x200,
  BCM_SRAM_FW_MBOX = 0xb50,
  BCM_SRAM_FW_SIG = 0xb54,
  BCM_SRAM_FW_CFG = 0xb58,
  BCM_SRAM_FW_VER = 0xb5c,
  BCM_SRAM_FW_PHY_ID = 0xb74,
  BCM_SRAM_FW_CMD = 0xb78,
  BCM_SRAM_MAC_HI = 0xc14,
  BCM_SRAM_MAC_LO = 0xc18,
  BCM_SRAM_FW_CFG2 = 0xd38,
  BCM_SRAM_DMA_DESC = 0x2000,
  // The DMA boundary test reads 0x2000 bytes from here, through 0x40ff, which runs past the start
  // of BCM_SRAM_TX_RING. The test therefore belongs before the rings are in use.
  BCM_SRAM_DMA_BUF = 0x2100,
  BCM_SRAM_TX_RING = 0x4000,
};
constexpr uint32_t BCM_FW_MAGIC = 0x4b657654;
// Derived as the bitwise complement, 0xb49a89ab, so the two values stay paired if the first one
// changes.
constexpr uint32_t BCM_FW_MAGIC_ACK = ~BCM_FW_MAGIC;
constexpr uint32_t BCM_MAC_MAGIC = 0x484b;

// Capability flags.
enum bcm_gige_flag : uint32_t {
  // Each flag is a separate bit of the flags word in bcm_gige_nic and is tested with bcm_has, so a
  // new flag needs an unused bit.
  BCM_CLASS_5717 = 1u << 0,
  BCM_CLASS_57785 = 1u << 1,
  BCM_CLASS_A = 1u << 2,
  BCM_CLASS_4 = 1u << 3,
  BCM_CLASS_3 = 1u << 4,
  BCM_LARGE_RX_RING = 1u << 5,
  BCM_PCI_EXPRESS = 1u << 6,
  BCM_PCIX_MODE = 1u << 7,
  BCM_PCI_HIGH_SPEED = 1u << 8,
  BCM_CLKREQ_FIX = 1u << 9,
  BCM_L1_PLL_POWERDOWN = 1u << 10,
  BCM_EEPROM_WRITE_PROTECT = 1u << 11,
  BCM_STANDALONE_NIC = 1u << 12,
  BCM_MANAGEMENT_FIRMWARE = 1u << 13,
  BCM_MANAGEMENT_ENGINE = 1u << 14,
  BCM_POWER_UNIT = 1u << 15,
  BCM_BOARD_ID_10000 = 1u << 16,
  BCM_TAGGED_STATUS = 1u << 17,
  BCM_HW_AUTONEG = 1u << 18,
  BCM_PAUSE_AUTONEG = 1u << 19,
};

// PHY flags.
enum bcm_gige_phy_flag : uint32_t {
  // These values belong to phy_flags and overlap numerically with the capability flags: 0x10 here
  // equals BCM_CLASS_3. Testing one with bcm_has would therefore look at the wrong word.
  BCM_PHY_MI_INTERRUPT = 0x4,
  BCM_PHY_TBI_SERDES = 0x10,
  BCM_PHY_MII_SERDES = 0x20,
  BCM_PHY_10_100 = 0x40,
  BCM_PHY_FAST_ETHERNET_ONLY = 0x80,
  BCM_PHY_FIXUP_5 = 0x200,
  BCM_PHY_NO_AUX_MISC = 0x400,
  BCM_PHY_FIXUP_4 = 0x800,
  BCM_PHY_FIXUP_4_EXTRA = 0x1000,
  BCM_PHY_FIXUP_1 = 0x2000,
  BCM_PHY_FIXUP_2 = 0x4000,
  BCM_PHY_FIXUP_3 = 0x8000,
  BCM_PHY_SERDES_FIXED_LEVEL = 0x10000,
  BCM_PHY_PARALLEL_DETECT = 0x20000,
};

// ASIC revisions of the product-id parts.
enum : uint32_t {
  BCM_ASIC_5717 = 0x5717,
  BCM_ASIC_5719 = 0x5719,
  BCM_ASIC_5720 = 0x5720,
  BCM_ASIC_5761 = 0x5761,
  BCM_ASIC_5784 = 0x5784,
  BCM_ASIC_5785 = 0x5785,
  BCM_ASIC_57766 = 0x57766,
  BCM_ASIC_57780 = 0x57780,
  BCM_ASIC_57785 = 0x57785,
};

// PHY models (identifier with the revision masked off).
enum : uint32_t {
  BCM_PHY_ID_8050 = 0x60008050,
  BCM_PHY_ID_8070 = 0x60008070,
  BCM_PHY_ID_SERDES = 0x60010140,
  // Clears the low four bits before a comparison, so 0x60008053 matches BCM_PHY_ID_8050.
  BCM_PHY_ID_MASK = ~0xfu,
};

// Link configuration.
struct bcm_gige_link {
  uint32_t serdes_counter;
  uint32_t advertising;
  uint16_t speed;
  uint8_t duplex;
  uint8_t autoneg;
  uint8_t flow_control;
  uint8_t active_flow_control;
  uint8_t active_duplex;
  uint16_t active_speed;
};
// The all-ones values fill the 16-bit speed and 8-bit duplex fields, so they cannot be confused
// with the half and full duplex values 0 and 1.
constexpr uint16_t BCM_SPEED_NONE = 0xffff;
constexpr uint8_t BCM_DUPLEX_HALF = 0, BCM_DUPLEX_FULL = 1, BCM_DUPLEX_NONE = 0xff;
// Separate bits, so 3 stands for flow control in both directions and 0 for none.
constexpr uint8_t BCM_FLOW_TX = 1, BCM_FLOW_RX = 2;

// Advertising mask bits.
enum : uint32_t {
  // The values combine into one mask; both 100 Mbit/s modes together are 0x4 | 0x8 = 0xc.
  BCM_ADV_10_HALF = 0x1,
  BCM_ADV_10_FULL = 0x2,
  BCM_ADV_100_HALF = 0x4,
  BCM_ADV_100_FULL = 0x8,
  BCM_ADV_1000_HALF = 0x10,
  BCM_ADV_1000_FULL = 0x20,
  BCM_ADV_AUTONEG = 0x40,
  BCM_ADV_TP = 0x80,
  BCM_ADV_FIBRE = 0x400,
  BCM_ADV_PAUSE = 0x2000,
  BCM_ADV_ASYM_PAUSE = 0x4000,
};

// Declared ahead of its definition because the mailbox function types below take a pointer to it
// and the structure in turn stores such functions.
struct bcm_gige_nic;
using bcm_gige_mbox_read = uint32_t (*)(bcm_gige_nic* nic, uint32_t offset);
using bcm_gige_mbox_write = void (*)(bcm_gige_nic* nic, uint32_t offset, uint32_t value);

// Bookkeeping for the receive buffers lent to the chip. The outstanding descriptors are the posted
// ones just before prod, modulo the ring size: prod 3 with eight posted means 507 to 511 and 0 to
// 2.
struct bcm_gige_std_ring {
  uint32_t prod;
  uint32_t posted;
  uint8_t* desc;  // BCM_RING_SIZE receive descriptors
  // Indexed by the descriptor number modulo BCM_RX_POSTED. An entry is null until a buffer is
  // allocated for it and again once poll_rx has taken that buffer.
  io_buffer* iobuf[BCM_RX_POSTED];
  // Bus address of the descriptor ring itself; it returns to zero when the ring is freed.
  uint64_t dma;
  dma_mapping map;
};

struct bcm_gige_watermarks {
  uint32_t rdma_low, mac_rx_low, high;
  uint32_t jumbo_rdma_low, jumbo_mac_rx_low, jumbo_high;
  uint32_t desc_low, desc_high;
};

// Lives in the private area of the net device, so it is released together with it. Ring memory is
// obtained in open and given back in close, while the register mapping and chip identity are set
// up by probe.
struct bcm_gige_nic {
  bcm_gige_mbox_read read_mbox;
  bcm_gige_mbox_write write_mbox;
  void* regs;
  net_device* netdev;
  pci_device* pci;
  dma_device* dma;
  // Called only after a write barrier, since the value written lets the chip start fetching
  // descriptors.
  bcm_gige_mbox_write tx_mbox_write;
  // Serves two purposes in the receive path: announcing new standard buffers and returning
  // consumed entries of the return ring.
  bcm_gige_mbox_write rx_mbox_write;
  // Null while the device is closed, which the poll routine uses as its test for having nothing to
  // do.
  uint8_t* status;  // status block
  uint32_t last_tag;
  uint32_t int_mbox;
  uint32_t coalesce_now;  // host-coalescing mode written by interrupt enable
  uint32_t ret_cons_mbox;
  // The next return-ring entry to read; it is stored back only after a whole batch has been
  // handled.
  uint32_t ret_cons;
  bcm_gige_std_ring std;
  uint8_t* ret_ring;
  // Both are kept within the ring size. Equal values mean an empty ring, and at most 511 frames
  // can be outstanding.
  uint32_t tx_prod, tx_cons;
  uint32_t tx_mbox;
  uint8_t* tx_ring;
  // Runs parallel to tx_ring: the entry at an index owns the frame described by the descriptor at
  // that index until completion or close clears it.
  io_buffer** tx_iobuf;  // BCM_RING_SIZE entries
  uint64_t status_dma, ret_dma, tx_dma;
  dma_mapping status_map, ret_map, tx_map;
  uint32_t flags;
  bcm_gige_link link;
  bcm_gige_watermarks wm;
  uint32_t rx_mode, tx_mode, mac_mode, mi_mode, misc_host_ctrl, grc_mode, local_ctrl;
  // The first field is the driver's copy of BCM_CFG_DMA_RW_CTRL, from which set_write_boundary
  // derives each new register value.
  uint32_t dma_rwctrl, coalesce_mode;
  uint32_t chip_id;
  uint16_t pci_cmd;
  uint8_t cacheline, latency;
  uint32_t pm_cap;
  uint32_t bus_cap;  // PCI Express or PCI-X capability
  uint8_t phy_addr;
  uint32_t phy_id;
  uint32_t phy_flags;
  uint32_t led_ctrl;
  uint32_t otp;
  uint32_t fw_cfg;
  uint32_t clock_ctrl;
  uint32_t nvram_lock;
  uint16_t subsys_vendor, subsys_device;
};

// A chip_id of 0x2003 gives 2 here and 0x20 from bcm_chip_rev. Twenty bits remain after the shift,
// which leaves room for five-digit values such as 0x57766.
inline uint32_t bcm_asic(const bcm_gige_nic* n) { return n->chip_id >> 12; }
inline uint32_t bcm_chip_rev(const bcm_gige_nic* n) { return n->chip_id >> 8; }
// With several flags combined in the argument the result is true if at least one of them is set.
inline bool bcm_has(const bcm_gige_nic* n, uint32_t flag) { return n->flags & flag; }
// A chip_id below 0x1000 also counts as old, so the answer means something only after
// identification has stored the id.
inline bool bcm_asic_old(const bcm_gige_nic* n) { return bcm_asic(n) == 7 || bcm_asic(n) == 0; }

// Chip access and identification.
void bcm_gige_write_reg(bcm_gige_nic* n, uint32_t reg, uint32_t value);
uint32_t bcm_gige_read_reg(bcm_gige_nic* n, uint32_t reg);
void bcm_gige_write_reg_wait(bcm_gige_nic* n, uint32_t reg, uint32_t value, uint32_t usecs);
uint32_t bcm_gige_read_mem(bcm_gige_nic* n, uint32_t address);
void bcm_gige_write_mem(bcm_gige_nic* n, uint32_t address, uint32_t value);
uint16_t bcm_gige_cfg_read16(bcm_gige_nic* n, uint32_t reg);
uint32_t bcm_gige_cfg_read32(bcm_gige_nic* n, uint32_t reg);
int bcm_gige_identify(bcm_gige_nic* n);
void bcm_gige_power_up(bcm_gige_nic* n);
void bcm_gige_set_clocks(bcm_gige_nic* n);
void bcm_gige_set_watermarks(bcm_gige_nic* n);
int bcm_gige_eeprom_read(bcm_gige_nic* n, uint32_t offset, uint32_t* word);
int bcm_gige_find_mac(bcm_gige_nic* n);
// Returns zero on success. The boundary test calls it first with to_device true to send the
// pattern, then with false to bring it back into the same host buffer.
int bcm_gige_dma_test(bcm_gige_nic* n, uint64_t bus, uint32_t len, bool to_device);
uint32_t bcm_gige_read_otp(bcm_gige_nic* n);
void bcm_gige_set_phy_address(bcm_gige_nic* n);

// Reset and initialisation.
void bcm_gige_irq_off(bcm_gige_nic* n);
void bcm_gige_irq_on(bcm_gige_nic* n);
void bcm_gige_set_mac_registers(bcm_gige_nic* n);
void bcm_gige_pause_firmware(bcm_gige_nic* n);
int bcm_gige_stop_unit(bcm_gige_nic* n, uint32_t mode_reg);
int bcm_gige_stop_all(bcm_gige_nic* n);
int bcm_gige_core_reset(bcm_gige_nic* n);
int bcm_gige_shutdown(bcm_gige_nic* n);
// Open calls this with the rings already allocated. If it fails, the chip may hold their
// addresses, so the caller must shut it down before freeing them.
int bcm_gige_bring_up(bcm_gige_nic* n, bool reset_phy);
void bcm_gige_set_ring_control(bcm_gige_nic* n, uint32_t rcb, uint64_t ring, uint32_t nic_addr);

// PHY.
int bcm_gige_phy_read(bcm_gige_nic* n, uint32_t reg, uint32_t* value);
int bcm_gige_phy_write(bcm_gige_nic* n, uint32_t reg, uint32_t value);
int bcm_gige_dsp_write(bcm_gige_nic* n, uint32_t dsp_reg, uint32_t value);
int bcm_gige_aux_write(bcm_gige_nic* n, uint32_t shadow, uint32_t value);
int bcm_gige_aux_read(bcm_gige_nic* n, uint32_t shadow, uint32_t* value);
int bcm_gige_bmcr_reset(bcm_gige_nic* n);
int bcm_gige_dsp_wait(bcm_gige_nic* n);
void bcm_gige_set_aux_misc(bcm_gige_nic* n);
int bcm_gige_autoneg_config(bcm_gige_nic* n, uint32_t advertising, uint8_t flow_control);
bool bcm_gige_advertising_ok(bcm_gige_nic* n, uint32_t advertising);
// MII advertisement pause bits for a flow-control setting.
uint32_t bcm_gige_copper_pause_bits(uint8_t flow);
int bcm_gige_dsp_init_8050(bcm_gige_nic* n);
int bcm_gige_phy_probe(bcm_gige_nic* n);
int bcm_gige_phy_reset(bcm_gige_nic* n);

// Link.
int bcm_gige_link_setup(bcm_gige_nic* n, bool force_reset);
void bcm_gige_resolve_pause(bcm_gige_nic* n, uint32_t local, uint32_t remote);
bool bcm_gige_report_link(bcm_gige_nic* n, bool up);

// Rings (the outer driver).
int bcm_gige_alloc_rings(bcm_gige_nic* n);
// Accepts a partly allocated set and leaves the pointers null. Receive buffers and frames in
// flight are not covered and have to be dealt with first.
void bcm_gige_free_rings(bcm_gige_nic* n);
void bcm_gige_init_rings(bcm_gige_nic* n);
void bcm_gige_free_rx_buffers(bcm_gige_std_ring* std);
void bcm_gige_rx_refill(bcm_gige_nic* n);
// Only writes the descriptor; the caller still has to issue the barrier, write the mailbox and
// advance tx_prod.
void bcm_gige_fill_tx_desc(bcm_gige_nic* n, uint32_t index, uint64_t bus, uint32_t len, uint32_t flags);

int bcm_gige_probe(pci_device* pci);
// Needs the driver data that a successful probe stored, since it unregisters and releases that net
// device without a check.
void bcm_gige_remove(pci_device* pci);

}  // namespace zuvo
