// Fake PCI functions and root bridges.
#include "tests/host/fake_pci.h"
#include "tests/host/low_arena.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "core/errors.h"

using namespace zuvo;

namespace zuvo_test {

// Serves PCI configuration space, DMA and root bridge calls to the code under test out of
// in-memory records. Two routes reach the same config array: pci_config_read and pci_config_write
// find the function by busdevfn, the root bridge callbacks by a packed address, and both go
// through function_read or function_write, where a hook may answer first. All of them search the
// bus current_bus points to, so a fake_pci_bus must exist before the first access. Devices probed
// without firmware use fake_pci_dma_operations, which find their function through the same pointer
// and keep their counts on it.
static fake_pci_bus* current_bus = nullptr;
fake_pci_bus* current_fake_pci_bus() { return current_bus; }

// Copying bytes lets reg have any alignment. The caller keeps the whole access inside the
// 4096-byte array.
void fake_pci_function::set16(uint32_t reg, uint16_t v) { std::memcpy(config + reg, &v, 2); }
void fake_pci_function::set32(uint32_t reg, uint32_t v) { std::memcpy(config + reg, &v, 4); }
uint32_t fake_pci_function::get32(uint32_t reg) const {
  uint32_t v;
  std::memcpy(&v, config + reg, 4);
  return v;
}
uint16_t fake_pci_function::get16(uint32_t reg) const {
  uint16_t v;
  std::memcpy(&v, config + reg, 2);
  return v;
}

// BARs keep their type bits and only take the address bits their size
// allows; the upper half of a 64-bit BAR takes any value.
void fake_pci_function::config_write(uint32_t reg, uint32_t width, uint32_t value) {
  // Only doubleword writes get BAR treatment; byte and word writes to the same offsets are stored
  // as they are.
  if (width == 2 && reg >= 0x10 && reg <= 0x24) {
    int i = static_cast<int>((reg - 0x10) / 4);
    uint32_t old = get32(reg);
    // The BAR below decides: if it is implemented and its low three bits are 4 (64-bit memory),
    // this register is its upper half. With 0x0c in BAR 0, a write to 0x14 is stored whole.
    bool upper = i > 0 && bar_size[i - 1] && (get32(reg - 4) & 7) == 4;
    if (upper) {
      set32(reg, value);
    } else if (bar_size[i]) {
      uint32_t flags = old & ((old & 1) ? 3u : 0xfu);
      // Makes the usual sizing probe work, given a power-of-two size. An I/O BAR of size 0x20
      // holding 0xc101 takes 0xffffffff as 0xffffffe1; clearing the flag bits, inverting and
      // adding one gives back 0x20. An unimplemented BAR drops the write and keeps its old value.
      set32(reg, (value & ~(bar_size[i] - 1) & ~((old & 1) ? 3u : 0xfu)) | flags);
    }
    return;
  }
  if (width == 0) config[reg] = static_cast<uint8_t>(value);
  if (width == 1) set16(reg, static_cast<uint16_t>(value));
  if (width == 2) set32(reg, value);
}

static fake_pci_function* io_function(efi_pci_io_protocol* io) {
  return reinterpret_cast<fake_pci_function*>(io);
}

static efi_status EFIAPI f_get_location(efi_pci_io_protocol* io, uint64_t* seg, uint64_t* bus,
                                        uint64_t* dev, uint64_t* fn) {
  fake_pci_function* f = io_function(io);
  // A forced error returns before any output is written, so the caller's variables keep their old
  // contents.
  if (f->location_status != EFI_SUCCESS) return f->location_status;
  *seg = f->segment;
  *bus = f->bad_location ? f->bad_location : f->bus;
  *dev = f->dev;
  *fn = f->fn;
  return EFI_SUCCESS;
}

static efi_status EFIAPI f_attributes(efi_pci_io_protocol* io, efi_pci_io_attribute_operation op,
                                      uint64_t attributes, uint64_t* result) {
  io_function(io)->attribute_calls.push_back({op, attributes});
  // Every operation reports an empty attribute set; tests judge the driver by the recorded calls
  // instead.
  if (result) *result = 0;
  return EFI_SUCCESS;
}

static efi_status EFIAPI f_map(efi_pci_io_protocol* io, efi_pci_io_operation, void* host,
                               uint64_t* bytes, efi_physical_address* device, void** mapping) {
  fake_pci_function* f = io_function(io);
  // Counting first makes the first mapping token 0x1001, so a token is not null and differs from
  // the one before.
  f->maps++;
  // Still succeeds when it maps less, so the caller has to compare *bytes with what it asked for.
  // With map_short 96, a request for 4096 comes back as 4000; a request of 96 or less comes back
  // as 0 rather than wrapping.
  if (f->map_short) *bytes = *bytes > f->map_short ? *bytes - f->map_short : 0;
  *device = reinterpret_cast<uintptr_t>(host) + f->map_offset;
  *mapping = reinterpret_cast<void*>(static_cast<uintptr_t>(0x1000 + f->maps));
  return EFI_SUCCESS;
}

static efi_status EFIAPI f_unmap(efi_pci_io_protocol* io, void*) {
  io_function(io)->unmaps++;
  return EFI_SUCCESS;
}

static efi_status EFIAPI f_allocate_buffer(efi_pci_io_protocol* io, efi_allocate_type,
                                           efi_memory_type, uint64_t pages, void** host,
                                           uint64_t) {
  io_function(io)->allocs++;
  // Firmware pages for DMA lie below 4 GiB, as on the machines the system
  // runs on; 32-bit device addresses taken from them are exact.
  *host = low_arena_alloc(pages * 4096, 4096);
  std::memset(*host, 0xa5, pages * 4096);  // not zeroed, as the firmware's are not
  return EFI_SUCCESS;
}

static efi_status EFIAPI f_free_buffer(efi_pci_io_protocol* io, uint64_t, void* host) {
  io_function(io)->frees++;
  (void)host;  // the low arena keeps its pages
  return EFI_SUCCESS;
}

// Valid only while io is the first member of fake_root_bridge, since add_bridge installs &b.io as
// the protocol.
static fake_root_bridge* bridge_of(efi_pci_root_bridge_io_protocol* io) {
  return reinterpret_cast<fake_root_bridge*>(io);
}

static fake_pci_function* decode(efi_pci_root_bridge_io_protocol* io, uint64_t address,
                                 uint32_t* reg) {
  // The address packs bus, device, function and register from the top byte of the low half down:
  // 0x02030110 is bus 2, device 3, function 1, register 0x10. A non-zero upper half replaces the
  // low byte as the register, which is how offsets from 0x100 up are reached.
  uint32_t bus = (address >> 24) & 0xff, dev = (address >> 16) & 0xff, fn = (address >> 8) & 0xff;
  *reg = (address >> 32) ? static_cast<uint32_t>(address >> 32) : address & 0xff;
  // The segment comes from the bridge, not the address. The bridge's own bus_range is not
  // consulted.
  return current_bus->at(io->segment_number, bus, dev, fn);
}

// Configuration reads and writes of a function (null: nothing there),
// through its device model's hooks first. False for an access the space
// cannot hold.
static bool function_read(fake_pci_function* f, uint32_t reg, uint32_t width, void* buffer,
                          efi_status* status) {
  uint32_t n = 1u << width;
  *status = EFI_SUCCESS;
  // Checked before the hook, so a hook is not asked about an access that runs past the array. An
  // absent function has no such limit and reads as ones at any offset.
  if (f && reg + n > sizeof(f->config)) return false;
  if (f && f->config_read_hook) {
    uint32_t value = 0;
    if (f->config_read_hook(reg, width, &value, status)) {
      // On an error status the caller's buffer stays untouched.
      if (!efi_is_error(*status)) std::memcpy(buffer, &value, n);
      return true;
    }
  }
  if (!f) {
    std::memset(buffer, 0xff, n);
  } else {
    std::memcpy(buffer, f->config + reg, n);
  }
  return true;
}

static bool function_write(fake_pci_function* f, uint32_t reg, uint32_t width, uint32_t value,
                           efi_status* status) {
  *status = EFI_SUCCESS;
  // A write to an empty address vanishes and still counts as success.
  if (!f) return true;
  if (reg + (1u << width) > sizeof(f->config)) return false;
  // A hook that returns true replaces config_write altogether, including its BAR masking.
  if (f->config_write_hook && f->config_write_hook(reg, width, value, status)) return true;
  f->config_write(reg, width, value);
  return true;
}

static efi_status EFIAPI f_root_read(efi_pci_root_bridge_io_protocol* io, efi_pci_width width,
                                     uint64_t address, uint64_t count, void* buffer) {
  // Counted before the checks, so rejected accesses are included.
  bridge_of(io)->accesses++;
  if (count != 1 || width > EFI_PCI_WIDTH_UINT32) return EFI_INVALID_PARAMETER;
  uint32_t reg;
  fake_pci_function* f = decode(io, address, &reg);
  efi_status status;
  if (!function_read(f, reg, width, buffer, &status)) return EFI_INVALID_PARAMETER;
  return status;
}

static efi_status EFIAPI f_root_write(efi_pci_root_bridge_io_protocol* io, efi_pci_width width,
                                      uint64_t address, uint64_t count, void* buffer) {
  bridge_of(io)->accesses++;
  if (count != 1 || width > EFI_PCI_WIDTH_UINT32) return EFI_INVALID_PARAMETER;
  uint32_t reg;
  fake_pci_function* f = decode(io, address, &reg);
  // Cleared first because a byte or word write fills only part of it; the width check above keeps
  // the copy within four bytes.
  uint32_t value = 0;
  std::memcpy(&value, buffer, 1u << width);
  efi_status status;
  if (!function_write(f, reg, width, value, &status)) return EFI_INVALID_PARAMETER;
  return status;
}

static efi_status EFIAPI f_configuration(efi_pci_root_bridge_io_protocol* io, void** resources) {
  fake_root_bridge* b = bridge_of(io);
  // The pointer handed out goes into the vector itself, so finish the descriptor list before
  // anyone asks for it: a later append may move the storage.
  if (b->resources.empty()) return EFI_UNSUPPORTED;
  *resources = b->resources.data();
  return EFI_SUCCESS;
}

static void put64(std::vector<uint8_t>& v, size_t at, uint64_t x) { std::memcpy(&v[at], &x, 8); }

static void qword(std::vector<uint8_t>& v, uint8_t type, uint64_t min, uint64_t len,
                  uint64_t translation) {
  size_t at = v.size();
  // Appends one zero-filled descriptor: a three-byte header plus the 0x2b (43) bytes that header
  // announces, 46 in all. Fields not set below stay zero.
  v.resize(at + 46);
  v[at] = 0x8a;
  v[at + 1] = 0x2b;
  v[at + 3] = type;
  put64(v, at + 14, min);
  // The maximum is inclusive: min 0x80000000 with len 0x1000 ends at 0x80000fff.
  put64(v, at + 22, min + len - 1);
  put64(v, at + 30, translation);
  put64(v, at + 38, len);
}

fake_root_bridge& fake_root_bridge::bus_range(uint64_t min, uint64_t len) {
  qword(resources, 2, min, len, 0);
  return *this;
}
fake_root_bridge& fake_root_bridge::memory_window(uint64_t min, uint64_t len, uint64_t tr) {
  qword(resources, 0, min, len, tr);
  return *this;
}
// Call this last; a descriptor added afterwards would lie behind the terminator.
fake_root_bridge& fake_root_bridge::end() {
  resources.push_back(0x79);
  resources.push_back(0);
  return *this;
}

// Buses nest: each remembers the one it displaced and the destructor puts it back. They must end
// in reverse order of creation, because previous is taken once and not updated.
fake_pci_bus::fake_pci_bus() : previous(current_bus) { current_bus = this; }
fake_pci_bus::fake_pci_bus(fake_firmware& f) : fake_pci_bus() { fwr = &f; }
fake_pci_bus::~fake_pci_bus() {
  if (current_bus == this) current_bus = previous;
}

fake_pci_function& fake_pci_bus::add_config_only(uint32_t seg, uint32_t bus, uint32_t dev,
                                                 uint32_t fn, uint16_t vendor, uint16_t device) {
  // Each record is allocated on its own, so references returned to tests and the installed &f.io
  // stay valid while the vector grows.
  functions.push_back(std::make_unique<fake_pci_function>());
  fake_pci_function& f = *functions.back();
  f.segment = seg;
  f.bus = bus;
  f.dev = dev;
  f.fn = fn;
  f.set16(0, vendor);
  f.set16(2, device);
  return f;
}

fake_pci_function& fake_pci_bus::add(uint32_t seg, uint32_t bus, uint32_t dev, uint32_t fn,
                                     uint16_t vendor, uint16_t device, uint32_t class_code) {
  fake_pci_function& f = add_config_only(seg, bus, dev, fn, vendor, device);
  // Class code in the upper three bytes, revision 1 in the lowest: 0x020000 becomes 0x02000001.
  f.set32(0x08, class_code << 8 | 0x01);
  if (!fwr) return f;
  // Configuration reads are not offered here; code holding this protocol has to go another way,
  // such as through a root bridge.
  f.io.pci.read = nullptr;
  f.io.map = f_map;
  f.io.unmap = f_unmap;
  f.io.allocate_buffer = f_allocate_buffer;
  f.io.free_buffer = f_free_buffer;
  f.io.get_location = f_get_location;
  f.io.attributes = f_attributes;
  // The new record is already in functions, so the first one passes 0x41. Functions from
  // add_config_only advance the number too.
  f.handle = fwr->add_device(static_cast<uint8_t>(0x40 + functions.size()));
  fwr->install(f.handle, efi_pci_io_protocol_guid, &f.io);
  return f;
}

fake_root_bridge& fake_pci_bus::add_bridge(uint32_t segment) {
  if (!fwr) ADD_FAILURE() << "a root bridge needs the fake firmware";
  bridges.push_back(std::make_unique<fake_root_bridge>());
  fake_root_bridge& b = *bridges.back();
  b.io.segment_number = segment;
  b.io.pci.read = f_root_read;
  b.io.pci.write = f_root_write;
  b.io.configuration = f_configuration;
  b.handle = fwr->add_handle();
  fwr->install(b.handle, efi_pci_root_bridge_io_protocol_guid, &b.io);
  return b;
}

// Looks at the records afresh on each call, so changing a function's bus number hides it at once;
// the fake controllers' destructors rely on that. If two records share an address, the one added
// first wins.
fake_pci_function* fake_pci_bus::at(uint32_t seg, uint32_t bus, uint32_t dev, uint32_t fn) {
  for (auto& f : functions)
    if (f->segment == seg && f->bus == bus && f->dev == dev && f->fn == fn) return f.get();
  return nullptr;
}

fake_pci_function* fake_pci_bus::at(uint32_t busdevfn) {
  return at(pci_segment(busdevfn), pci_bus(busdevfn), pci_slot(busdevfn), pci_func(busdevfn));
}

// DMA of devices made without firmware.

static fake_pci_function* dma_function(dma_device* dma) {
  // The dma_device must be the one embedded in a pci_device, or this yields a bogus address.
  pci_device* pci = container_of(dma, pci_device, dma);
  fake_pci_function* f = current_bus ? current_bus->at(pci->busdevfn) : nullptr;
  if (!f) ADD_FAILURE() << "DMA of a PCI device the fake bus does not have";
  return f;
}

static int fd_map(dma_device* dma, dma_mapping* map, void* addr, size_t len, int) {
  fake_pci_function* f = dma_function(dma);
  if (!f) return error(ZENODEV, MC_DRIVER, 0x7f);
  f->maps++;
  // Unlike f_map, a short mapping here is an outright error for any non-zero length. The attempt
  // has already been counted in maps.
  if (f->map_short && len > 0) return error(ZENOTSUP, MC_DRIVER, 0x7f);
  map->offset = static_cast<intptr_t>(f->map_offset);
  map->dma = dma;
  map->token = static_cast<uintptr_t>(0x1000 + f->maps);
  return 0;
}

static void fd_unmap(dma_device* dma, dma_mapping* map) {
  if (fake_pci_function* f = dma_function(dma)) f->unmaps++;
  *map = {};
}

static void* fd_alloc(dma_device* dma, dma_mapping* map, size_t len, size_t align) {
  fake_pci_function* f = dma_function(dma);
  if (!f) return nullptr;
  f->allocs++;
  // A zero length still gets a real address, and alignment is at least a page: 64 becomes 4096,
  // 8192 stays.
  void* addr = low_arena_alloc(len ? len : 1, align > 4096 ? align : 4096);
  std::memset(addr, 0xa5, len);  // not zeroed, as firmware pages are not
  // One allocation therefore counts in both allocs and maps, and fd_free matches it in frees and
  // unmaps.
  if (fd_map(dma, map, addr, len, DMA_BI) != 0) return nullptr;
  return addr;
}

static void fd_free(dma_device* dma, dma_mapping* map, void*, size_t) {
  if (fake_pci_function* f = dma_function(dma)) f->frees++;
  fd_unmap(dma, map);  // the low arena keeps its pages
}

static void fd_set_mask(dma_device*, uint64_t) {}

// The initialiser is positional, so its order must follow the members of dma_operations. Both
// allocate/free pairs share one implementation.
constinit const dma_operations fake_pci_dma_operations = {
    fd_map, fd_unmap, fd_alloc, fd_free, fd_alloc, fd_free, fd_set_mask};

int fake_pci_probe(fake_pci_function& f, pci_device* pci) {
  *pci = {};
  // The address must be set before pci_read_config, because the configuration seam finds the
  // function by it. The DMA operations must be in place before the driver's probe can map
  // anything.
  pci->busdevfn = pci_busdevfn(f.segment, f.bus, f.dev, f.fn);
  pci->dma.op = &fake_pci_dma_operations;
  int rc = pci_read_config(pci);
  if (rc) return rc;
  rc = pci_find_driver(pci);
  if (rc) return rc;
  return pci_probe(pci);
}

int fake_pci_probe_with(fake_pci_function& f, pci_device* pci, const pci_driver* driver) {
  *pci = {};
  pci->busdevfn = pci_busdevfn(f.segment, f.bus, f.dev, f.fn);
  pci->dma.op = &fake_pci_dma_operations;
  int rc = pci_read_config(pci);
  if (rc) return rc;
  for (uint32_t i = 0; i < driver->id_count; i++) {
    const pci_device_id* id = &driver->ids[i];
    // Vendor and device are compared exactly, so a wildcard entry in the table would not match
    // here.
    if (id->vendor != pci->vendor || id->device != pci->device) continue;
    pci->driver = const_cast<pci_driver*>(driver);
    pci->id = id;
    pci->dev.driver_name = id->name;
    return pci_probe(pci);
  }
  return error(ZENOENT, MC_DRIVER, 0x7f);
}

}  // namespace zuvo_test

