// Fake PCI functions: configuration spaces with sizable BARs, served to the
// PCI core through the seam of drivers/bus/pci.h (configuration access and
// BAR mapping) and given DMA operations over host memory, so that a driver
// test needs no firmware. Over a fake firmware the functions also get PCI
// I/O protocol handles, and root bridges serve configuration access by
// address, for the tests of the firmware's PCI layer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "drivers/bus/pci.h"
#include "platform/uefi/efi_proto_pci.h"
#include "tests/host/fake_firmware.h"

namespace zuvo_test {

struct fake_pci_function {
  zuvo::efi_pci_io_protocol io{};  // first, so the protocol pointer is the record
  uint32_t segment = 0, bus = 0, dev = 0, fn = 0;
  uint8_t config[4096]{};
  uint32_t bar_size[6]{};  // 0 = not implemented
  zuvo::efi_handle handle = nullptr;
  // DMA behaviour.
  uint64_t map_offset = 0x10000000;  // device address minus host address
  uint64_t map_short = 0;            // bytes the firmware declines to map
  int maps = 0, unmaps = 0, allocs = 0, frees = 0;
  std::vector<std::pair<uint32_t, uint64_t>> attribute_calls;  // operation, attributes
  zuvo::efi_status location_status = zuvo::EFI_SUCCESS;
  // Configuration accesses a device model serves itself (a register window,
  // say): return true when handled, setting the value read and the status.
  std::function<bool(uint32_t reg, uint32_t width, uint32_t* value, zuvo::efi_status* status)>
      config_read_hook;
  std::function<bool(uint32_t reg, uint32_t width, uint32_t value, zuvo::efi_status* status)>
      config_write_hook;
  uint32_t cap_end = 0;  // end of the last capability added by the fake kit
  uint64_t bad_location = 0;  // non-zero: report this as the bus number

  void set8(uint32_t reg, uint8_t v) { config[reg] = v; }
  void set16(uint32_t reg, uint16_t v);
  void set32(uint32_t reg, uint32_t v);
  uint32_t get32(uint32_t reg) const;
  uint16_t get16(uint32_t reg) const;
  uint8_t get8(uint32_t reg) const { return config[reg]; }
  void config_write(uint32_t reg, uint32_t width, uint32_t value);
};

struct fake_root_bridge {
  zuvo::efi_pci_root_bridge_io_protocol io{};
  std::vector<uint8_t> resources;
  zuvo::efi_handle handle = nullptr;
  int accesses = 0;

  // Descriptor builders; end() terminates the list.
  fake_root_bridge& bus_range(uint64_t min, uint64_t len);
  fake_root_bridge& memory_window(uint64_t min, uint64_t len, uint64_t translation);
  fake_root_bridge& end();
};

// The newest live instance serves the PCI seam.
struct fake_pci_bus {
  fake_firmware* fwr = nullptr;
  std::vector<std::unique_ptr<fake_pci_function>> functions;
  std::vector<std::unique_ptr<fake_root_bridge>> bridges;
  fake_pci_bus* previous = nullptr;

  fake_pci_bus();
  explicit fake_pci_bus(fake_firmware& f);
  ~fake_pci_bus();
  // A function at seg:bus:dev.fn; over a fake firmware also with a PCI I/O
  // handle (and a device path).
  fake_pci_function& add(uint32_t seg, uint32_t bus, uint32_t dev, uint32_t fn, uint16_t vendor,
                         uint16_t device, uint32_t class_code);
  // A function present only in configuration space (no firmware handle).
  fake_pci_function& add_config_only(uint32_t seg, uint32_t bus, uint32_t dev, uint32_t fn,
                                     uint16_t vendor, uint16_t device);
  // A root bridge on the fake firmware.
  fake_root_bridge& add_bridge(uint32_t segment);
  fake_pci_function* at(uint32_t seg, uint32_t bus, uint32_t dev, uint32_t fn);
  fake_pci_function* at(uint32_t busdevfn);
};

fake_pci_bus* current_fake_pci_bus();

// DMA operations of a PCI device made without firmware: mappings at the
// function's map_offset (counted in its maps and unmaps), coherent memory
// from the low arena, not zeroed.
extern const zuvo::dma_operations fake_pci_dma_operations;

// Builds the PCI device of a function as the bus scan does (configuration
// header, DMA operations) and probes the first matching driver record.
int fake_pci_probe(fake_pci_function& f, zuvo::pci_device* pci);
// The same with a given driver record, as if it stood first in the table
// (for a record that an earlier one shadows).
int fake_pci_probe_with(fake_pci_function& f, zuvo::pci_device* pci, const zuvo::pci_driver* driver);

}  // namespace zuvo_test
