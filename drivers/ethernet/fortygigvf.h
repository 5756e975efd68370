// Intel XL710 and X722 40-gigabit virtual functions: the admin queue of
// the 40-gigabit controllers with the virtual function's registers, whose
// one command carries virtual-channel messages to the physical function's
// driver; its replies and link events come back as admin events. The
// rings, transmit and poll are the physical function's, without queue
// contexts (the physical function writes them).
#pragma once

#include "drivers/ethernet/fortygig.h"

namespace zuvo {

constexpr uint32_t FORTYGIGVF_MODULE = 0xcd;
constexpr size_t FORTYGIGVF_BAR_SIZE = 0x10000;
constexpr unsigned int FORTYGIGVF_REPLY_WAIT = 2000;  // admin polls, 1 ms apart
constexpr unsigned int FORTYGIGVF_RESET_WAIT = 1000;  // polls, 1 ms apart
constexpr unsigned int FORTYGIGVF_FLR_DELAY_MS = 100;

// Virtual-function registers (32-bit, BAR 0).
enum : uint32_t {
  FORTYGIGVF_QTX_TAIL = 0x0000,
  FORTYGIGVF_QRX_TAIL = 0x2000,
  FORTYGIGVF_INT_DYN_CTL0 = 0x5c00,
  FORTYGIGVF_ARQLEN = 0x8000,
  FORTYGIGVF_RSTAT = 0x8800,
};
constexpr uint32_t FORTYGIGVF_RSTAT_MASK = 0x3;
constexpr uint32_t FORTYGIGVF_RSTAT_ACTIVE = 0x2;

// Virtual-channel message opcodes.
enum : uint32_t {
  FORTYGIGVF_MSG_RESET = 2,
  FORTYGIGVF_MSG_GET_RESOURCES = 3,
  FORTYGIGVF_MSG_CONFIG_QUEUES = 6,
  FORTYGIGVF_MSG_IRQ_MAP = 7,
  FORTYGIGVF_MSG_ENABLE_QUEUES = 8,
  FORTYGIGVF_MSG_DISABLE_QUEUES = 9,
  FORTYGIGVF_MSG_PROMISC = 14,
  FORTYGIGVF_MSG_EVENT = 17,
};
constexpr size_t FORTYGIGVF_CONFIG_QUEUES_LEN = 136;
constexpr size_t FORTYGIGVF_IRQ_MAP_LEN = 26;
constexpr size_t FORTYGIGVF_QUEUES_LEN = 12;
constexpr size_t FORTYGIGVF_PROMISC_LEN = 4;
constexpr uint32_t FORTYGIGVF_EVENT_LINK = 1;

// PCI Express capability: device control and its function-level reset.
constexpr uint8_t FORTYGIGVF_CAP_EXP = 0x10;
constexpr uint32_t FORTYGIGVF_EXP_DEVCTL = 8;
constexpr uint16_t FORTYGIGVF_EXP_DEVCTL_FLR = 0x8000;

int fortygigvf_request(net_device* netdev);
void fortygigvf_message(net_device* netdev, const uint8_t* desc, const uint8_t* buf);
int fortygigvf_queues(net_device* netdev, bool enable);
int fortygigvf_reset(fortygig_nic* nic);
void fortygigvf_flr(uint32_t exp, pci_device* pci);
int fortygigvf_probe(pci_device* pci);
void fortygigvf_remove(pci_device* pci);

}  // namespace zuvo