// The PCI seam of drivers/bus/pci.h in host builds: configuration space of
// the function at the device's address (all ones where there is none), and
// BARs mapped one to one.

namespace zuvo {

using zuvo_test::current_fake_pci_bus;
using zuvo_test::fake_pci_function;

int pci_config_read(pci_device* pci, uint32_t location, uint32_t* value) {
  // location carries the width code in its upper half and the offset in its lower: 0x00020010 is
  // the doubleword at 0x10.
  uint32_t width = location >> 16;
  zuvo_test::fake_pci_bus* bus = current_fake_pci_bus();
  if (width > PCI_WIDTH_DWORD || !bus) return error(ZEINVAL, MC_DRIVER, 0x7f);
  fake_pci_function* f = bus->at(pci->busdevfn);
  // Starts at zero so narrow reads are zero-extended: a word read of an absent function gives
  // 0x0000ffff.
  uint32_t v = 0;
  efi_status status;
  if (!zuvo_test::function_read(f, location & 0xffff, width, &v, &status) || efi_is_error(status))
    return error(ZEIO, MC_DRIVER, 0x7f);
  *value = v;
  return 0;
}

int pci_config_write(pci_device* pci, uint32_t location, uint32_t value) {
  uint32_t width = location >> 16;
  zuvo_test::fake_pci_bus* bus = current_fake_pci_bus();
  if (width > PCI_WIDTH_DWORD || !bus) return error(ZEINVAL, MC_DRIVER, 0x7f);
  efi_status status;
  if (!zuvo_test::function_write(bus->at(pci->busdevfn), location & 0xffff, width, value, &status) ||
      efi_is_error(status))
    return error(ZEIO, MC_DRIVER, 0x7f);
  return 0;
}

void* pci_map_memory(pci_device*, uint64_t bus_addr, size_t) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(bus_addr));
}

}  // namespace zuvo
