// Winbond W89C840 and Compex RL100ATX PCI Ethernet controllers, an
// old-style driver run by the legacy NIC wrapper: one adapter at a time,
// port I/O, two receive and two transmit descriptors in rings, the whole
// serial EEPROM and up to four PHYs bit-bashed through one register. No
// interrupts.
#pragma once

#include "drivers/bus/legacy.h"
#include "drivers/bus/pci.h"

namespace zuvo {

constexpr unsigned int W840_NUM_RX = 2;
constexpr unsigned int W840_NUM_TX = 2;
constexpr size_t W840_DESC_LEN = 16;
constexpr size_t W840_BUF_LEN = 1536;
constexpr uint32_t W840_FCS_LEN = 4;
constexpr unsigned int W840_EEPROM_WORDS = 64;
constexpr unsigned int W840_MAX_PHYS = 4;

// Registers, offsets from the I/O address (32-bit unless noted).
enum : uint32_t {
  W840_BUS_CONFIG = 0x00,
  W840_TX_DEMAND = 0x04,
  W840_RX_DEMAND = 0x08,
  W840_RX_RING = 0x0c,
  W840_TX_RING = 0x10,
  W840_NET_CONFIG = 0x18,
  W840_EE_MII = 0x24,
  W840_MULTICAST0 = 0x38,
  W840_MULTICAST1 = 0x3c,
  W840_STATION = 0x40,  // six byte registers
};

enum : uint32_t {
  W840_BUS_RESET = 0x1,
  W840_BUS_OPERATING = 0xe010,
  W840_NET_INITIAL = 0x20022002,
  W840_NET_FULL_DUPLEX = 0x200,
  W840_NET_STOP = 0xffffdf05,  // kept on disable: transmitter and receiver off

  W840_EE_SELECT = 0x801,
  W840_EE_CLOCK = 0x002,
  W840_EE_WRITE = 0x004,  // data to the EEPROM
  W840_EE_READ = 0x008,   // data from the EEPROM
  W840_MII_CLOCK = 0x10000,
  W840_MII_WRITE = 0x20000,
  W840_MII_DRIVE = 0x40000,
  W840_MII_READ = 0x80000,

  W840_OWN = 0x80000000,
  W840_END_OF_RING = 0x02000000,
  W840_LAST_SEGMENT = 0x20000000,
  W840_FIRST_SEGMENT = 0x40000000,
  W840_IRQ_ON_DONE = 0x80000000,
  W840_RX_FIRST_LAST = 0x300,
  W840_RX_ERROR = 0x8000,
  W840_RX_BAD = 0x38000000,
  W840_RX_LENGTH_SHIFT = 16,
  W840_RX_LENGTH_MASK = 0x7ff,
};

// Descriptor words (byte offsets).
enum : size_t {
  W840_DESC_STATUS = 0,
  W840_DESC_CONTROL = 4,
  W840_DESC_BUFFER1 = 8,
  W840_DESC_BUFFER2 = 12,  // or the next descriptor
};

int w840_probe(legacy_nic* nic, void* hwdev);
void w840_disable(legacy_nic* nic, void* hwdev);

}  // namespace zuvo
