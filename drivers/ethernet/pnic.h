// The pseudo network card of a PC emulator: a command interface in three
// I/O ports (command and status, length, data stream). Frames are sent and
// received whole through it; there are no rings and no DMA.
#pragma once

#include "drivers/bus/pci.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t PNIC_MODULE = 0x27;

// Ports, relative to the I/O address.
enum : uint16_t {
  PNIC_REG_CMD = 0,   // write: command code; read: its status (16-bit)
  PNIC_REG_LEN = 2,   // write: input length; read: output length (16-bit)
  PNIC_REG_DATA = 4,  // the input and output blocks, a byte stream
};

enum : uint16_t {
  PNIC_CMD_API_VER = 1,
  PNIC_CMD_READ_MAC = 2,
  PNIC_CMD_RESET = 3,
  PNIC_CMD_XMIT = 4,
  PNIC_CMD_RECV = 5,
  PNIC_CMD_RECV_QLEN = 6,
  PNIC_CMD_MASK_IRQ = 7,
};

constexpr uint16_t PNIC_STATUS_OK = 0x4f4b;
constexpr uint16_t PNIC_API_VERSION = 0x0101;  // 1.1
constexpr size_t PNIC_MAX_FRAME = 1514;
constexpr size_t PNIC_MIN_FRAME = 60;

struct pnic_nic {
  uint16_t ioaddr;
};

uint16_t pnic_command(pnic_nic* pnic, uint16_t command, const void* input, uint16_t input_len,
                      void* output, uint16_t output_max, uint16_t* output_len);

int pnic_probe(pci_device* pci);
void pnic_remove(pci_device* pci);

}  // namespace zuvo
