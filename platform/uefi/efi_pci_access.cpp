// The PCI seam of drivers/bus/pci.h in zuvo.efi: configuration access and
// BAR mapping through the firmware's root bridges. Host builds leave this
// file out and link the fake PCI bus in its place.
#include "platform/uefi/efi_pci.h"

namespace zuvo {

int pci_config_read(pci_device* pci, uint32_t location, uint32_t* value) {
  return efi_pci_config_read(pci, location, value);
}

int pci_config_write(pci_device* pci, uint32_t location, uint32_t value) {
  return efi_pci_config_write(pci, location, value);
}

void* pci_map_memory(pci_device* pci, uint64_t bus_addr, size_t len) {
  return efi_pci_map_memory(pci, bus_addr, len);
}

}  // namespace zuvo
