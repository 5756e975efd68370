// Virtual functions of Intel 82576 and I350 gigabit controllers, in two
// layers: a hardware record with MAC and mailbox operations, and the net
// device on top, with one transmit and one receive queue of 8 advanced
// descriptors each.
#pragma once

#include "core/dma.h"
#include "drivers/bus/pci.h"
#include "drivers/ethernet/igbvf_mbox.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t VFGIG_MODULE = 0x5e;
constexpr uint32_t VFGIG_NUM_DESC = 8;
constexpr uint32_t VFGIG_RING_LEN = VFGIG_NUM_DESC * 16;
// In flight at most: one slot stays free, so that a full ring never reads
// as empty (tail = head).
constexpr uint32_t VFGIG_FILL = VFGIG_NUM_DESC - 1;
// Receive buffers hold what the device writes: its buffer size is 2 KiB.
constexpr size_t VFGIG_RX_BUF_LEN = 2048;
constexpr uint32_t VFGIG_MAX_FRAME = 1540;
constexpr uint32_t VFGIG_MIN_FRAME = 64;

enum : uint32_t {
  VFGIG_CTRL = 0x0000,
  VFGIG_STATUS = 0x0008,
  VFGIG_CTRL_EXT = 0x0018,
  VFGIG_TCTL = 0x0400,
  VFGIG_EIMS = 0x1524,
  VFGIG_EIMC = 0x1528,
  VFGIG_EIAC = 0x152c,
  VFGIG_EIAM = 0x1530,
  VFGIG_EICR = 0x1580,
  VFGIG_RD = 0x2800,
  VFGIG_TD = 0x3800,
  // Queue register block offsets.
  VFGIG_BAL = 0x00,
  VFGIG_BAH = 0x04,
  VFGIG_LEN = 0x08,
  VFGIG_HEAD = 0x10,
  VFGIG_TAIL = 0x18,
  VFGIG_DCTL = 0x28,
};

enum : uint32_t {
  VFGIG_CTRL_RST = 0x04000000,
  VFGIG_CTRL_EXT_DRV_LOAD = 0x10000000,
  VFGIG_TCTL_EN = 0x2,
  VFGIG_TCTL_COLD_MASK = 0xffc00fff,
  VFGIG_TCTL_COLD = 0x3f000,
  VFGIG_TCTL_KEEP = 0xfffff00f,
  VFGIG_TCTL_SET = 0x010000fa,
  VFGIG_DCTL_ENABLE = 0x02000000,
  VFGIG_RXDCTL_KEEP = 0xfff00000,
  VFGIG_RXDCTL_THRESH = 0x00010810,
  VFGIG_IRQ_CAUSES = 0x9d,
  VFGIG_TXD_CMD = 0x2b300000,  // end of packet, insert FCS, report status, extended; data
  VFGIG_RXD_DONE = 0x1,
  VFGIG_RXD_ERRORS = 0x97000000,
};

// Mailbox messages.
enum : uint32_t {
  VFGIG_MSG_RESET = 1,
  VFGIG_MSG_SET_MAC = 2,
  VFGIG_MSG_SET_LPE = 5,
  VFGIG_MSG_ACK = 0x80000000,
  VFGIG_MSG_NACK = 0x40000000,
  VFGIG_MSG_CTS = 0x20000000,
};

// Status values of the hardware layer; they never leave the driver.
constexpr int32_t VFGIG_MAC_ERR = -5;

struct vfgig_nic;
struct vfgig_hwrec;

struct vfgig_mac_ops {
  int32_t (*reset)(vfgig_hwrec* hw);
  int32_t (*init)(vfgig_hwrec* hw);
  int32_t (*check_link)(vfgig_hwrec* hw);
  int32_t (*get_link_speed)(vfgig_hwrec* hw, uint16_t* speed, uint16_t* duplex);
  void (*update_multicast)(vfgig_hwrec* hw, const uint8_t* list, uint32_t count);
  void (*set_address)(vfgig_hwrec* hw, const uint8_t* addr, uint32_t index);
  int32_t (*load_address)(vfgig_hwrec* hw);
};

struct vfgig_hwrec {
  vfgig_nic* back;
  void* regs;
  unsigned long io_base;
  int32_t (*mac_setup)(vfgig_hwrec* hw);
  int32_t (*mbox_setup)(vfgig_hwrec* hw);
  vfgig_mac_ops mac;
  uint16_t mc_table_size;
  uint16_t rar_count;
  bool get_link_status;
  uint8_t addr[6];
  uint8_t perm_addr[6];
  uint16_t pci_cmd;
  uint16_t device_id, vendor_id;
  uint8_t revision_id;
  uint32_t min_frame;
  uint16_t max_frame;
  igbvf_mbox mbox;
  uint32_t mbox_saved;  // self-clearing mailbox bits not yet consumed
};

struct vfgig_nic {
  net_device* netdev;
  pci_device* pci;
  vfgig_hwrec hw;
  io_buffer* tx_iobuf[VFGIG_NUM_DESC];
  io_buffer* rx_iobuf[VFGIG_NUM_DESC];
  void* tx_ring;
  void* rx_ring;
  dma_mapping tx_map, rx_map;
  uint32_t tx_ring_size, rx_ring_size;
  uint32_t tx_head, tx_tail, tx_fill;
  uint32_t rx_cur;   // next receive slot to look at
  uint32_t rx_fill;  // receive buffers posted
  unsigned long ioaddr;
  unsigned int irq;
  uint32_t txd_cmd;
};

int vfgig_probe(pci_device* pci);
void vfgig_remove(pci_device* pci);
int32_t vfgig_mac_reset(vfgig_hwrec* hw);
int32_t vfgig_mac_init(vfgig_hwrec* hw);
void vfgig_mac_set_address(vfgig_hwrec* hw, const uint8_t* addr, uint32_t index);
int32_t vfgig_mac_load_address(vfgig_hwrec* hw);
int32_t vfgig_mac_set_frame(vfgig_hwrec* hw, uint16_t size);
int32_t vfgig_mac_ops_setup(vfgig_hwrec* hw);
void vfgig_hooks_setup(vfgig_hwrec* hw);

}  // namespace zuvo
