// Intel 8255x Fast Ethernet controllers (and the 82562 parts built into
// chipsets), reached through their I/O BAR. The command unit runs a ring of
// four transmit command blocks; the receive unit fills four linked receive
// frame descriptors, each at the start of its receive buffer. The station
// address comes from a three-wire EEPROM bit-bashed through the EEPROM
// control register. Blocks and buffers are heap memory whose addresses go
// to the controller as they are.
#pragma once

#include "drivers/bus/pci.h"
#include "drivers/bus/spi_bit.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t EEPRO100_MODULE = 0x38;

constexpr unsigned int EEPRO100_NUM_TX = 4;
constexpr unsigned int EEPRO100_NUM_RX = 4;
constexpr size_t EEPRO100_RX_BUF_LEN = 1536;  // descriptor and frame
constexpr size_t EEPRO100_RFD_LEN = 16;
constexpr uint16_t EEPRO100_RFD_SIZE = 1518;  // frame room told to the controller
constexpr size_t EEPRO100_TCB_LEN = 40;
constexpr size_t EEPRO100_STATS_LEN = 68;

// I/O registers.
enum : uint32_t {
  EEPRO100_SCB_STATUS = 0x00,   // 16-bit; interrupt causes written back to acknowledge
  EEPRO100_SCB_COMMAND = 0x02,  // 8-bit command, 16-bit with the interrupt mask
  EEPRO100_SCB_POINTER = 0x04,  // 32-bit general pointer
  EEPRO100_PORT = 0x08,
  EEPRO100_EEPROM_CTL = 0x0e,
  EEPRO100_MDI_CTL = 0x10,
};

// Status register fields.
constexpr uint16_t EEPRO100_RU_STATUS_MASK = 0x003c;
constexpr unsigned int EEPRO100_RU_STATUS_SHIFT = 2;
constexpr uint16_t EEPRO100_CU_STATUS_MASK = 0x00c0;
constexpr uint16_t EEPRO100_POLL_MASK = 0xf3ff;

// Commands written to the command byte.
enum : uint8_t {
  EEPRO100_RU_START = 0x01,
  EEPRO100_RU_ADDR_LOAD = 0x06,
  EEPRO100_CU_START = 0x10,
  EEPRO100_CU_RESUME = 0x20,
  EEPRO100_CU_DUMPSTATS_ADDR = 0x40,
  EEPRO100_CU_ADDR_LOAD = 0x60,
};

constexpr uint16_t EEPRO100_IRQ_MASK_ALL = 0x0100;
constexpr uint16_t EEPRO100_IRQ_ENABLE = 0x0c00;

constexpr uint32_t EEPRO100_PORT_SELECTIVE_RESET = 2;
constexpr uint32_t EEPRO100_PORT_SOFTWARE_RESET = 0;

// EEPROM control lines.
enum : uint16_t {
  EEPRO100_EE_CLOCK = 0x0001,
  EEPRO100_EE_DATA_OUT = 0x0004,  // to the EEPROM
  EEPRO100_EE_DATA_IN = 0x0008,   // from the EEPROM
  EEPRO100_EE_SELECT = 0x4802,    // chip select with its enable bits
};

// EEPROM words.
enum : uint32_t {
  EEPRO100_EEPROM_MAC = 0,
  EEPRO100_EEPROM_PHY = 6,  // PHY address in bits 0-4, PHY type in bits 8-13
};

// MDI control.
constexpr uint32_t EEPRO100_MDI_READY = 0x10000000;
constexpr uint32_t EEPRO100_MDI_READ_REG23 = 0x08170000;
constexpr uint32_t EEPRO100_MDI_WRITE_REG23 = 0x04170000;
constexpr uint16_t EEPRO100_PHY_REG23_SET = 0x0422;

// Block commands and status.
constexpr uint16_t EEPRO100_CMD_IA_SETUP = 0x0001;
constexpr uint16_t EEPRO100_CMD_CONFIGURE = 0x4002;
constexpr uint16_t EEPRO100_CMD_TRANSMIT = 0x400c;  // flexible, suspend after
constexpr uint16_t EEPRO100_CMD_SUSPEND = 0x4000;
constexpr uint32_t EEPRO100_TX_TBD_WORD = 0x01208000;  // one buffer, threshold, end of frame
constexpr uint16_t EEPRO100_TX_UNDERRUN = 0x1000;
constexpr uint16_t EEPRO100_RFD_POSTED = 0xc000;  // end of list, suspend
constexpr uint16_t EEPRO100_RFD_OK = 0x2000;
constexpr uint16_t EEPRO100_RFD_STATUS_TEST = 0x2b11;
constexpr uint16_t EEPRO100_RFD_COUNT_MASK = 0x3fff;
constexpr uint32_t EEPRO100_NO_RBD = 0xffffffff;

// Byte offsets inside command blocks and receive frame descriptors.
enum : size_t {
  EEPRO100_BLK_STATUS = 0,
  EEPRO100_BLK_COMMAND = 2,
  EEPRO100_BLK_LINK = 4,
  EEPRO100_TCB_TBD_ARRAY = 8,
  EEPRO100_TCB_TBD_WORD = 12,
  EEPRO100_TCB_BUF_ADDR = 16,
  EEPRO100_TCB_BUF_SIZE = 20,
  EEPRO100_RFD_RBD = 8,
  EEPRO100_RFD_COUNT = 12,
  EEPRO100_RFD_SIZE_FIELD = 14,
  EEPRO100_IA_ADDRESS = 8,
  EEPRO100_CFG_BYTES = 8,
};
constexpr size_t EEPRO100_IA_LEN = 16;
constexpr size_t EEPRO100_CFG_LEN = 32;

// One transmit command block: the controller's 24 bytes, then the
// driver's own fields.
struct eepro100_tcb {
  uint8_t hw[24];
  io_buffer* iobuf;  // being sent; null when free
  eepro100_tcb* next;
};
static_assert(sizeof(eepro100_tcb) == EEPRO100_TCB_LEN || sizeof(void*) != 8);

struct eepro100_nic {
  uint16_t ioaddr;
  alignas(8) uint8_t stats[EEPRO100_STATS_LEN];  // the dump-counters target; nothing reads it
  uint16_t eeprom_phy;                // EEPROM word 6
  eepro100_tcb* tcbs;
  uint8_t* rfd[EEPRO100_NUM_RX];
  eepro100_tcb* tx_tail;  // queued last
  eepro100_tcb* tx_head;  // oldest awaiting completion
  io_buffer* rx_iobuf[EEPRO100_NUM_RX];
  int32_t rx_current;
  uint32_t cu_start;  // the next transmission starts the command unit
  spi_bit_basher spibit;
  spi_device eeprom;
};

int eepro100_probe(pci_device* pci);
void eepro100_remove(pci_device* pci);
void eepro100_reset(net_device* netdev);

}  // namespace zuvo
