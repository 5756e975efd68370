// DP83815 (10/100, 32-bit descriptors) and DP83820 (gigabit, 64-bit
// descriptors) PCI Ethernet controllers: 4-entry transmit and receive rings
// of linked descriptors, the MAC address in a three-wire serial EEPROM
// bit-bashed through one register, and a configuration register that
// reports the link. Transmit completions are taken in order from the net
// device's queue, so no transmit buffer is kept here.
#pragma once

#include "drivers/bus/pci.h"
#include "drivers/bus/spi_bit.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t DP83815_MODULE = 0x26;
constexpr size_t DP83815_WINDOW = 256;
constexpr uint32_t DP83815_RING_LEN = 4;
constexpr size_t DP83815_SLOT_LEN = 32;
constexpr size_t DP83815_RX_BUF_LEN = 1522;
constexpr size_t DP83815_FCS_LEN = 4;

// Model flags (driver data of the id table).
enum : uint32_t {
  DP83815_EEPROM_LSB_FIRST = 0x1,
  DP83815_MAC_SHIFTED = 0x2,
  DP83815_64BIT = 0x4,
  DP83815_GIGABIT_LINK = 0x8,
};

enum : uint32_t {
  DP83815_CR = 0x00,
  DP83815_CFG = 0x04,
  DP83815_MEAR = 0x08,
  DP83815_PTSCR = 0x0c,
  DP83815_ISR = 0x10,
  DP83815_IMR = 0x14,
  DP83815_IER = 0x18,
  DP83815_TXDP = 0x20,
  DP83815_TXCFG = 0x24,     // 0x28 on the 64-bit model
  DP83815_RXDP = 0x30,
  DP83815_RXCFG = 0x34,     // 0x38 on the 64-bit model
  DP83815_RFCR = 0x48,
  DP83815_RFDR = 0x4c,
};

enum : uint32_t {
  DP83815_CR_TXE = 0x01,
  DP83815_CR_RXE = 0x04,
  DP83815_CR_DISABLE = 0x30,
  DP83815_CR_RESET = 0x100,
  DP83815_CFG_LINK = 1u << 31,
  DP83815_ISR_RX = 1u << 1,
  DP83815_ISR_TX = 1u << 7,
  DP83815_CMDSTS_OWN = 1u << 31,
  DP83815_CMDSTS_INTR = 1u << 29,
  DP83815_CMDSTS_OK = 1u << 27,
  DP83815_CMDSTS_SIZE = 0xfff,
};

struct dp83815_ring {
  uint8_t* desc;
  uint32_t prod, cons;  // free-running
  uint32_t count;
  uint32_t reg;  // descriptor-pointer register
};

struct dp83815_nic {
  uint32_t flags;
  uint8_t* regs;
  spi_bit_basher eeprom_bus;
  spi_device eeprom;
  dp83815_ring tx;
  dp83815_ring rx;
  io_buffer* rx_iobuf[DP83815_RING_LEN];
  uint32_t cfg;
};

int dp83815_probe(pci_device* pci);
void dp83815_remove(pci_device* pci);

}  // namespace zuvo
