// SMC EPIC/100 (83C170, 83C175) PCI Ethernet controllers, an old-style
// driver run by the legacy NIC wrapper: one adapter at a time, port I/O,
// 2-entry transmit and receive rings with their buffers in one block of
// DMA memory, the PHY behind the MII control and data registers.
#pragma once

#include "drivers/bus/legacy.h"
#include "drivers/bus/pci.h"

namespace zuvo {

constexpr unsigned int EPIC100_NUM_DESC = 2;
constexpr size_t EPIC100_DESC_LEN = 32;  // one ring entry every 32 bytes
constexpr size_t EPIC100_BUF_LEN = 1536;
constexpr unsigned int EPIC100_MAX_PHYS = 4;

// Registers, offsets from the I/O address.
enum : uint32_t {
  EPIC100_COMMAND = 0x00,
  EPIC100_INTSTAT = 0x04,
  EPIC100_INTMASK = 0x08,
  EPIC100_GENCTL = 0x0c,
  EPIC100_EECTL = 0x1c,
  EPIC100_MIICTL = 0x30,
  EPIC100_MIIDATA = 0x34,
  EPIC100_LAN0 = 0x40,  // station address words, 16-bit, 4 bytes apart
  EPIC100_MC0 = 0x50,   // multicast filter words, 16-bit, 4 bytes apart
  EPIC100_RXCON = 0x60,
  EPIC100_TXCON = 0x70,
  EPIC100_PRCDAR = 0x84,  // receive ring address
  EPIC100_PTCDAR = 0xc4,  // transmit ring address
  EPIC100_NVCTL = 0xdc,
};

enum : uint32_t {
  EPIC100_GENCTL_RESET = 0x001,
  EPIC100_GENCTL_RUN = 0x510,
  EPIC100_COMMAND_RX_START = 0x0a,
  EPIC100_COMMAND_TX_QUEUED = 0x04,
  EPIC100_RXCON_ON = 0x0c,
  EPIC100_TXCON_FULL = 0x7f,
  EPIC100_TXCON_HALF = 0x79,
  EPIC100_INTSTAT_ACK_MASK = 0x7f18,
  EPIC100_MII_READ = 0x01,
};

// Descriptor words (byte offsets) and bits.
enum : size_t {
  EPIC100_DESC_STATUS = 0,
  EPIC100_DESC_BUFFER = 4,
  EPIC100_DESC_CONTROL = 8,  // receive: buffer length; transmit: control
  EPIC100_DESC_NEXT = 12,
};
enum : uint32_t {
  EPIC100_OWN = 0x8000,
  EPIC100_RX_GIANT = 0x2000,
  EPIC100_RX_ERRORS = 0x0006,
  EPIC100_LENGTH_SHIFT = 16,
  EPIC100_TX_CONTROL = 0x100000,
};

int epic100_probe(legacy_nic* nic, void* hwdev);
void epic100_disable(legacy_nic* nic, void* hwdev);

}  // namespace zuvo
