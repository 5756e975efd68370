// The template every native network driver follows: allocate an Ethernet
// net device, map the registers, reset, register, report the link. Each
// hardware step is a placeholder that fails with ENOTSUP, so it binds to
// nothing: its probe fails and releases what it took.
#pragma once

#include "drivers/bus/pci.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t SKELETON_MODULE = 0x64;
constexpr size_t SKELETON_BAR_SIZE = 256;

struct skeleton_nic {
  void* regs;  // the register window, null until mapped
};

int skel_reset(skeleton_nic* nic);
int skel_probe(pci_device* pci);
void skel_remove(pci_device* pci);

}  // namespace zuvo
