// SiS 900 and SiS 7016 PCI Ethernet controllers, an old-style driver run by
// the legacy NIC wrapper: one adapter at a time, port I/O, one transmit and
// four receive descriptors, the serial EEPROM and the PHYs bit-bashed
// through one register, the link mode read through a per-PHY routine.
#pragma once

#include "drivers/bus/legacy.h"
#include "drivers/bus/pci.h"

namespace zuvo {

constexpr unsigned int SIS900_NUM_RX = 4;
constexpr size_t SIS900_DESC_LEN = 12;
constexpr size_t SIS900_BUF_LEN = 1536;
constexpr uint32_t SIS900_FCS_LEN = 4;

// Registers, offsets from the I/O address (all 32-bit).
enum : uint32_t {
  SIS900_CR = 0x00,     // command
  SIS900_CFG = 0x04,    // configuration
  SIS900_MEAR = 0x08,   // EEPROM and MII access
  SIS900_ISR = 0x10,    // interrupt status, cleared by reading
  SIS900_IMR = 0x14,    // interrupt mask
  SIS900_IER = 0x18,    // interrupt enable
  SIS900_TXDP = 0x20,   // transmit descriptor pointer
  SIS900_TXCFG = 0x24,  // transmit configuration
  SIS900_RXDP = 0x30,   // receive descriptor pointer
  SIS900_RXCFG = 0x34,  // receive configuration
  SIS900_RFCR = 0x48,   // receive filter control
  SIS900_RFDR = 0x4c,   // receive filter data
};

enum : uint32_t {
  SIS900_CR_TXE = 0x001,
  SIS900_CR_TXD = 0x002,
  SIS900_CR_RXE = 0x004,
  SIS900_CR_RXD = 0x008,
  SIS900_CR_TXRESET = 0x010,
  SIS900_CR_RXRESET = 0x020,
  SIS900_CR_RESET = 0x100,
  SIS900_CR_REV84 = 0x200,
  SIS900_CR_RELOAD = 0x400,

  SIS900_ISR_TXRESET_DONE = 0x01000000,
  SIS900_ISR_RXRESET_DONE = 0x02000000,

  SIS900_RFCR_ENABLE = 0x80000000,
  SIS900_RFCR_ADDR_SHIFT = 16,
  SIS900_RFCR_ACCEPT_ALL = 0xe0000000,  // enabled, all broadcast and multicast

  SIS900_MEAR_EEDI = 0x001,  // to the EEPROM
  SIS900_MEAR_EEDO = 0x002,  // from the EEPROM
  SIS900_MEAR_EECLK = 0x004,
  SIS900_MEAR_EECS = 0x008,
  SIS900_MEAR_MDIO = 0x010,
  SIS900_MEAR_MDDIR = 0x020,  // the controller drives MDIO
  SIS900_MEAR_MDC = 0x040,
  SIS900_MEAR_EEGNT = 0x100,
  SIS900_MEAR_EEDONE = 0x200,
  SIS900_MEAR_EEREQ = 0x400,

  SIS900_OWN = 0x80000000,
  SIS900_SIZE_MASK = 0xfff,
  SIS900_RX_ERRORS = 0x067c0000,
  SIS900_TX_ERRORS = 0x06200000,
  SIS900_IMR_ENABLED = 0x00010725,
  SIS900_CFG_EDB = 0x2000,
};

// Descriptor words (byte offsets).
enum : size_t {
  SIS900_DESC_LINK = 0,
  SIS900_DESC_STATUS = 4,
  SIS900_DESC_BUFFER = 8,
};

// A PHY the driver knows: identifier words 2 and 3 (the revision nibble
// of word 3 cleared) and the routine that reads its link mode, giving the
// speed (10, 100, or 1 for a home network) and duplex (1 half, 2 full).
struct sis900_phy {
  const char* name;
  uint16_t id2, id3;
  void (*read_mode)(legacy_nic* nic, unsigned int phy, int* speed, int* duplex);
};

int sis900_probe(legacy_nic* nic, void* hwdev);
void sis900_disable(legacy_nic* nic, void* hwdev);

}  // namespace zuvo
