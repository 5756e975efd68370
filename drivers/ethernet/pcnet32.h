// pcnet32 PCI Ethernet controllers. Every control and status register (CSR)
// and bus configuration register (BCR) is reached through an address
// register and a data port, with 16-bit or 32-bit port accesses; the mode is
// detected at probe. The controller reads an initialisation block and walks
// a 16-entry transmit ring and a 32-entry receive ring of 16-byte
// descriptors. Rings and buffers are heap memory whose addresses go to the
// controller as they are.
#pragma once

#include "drivers/bus/pci.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t PCNET32_MODULE = 0x3e;

constexpr unsigned int PCNET32_NUM_TX = 16;
constexpr unsigned int PCNET32_NUM_RX = 32;
constexpr size_t PCNET32_DESC_LEN = 16;
constexpr size_t PCNET32_RING_ALIGN = 16;
constexpr size_t PCNET32_RX_BUF_LEN = 1536;
// Frames one poll hands up at most. The stack frees them only after the
// poll, when fresh buffers already fill their slots: a full ring then costs
// its own buffers and this many more, not twice the ring.
constexpr unsigned int PCNET32_RX_BUDGET = 8;
constexpr size_t PCNET32_INIT_BLOCK_LEN = 28;
constexpr size_t PCNET32_FCS_LEN = 4;

// Port offsets from the I/O base.
enum : uint32_t {
  PCNET32_APROM = 0x00,  // station address PROM, 6 bytes
  PCNET32_RDP = 0x10,    // CSR data
  PCNET32_WIO_RAP = 0x12,
  PCNET32_WIO_RESET = 0x14,
  PCNET32_WIO_BDP = 0x16,
  PCNET32_DWIO_RAP = 0x14,
  PCNET32_DWIO_RESET = 0x18,
  PCNET32_DWIO_BDP = 0x1c,
};

// CSR0 bits.
enum : uint16_t {
  PCNET32_CSR0_INIT = 0x0001,
  PCNET32_CSR0_START = 0x0002,
  PCNET32_CSR0_STOP = 0x0004,
  PCNET32_CSR0_TDMD = 0x0008,
  PCNET32_CSR0_INTEN = 0x0040,
  PCNET32_CSR0_IDON = 0x0100,
  PCNET32_CSR0_TINT = 0x0200,
  PCNET32_CSR0_RINT = 0x0400,
};

// Descriptor fields (byte offsets) and status bits.
enum : size_t {
  PCNET32_DESC_ADDR = 0,
  PCNET32_DESC_BCNT = 4,
  PCNET32_DESC_STATUS = 6,
  PCNET32_DESC_MISC = 8,  // receive: message length
  PCNET32_DESC_RESERVED = 12,
};
enum : uint16_t {
  PCNET32_DESC_OWN = 0x8000,
  PCNET32_DESC_ERR = 0x4000,
  PCNET32_TX_POSTED = 0x8300,  // owned, start and end of packet
  PCNET32_RX_BCNT = 0xfa00,    // -1536
};
constexpr uint32_t PCNET32_RX_MSG_LEN_MASK = 0xfff;

// Initialisation block fields (byte offsets).
enum : size_t {
  PCNET32_IB_MODE = 0,
  PCNET32_IB_RLEN_TLEN = 2,
  PCNET32_IB_PADR = 4,
  PCNET32_IB_LADRF = 12,
  PCNET32_IB_RDRA = 20,
  PCNET32_IB_TDRA = 24,
};
constexpr uint16_t PCNET32_RING_LENGTHS = 0x4050;  // 16 transmit, 32 receive

// Options and flags.
enum : uint32_t {
  PCNET32_OPT_PORT = 0x03,
  PCNET32_OPT_ASEL = 0x04,
  PCNET32_FLAG_MII = 0x01,
  PCNET32_FLAG_BCR9 = 0x02,
};

// Register access in one port width; every routine takes the I/O base.
struct pcnet32_access {
  uint16_t (*read_csr)(uint16_t base, uint32_t index);
  void (*write_csr)(uint16_t base, uint32_t index, uint16_t value);
  uint16_t (*read_bcr)(uint16_t base, uint32_t index);
  void (*write_bcr)(uint16_t base, uint32_t index, uint16_t value);
  uint16_t (*read_rap)(uint16_t base);
  void (*write_rap)(uint16_t base, uint16_t value);
  uint16_t (*reset)(uint16_t base);
};

extern const pcnet32_access pcnet32_wio;
extern const pcnet32_access pcnet32_dwio;

struct pcnet32_private {
  alignas(8) uint8_t init_block[PCNET32_INIT_BLOCK_LEN];  // read by the controller
  io_buffer* rx_iobuf[PCNET32_NUM_RX];
  io_buffer* tx_iobuf[PCNET32_NUM_TX];
  uint8_t* rx_ring;
  uint8_t* tx_ring;
  uint32_t rx_current;
  uint32_t tx_current;
  uint32_t tx_dirty;
  uint32_t tx_fill;
  pci_device* pci;
  net_device* netdev;
  const pcnet32_access* access;
  uint16_t ioaddr;
  uint32_t options;
  uint32_t flags;
  uint16_t chip_version;
  uint8_t irq_enabled;
  uint8_t rx_backlog;  // the last poll stopped at its budget
};

int pcnet32_probe(pci_device* pci);
void pcnet32_remove(pci_device* pci);
uint16_t pcnet32_mii_read(pcnet32_private* priv, unsigned int phy, unsigned int reg);

}  // namespace zuvo
