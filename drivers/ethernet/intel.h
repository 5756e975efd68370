// Intel gigabit controllers, and the descriptor rings they share with the
// 10-gigabit and 10-gigabit virtual-function drivers: one transmit and one
// receive queue of 16 descriptors each, polled.
#pragma once

#include "core/dma.h"
#include "drivers/bus/io.h"
#include "drivers/bus/nvs.h"
#include "drivers/bus/pci.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t INTEL_MODULE = 0x65;

// Descriptors per ring and ring size in bytes (a multiple of 128).
constexpr uint32_t IXQ_NUM_DESC = 32;
constexpr size_t IXQ_RING_LEN = IXQ_NUM_DESC * 16;
// Frames in flight at most and receive buffers posted: every slot but one
// (equal head and tail mean an empty ring). The frames posted bound the TCP
// window through the device, so the receive ring is kept full.
constexpr uint32_t IXQ_TX_FILL = IXQ_NUM_DESC - 1;
constexpr uint32_t IXQ_RX_FILL = IXQ_NUM_DESC - 1;
constexpr size_t IXQ_RX_BUF_LEN = 2048;

// Queue register block, from the ring's register-block offset.
enum : uint32_t {
  IXQ_BAL = 0x00,
  IXQ_BAH = 0x04,
  IXQ_LEN = 0x08,
  IXQ_HEAD = 0x10,
  IXQ_TAIL = 0x18,
  IXQ_CTL = 0x28,
};
constexpr uint32_t IXQ_CTL_ENABLE = 0x02000000;

struct ixq_tx_desc {
  uint64_t address;
  uint16_t length;
  uint8_t cso;
  uint8_t command;
  uint8_t status;
  uint8_t css;
  uint16_t special;
};
struct ixq_tx_adv_desc {
  uint64_t address;
  uint16_t length;
  uint8_t type;
  uint8_t command;
  uint32_t payload;  // length << 14; bit 0 = descriptor done on write-back
};
struct ixq_rx_desc {
  uint64_t address;
  uint16_t length;
  uint16_t checksum;
  uint8_t status;
  uint8_t errors;
  uint16_t special;
};
static_assert(sizeof(ixq_tx_desc) == 16 && sizeof(ixq_tx_adv_desc) == 16 && sizeof(ixq_rx_desc) == 16);

enum : uint8_t {
  IXQ_TX_CMD_EOP = 0x01,
  IXQ_TX_CMD_IFCS = 0x02,
  IXQ_TX_CMD_RS = 0x08,
  IXQ_TX_CMD_DEXT = 0x20,
  IXQ_TX_TYPE_DATA = 0x30,
  IXQ_DESC_DONE = 0x01,
  IXQ_RX_ERR = 0x01,
};

struct ixq_ring {
  void* desc;  // IXQ_NUM_DESC 16-byte descriptors, DMA-coherent
  dma_mapping map;
  uint32_t prod;  // free-running count of descriptors handed to the hardware
  uint32_t cons;  // free-running count taken back
  uint32_t reg;   // offset of the queue's register block
  size_t len;
  void (*describe)(void* desc, uint64_t addr, size_t len);
};

struct ixq_nic {
  void* regs;
  dma_device* dma;
  uint32_t port;
  uint32_t flags;
  uint32_t force_icr;  // causes added to every interrupt-cause read
  nvs_device eeprom;
  uint32_t eerd_done;
  uint32_t eerd_addr_shift;
  struct {
    uint32_t ctrl;
    uint32_t mem;
  } mbox;  // mailbox registers of the virtual-function drivers
  ixq_ring tx;
  ixq_ring rx;
  io_buffer* rx_iobuf[IXQ_NUM_DESC];
};

// A 32-bit register of the nic's window.
inline uint32_t ixq_readl(ixq_nic* nic, uint32_t reg) { return readl(io_at(nic->regs, reg)); }
inline void ixq_writel(ixq_nic* nic, uint32_t reg, uint32_t value) {
  writel(value, io_at(nic->regs, reg));
}

// An address a station may own: neither a group address nor all zero.
inline bool intel_unicast_address(const uint8_t* mac) {
  return !(mac[0] & 1) && (mac[0] | mac[1] | mac[2] | mac[3] | mac[4] | mac[5]) != 0;
}

