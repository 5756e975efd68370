// Intel X710, XL710, XXV710 and X722 40-gigabit controllers: the physical
// function's driver, whose firmware owns the switch. The driver finds its
// VSI through admin commands, programs one transmit and one receive queue
// through the queue-context registers and moves frames through two rings.
// The data path is shared with the virtual-function driver.
#pragma once

#include "core/dma.h"
#include "core/errors.h"
#include "core/iobuf.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/pcicap.h"
#include "drivers/ethernet/fortygig_admin.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr size_t FORTYGIG_BAR_SIZE = 0x200000;
constexpr size_t FORTYGIG_PRIV_LEN = 1024;
constexpr size_t FORTYGIG_RING_LEN = 1024;
constexpr size_t FORTYGIG_RING_ALIGN = 256;
constexpr unsigned int FORTYGIG_NUM_TX = 64;
constexpr unsigned int FORTYGIG_NUM_RX = 32;
constexpr size_t FORTYGIG_TX_DESC_LEN = 16;
constexpr size_t FORTYGIG_RX_DESC_LEN = 32;
constexpr unsigned int FORTYGIG_TX_MAX_FILL = 63;
constexpr unsigned int FORTYGIG_RX_FILL = 16;
constexpr unsigned int FORTYGIG_CONTEXT_WAIT = 100;   // polls, 1 ms apart
constexpr unsigned int FORTYGIG_DISABLE_WAIT = 1000;  // polls, 1 ms apart
constexpr unsigned int FORTYGIG_RESET_DELAY_MS = 100;

// Physical-function registers (32-bit, BAR 0).
enum : uint32_t {
  FORTYGIG_INT_DYN_CTL0 = 0x038480,
  FORTYGIG_INT_LNKLST0 = 0x038500,
  FORTYGIG_INT_ICR0_ENA = 0x038800,
  FORTYGIG_QINT_RQCTL = 0x03a000,  // + 4q
  FORTYGIG_QINT_TQCTL = 0x03c000,  // + 4q
  FORTYGIG_PFGEN_CTRL = 0x092400,
  FORTYGIG_PF_FUNC_RID = 0x09c000,
  FORTYGIG_CONTEXT_DATA = 0x10c100,  // + 0x80 n, n = 0..3
  FORTYGIG_CONTEXT_CTL = 0x10c300,
  FORTYGIG_CONTEXT_STAT = 0x10c380,
  FORTYGIG_QTX_ENA = 0x100000,   // + 4q
  FORTYGIG_QTX_CTL = 0x104000,   // + 4q
  FORTYGIG_QTX_TAIL = 0x108000,  // + 4q
  FORTYGIG_QRX_ENA = 0x120000,   // + 4q
  FORTYGIG_QRX_TAIL = 0x128000,  // + 4q
  FORTYGIG_RXCTL0 = 0x12a500,
  FORTYGIG_PF_LAN_QALLOC = 0x1c0400,
  FORTYGIG_PF_PORT = 0x1c0480,
  FORTYGIG_PORT_SAL = 0x1e2120,
  FORTYGIG_PORT_SAH = 0x1e2140,
  FORTYGIG_PERM_SAL = 0x1e4440,
  FORTYGIG_PERM_SAH = 0x1e44c0,
  FORTYGIG_QTX_HEAD = 0x0e4000,  // + 4q
  FORTYGIG_PREQ_DIS = 0x0e6500,  // + 4 (a >> 7)
};
constexpr uint32_t FORTYGIG_PFGEN_CTRL_RESET = 0x1;
constexpr uint32_t FORTYGIG_INT_DYN_ENABLE = 0x1;
constexpr uint32_t FORTYGIG_ICR0_ADMINQ = 0x40000000;
constexpr uint32_t FORTYGIG_QINT_RQCTL_VALUE = 0x48000000;  // cause enabled, next is transmit queue q
constexpr uint32_t FORTYGIG_QINT_TQCTL_VALUE = 0x47ff0000;  // cause enabled, end of list
constexpr uint32_t FORTYGIG_CONTEXT_TX = 0x8000;
constexpr uint32_t FORTYGIG_CONTEXT_WRITE = 0x20000;
constexpr uint32_t FORTYGIG_CONTEXT_DONE = 0x1;
constexpr uint32_t FORTYGIG_QENA_REQ = 0x1;
constexpr uint32_t FORTYGIG_QENA_STAT = 0x4;
constexpr uint32_t FORTYGIG_QTX_CTL_PF = 0x2;
constexpr uint32_t FORTYGIG_PREQ_SET = 0x40000000;
constexpr uint32_t FORTYGIG_PREQ_CLEAR = 0x80000000;
constexpr uint32_t FORTYGIG_RXCTL0_PXE = 0x1;

