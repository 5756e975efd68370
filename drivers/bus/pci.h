// PCI core: the record of one PCI function, PCI driver records and the
// table that binds a function to the first matching one, configuration
// access, BARs and the "PCI" root device.
#pragma once

#include "core/device.h"
#include "core/tables.h"
#include "core/dma.h"

namespace zuvo {

struct pci_driver;

// Configuration-space location: width code << 16 | register.
enum : uint32_t {
  PCI_WIDTH_BYTE = 0,
  PCI_WIDTH_WORD = 1,
  PCI_WIDTH_DWORD = 2,
};
constexpr uint32_t pci_where(uint32_t width, uint32_t reg) { return width << 16 | reg; }

// Registers used by the core.
constexpr uint32_t PCI_VENDOR_ID = 0x00;
constexpr uint32_t PCI_COMMAND = 0x04;
constexpr uint32_t PCI_STATUS = 0x06;
constexpr uint32_t PCI_REVISION = 0x08;
constexpr uint32_t PCI_LATENCY_TIMER = 0x0d;
constexpr uint32_t PCI_HEADER_TYPE = 0x0e;
constexpr uint32_t PCI_BASE_ADDRESS_0 = 0x10;
constexpr uint32_t PCI_BASE_ADDRESS_5 = 0x24;
constexpr uint32_t PCI_SUBORDINATE = 0x1a;
constexpr uint32_t PCI_INTERRUPT_LINE = 0x3c;

constexpr uint16_t PCI_COMMAND_IO = 0x1;
constexpr uint16_t PCI_COMMAND_MEM = 0x2;
constexpr uint16_t PCI_COMMAND_MASTER = 0x4;
constexpr uint8_t PCI_MIN_LATENCY = 32;

constexpr uint16_t PCI_ANY_ID = 0xffff;

// busdevfn: segment << 16 | bus << 8 | device << 3 | function.
constexpr uint32_t pci_busdevfn(uint32_t seg, uint32_t bus, uint32_t dev, uint32_t fn) {
  return seg << 16 | (bus & 0xff) << 8 | (dev & 0x1f) << 3 | (fn & 7);
}
constexpr uint32_t pci_segment(uint32_t bdf) { return bdf >> 16; }
constexpr uint32_t pci_bus(uint32_t bdf) { return (bdf >> 8) & 0xff; }
constexpr uint32_t pci_slot(uint32_t bdf) { return (bdf >> 3) & 0x1f; }
constexpr uint32_t pci_func(uint32_t bdf) { return bdf & 7; }

struct pci_device_id {
  const char* name;  // the driver's name for the chip
  uint16_t vendor;   // 0xffff matches any
  uint16_t device;   // 0xffff matches any
  uintptr_t driver_data;
};

struct pci_device {
  device_node dev;
  dma_device dma;
  uint64_t membase;  // start of the first memory BAR, 0 when none
  uint64_t ioaddr;   // start of the first I/O BAR, 0 when none
  uint16_t vendor;
  uint16_t device;
  uint32_t class_code;  // configuration dword 0x08 >> 8
  uint8_t irq;
  uint32_t busdevfn;
  pci_driver* driver;
  void* priv;  // the bound driver's private pointer
  const pci_device_id* id;
};

struct pci_driver {
  const pci_device_id* ids;
  uint32_t id_count;
  uint32_t class_value;
  uint32_t class_mask;  // 0 matches any class
  int (*probe)(pci_device* pci);
  void (*remove)(pci_device* pci);
};

ZT_DECLARE(pci_driver, pci_drivers);

// Contributes a PCI driver record at order key `key` (ZT_PCI_... in
// core/table_order.h).
#define PCI_DRIVER(var, key) ZT_ENTRY(pci_drivers, key, var)

// Platform seam: configuration access (`location` from pci_where) and the
// mapping of a memory BAR's bus address into the processor's view. zuvo.efi
// gets them from the firmware layer (platform/uefi), host tests from the
// fake PCI bus (tests/host/fake_pci). A failed read leaves *value untouched.
int pci_config_read(pci_device* pci, uint32_t location, uint32_t* value);
int pci_config_write(pci_device* pci, uint32_t location, uint32_t value);
void* pci_map_memory(pci_device* pci, uint64_t bus_addr, size_t len);

// Typed accessors; every read presets its result to all ones, so a failed
// read yields all ones.
int pci_read_config_byte(pci_device* pci, uint32_t reg, uint8_t* value);
int pci_read_config_word(pci_device* pci, uint32_t reg, uint16_t* value);
int pci_read_config_dword(pci_device* pci, uint32_t reg, uint32_t* value);
int pci_write_config_byte(pci_device* pci, uint32_t reg, uint8_t value);
int pci_write_config_word(pci_device* pci, uint32_t reg, uint16_t value);
int pci_write_config_dword(pci_device* pci, uint32_t reg, uint32_t value);

int pci_read_config(pci_device* pci);
uint64_t pci_read_bar(pci_device* pci, uint32_t reg);
uint64_t pci_bar_start(pci_device* pci, uint32_t reg);
uint64_t pci_bar_size(pci_device* pci, uint32_t reg);
void pci_enable_device(pci_device* pci);
int pci_find_driver(pci_device* pci);
int pci_probe(pci_device* pci);
void pci_remove(pci_device* pci);
int pci_find_next(pci_device* pci, uint32_t first);

inline void pci_set_drvdata(pci_device* pci, void* priv) { pci->priv = priv; }
inline void* pci_get_drvdata(pci_device* pci) { return pci->priv; }

// Exclusive upper bound of the busdevfn values the root scan visits.
extern uint32_t pci_scan_limit;

int pci_root_probe(root_device* rootdev);
void pci_root_remove(root_device* rootdev);

}  // namespace zuvo
