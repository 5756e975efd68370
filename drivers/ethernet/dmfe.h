// Davicom DM9100, DM9102, DM9009 and DM9132, the second old-style driver
// for these controllers (its PCI records follow the first driver's, which
// therefore binds them): 16 transmit and 32 receive descriptors, media
// from the serial ROM, the DM9132's PHY through a port window and the
// others' bit-bashed through CSR9.
#pragma once

#include "drivers/bus/legacy.h"
#include "drivers/bus/pci.h"

namespace zuvo {

constexpr unsigned int DMFE_NUM_TX = 16;
constexpr unsigned int DMFE_NUM_RX = 32;
constexpr size_t DMFE_DESC_LEN = 32;
constexpr size_t DMFE_RX_SLOT = 1568;
constexpr size_t DMFE_TX_BUF = 1536;
constexpr size_t DMFE_SETUP_LEN = 192;
constexpr uint32_t DMFE_FCS_LEN = 4;
constexpr unsigned int DMFE_SROM_WORDS = 64;
constexpr unsigned int DMFE_PHY = 1;

// Registers beyond the first driver's, offsets from the I/O address.
enum : uint32_t {
  DMFE_CSR0 = 0x00,
  DMFE_CSR1 = 0x08,
  DMFE_CSR2 = 0x10,
  DMFE_CSR3 = 0x18,
  DMFE_CSR4 = 0x20,
  DMFE_CSR6 = 0x30,
  DMFE_CSR7 = 0x38,
  DMFE_CSR9 = 0x48,
  DMFE_CSR12 = 0x60,  // general-purpose port
  DMFE_CSR15 = 0x78,
  DMFE_PHY_WINDOW = 0x80,  // DM9132: PHY register r as a 16-bit port at + 4r
};

enum : uint32_t {
  DMFE_OWN = 0x80000000,
  DMFE_RX_ERROR = 0x00008000,
  DMFE_RX_FIRST = 0x00000200,
  DMFE_RX_LAST = 0x00000100,
  DMFE_RX_CONTROL = 0x01000600,
  DMFE_TX_INIT = 0x81000000,
  DMFE_TX_CONTROL = 0xe1000000,
  DMFE_SETUP_CONTROL = 0x890000c0,
  DMFE_CSR7_MASK = 0x000180c1,
  DMFE_CSR6_START = 0x00042002,
};

// Media mode (serial-ROM coding): speed and duplex, or autonegotiation.
enum : uint8_t {
  DMFE_10MHF = 0,
  DMFE_100MHF = 1,
  DMFE_10MFD = 4,
  DMFE_100MFD = 5,
  DMFE_AUTO = 8,
};

int dmfe_probe(legacy_nic* nic, void* hwdev);
void dmfe_disable(legacy_nic* nic, void* hwdev);
extern pci_driver dmfe_driver;

}  // namespace zuvo
