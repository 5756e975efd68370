// The ISA driver "eepro": adapters with 32 KB of on-board buffer memory (a
// receive ring and a transmit area) reached through a host-address
// register and a 16-bit data port, a register file of 16 ports in three
// banks, and a serial EEPROM holding the station address. Programmed I/O
// under the legacy NIC wrapper; one adapter at a time.
#pragma once

#include "drivers/bus/isa.h"
#include "drivers/bus/legacy.h"

namespace zuvo {

constexpr uint32_t EEPRO_MODULE = 35;

// Ports, offsets from the I/O base.
enum : uint16_t {
  EEPRO_CMD = 0x00,  // bank select (0x00, 0x40, 0x80) and commands
  EEPRO_B0_ID = 0x02,
  EEPRO_B0_RX_START = 0x04,
  EEPRO_B0_RX_STOP = 0x06,
  EEPRO_B0_TX_START = 0x0a,
  EEPRO_B0_HOST_ADDR = 0x0c,
  EEPRO_B0_DATA = 0x0e,
  EEPRO_B1_RX_LOWER = 0x08,
  EEPRO_B1_RX_UPPER = 0x09,
  EEPRO_B2_STATION = 0x04,
  EEPRO_EEPROM_REG = 0x0a,        // type 3: 0x0b
  EEPRO_EEPROM_REG_TYPE3 = 0x0b,
};
enum : uint8_t {
  EEPRO_BANK0 = 0x00,
  EEPRO_BANK1 = 0x40,
  EEPRO_BANK2 = 0x80,
  EEPRO_CMD_TRANSMIT = 0x04,
  EEPRO_CMD_RCV_ENABLE = 0x08,
  EEPRO_CMD_SEL_RESET = 0x1e,
  EEPRO_CMD_STOP_RCV = 0x0b,
  EEPRO_CMD_RESET = 0x0e,
  EEPRO_EE_CLOCK = 0x01,
  EEPRO_EE_CS = 0x02,
  EEPRO_EE_DI = 0x04,
  EEPRO_EE_DO = 0x08,
};
constexpr uint16_t EEPRO_RX_DONE = 8;  // event word of a complete frame
constexpr uint16_t EEPRO_RX_STATUS_MASK = 0x2d81, EEPRO_RX_STATUS_OK = 0x2000;
constexpr uint32_t EEPRO_RX_SIZE = 24 << 10;
constexpr uint16_t EEPRO_BLOCK_HEADER = 8;

struct eepro_state {
  uint16_t base;
  uint8_t type;       // 3 for the type-3 layout
  uint8_t ee_reg;     // EEPROM register offset in bank 2
  uint8_t tx_lower_reg, tx_upper_reg;
  uint16_t rx_base;   // buffer address of the receive area
  uint32_t rx_size;
  uint16_t rx_start, rx_stop_init;
  uint16_t tx_start, tx_limit;  // T and L
  uint16_t rx_ptr, tx_ptr;
  uint32_t rx_lower, rx_upper;  // for the probe message
};
extern eepro_state eepro;

uint16_t eepro_read_eeprom(uint16_t base, unsigned int word);
int eepro_isa_probe(isa_device* isa);
void eepro_isa_remove(isa_device* isa);

}  // namespace zuvo
