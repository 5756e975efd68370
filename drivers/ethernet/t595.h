// 3c590/3c595/3c900 PCI adapters with programmed-I/O FIFOs: the EtherLink
// III register windows and command words, run through the legacy NIC
// wrapper (one adapter at a time, state in globals).
#pragma once

#include "drivers/bus/legacy.h"
#include "drivers/bus/pci.h"

namespace zuvo {

// Registers, as offsets from the I/O base.
enum : uint16_t {
  EL3_CMD = 0x0e,     // command (write), status (read)
  EL3_W0_EEPROM_CMD = 0x0a,
  EL3_W0_EEPROM_DATA = 0x0c,
  EL3_W1_FIFO = 0x00,
  EL3_W1_RX_STATUS = 0x08,
  EL3_W1_TX_STATUS = 0x0b,
  EL3_W1_TX_FREE = 0x0c,
  EL3_W3_CONFIG = 0x00,  // internal configuration, 32-bit
  EL3_W3_MEDIA = 0x08,   // available media
  EL3_W4_MEDIA = 0x0a,   // media status
};

// Command words: number << 11, argument in the low bits.
enum : uint16_t {
  EL3_GLOBAL_RESET = 0x0000,
  EL3_SELECT_WINDOW = 0x0800,
  EL3_START_COAX = 0x1000,
  EL3_RX_DISABLE = 0x1800,
  EL3_RX_ENABLE = 0x2000,
  EL3_RX_RESET = 0x2800,
  EL3_RX_DISCARD = 0x4000,
  EL3_TX_ENABLE = 0x4800,
  EL3_TX_DISABLE = 0x5000,
  EL3_TX_RESET = 0x5800,
  EL3_ACK_INTR = 0x6800,
  EL3_SET_INTR_ENB = 0x7000,
  EL3_SET_STATUS_ENB = 0x7800,
  EL3_SET_RX_FILTER = 0x8000,
  EL3_STOP_COAX = 0xb800,
};

// Status and receive status bits.
enum : uint16_t {
  EL3_ST_RX_COMPLETE = 0x0010,
  EL3_ST_IN_PROGRESS = 0x1000,
  EL3_EEPROM_BUSY = 0x8000,
  EL3_RX_INCOMPLETE = 0x8000,
  EL3_RX_ERROR = 0x4000,
  EL3_RX_LENGTH = 0x07ff,
  EL3_TX_COMPLETE = 0x80,
  EL3_TX_ERRORS = 0x1c,
};

struct t595_state {
  uint16_t ioaddr;
  uint16_t media;        // available media bits
  uint16_t transceiver;  // as the adapter's configuration names it
};
extern t595_state t595;

// Polls of the status register before a command counts as hung, and of the
// transmit FIFO before a frame is dropped; milliseconds an incomplete
// receive may take.
constexpr unsigned int T595_COMMAND_POLLS = 10000;  // 1 us apart
constexpr unsigned int T595_TX_ROOM_POLLS = 1000;   // 10 us apart
constexpr unsigned int T595_RX_WAIT_MS = 100;

int t595_poll(legacy_nic* nic, int retrieve);
void t595_transmit(legacy_nic* nic, const char* dest, unsigned int type, unsigned int size,
                   const char* packet);
void t595_reset(legacy_nic* nic);

// The EtherLink III receive FIFO, shared with the ISA-family driver: takes
// the frame whose receive status read `rx` into nic->packet, waiting at most
// `wait_ms` for the rest of a frame still arriving; false when it never
// completes or would not fit the packet buffer.
bool el3_read_fifo_frame(legacy_nic* nic, uint16_t ioaddr, uint16_t rx, unsigned int wait_ms);

}  // namespace zuvo
