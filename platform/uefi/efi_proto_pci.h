// UEFI PCI I/O and PCI Root Bridge I/O protocols.
#pragma once

#include "platform/uefi/efi.h"

namespace zuvo {

// Access widths (8, 16, 32, 64 bit; FIFO and fill forms follow).
enum efi_pci_width : uint32_t {
  // The value is the base-2 logarithm of the width in bytes: EFI_PCI_WIDTH_UINT32 is 2, and 1 << 2
  // = 4. Counts in the access methods are in these units, not bytes.
  EFI_PCI_WIDTH_UINT8 = 0,
  EFI_PCI_WIDTH_UINT16 = 1,
  EFI_PCI_WIDTH_UINT32 = 2,
  EFI_PCI_WIDTH_UINT64 = 3,
};

enum efi_pci_io_operation : uint32_t {
  // Directions are seen from the device: a bus-master read fetches from host memory, as in a
  // transmit, and a write stores into it, as in a receive.
  EFI_PCI_IO_BUS_MASTER_READ = 0,
  EFI_PCI_IO_BUS_MASTER_WRITE = 1,
  EFI_PCI_IO_BUS_MASTER_COMMON_BUFFER = 2,
};

enum efi_pci_io_attribute_operation : uint32_t {
  EFI_PCI_IO_ATTRIBUTE_GET = 0,
  // Replaces the whole attribute set, whereas enable and disable touch just the bits passed in.
  EFI_PCI_IO_ATTRIBUTE_SET = 1,
  EFI_PCI_IO_ATTRIBUTE_ENABLE = 2,
  EFI_PCI_IO_ATTRIBUTE_DISABLE = 3,
  EFI_PCI_IO_ATTRIBUTE_SUPPORTED = 4,
};

// Bits are combined for one call: I/O, memory and bus mastering together are 0x0700.
constexpr uint64_t EFI_PCI_IO_ATTRIBUTE_IO = 0x0100;
constexpr uint64_t EFI_PCI_IO_ATTRIBUTE_MEMORY = 0x0200;
constexpr uint64_t EFI_PCI_IO_ATTRIBUTE_BUS_MASTER = 0x0400;
// Lets the device use DMA addresses above 4 GiB.
constexpr uint64_t EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE = 0x8000;

struct efi_pci_io_protocol;

// The offset is relative to the BAR chosen by its index, so callers need not know where the window
// lies.
struct efi_pci_io_access {
  efi_status(EFIAPI* read)(efi_pci_io_protocol* self, efi_pci_width width, uint8_t bar,
                           uint64_t offset, uint64_t count, void* buffer);
  efi_status(EFIAPI* write)(efi_pci_io_protocol* self, efi_pci_width width, uint8_t bar,
                            uint64_t offset, uint64_t count, void* buffer);
};

struct efi_pci_io_config_access {
  efi_status(EFIAPI* read)(efi_pci_io_protocol* self, efi_pci_width width, uint32_t offset,
                           uint64_t count, void* buffer);
  efi_status(EFIAPI* write)(efi_pci_io_protocol* self, efi_pci_width width, uint32_t offset,
                            uint64_t count, void* buffer);
};

struct efi_pci_io_protocol {
  void* poll_mem;
  void* poll_io;
  efi_pci_io_access mem;
  efi_pci_io_access io;
  efi_pci_io_config_access pci;
  void* copy_mem;
  // On return bytes may be smaller than requested, in which case the rest needs another mapping.
  // The device is given device_address, not the host pointer, since the two can differ.
  efi_status(EFIAPI* map)(efi_pci_io_protocol* self, efi_pci_io_operation operation,
                          void* host_address, uint64_t* bytes, efi_physical_address* device_address,
                          void** mapping);
  // Takes the token from map. For a bus-master write, the data may reach the host buffer only at
  // this point, so unmap before reading it.
  efi_status(EFIAPI* unmap)(efi_pci_io_protocol* self, void* mapping);
  // Supplies memory fit for a common-buffer mapping; free_buffer must get the same page count
  // back.
  efi_status(EFIAPI* allocate_buffer)(efi_pci_io_protocol* self, efi_allocate_type type,
                                      efi_memory_type memory_type, uint64_t pages,
                                      void** host_address, uint64_t attributes);
  efi_status(EFIAPI* free_buffer)(efi_pci_io_protocol* self, uint64_t pages, void* host_address);
  efi_status(EFIAPI* flush)(efi_pci_io_protocol* self);
  efi_status(EFIAPI* get_location)(efi_pci_io_protocol* self, uint64_t* segment, uint64_t* bus,
                                   uint64_t* device, uint64_t* function);
  // The result pointer serves get and supported; the changing operations take null there.
  efi_status(EFIAPI* attributes)(efi_pci_io_protocol* self,
                                 efi_pci_io_attribute_operation operation, uint64_t attributes,
                                 uint64_t* result);
  void* get_bar_attributes;
  void* set_bar_attributes;
  uint64_t rom_size;
  void* rom_image;
};

struct efi_pci_root_bridge_io_protocol;

// Addresses here are not relative to a BAR. For configuration space, bus, device, function and
// register are packed together: bus 0, device 0x1f, function 2, register 0x10 gives 0x001f0210.
struct efi_pci_root_bridge_io_access {
  efi_status(EFIAPI* read)(efi_pci_root_bridge_io_protocol* self, efi_pci_width width,
                           uint64_t address, uint64_t count, void* buffer);
  efi_status(EFIAPI* write)(efi_pci_root_bridge_io_protocol* self, efi_pci_width width,
                            uint64_t address, uint64_t count, void* buffer);
};

struct efi_pci_root_bridge_io_protocol {
  efi_handle parent_handle;
  void* poll_mem;
  void* poll_io;
  efi_pci_root_bridge_io_access mem;
  efi_pci_root_bridge_io_access io;
  efi_pci_root_bridge_io_access pci;
  void* copy_mem;
  void* map;
  void* unmap;
  void* allocate_buffer;
  void* free_buffer;
  void* flush;
  void* get_attributes;
  void* set_attributes;
  // ACPI address-space descriptors of the bridge, ended by an end tag.
  efi_status(EFIAPI* configuration)(efi_pci_root_bridge_io_protocol* self, void** resources);
  // Bus numbers repeat between segments, so a device is identified by this together with its bus,
  // device and function.
  uint32_t segment_number;
};

inline constexpr efi_guid efi_pci_io_protocol_guid = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
inline constexpr efi_guid efi_pci_root_bridge_io_protocol_guid = {
    0x2f707ebb, 0x4a1a, 0x11d4, {0x9a, 0x38, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

// ACPI resource descriptors returned by Configuration.
constexpr uint8_t ACPI_TAG_QWORD_ADDRESS_SPACE = 0x8a;
// The low three bits of a short ACPI tag hold its data length, so an end tag with its checksum
// byte reads 0x79 and equals this value once those bits are cleared.
constexpr uint8_t ACPI_TAG_END = 0x78;
constexpr uint8_t ACPI_RESOURCE_MEMORY = 0;
constexpr uint8_t ACPI_RESOURCE_IO = 1;
constexpr uint8_t ACPI_RESOURCE_BUS = 2;

}  // namespace zuvo
