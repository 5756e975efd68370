// Sundance ST201, D-Link DFE-530TXS and IC Plus IP100A PCI Ethernet
// controllers, an old-style driver run by the legacy NIC wrapper: one
// adapter at a time, port I/O, four receive descriptors and one transmit
// descriptor, the station address from the EEPROM through the chip's
// EEPROM control register, up to four PHYs on a bit-bashed MII, speed and
// duplex settled once at probe time.
#pragma once

#include "drivers/bus/legacy.h"
#include "drivers/bus/pci.h"

namespace zuvo {

constexpr unsigned int SUNDANCE_NUM_RX = 4;
constexpr size_t SUNDANCE_DESC_LEN = 16;
constexpr size_t SUNDANCE_BUF_LEN = 1536;
constexpr size_t SUNDANCE_TX_BUF_LEN = 3072;
constexpr unsigned int SUNDANCE_MAX_PHYS = 4;
constexpr unsigned int SUNDANCE_MTU = 1514;

// Registers, offsets from the I/O address; widths noted.
enum : uint32_t {
  SUNDANCE_TX_LIST = 0x04,         // 32
  SUNDANCE_RX_LIST = 0x10,         // 32
  SUNDANCE_RX_POLL_PERIOD = 0x16,  // 8
  SUNDANCE_DOWN_COUNTER = 0x18,    // 16
  SUNDANCE_DEBUG_CTRL = 0x1c,      // 8
  SUNDANCE_ASIC_CTRL = 0x30,       // 32 (16 for a forced interrupt)
  SUNDANCE_ASIC_CTRL_HI = 0x32,    // 16
  SUNDANCE_EEPROM_DATA = 0x34,     // 16
  SUNDANCE_EEPROM_CTRL = 0x36,     // 16
  SUNDANCE_TX_STATUS = 0x46,       // 16
  SUNDANCE_INTR_ENABLE = 0x4c,     // 16
  SUNDANCE_INTR_STATUS = 0x4e,     // 16
  SUNDANCE_MAC_CTRL0 = 0x50,       // 16
  SUNDANCE_MAC_CTRL1 = 0x52,       // 16
  SUNDANCE_STATION_ADDR = 0x54,    // 3 x 16
  SUNDANCE_MAX_FRAME = 0x5a,       // 16
  SUNDANCE_RX_MODE = 0x5c,         // 8
  SUNDANCE_MII_CTRL = 0x5e,        // 8
  SUNDANCE_MULTICAST = 0x60,       // 4 x 16
};

enum : uint32_t {
  SUNDANCE_ASIC_FIBRE = 0x80,
  SUNDANCE_ASIC_RESET_BUSY = 0x04000000,
  SUNDANCE_ASIC_RESET_ALL = 0x007f,  // in the high half
  SUNDANCE_ASIC_FORCE_IRQ = 0x0200,  // in the low half
  SUNDANCE_EEPROM_READ = 0x0200,
  SUNDANCE_EEPROM_BUSY = 0x8000,
  SUNDANCE_MAC0_FULL_DUPLEX = 0x0020,
  SUNDANCE_MAC0_FLOW_CONTROL = 0x0100,
  SUNDANCE_MAC1_TX_ENABLE = 0x0100,
  SUNDANCE_MAC1_TX_DISABLE = 0x0200,
  SUNDANCE_MAC1_RX_ENABLE = 0x0800,
  SUNDANCE_MAC1_STOP_ALL = 0x1240,
  SUNDANCE_MII_CLOCK = 0x01,
  SUNDANCE_MII_DATA = 0x02,
  SUNDANCE_MII_DRIVE = 0x04,

  SUNDANCE_RX_DONE = 0x8000,
  SUNDANCE_RX_LENGTH_MASK = 0x1fff,
  SUNDANCE_RX_ERRORS = 0x001f4000,
  SUNDANCE_TX_DONE = 0x10000,
  SUNDANCE_LAST_FRAG = 0x80000000,
  SUNDANCE_INTR_MASK = 0xfa39,
  SUNDANCE_INTR_ENABLED = 0x05c6,
  SUNDANCE_INTR_RX_ACK = 0x01c6,
};

// Descriptor words (byte offsets).
enum : size_t {
  SUNDANCE_DESC_NEXT = 0,
  SUNDANCE_DESC_STATUS = 4,
  SUNDANCE_DESC_ADDR = 8,
  SUNDANCE_DESC_LENGTH = 12,
};

// The media setting: "autosense", or a forced mode ("100mbps_fd" or "4",
// "100mbps_hd" or "3", "10mbps_fd" or "2", "10mbps_hd" or "1"), compared
// without regard to case.
extern const char* sundance_media;

int sundance_probe(legacy_nic* nic, void* hwdev);
void sundance_disable(legacy_nic* nic, void* hwdev);

}  // namespace zuvo
