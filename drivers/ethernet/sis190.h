// SiS 190/191 gigabit Ethernet: a 128-byte memory window, rings of eight
// 16-byte descriptors each way given to the controller by processor
// address, a station address from the controller's EEPROM or from the CMOS
// memory behind the SiS south bridge, and PHYs found by scanning the MII
// bus behind the MII control register.
#pragma once

#include "core/iobuf.h"
#include "core/list.h"
#include "drivers/bus/mii.h"
#include "drivers/bus/pci.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t SIS190_MODULE = 0x52;

constexpr size_t SIS190_BAR_SIZE = 128;
constexpr unsigned int SIS190_RING = 8;
constexpr size_t SIS190_DESC_LEN = 16;
constexpr size_t SIS190_RING_BYTES = SIS190_RING * SIS190_DESC_LEN;
constexpr size_t SIS190_RING_ALIGN = 256;
constexpr size_t SIS190_RX_BUF_LEN = 1536;
constexpr size_t SIS190_FCS_LEN = 4;
constexpr size_t SIS190_MIN_LEN = 60;
constexpr unsigned int SIS190_CLOSE_TRIES = 100;

// Registers.
enum : uint32_t {
  SIS190_TX_CONTROL = 0x00,
  SIS190_TX_RING = 0x04,
  SIS190_RX_CONTROL = 0x10,
  SIS190_RX_RING = 0x14,
  SIS190_INTR_STATUS = 0x20,
  SIS190_INTR_MASK = 0x24,
  SIS190_INTR_CONTROL = 0x28,
  SIS190_EEPROM_CONTROL = 0x38,
  SIS190_EEPROM_INTERFACE = 0x3c,
  SIS190_STATION_CONTROL = 0x40,
  SIS190_MII_CONTROL = 0x44,
  SIS190_TX_MAC_CONTROL = 0x50,
  SIS190_RGMII_DELAY = 0x58,
  SIS190_RX_MAC_CONTROL = 0x60,  // 16-bit
  SIS190_STATION_ADDR = 0x62,     // six bytes
  SIS190_MCAST_HASH0 = 0x68,
  SIS190_MCAST_HASH1 = 0x6c,
  SIS190_AUX0 = 0x70,
  SIS190_AUX1 = 0x74,
};

constexpr uint32_t SIS190_SOFT_RESET = 0x8000;
constexpr uint32_t SIS190_TX_STOPPED = 0x1a00;
constexpr uint32_t SIS190_TX_RUN = 0x1a01;
constexpr uint32_t SIS190_TX_POLL = 0x1a11;
constexpr uint32_t SIS190_RX_STOPPED = 0x1a00;
constexpr uint32_t SIS190_RX_RUN = 0x1a1d;
constexpr uint32_t SIS190_INTR_LINK = 1u << 16;
constexpr uint32_t SIS190_INTR_RX = 1u << 6;
constexpr uint32_t SIS190_INTR_TX = 1u << 2;
constexpr uint32_t SIS190_INTR_ENABLE = 0x000100d7;
constexpr uint32_t SIS190_EEPROM_PRESENT = 0x2;

// Descriptor words.
enum : uint32_t { SIS190_DESC_SIZE = 0, SIS190_DESC_STATUS = 4, SIS190_DESC_ADDR = 8,
                  SIS190_DESC_BUFSIZE = 12 };
constexpr uint32_t SIS190_OWN = 0x80000000;
constexpr uint32_t SIS190_RING_END = 0x80000000;
constexpr uint32_t SIS190_RX_GIVE = 0xc0000000;
constexpr uint32_t SIS190_TX_GIVE = 0xc0230000;
constexpr uint32_t SIS190_TX_ERRORS = 0x000f0000;

// Feature bits.
enum : uint32_t { SIS190_F_RGMII = 0x1, SIS190_F_88E1111 = 0x2, SIS190_F_BCM5461 = 0x4 };

struct sis190_phy {
  list_links list;
  uint32_t address;
  uint16_t id[2];  // identifier words 2 and 3
  uint16_t status;
  bool known;
};

struct sis190_state {
  void* regs;
  pci_device* pci;
  net_device* netdev;
  uint32_t rx_next, rx_refill;  // next to read, next to refill
  uint32_t tx_next, tx_done;  // next to use, next to complete
  uint8_t* rx_ring;
  uint32_t rx_bus;
  uint8_t* tx_ring;
  uint32_t tx_bus;
  io_buffer* rx_iobuf[SIS190_RING];
  io_buffer* tx_iobuf[SIS190_RING];
  uint32_t phy_address;
  mdio_bus mdio;  // operations reach the state through it
  mii_interface mii;
  list_links phys;
  uint32_t features;
};

int sis190_probe(pci_device* pci);
void sis190_remove(pci_device* pci);
uint16_t sis190_mdio_read(void* regs, uint32_t phy, uint32_t reg);
void sis190_mdio_write(void* regs, uint32_t phy, uint32_t reg, uint16_t value);
uint16_t sis190_mdio_read_latched(void* regs, uint32_t phy);
uint16_t sis190_eeprom_read(void* regs, uint32_t address);

}  // namespace zuvo
