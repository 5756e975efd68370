// PCI capability list search, MSI-X tables, Enhanced Allocation BAR
// lookup, and saving/restoring the configuration header around a reset.
#pragma once

#include "drivers/bus/pci.h"

namespace zuvo {

constexpr uint8_t PCI_CAP_ID_VPD = 0x03;
constexpr uint8_t PCI_CAP_ID_VENDOR = 0x09;
constexpr uint8_t PCI_CAP_ID_MSIX = 0x11;
constexpr uint8_t PCI_CAP_ID_EA = 0x14;

constexpr uint32_t PCI_MSIX_MODULE = 0xcc;

// Configuration offset of the first capability with the id; 0 when the
// function has no capability list or none has the id.
uint32_t pci_find_capability(pci_device* pci, uint8_t id);
// The next capability with the id after the one at `pos`; 0 when none.
uint32_t pci_find_next_capability(pci_device* pci, uint32_t pos, uint8_t id);

// MSI-X: the driver owns the record.
struct pci_msix {
  uint32_t cap;
  uint32_t count;   // vectors
  void* table;      // mapped vector table, 16 bytes per vector
  void* pba;        // mapped pending-bit array
};

constexpr uint32_t PCI_MSIX_ENTRY_SIZE = 16;
constexpr uint32_t PCI_MSIX_ADDRESS_LO = 0;
constexpr uint32_t PCI_MSIX_ADDRESS_HI = 4;
constexpr uint32_t PCI_MSIX_DATA = 8;
constexpr uint32_t PCI_MSIX_CONTROL = 12;
constexpr uint32_t PCI_MSIX_CONTROL_MASK = 1;

int pci_msix_enable(pci_device* pci, pci_msix* msix);
void pci_msix_disable(pci_device* pci, pci_msix* msix);
void pci_msix_map_vector(pci_msix* msix, uint32_t vector, uint64_t address, uint32_t data);
void pci_msix_control_vector(pci_msix* msix, uint32_t vector, uint32_t mask);
inline void pci_msix_mask(pci_msix* msix, uint32_t vector) { pci_msix_control_vector(msix, vector, 1); }
inline void pci_msix_unmask(pci_msix* msix, uint32_t vector) {
  pci_msix_control_vector(msix, vector, 0);
}

// Enhanced Allocation: BAR location by BAR equivalent indicator; 0 when
// the function has no such entry.
uint64_t pci_ea_bar_start(pci_device* pci, uint32_t bei);
uint64_t pci_ea_bar_size(pci_device* pci, uint32_t bei);

// Configuration header backup: one slot per dword of the 256-byte header.
// The exclusion list holds register offsets and ends with PCI_CONFIG_BACKUP_END;
// null excludes nothing.
constexpr uint32_t PCI_CONFIG_BACKUP_DWORDS = 64;
constexpr uint8_t PCI_CONFIG_BACKUP_END = 0xff;
struct pci_config_backup_data {
  uint32_t dwords[PCI_CONFIG_BACKUP_DWORDS];
};
void pci_config_backup(pci_device* pci, pci_config_backup_data* backup, const uint8_t* exclude);
void pci_config_restore(pci_device* pci, const pci_config_backup_data* backup,
                        const uint8_t* exclude);

}  // namespace zuvo