// Admin commands of the physical function.
enum : uint16_t {
  FORTYGIG_AQC_CLEAR_PXE = 0x0110,
  FORTYGIG_AQC_SWITCH_CONFIG = 0x0200,
  FORTYGIG_AQC_VSI_PARAMS = 0x0212,
  FORTYGIG_AQC_PROMISC = 0x0254,
  FORTYGIG_AQC_RESTART_AN = 0x0605,
};
constexpr uint8_t FORTYGIG_ELEMENT_VSI = 0x13;
constexpr uint16_t FORTYGIG_PROMISC_ALL = 0x17;  // unicast, multicast, broadcast, VLAN
constexpr size_t FORTYGIG_SWITCH_CONFIG_LEN = 32;
constexpr size_t FORTYGIG_VSI_PARAMS_LEN = 128;

// Transmit descriptor.
constexpr uint32_t FORTYGIG_TX_CMD = 0x70;  // data, end of packet, report status, insert CRC
constexpr uint32_t FORTYGIG_TX_DONE = 0x1;
// Receive descriptor write-back.
constexpr uint32_t FORTYGIG_RX_DONE = 0x1;
constexpr uint32_t FORTYGIG_RX_VLAN = 0x4;
constexpr uint32_t FORTYGIG_RX_ERROR = 0x80000;

struct fortygig_ring {
  uint8_t* desc;
  dma_mapping map;
  uint32_t prod;
  uint32_t cons;
  uint32_t enable_reg;
  uint32_t tail_reg;
  size_t len;
  int (*context)(fortygig_nic* nic, uint64_t address);
};

struct fortygig_nic {
  void* regs;
  dma_device* dma;
  size_t rx_buf_len;
  uint32_t pf;
  uint32_t base;
  uint32_t port;
  uint32_t queue;
  uint32_t vsi;
  uint32_t qset;
  uint32_t intr;
  uint32_t exp;
  pci_msix msix;
  uint32_t msix_target;
  dma_mapping msix_map;
  fortygig_admin_queue send;
  fortygig_admin_queue recv;
  // The virtual function's handler of messages from the physical function.
  void (*message)(net_device* netdev, const uint8_t* desc, const uint8_t* buf);
  uint32_t vf_pending;
  uint32_t vf_status;
  uint8_t vf_reply[FORTYGIG_AQ_BUF_LEN];
  fortygig_ring tx;
  fortygig_ring rx;
  io_buffer* rx_iobuf[FORTYGIG_NUM_RX];
};
static_assert(sizeof(fortygig_nic) <= FORTYGIG_PRIV_LEN);

inline uint32_t fortygig_read(fortygig_nic* nic, uint32_t reg) { return readl(io_at(nic->regs, reg)); }
inline void fortygig_write(fortygig_nic* nic, uint32_t reg, uint32_t v) {
  writel(v, io_at(nic->regs, reg));
}
inline int fortygig_err(uint32_t base) { return error(base, MC_DRIVER, FORTYGIG_MODULE); }

int fortygig_probe(pci_device* pci);
void fortygig_remove(pci_device* pci);
int fortygig_link_check(net_device* netdev);

// The data path shared with the virtual function.
int fortygig_ring_create(fortygig_nic* nic, fortygig_ring* ring);
void fortygig_ring_free(fortygig_nic* nic, fortygig_ring* ring);
void fortygig_refill_rx(fortygig_nic* nic);
void fortygig_empty_rx(fortygig_nic* nic);
int fortygig_transmit(net_device* netdev, io_buffer* iobuf);
void fortygig_poll(net_device* netdev);

}  // namespace zuvo
