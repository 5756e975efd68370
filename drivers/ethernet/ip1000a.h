// IP1000A PCI gigabit Ethernet controller: a 512-byte memory-mapped
// register window, 4-entry transmit and receive rings of linked 32-byte
// descriptors, the PHY bit-bashed through one byte register (whose top bits
// also report the link) and the station address in a word-addressed
// EEPROM behind a read command register. Interrupts stay off.
#pragma once

#include "core/dma.h"
#include "drivers/bus/mii_bit.h"
#include "drivers/bus/nvs.h"
#include "drivers/bus/pci.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t IP1000A_MODULE = 0xca;

constexpr size_t IP1000A_BAR_SIZE = 512;
constexpr unsigned int IP1000A_NUM_DESC = 4;
constexpr size_t IP1000A_DESC_LEN = 32;
constexpr size_t IP1000A_RING_LEN = IP1000A_NUM_DESC * IP1000A_DESC_LEN;
constexpr size_t IP1000A_RING_ALIGN = 8;
constexpr size_t IP1000A_RX_BUF_LEN = 1514;
constexpr uint32_t IP1000A_EEPROM_WORDS = 32;
constexpr uint32_t IP1000A_EEPROM_MAC = 16;  // word address

// Registers, offsets into the window.
enum : uint32_t {
  IP1000A_DMACTRL = 0x00,   // 16-bit
  IP1000A_TXLIST = 0x10,    // low, high at +4
  IP1000A_RXLIST = 0x1c,    // low, high at +4
  IP1000A_ASICCTRL = 0x30,
  IP1000A_EEDATA = 0x48,    // 16-bit
  IP1000A_EECTRL = 0x4a,    // 16-bit
  IP1000A_INTSTATUS = 0x5e, // 16-bit
  IP1000A_TXSTATUS = 0x60,
  IP1000A_MACCTRL = 0x6c,
  IP1000A_PHYCTRL = 0x76,   // 8-bit
  IP1000A_RXMODE = 0x88,    // 16-bit
};

enum : uint32_t {
  IP1000A_DMACTRL_RX_POLL = 0x0010,
  IP1000A_DMACTRL_TX_POLL = 0x1000,
  IP1000A_ASICCTRL_RESET = 0x00f90000,
  IP1000A_ASICCTRL_RESET_BUSY = 0x04000000,
  IP1000A_ASICCTRL_PHY_GIGABIT = 0x00000040,
  IP1000A_EECTRL_READ = 0x0200,
  IP1000A_EECTRL_BUSY = 0x8000,
  IP1000A_INT_TX_DONE = 0x0004,
  IP1000A_INT_LINK = 0x0100,
  IP1000A_INT_RX_DONE = 0x0400,
  IP1000A_MACCTRL_ON = 0x09000020,
  IP1000A_RXMODE_ON = 0x000f,
  IP1000A_PHYCTRL_MDC = 0x01,
  IP1000A_PHYCTRL_MDIO = 0x02,
  IP1000A_PHYCTRL_DRIVE = 0x04,
  IP1000A_PHYCTRL_LINK = 0xc0,
};

// Descriptor fields (byte offsets) and bits.
enum : size_t {
  IP1000A_DESC_NEXT = 0,      // 64-bit
  IP1000A_DESC_LENGTH = 8,    // 16-bit, received frame length
  IP1000A_DESC_ERRORS = 10,   // 8-bit
  IP1000A_DESC_FLAGS = 11,    // 8-bit
  IP1000A_DESC_ADDRESS = 16,  // 48-bit
  IP1000A_DESC_BUF_LEN = 22,  // 16-bit
};
enum : uint8_t {
  IP1000A_DESC_DONE = 0x80,
  IP1000A_DESC_ERROR_MASK = 0x3f,
  IP1000A_TX_POSTED = 0x01,
};
constexpr uint16_t IP1000A_DESC_INITIAL = 0x8141;  // bytes 10-11 at creation
constexpr uint32_t IP1000A_PHY_GBCR = 9;
constexpr uint16_t IP1000A_GBCR_1000FULL = 0x0200;

struct ip1000a_ring {
  uint32_t prod, cons;  // free-running
  uint8_t* desc;
  uint32_t reg;  // the ring-address register pair
  dma_mapping map;
};

struct ip1000a_nic {
  void* regs;
  nvs_device eeprom;
  mii_bit_basher mdio;
  mii_interface mii;
  ip1000a_ring tx;
  ip1000a_ring rx;
  io_buffer* rx_iobuf[IP1000A_NUM_DESC];
  io_buffer* tx_iobuf[IP1000A_NUM_DESC];
  dma_device* dma;
};

int ip1000a_reset(ip1000a_nic* nic);
int ip1000a_probe(pci_device* pci);
void ip1000a_remove(pci_device* pci);

}  // namespace zuvo
