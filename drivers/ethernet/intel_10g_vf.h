// Virtual functions of Intel 10-gigabit controllers: the physical
// function's driver answers the mailbox (reset, MAC address, API version,
// frame size, queues); data moves through one transmit queue of advanced
// descriptors and one receive queue of legacy descriptors.
#pragma once

#include "drivers/ethernet/intelvf.h"

namespace zuvo {

constexpr uint32_t TENGIGVF_MODULE = 0x79;
constexpr size_t TENGIGVF_BAR_SIZE = 0x4000;

enum : uint32_t {
  TENGIGVF_CTRL = 0x0000,
  TENGIGVF_LINKS = 0x0010,
  TENGIGVF_EICR = 0x0100,  // cleared by reading
  TENGIGVF_EIMS = 0x0108,
  TENGIGVF_EIMC = 0x010c,
  TENGIGVF_IVAR0 = 0x0120,
  TENGIGVF_IVAR_MISC = 0x0140,
  TENGIGVF_MBMEM = 0x0200,
  TENGIGVF_MAILBOX = 0x02fc,
  TENGIGVF_PSRTYPE = 0x0300,
  TENGIGVF_RD = 0x1000,
  TENGIGVF_DCA_RXCTRL = 0x100c,
  TENGIGVF_SRRCTL = 0x1014,
  TENGIGVF_RXDCTL = 0x1028,
  TENGIGVF_TD = 0x2000,
  TENGIGVF_QUEUE_STRIDE = 0x40,
  TENGIGVF_QUEUES = 8,
};

enum : uint32_t {
  TENGIGVF_CTRL_RST = 0x04000000,
  TENGIGVF_LINKS_UP = 0x40000000,
  TENGIGVF_EICR_RX0 = 0x1,
  TENGIGVF_EICR_TX0 = 0x2,
  TENGIGVF_EICR_MBOX = 0x4,
  TENGIGVF_IRQ_CAUSES = 0x7,
  TENGIGVF_IVAR0_RX0_TX0 = 0x8180,
  TENGIGVF_IVAR_MISC_MBOX = 0x82,
  TENGIGVF_SRRCTL_KEEP = 0xf1fff0e0,
  TENGIGVF_SRRCTL_SET = 0x10000402,  // 2 KiB buffers, header field 4, legacy, drop enable
  TENGIGVF_DCA_RXCTRL_BIT12 = 0x1000,
  TENGIGVF_RXDCTL_VME = 0x40000000,  // strip the VLAN tag
  TENGIGVF_API_VERSION = 2,
};

int tengigvf_probe(pci_device* pci);
void tengigvf_remove(pci_device* pci);
void tengigvf_link_check(net_device* netdev);

}  // namespace zuvo
