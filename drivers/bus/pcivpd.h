// PCI Vital Product Data: byte access through the VPD capability, lookup
// of resources and keyword fields, and resizing a field inside the
// read-write resource against its "RW" free-space field.
#pragma once

#include "drivers/bus/pci.h"

namespace zuvo {

constexpr uint32_t PCI_VPD_MODULE = 6;

struct pci_vpd {
  pci_device* pci;
  uint32_t cap;  // VPD capability offset, 0 = none
  struct {
    int32_t address;  // negative = empty
    uint32_t data;
  } cache;
};

// Field identifier: resource tag << 16 | keyword (its two bytes as a
// little-endian value); keyword 0 names the whole resource.
constexpr uint32_t pci_vpd_field(uint32_t tag, uint16_t keyword) { return tag << 16 | keyword; }
constexpr uint16_t pci_vpd_keyword(char a, char b) {
  return static_cast<uint16_t>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b) << 8);
}
constexpr uint32_t pci_vpd_tag(uint32_t field) { return field >> 16; }
constexpr uint16_t pci_vpd_field_keyword(uint32_t field) { return static_cast<uint16_t>(field); }

constexpr uint32_t PCI_VPD_TAG_ID = 0x82;   // identifier string (large)
constexpr uint32_t PCI_VPD_TAG_RO = 0x90;   // read-only data (large)
constexpr uint32_t PCI_VPD_TAG_RW = 0x91;   // read-write data (large)
constexpr uint32_t PCI_VPD_TAG_END = 0x0f;  // end (small)
constexpr uint32_t PCI_VPD_RW_FIELD = pci_vpd_field(PCI_VPD_TAG_RW, pci_vpd_keyword('R', 'W'));
constexpr size_t PCI_VPD_MAX_FIELD = 255;

int pci_vpd_init(pci_vpd* vpd, pci_device* pci);
inline void pci_vpd_invalidate_cache(pci_vpd* vpd) { vpd->cache.address = -1; }
int pci_vpd_read(pci_vpd* vpd, uint32_t address, void* buf, size_t len);
int pci_vpd_write(pci_vpd* vpd, uint32_t address, const void* buf, size_t len);
int pci_vpd_find(pci_vpd* vpd, uint32_t field, uint32_t* address, size_t* len);
// Gives the field `len` data bytes (0 removes it), inserting it just
// before "RW" when missing; the field's new data address goes to *address.
int pci_vpd_resize(pci_vpd* vpd, uint32_t field, size_t len, uint32_t* address);

}  // namespace zuvo
