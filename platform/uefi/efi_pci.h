// PCI and DMA through the firmware: PCI functions arrive as firmware
// handles with PCI I/O; configuration access goes through the owning root
// bridge, DMA through the function's PCI I/O.
#pragma once

#include "drivers/bus/pci.h"
#include "platform/uefi/efi.h"
#include "platform/uefi/efi_proto_pci.h"

namespace zuvo {

// A PCI device made over a firmware handle: the core record followed by
// the function's PCI I/O protocol.
struct efi_pci_device {
  pci_device pci;
  efi_pci_io_protocol* io;
};

extern const dma_operations efi_pci_dma_operations;

// Configuration access through the root bridge that owns the function, and
// bus addresses of memory BARs translated through the bridge's windows:
// what the PCI seam of drivers/bus/pci.h is in zuvo.efi.
int efi_pci_config_read(pci_device* pci, uint32_t location, uint32_t* value);
int efi_pci_config_write(pci_device* pci, uint32_t location, uint32_t value);
void* efi_pci_map_memory(pci_device* pci, uint64_t bus_addr, size_t len);

int efi_pci_open(efi_handle device, uint32_t attributes, efi_pci_device* efipci);
void efi_pci_close(efi_handle device);
int efi_pci_info(efi_handle device, efi_pci_device* efipci);

// Root Bridge I/O configuration address of a function's register.
constexpr uint64_t efi_pci_root_bridge_address(uint32_t busdevfn, uint32_t reg) {
  uint64_t address = static_cast<uint64_t>(pci_bus(busdevfn)) << 24 |
                     static_cast<uint64_t>(pci_slot(busdevfn)) << 16 |
                     static_cast<uint64_t>(pci_func(busdevfn)) << 8;
  if (reg & 0xff00) return address | static_cast<uint64_t>(reg & 0xffff) << 32;
  return address | (reg & 0xff);
}

}  // namespace zuvo
