// Intel 10-gigabit controllers (82599, X540, X550, X552, X553): one
// transmit and one receive queue on the shared Intel descriptor rings; the
// controller's firmware brings the link up.
#pragma once

#include "drivers/ethernet/intel.h"

namespace zuvo {

constexpr uint32_t TENGIG_MODULE = 0x67;
constexpr size_t TENGIG_BAR_SIZE = 0x20000;

enum : uint32_t {
  TENGIG_CTRL = 0x0000,
  TENGIG_EICR = 0x0800,  // cleared by reading
  TENGIG_EIMS = 0x0880,
  TENGIG_EIMC = 0x0888,
  TENGIG_IVAR0 = 0x0900,
  TENGIG_RD = 0x1000,
  TENGIG_SRRCTL = 0x2100,
  TENGIG_DCA_RXCTRL = 0x2200,
  TENGIG_RDRXCTL = 0x2f00,
  TENGIG_RXCTRL = 0x3000,
  TENGIG_HLREG0 = 0x4240,
  TENGIG_MAXFRS = 0x4268,
  TENGIG_LINKS = 0x42a4,
  TENGIG_DMATXCTL = 0x4a80,
  TENGIG_FCTRL = 0x5080,
  TENGIG_RAL0 = 0x5400,
  TENGIG_RAH0 = 0x5404,
  TENGIG_TD = 0x6000,
  TENGIG_RAL0_2 = 0xa200,
  TENGIG_RAH0_2 = 0xa204,
};

enum : uint32_t {
  TENGIG_CTRL_LRST = 0x00000008,
  TENGIG_CTRL_RST = 0x04000000,
  TENGIG_EICR_RX0 = 0x00000001,
  TENGIG_EICR_TX0 = 0x00000002,
  TENGIG_EICR_RX_MISS = 0x00020000,
  TENGIG_EICR_LSC = 0x00100000,
  TENGIG_IRQ_CAUSES = TENGIG_EICR_RX0 | TENGIG_EICR_TX0 | TENGIG_EICR_RX_MISS | TENGIG_EICR_LSC,
  TENGIG_IVAR0_RX0_TX0 = 0x8180,  // receive queue 0 to cause 0, transmit 0 to cause 1
  TENGIG_SRRCTL_BSIZE_MASK = 0x1f,
  TENGIG_SRRCTL_BSIZE_2K = 2,
  TENGIG_DCA_RXCTRL_BIT12 = 0x1000,
  TENGIG_RDRXCTL_CRCSTRIP = 0x1,
  TENGIG_RXCTRL_EN = 0x1,
  TENGIG_HLREG0_RXCRCSTRP = 0x4,
  TENGIG_MAXFRS_MASK = 0xffff,
  TENGIG_MAXFRS_1522 = 1522u << 16,
  TENGIG_LINKS_UP = 0x40000000,
  TENGIG_DMATXCTL_TE = 0x1,
  TENGIG_FCTRL_ACCEPT = 0x700,  // multicast and unicast promiscuous, broadcast accept
  TENGIG_RAH_AV = 0x80000000,
};

int tengig_probe(pci_device* pci);
void tengig_remove(pci_device* pci);
int tengig_fetch_mac(void* regs, uint32_t reg, uint8_t* hw_addr);
void tengig_link_check(net_device* netdev);

}  // namespace zuvo
