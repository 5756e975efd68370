// PCI capability list search.
#pragma once

#include "drivers/bus/pci.h"

namespace zuvo {

constexpr uint8_t PCI_CAP_ID_VPD = 0x03;
constexpr uint8_t PCI_CAP_ID_VENDOR = 0x09;
constexpr uint8_t PCI_CAP_ID_MSIX = 0x11;
constexpr uint8_t PCI_CAP_ID_EA = 0x14;

// Configuration offset of the first capability with the id; 0 when the
// function has no capability list or none has the id.
uint32_t pci_find_capability(pci_device* pci, uint8_t id);
// The next capability with the id after the one at `pos`; 0 when none.
uint32_t pci_find_next_capability(pci_device* pci, uint32_t pos, uint8_t id);

}  // namespace zuvo
