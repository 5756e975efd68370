// ThunderLAN (TLAN) PCI adapters (Compaq Netelligent and NetFlex-3, Olicom
// OC-2183/2325/2326), an old-style driver run by the legacy NIC wrapper:
// one adapter at a time, port I/O with the chip's internal registers behind
// an address/data window, the station address from a two-wire EEPROM and
// the PHY through a bit-banged MII, both on the serial I/O byte, and frames
// through two transmit and four receive lists of 88 bytes.
#pragma once

#include "drivers/bus/legacy.h"
#include "drivers/bus/pci.h"

namespace zuvo {

constexpr size_t TLAN_LIST_LEN = 88;
constexpr unsigned int TLAN_TX_LISTS = 2;
constexpr unsigned int TLAN_RX_LISTS = 4;
constexpr size_t TLAN_BUF_LEN = 1600;
constexpr uint16_t TLAN_RX_FRAME_SIZE = 0x640;

// I/O offsets.
enum : uint32_t {
  TLAN_HOST_CMD = 0,
  TLAN_CH_PARM = 4,
  TLAN_DIO_ADR = 8,
  TLAN_HOST_INT = 10,
  TLAN_DIO_DATA = 12,
};

// Host command bits.
enum : uint32_t {
  TLAN_HC_GO = 0x80000000,
  TLAN_HC_ACK = 0x20000000,
  TLAN_HC_RT = 0x00080000,  // the receive channel
  TLAN_HC_AD_RST = 0x00008000,
  TLAN_HC_INT_OFF = 0x00000800,
};

// Internal registers.
enum : uint16_t {
  TLAN_NET_CMD = 0x00,
  TLAN_NET_SIO = 0x01,
  TLAN_NET_MASK = 0x03,
  TLAN_NET_CONFIG = 0x04,
  TLAN_DEF_REVISION = 0x0c,
  TLAN_AREG_0 = 0x10,
  TLAN_HASH_1 = 0x28,
  TLAN_HASH_2 = 0x2c,
  TLAN_BSIZE = 0x43,
  TLAN_LED = 0x44,
  TLAN_MAX_RX = 0x46,
  TLAN_INT_DIS = 0x48,
};

// Serial I/O byte: the MII and the EEPROM.
enum : uint8_t {
  TLAN_SIO_MINTEN = 0x80,
  TLAN_SIO_ECLOK = 0x40,
  TLAN_SIO_ETXEN = 0x20,
  TLAN_SIO_EDATA = 0x10,
  TLAN_SIO_NMRST = 0x08,
  TLAN_SIO_MCLK = 0x04,
  TLAN_SIO_MTXEN = 0x02,
  TLAN_SIO_MDATA = 0x01,
};

// List fields and status values.
enum : size_t { TLAN_L_FORWARD = 0, TLAN_L_STATUS = 4, TLAN_L_SIZE = 6, TLAN_L_BUFFER = 8 };
enum : uint16_t {
  TLAN_CSTAT_UNUSED = 0x8000,
  TLAN_CSTAT_FRM_CMP = 0x4000,
  TLAN_CSTAT_READY = 0x3000,
  TLAN_CSTAT_EOC = 0x0800,
};
constexpr uint32_t TLAN_LAST_BUFFER = 0x80000000u;

// Board flags.
enum : uint8_t {
  TLAN_ADAPTER_UNMANAGED_PHY = 0x01,
  TLAN_ADAPTER_BIT_RATE_PHY = 0x02,
  TLAN_ADAPTER_USE_INTERN_10 = 0x04,
  TLAN_ADAPTER_ACTIVITY_LED = 0x08,
};

struct tlan_board {
  const char* name;
  unsigned int index;
  uint32_t id;  // device id << 16 | vendor id
  uint8_t flags;
  uint8_t ee_addr;
};
extern const tlan_board tlan_boards[];

// 0 on success, 1 when no PHY acknowledged (value 0xffff).
int tlan_mii_read(uint16_t phy, uint16_t reg, uint16_t* value);
void tlan_mii_write(uint16_t phy, uint16_t reg, uint16_t value);
int tlan_probe(legacy_nic* nic, void* hwdev);
void tlan_disable(legacy_nic* nic, void* hwdev);

}  // namespace zuvo
