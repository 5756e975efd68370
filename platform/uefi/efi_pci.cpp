// PCI and DMA through the firmware.
#include "platform/uefi/efi_pci.h"
#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "platform/uefi/efi_bench.h"
#include "platform/uefi/efi_driver.h"
#include "platform/uefi/efi_init.h"

namespace zuvo {

// Reaches PCI functions through two firmware protocols. Configuration access and BAR translation
// look up the owning root bridge afresh on each call, walk its resource descriptors with acpi_walk
// and close it again. The driver record at the end of the probing code opens a function's PCI I/O,
// links the device into the tree and probes it, and stopping undoes this in reverse. DMA calls get
// from the dma_device back to that PCI I/O by container_of, so they need it to stay open from
// start to stop.
static efi_boot_services* bs() { return efi_systab->boot_services; }

static int efi_pci_error(efi_status status, uint32_t disc = 0) {
  return error_from_efi_status(status, EFI_MODULE_PCI, disc);
}

// Root bridges.

namespace {

// Walking limits for the firmware's resource descriptors: the list has no
// stated length, so a list without an end tag is cut off here.
constexpr size_t ACPI_DESCRIPTORS_MAX_BYTES = 4096;
// Counts the bytes after the 3-byte header, so a whole descriptor takes 3 + 43 = 46 bytes.
constexpr size_t ACPI_QWORD_LENGTH = 0x2b;  // stated length of a QWORD descriptor

struct qword_descriptor {
  uint8_t resource_type;
  uint64_t minimum;
  uint64_t translation;
  uint64_t length;
};

// Calls visit for each QWORD address-space descriptor until it returns
// true (then the result is true). Returns false at the end tag, and also
// when the list is malformed (ok is then cleared).
template <typename F>
bool acpi_walk(const uint8_t* desc, bool* ok, F visit) {
  *ok = true;
  // Large descriptors (top bit set) carry a 16-bit length after the tag, while small ones keep
  // their length in the tag byte itself.
  size_t pos = 0;
  while (pos < ACPI_DESCRIPTORS_MAX_BYTES) {
    uint8_t tag = desc[pos];
    if (tag & 0x80) {
      uint16_t len = load_le16(desc + pos + 1);
      // A shorter descriptor is stepped over rather than read, since the last field taken below
      // ends at byte 46.
      if (tag == ACPI_TAG_QWORD_ADDRESS_SPACE && len >= ACPI_QWORD_LENGTH) {
        const uint8_t* d = desc + pos;
        // Offsets 6 and 22 hold the granularity and the maximum, which are not needed here. The
        // fields are unaligned, hence the byte-wise loads.
        qword_descriptor q{d[3], load_le64(d + 14), load_le64(d + 30), load_le64(d + 38)};
        if (visit(q)) return true;
      }
      pos += static_cast<size_t>(len) + 3;
    } else {
      if ((tag & 0xfc) == ACPI_TAG_END) return false;
      pos += (tag & 3) + 1;
    }
  }
  *ok = false;
  return false;
}

struct root_bridge {
  efi_handle handle;
  efi_pci_root_bridge_io_protocol* io;
};

// The agent and controller handles must match those given to open_protocol, or the firmware will
// not find the open to close.
void root_close(root_bridge* root) {
  bs()->close_protocol(root->handle, &efi_pci_root_bridge_io_protocol_guid, efi_image_handle,
                       root->handle);
}

// Finds the root bridge that owns a function; the caller closes it.
int root_find(pci_device* pci, root_bridge* root) {
  efi_handle* handles = nullptr;
  uint64_t count = 0;
  efi_status status = bs()->locate_handle_buffer(
      EFI_BY_PROTOCOL, &efi_pci_root_bridge_io_protocol_guid, nullptr, &count, &handles);
  if (efi_is_error(status)) return efi_pci_error(status);
  // Stands as the result unless a bridge is taken; bridges that cannot be opened or queried are
  // just passed over.
  int rc = error(ZENOENT, MC_OTHER, EFI_MODULE_PCI, 2);
  uint32_t segment = pci_segment(pci->busdevfn);
  uint32_t bus = pci_bus(pci->busdevfn);
  for (uint64_t i = 0; handles && i < count; i++) {
    void* iface = nullptr;
    if (efi_is_error(bs()->open_protocol(handles[i], &efi_pci_root_bridge_io_protocol_guid,
                                         &iface, efi_image_handle, handles[i],
                                         EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
        !iface)
      continue;
    root_bridge candidate{handles[i], static_cast<efi_pci_root_bridge_io_protocol*>(iface)};
    void* resources = nullptr;
    bool take = false;
    if (candidate.io->segment_number == segment &&
        !efi_is_error(candidate.io->configuration(candidate.io, &resources)) && resources) {
      bool ranges = false, ok;
      // A bus range settles ownership. If the list is well formed but has no bus range at all, the
      // bridge is taken to own its whole segment; a malformed list without a match proves nothing,
      // so the bridge is rejected.
      take = acpi_walk(static_cast<const uint8_t*>(resources), &ok,
                       [&](const qword_descriptor& q) {
                         if (q.resource_type != ACPI_RESOURCE_BUS) return false;
                         // Subtracting first avoids overflow in minimum + length. With minimum
                         // 0x40 and length 0x20, bus 0x5f gives 0x1f and matches, while 0x60 gives
                         // 0x20 and does not.
                         if (bus >= q.minimum && bus - q.minimum < q.length) return true;
                         ranges = true;
                         return false;
                       });
      if (!take && ok && !ranges) take = true;
    }
    if (take) {
      *root = candidate;
      rc = 0;
      break;
    }
    // Rejected bridges are closed at once; the one taken leaves the loop still open for the
    // caller.
    root_close(&candidate);
  }
  if (handles) bs()->free_pool(handles);
  return rc;
}

}  // namespace

int efi_pci_config_read(pci_device* pci, uint32_t location, uint32_t* value) {
  // The upper half of `location` is the access width code and the lower half the register: 0x10004
  // is a 16-bit access (code 1) at register 4.
  uint32_t width = location >> 16;
  if (width > EFI_PCI_WIDTH_UINT32) return error(ZEINVAL, MC_OTHER, EFI_MODULE_PCI, 3);
  root_bridge root;
  int rc = root_find(pci, &root);
  if (rc) return rc;
  // Zeroed because a narrow read fills just the low bytes. The caller's value is written only on
  // success.
  uint32_t tmp = 0;
  efi_status status = root.io->pci.read(
      root.io, static_cast<efi_pci_width>(width),
      efi_pci_root_bridge_address(pci->busdevfn, location & 0xffff), 1, &tmp);
  root_close(&root);
  if (efi_is_error(status)) return efi_pci_error(status);
  *value = tmp;
  return 0;
}

int efi_pci_config_write(pci_device* pci, uint32_t location, uint32_t value) {
  uint32_t width = location >> 16;
  if (width > EFI_PCI_WIDTH_UINT32) return error(ZEINVAL, MC_OTHER, EFI_MODULE_PCI, 3);
  root_bridge root;
  int rc = root_find(pci, &root);
  if (rc) return rc;
  efi_status status = root.io->pci.write(
      root.io, static_cast<efi_pci_width>(width),
      efi_pci_root_bridge_address(pci->busdevfn, location & 0xffff), 1, &value);
  root_close(&root);
  if (efi_is_error(status)) return efi_pci_error(status);
  return 0;
}

// Never reports failure: if no bridge or no memory window matches, the bus address is returned
// unchanged.
void* efi_pci_map_memory(pci_device* pci, uint64_t bus_addr, size_t len) {
  uint64_t result = bus_addr;
  root_bridge root;
  if (root_find(pci, &root) != 0) return reinterpret_cast<void*>(static_cast<uintptr_t>(result));
  void* resources = nullptr;
  if (!efi_is_error(root.io->configuration(root.io, &resources)) && resources) {
    bool ok;
    acpi_walk(static_cast<const uint8_t*>(resources), &ok, [&](const qword_descriptor& q) {
      if (q.resource_type != ACPI_RESOURCE_MEMORY) return false;
      // Windows are compared in bus addresses, and subtracting the translation gives the address
      // the CPU uses. With minimum 0x90000000 and translation 0x10000000, bus address 0xa0001000
      // maps to 0x90001000.
      uint64_t start = q.minimum + q.translation;
      uint64_t end = start + q.length;
      // Checking bus_addr against `end` first keeps the subtraction from wrapping, and the whole
      // of `len` must fit in the window.
      if (start <= bus_addr && bus_addr <= end && len <= end - bus_addr) {
        result = bus_addr - q.translation;
        return true;
      }
      return false;
    });
  }
  root_close(&root);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(result));
}

// Opening functions.

int efi_pci_open(efi_handle device, uint32_t attributes, efi_pci_device* efipci) {
  // On success the protocol stays open and the caller must call efi_pci_close; each failure after
  // the open closes it here.
  void* iface = nullptr;
  efi_status status = bs()->open_protocol(device, &efi_pci_io_protocol_guid, &iface,
                                          efi_image_handle, device, attributes);
  if (efi_is_error(status)) return efi_pci_error(status, 1);
  if (!iface) {
    efi_pci_close(device);
    return error(ZENODEV, MC_OTHER, EFI_MODULE_PCI, 4);
  }
  auto* io = static_cast<efi_pci_io_protocol*>(iface);
  efipci->io = io;

  uint64_t segment = 0, bus = 0, dev = 0, fn = 0;
  status = io->get_location(io, &segment, &bus, &dev, &fn);
  if (efi_is_error(status)) {
    efi_pci_close(device);
    return efi_pci_error(status);
  }
  // The firmware reports 64-bit numbers; these are the widths of the segment, bus, device and
  // function fields, so a larger value would be cut or spill into its neighbour.
  if (segment > 0xffff || bus > 0xff || dev > 0x1f || fn > 7) {
    efi_pci_close(device);
    return error(ZEINVAL, MC_OTHER, EFI_MODULE_PCI, 5);
  }
  efipci->pci.busdevfn = pci_busdevfn(static_cast<uint32_t>(segment), static_cast<uint32_t>(bus),
                                      static_cast<uint32_t>(dev), static_cast<uint32_t>(fn));
  efipci->pci.dma.op = &efi_pci_dma_operations;

  // Enabled one at a time with the results ignored, so a function that refuses one attribute, such
  // as one without I/O BARs, still gets the others.
  io->attributes(io, EFI_PCI_IO_ATTRIBUTE_ENABLE, EFI_PCI_IO_ATTRIBUTE_IO, nullptr);
  io->attributes(io, EFI_PCI_IO_ATTRIBUTE_ENABLE, EFI_PCI_IO_ATTRIBUTE_MEMORY, nullptr);
  io->attributes(io, EFI_PCI_IO_ATTRIBUTE_ENABLE, EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, nullptr);

  int rc = pci_read_config(&efipci->pci);
  if (rc) {
    efi_pci_close(device);
    return rc;
  }
  return 0;
}

void efi_pci_close(efi_handle device) {
  bs()->close_protocol(device, &efi_pci_io_protocol_guid, efi_image_handle, device);
}

// The protocol is already closed on return, so the record serves for its configuration data, not
// for DMA through `io`.
int efi_pci_info(efi_handle device, efi_pci_device* efipci) {
  int rc = efi_pci_open(device, EFI_OPEN_PROTOCOL_GET_PROTOCOL, efipci);
  if (rc) return rc;
  efi_pci_close(device);
  return 0;
}

// The "PCI" firmware-driver record.

static int efi_pci_supported(efi_handle device) {
  // A throwaway record: efi_pci_start reads the function again and repeats the driver search on
  // its own copy.
  efi_pci_device efipci{};
  int rc = efi_pci_info(device, &efipci);
  if (rc) return rc;
  return pci_find_driver(&efipci.pci);
}

static int efi_pci_start(efi_device* efidev) {
  efi_handle device = efidev->device;
  auto* efipci = static_cast<efi_pci_device*>(heap_zalloc(sizeof(efi_pci_device)));
  if (!efipci) return error(ZENOMEM, MC_OTHER, EFI_MODULE_PCI, 6);
  // BY_DRIVER with EXCLUSIVE makes the firmware disconnect other drivers from the function, so the
  // open fails if one will not let go.
  int rc = efi_pci_open(device, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE, efipci);
  if (rc) goto err_open;
  rc = pci_find_driver(&efipci->pci);
  if (rc) goto err_find;
  // Linked before the probe, so that whatever the driver registers already has a chain of parents
  // up to the firmware device.
  efipci->pci.dev.parent = &efidev->dev;
  list_insert_after(&efipci->pci.dev.siblings, &efidev->dev.children);
  rc = pci_probe(&efipci->pci);
  if (rc) goto err_probe;
  efidev->priv = efipci;
  return 0;

// The labels fall through, each undoing one more step in reverse order. `priv` is set only after
// success, so a failed start leaves nothing for efi_pci_stop.
err_probe:
  list_del(&efipci->pci.dev.siblings);
err_find:
  efi_pci_close(device);
err_open:
  heap_free(efipci);
  return rc;
}

static void efi_pci_stop(efi_device* efidev) {
  auto* efipci = static_cast<efi_pci_device*>(efidev->priv);
  if (!efipci) return;
  // The driver goes first, while PCI I/O is still open, because its removal may still unmap and
  // free DMA memory.
  pci_remove(&efipci->pci);
  list_del(&efipci->pci.dev.siblings);
  efi_pci_close(efidev->device);
  heap_free(efipci);
  efidev->priv = nullptr;
}

static constinit efi_driver efi_pci_driver = {"PCI", efi_pci_supported, efi_pci_start,
                                              efi_pci_stop};
EFI_DRIVER(efi_pci_driver, ZT_EFIDRV_PCI);

// DMA through the function's PCI I/O.

static efi_pci_io_protocol* efi_dma_io(dma_device* dma) {
  // Valid only for a dma_device embedded in an efi_pci_device, which holds because efi_pci_open is
  // where this operations table is installed.
  pci_device* pci = container_of(dma, pci_device, dma);
  return container_of(pci, efi_pci_device, pci)->io;
}

static int efi_dma_map(dma_device* dma, dma_mapping* map, void* addr, size_t len, int flags) {
  efi_pci_io_protocol* io = efi_dma_io(dma);
  // The firmware names directions from the device's side: transmitting means the bus master reads
  // memory. Flags other than plain TX or RX get a common buffer, which both sides may access.
  efi_pci_io_operation op = flags == DMA_TX   ? EFI_PCI_IO_BUS_MASTER_READ
                            : flags == DMA_RX ? EFI_PCI_IO_BUS_MASTER_WRITE
                                              : EFI_PCI_IO_BUS_MASTER_COMMON_BUFFER;
  // An empty mapping never reaches the firmware; its zero token tells efi_dma_unmap that there is
  // nothing to release.
  if (len == 0) {
    map->offset = 0;
    map->dma = dma;
    map->token = 0;
    return 0;
  }
  uint64_t count = len;
  efi_physical_address device_addr = 0;
  void* token = nullptr;
  efi_status status = io->map(io, op, addr, &count, &device_addr, &token);
  if (efi_is_error(status)) return efi_pci_error(status);
  // The firmware may map less than asked and lowers `count` to say so. A partial mapping is of no
  // use here, so it is undone.
  if (count < len) {
    io->unmap(io, token);
    return error(ZENOTSUP, MC_OTHER, EFI_MODULE_PCI, 7);
  }
  // Kept as a difference, so a device address is the CPU address plus the offset: a buffer at
  // 0x1000 seen by the device at 0x8000 gives 0x7000. It may be negative.
  map->offset = static_cast<intptr_t>(device_addr - reinterpret_cast<uintptr_t>(addr));
  map->dma = dma;
  map->token = reinterpret_cast<uintptr_t>(token);
  return 0;
}

static void efi_dma_unmap(dma_device* dma, dma_mapping* map) {
  efi_pci_io_protocol* io = efi_dma_io(dma);
  if (map->token) io->unmap(io, reinterpret_cast<void*>(map->token));
  map->offset = 0;
  map->dma = nullptr;
  map->token = 0;
}

// Rounds up to 4096-byte pages: 4096 bytes need 1 page and 4097 need 2. Allocation and release
// both use it, so the caller must free with the length it allocated.
static uint64_t efi_dma_pages(size_t len) { return (static_cast<uint64_t>(len) + 4095) / 4096; }

static void* efi_dma_alloc(dma_device* dma, dma_mapping* map, size_t len, size_t) {
  efi_pci_io_protocol* io = efi_dma_io(dma);
  uint64_t pages = efi_dma_pages(len);
  void* addr = nullptr;
  if (efi_is_error(io->allocate_buffer(io, EFI_ALLOCATE_ANY_PAGES, EFI_BOOT_SERVICES_DATA, pages,
                                       &addr, 0)) ||
      !addr)
    return nullptr;
  // Maps the full pages rather than `len`. A failed mapping frees the buffer, so the caller gets
  // either both or neither.
  if (efi_dma_map(dma, map, addr, pages * 4096, DMA_BI) != 0) {
    io->free_buffer(io, pages, addr);
    return nullptr;
  }
  efi_bench_pages(static_cast<int64_t>(pages));
  return addr;
}

static void efi_dma_free(dma_device* dma, dma_mapping* map, void* addr, size_t len) {
  efi_pci_io_protocol* io = efi_dma_io(dma);
  // The mapping must go before the memory, or the device could still reach pages that the firmware
  // has handed out again.
  efi_dma_unmap(dma, map);
  io->free_buffer(io, efi_dma_pages(len), addr);
  efi_bench_pages(-static_cast<int64_t>(efi_dma_pages(len)));
}

static void efi_dma_set_mask(dma_device* dma, uint64_t mask) {
  efi_pci_io_protocol* io = efi_dma_io(dma);
  // 64-bit addressing is enabled only for a mask of all ones. Any narrower mask, even a 40-bit
  // one, disables it, which keeps device addresses below 4 GB.
  io->attributes(io, mask == ~static_cast<uint64_t>(0) ? EFI_PCI_IO_ATTRIBUTE_ENABLE
                                                        : EFI_PCI_IO_ATTRIBUTE_DISABLE,
                 EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE, nullptr);
}

// Both pairs of allocation slots use the same functions, so either kind of buffer comes from
// allocate_buffer and is mapped for two-way access.
constinit const dma_operations efi_pci_dma_operations = {
    efi_dma_map, efi_dma_unmap, efi_dma_alloc, efi_dma_free,
    efi_dma_alloc, efi_dma_free, efi_dma_set_mask};

}  // namespace zuvo