void ixq_fill_tx_legacy(void* desc, uint64_t addr, size_t len);
void ixq_fill_tx_advanced(void* desc, uint64_t addr, size_t len);
void ixq_fill_rx(void* desc, uint64_t addr, size_t len);
void ixq_ring_init(ixq_ring* ring, uint32_t reg, void (*describe)(void*, uint64_t, size_t));
void ixq_ring_reset(ixq_nic* nic, uint32_t reg);
int ixq_ring_create(ixq_nic* nic, ixq_ring* ring);
void ixq_ring_destroy(ixq_nic* nic, ixq_ring* ring);
int ixq_transmit(net_device* netdev, io_buffer* iobuf);
void ixq_tx_complete(net_device* netdev);
void ixq_rx_collect(net_device* netdev);
void ixq_rx_refill(ixq_nic* nic);
void ixq_rx_discard(ixq_nic* nic);

// Gigabit registers.
enum : uint32_t {
  GIG_CTRL = 0x0000,
  GIG_STATUS = 0x0008,
  GIG_EERD = 0x0014,
  GIG_ICR = 0x00c0,
  GIG_IMS = 0x00d0,
  GIG_IMC = 0x00d8,
  GIG_RCTL = 0x0100,
  GIG_TCTL = 0x0400,
  GIG_PBA = 0x1000,
  GIG_PBS = 0x1008,
  GIG_RD = 0x2800,
  GIG_TD = 0x3800,
  GIG_RAL0 = 0x5400,
  GIG_RAH0 = 0x5404,
  GIG_FEXTNVM = 0x5bbc,
};
constexpr size_t GIG_BAR_SIZE = 0x20000;

enum : uint32_t {
  GIG_CTRL_LRST = 0x00000008,
  GIG_CTRL_ASDE = 0x00000020,
  GIG_CTRL_SLU = 0x00000040,
  GIG_CTRL_FRCSPD = 0x00000800,
  GIG_CTRL_FRCDPLX = 0x00001000,
  GIG_CTRL_RST = 0x04000000,
  GIG_CTRL_PHY_RST = 0x80000000,
  GIG_STATUS_LU = 0x00000002,
  GIG_EERD_START = 0x00000001,
  GIG_EERD_DATA_SHIFT = 16,
  GIG_TCTL_EN = 0x00000002,
  GIG_TCTL_PSP = 0x00000008,        // pad short packets
  GIG_TCTL_CT = 0x0f << 4,          // collision threshold
  GIG_TCTL_COLD = 0x40 << 12,       // collision distance
  GIG_TCTL_CT_COLD_MASK = 0x003ffff0,
  GIG_RCTL_EN = 0x00000002,
  GIG_RCTL_UPE = 0x00000008,        // unicast promiscuous
  GIG_RCTL_MPE = 0x00000010,        // multicast promiscuous
  GIG_RCTL_BAM = 0x00008000,        // broadcast accept
  GIG_RCTL_BSIZE_MASK = 0x00030000,  // with BSEX clear: 00 = 2048-byte buffers
  GIG_RCTL_BSEX = 0x02000000,
  GIG_RCTL_SECRC = 0x04000000,      // strip the CRC
  GIG_FEXTNVM_BIT13 = 0x00002000,
  GIG_ICR_TXDW = 0x01,
  GIG_ICR_LSC = 0x04,
  GIG_ICR_RXO = 0x40,
  GIG_ICR_RXT0 = 0x80,
  GIG_ICR_UNEXPECTED = 0xffffff28,  // any cause but 0, 1, 2, 4, 6 and 7
  GIG_IRQ_CAUSES = GIG_ICR_TXDW | GIG_ICR_LSC | GIG_ICR_RXT0,
  GIG_RAH_AV = 0x80000000,
};

// EEPROM-read formats: where the done bit is and how far the word address
// is shifted, learnt at probe.
enum : uint32_t {
  GIG_EERD_DONE_NARROW = 0x02,
  GIG_EERD_ADDR_SHIFT_NARROW = 2,
  GIG_EERD_DONE_WIDE = 0x10,
  GIG_EERD_ADDR_SHIFT_WIDE = 8,
};

// Packet-buffer values written before the reset on GIG_PBSIZE_RST models.
constexpr uint32_t GIG_PBA_RESET = 8;
constexpr uint32_t GIG_PBS_RESET = 0x10;

// Model flags from the PCI id's driver data.
enum : uint32_t {
  GIG_PBSIZE_RST = 0x01,   // packet-buffer set-up before the reset
  GIG_FORCE_RXT0 = 0x02,   // every poll handles the receive-timer cause
  GIG_NO_PHY_RST = 0x04,   // no PHY reset in the reset sequence
  GIG_NO_ASDE = 0x08,      // no automatic speed detection
  GIG_FEXTNVM_13 = 0x10,   // open sets bit 13 of the model register
};

int gig_probe(pci_device* pci);
void gig_remove(pci_device* pci);
int gig_reset(ixq_nic* nic);
void gig_link_check(net_device* netdev);

}  // namespace zuvo
