// Low-latency multi-port adapters without descriptor rings: each frame is
// copied into a 2 KiB chunk of a transmit region on the card and sent by
// writing the chunk's offset to a port register; received frames arrive in
// a 2 MiB host region as 128-byte chunks, each ending in a length, an error
// status and a generation count. The MAC address comes from an I2C EEPROM
// on bit-bashed lines. Every present port is an Ethernet net device.
#pragma once

#include "core/dma.h"
#include "core/iobuf.h"
#include "core/retry.h"
#include "drivers/bus/i2c_bit.h"
#include "drivers/bus/pci.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t EXANIC_MODULE = 0xc6;

constexpr size_t EXANIC_REGS_LEN = 8 * 1024;
constexpr unsigned int EXANIC_MAX_PORTS = 8;

// Card registers.
enum : uint32_t {
  EXANIC_TXF_HI = 0x14,  // transmit feedback page address
  EXANIC_TXF_LO = 0x18,
  EXANIC_CAPS = 0x38,
  EXANIC_I2C = 0x12c,
  EXANIC_FEEDBACK_CTRL = 0x138,
  EXANIC_PORTS = 0x200,
  EXANIC_PORT_STRIDE = 0x40,
};
constexpr uint32_t EXANIC_FEEDBACK_CTRL_VALUE = 0xf0;
constexpr uint32_t EXANIC_CAPS_SPEEDS = 0x1f000000;  // 100M, 1G, 10G, 40G, 100G

// Port registers.
enum : uint32_t {
  EXANIC_PORT_ENABLE = 0x00,
  EXANIC_PORT_SPEED = 0x04,  // Mb/s
  EXANIC_PORT_STATUS = 0x08,
  EXANIC_PORT_RX_ON = 0x10,
  EXANIC_PORT_RX_HI = 0x14,
  EXANIC_PORT_RX_LO = 0x18,
  EXANIC_PORT_TX_TRIGGER = 0x20,
  EXANIC_PORT_TX_OFFSET = 0x24,
  EXANIC_PORT_TX_SIZE = 0x28,
  EXANIC_PORT_CLEAR = 0x34,
};
constexpr uint32_t EXANIC_STATUS_ABSENT = 0x80000000;
constexpr uint32_t EXANIC_STATUS_LINK = 0x00000008;
// The low half of a host address carries bit 0 when the high half is 0.
constexpr uint32_t EXANIC_ADDR_32BIT = 1;

// Transmit chunks.
constexpr size_t EXANIC_TX_CHUNK = 2048;
constexpr size_t EXANIC_TX_AREA_MAX = 0x80000;
enum : uint32_t {
  EXANIC_TX_SEQ = 0,
  EXANIC_TX_TYPE = 2,
  EXANIC_TX_LEN = 4,
  EXANIC_TX_FLAGS = 6,  // byte 1, then byte 0
  EXANIC_TX_RESERVED = 8,
  EXANIC_TX_DATA = 0xa,
};
constexpr size_t EXANIC_TX_MAX_LEN = EXANIC_TX_CHUNK - EXANIC_TX_DATA;  // 2038
constexpr size_t EXANIC_FEEDBACK_LEN = 4096;
constexpr size_t EXANIC_FEEDBACK_STRIDE = 128;

// Receive chunks.
constexpr size_t EXANIC_RX_REGION = 2 * 1024 * 1024;
constexpr size_t EXANIC_RX_CHUNK = 128;
constexpr uint32_t EXANIC_RX_CHUNKS = EXANIC_RX_REGION / EXANIC_RX_CHUNK;  // 16384
constexpr unsigned int EXANIC_RX_LAP_SHIFT = 14;
constexpr size_t EXANIC_RX_DATA = 120;
enum : uint32_t { EXANIC_RX_ERRORS = 0x7c, EXANIC_RX_COUNT = 0x7d, EXANIC_RX_GEN = 0x7f };
constexpr size_t EXANIC_RX_BUF_LEN = 1522;
constexpr size_t EXANIC_FCS_LEN = 4;

constexpr uint64_t EXANIC_LINK_INTERVAL = 1024;  // ticks

// EEPROM on the I2C lines.
constexpr uint32_t EXANIC_EEPROM_ADDRESS = 0x50;

// Failure sites.
enum : uint32_t {
  EXANIC_AT_ALLOC = 1,
  EXANIC_AT_MAP = 2,
  EXANIC_AT_EEPROM = 3,
  EXANIC_AT_TX = 4,
  EXANIC_AT_RX = 5,
  EXANIC_AT_AREA = 6,
};

struct exanic_port;

struct exanic_card {
  void* regs;
  void* tx_region;
  size_t tx_region_len;
  uint8_t* feedback;
  dma_mapping feedback_map;
  uint8_t i2c_bits[3];  // SCL, SDA out, SDA in
  i2c_bit_basher basher;
  i2c_device eeprom;
  uint32_t caps;
  uint8_t mac[6];
  exanic_port* ports[EXANIC_MAX_PORTS];
  dma_device* dma;
};

struct exanic_port {
  net_device* netdev;
  void* regs;
  uint32_t tx_offset;
  uint8_t* tx_base;  // in the transmit region window
  uint16_t tx_count;
  uint16_t tx_prod;
  uint16_t tx_cons;
  uint16_t type;
  const volatile uint8_t* feedback;
  uint8_t* rx;
  dma_mapping rx_map;
  uint32_t rx_index;
  io_buffer* rx_partial;
  int rx_error;
  uint32_t status;
  uint32_t speed;
  uint32_t speeds;
  uint32_t speed_bit;
  retry_timer link_timer;
};

int exanic_probe(pci_device* pci);
void exanic_remove(pci_device* pci);

}  // namespace zuvo
