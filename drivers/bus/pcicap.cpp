// PCI capability list search.
#include "drivers/bus/pcicap.h"

namespace zuvo {

constexpr uint16_t PCI_STATUS_CAP_LIST = 0x10;
constexpr uint32_t PCI_CAPABILITY_LIST = 0x34;
constexpr uint32_t PCI_CB_CAPABILITY_LIST = 0x14;
constexpr uint8_t PCI_HEADER_TYPE_CARDBUS = 2;
// A well-formed list has at most 48 entries in the 192 bytes after the
// header; the bound also ends a list that loops.
constexpr int PCI_CAP_MAX_STEPS = 48;

static uint32_t pci_capability_search(pci_device* pci, uint8_t pos, uint8_t id) {
  for (int step = 0; step < PCI_CAP_MAX_STEPS; step++) {
    if (pos < 0x40) return 0;
    pos &= ~3;
    uint8_t this_id;
    pci_read_config_byte(pci, pos, &this_id);
    if (this_id == 0xff) return 0;
    if (this_id == id) return pos;
    pci_read_config_byte(pci, pos + 1u, &pos);
  }
  return 0;
}

uint32_t pci_find_capability(pci_device* pci, uint8_t id) {
  uint16_t status;
  pci_read_config_word(pci, PCI_STATUS, &status);
  if (!(status & PCI_STATUS_CAP_LIST)) return 0;
  uint8_t type;
  pci_read_config_byte(pci, PCI_HEADER_TYPE, &type);
  uint32_t head = (type & 0x7f) == PCI_HEADER_TYPE_CARDBUS ? PCI_CB_CAPABILITY_LIST
                                                            : PCI_CAPABILITY_LIST;
  uint8_t pos;
  pci_read_config_byte(pci, head, &pos);
  return pci_capability_search(pci, pos, id);
}

uint32_t pci_find_next_capability(pci_device* pci, uint32_t pos, uint8_t id) {
  uint8_t next;
  pci_read_config_byte(pci, pos + 1, &next);
  return pci_capability_search(pci, next, id);
}

}  // namespace zuvo
