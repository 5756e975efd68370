// Davicom DM9100, DM9102, DM9009 and DM9132 PCI Ethernet controllers, an
// old-style driver run by the legacy NIC wrapper: one adapter at a time,
// port I/O, a 2-entry transmit ring sharing one buffer (which also holds
// the setup frame) and a 4-entry receive ring, the serial ROM and the PHY
// bit-bashed through one register.
#pragma once

#include "drivers/bus/legacy.h"
#include "drivers/bus/pci.h"

namespace zuvo {

constexpr unsigned int DAVICOM_NUM_TX = 2;
constexpr unsigned int DAVICOM_NUM_RX = 4;
constexpr size_t DAVICOM_DESC_LEN = 32;
constexpr size_t DAVICOM_BUF_LEN = 1536;
constexpr size_t DAVICOM_SETUP_LEN = 192;
constexpr uint32_t DAVICOM_FCS_LEN = 4;
constexpr unsigned int DAVICOM_SROM_WORDS = 16;
constexpr unsigned int DAVICOM_PHY = 1;

// Control and status registers, offsets from the I/O address.
enum : uint32_t {
  DAVICOM_CSR0 = 0x00,  // bus mode
  DAVICOM_CSR1 = 0x08,  // transmit poll demand
  DAVICOM_CSR2 = 0x10,  // receive poll demand
  DAVICOM_CSR3 = 0x18,  // receive ring address
  DAVICOM_CSR4 = 0x20,  // transmit ring address
  DAVICOM_CSR6 = 0x30,  // operation mode
  DAVICOM_CSR7 = 0x38,  // interrupt mask
  DAVICOM_CSR8 = 0x40,  // missed-frame counter
  DAVICOM_CSR9 = 0x48,  // serial ROM and MII management
};

enum : uint32_t {
  DAVICOM_CSR6_RX = 0x0002,
  DAVICOM_CSR6_TX = 0x2000,
  DAVICOM_OWN = 0x80000000,
  DAVICOM_RX_ERROR = 0x00008000,
  DAVICOM_RX_LENGTH_SHIFT = 16,
  DAVICOM_RX_LENGTH_MASK = 0x3fff,
  DAVICOM_TX_CONTROL = 0x61000000,  // chained, first and last segment
  DAVICOM_TX_KEEP = 0x003ff800,     // second-buffer size
  DAVICOM_SETUP_CONTROL = 0x090000c0,
  DAVICOM_RX_CONTROL = 0x01000600,  // chained, 1536-byte buffer
};

// Descriptor words (byte offsets).
enum : size_t {
  DAVICOM_DESC_STATUS = 0,
  DAVICOM_DESC_CONTROL = 4,
  DAVICOM_DESC_BUFFER = 8,
  DAVICOM_DESC_NEXT = 12,
};

int davicom_probe(legacy_nic* nic, void* hwdev);
void davicom_disable(legacy_nic* nic, void* hwdev);

}  // namespace zuvo
