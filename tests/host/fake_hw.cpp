// Register-level fake hardware and the host side of the driver accessors.
#include "tests/host/fake_hw.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "drivers/bus/io.h"
#include "tests/host/host_console.h"

namespace zuvo_test {

// Routes the drivers' register and port accesses to fake devices: the host accessors at the end
// pass each address to the current bus, which finds the mapped range and calls its device with an
// offset from the range's base. Accesses and barriers can be logged so that tests can check their
// order. An access that hits nothing fails the test instead of crashing, and such a read gives all
// ones. A table-driven register file and a PCI capability builder help devices model their
// registers and configuration space.
static fake_bus* current = nullptr;
fake_bus* current_fake_bus() { return current; }

// Buses nest: the newest takes over and its destructor restores the one before, so they must be
// destroyed in reverse order of creation.
fake_bus::fake_bus() : previous(current) { current = this; }
fake_bus::~fake_bus() { current = previous; }

void fake_bus::map_mmio(uint64_t base, uint64_t len, fake_io* io) { mmio.push_back({base, len, io}); }
void fake_bus::map_ports(uint32_t base, uint32_t len, fake_io* io) { ports.push_back({base, len, io}); }
// Drops every range of the device in both address spaces; the device itself is not deleted.
void fake_bus::unmap(fake_io* io) {
  std::erase_if(mmio, [&](const range& r) { return r.io == io; });
  std::erase_if(ports, [&](const range& r) { return r.io == io; });
}

// Searches from the newest entry for an exact start address; a wider write that merely covers the
// address does not match.
int fake_bus::last_write(uint64_t addr, bool port) const {
  for (int i = static_cast<int>(log.size()) - 1; i >= 0; i--)
    if (log[i].kind == 'w' && log[i].port == port && log[i].addr == addr) return i;
  return -1;
}

// Both ends are exclusive, so the indices from last_write() can be passed directly.
bool fake_bus::barrier_between(int a, int b) const {
  for (int i = a + 1; i < b; i++)
    if (log[i].kind == 'b') return true;
  return false;
}

static const fake_bus::range* find(const std::vector<fake_bus::range>& v, uint64_t addr,
                                   unsigned int size) {
  // The whole access must fit. In a 0x4000-byte range, 4 bytes at offset 0x3ffe end at 0x4002 and
  // find nothing. Testing the base first keeps the unsigned subtraction from wrapping.
  for (auto& r : v)
    if (addr >= r.base && addr - r.base + size <= r.len) return &r;
  return nullptr;
}

static uint64_t bus_read(bool port, uint64_t addr, unsigned int size) {
  fake_bus* bus = current;
  if (!bus) {
    ADD_FAILURE() << "hardware access without a fake bus at 0x" << std::hex << addr;
    return ~0ull;
  }
  const fake_bus::range* r = find(port ? bus->ports : bus->mmio, addr, size);
  // Size 8 is separate because shifting a 64-bit value by 64 is undefined.
  uint64_t mask = size == 8 ? ~0ull : (1ull << (size * 8)) - 1;
  uint64_t value = mask;
  if (!r) {
    ADD_FAILURE() << (port ? "port" : "mmio") << " read of nothing at 0x" << std::hex << addr;
  } else {
    value = r->io->read(addr - r->base, size) & mask;
  }
  // Logged after the device answers, since the entry holds the value returned.
  if (bus->logging) bus->log.push_back({'r', port, addr, size, value});
  return value;
}

static void bus_write(bool port, uint64_t addr, unsigned int size, uint64_t value) {
  fake_bus* bus = current;
  if (!bus) {
    ADD_FAILURE() << "hardware access without a fake bus at 0x" << std::hex << addr;
    return;
  }
  // Logged before the device acts, so anything its handler logs in turn comes after the write that
  // caused it.
  if (bus->logging) bus->log.push_back({'w', port, addr, size, value});
  const fake_bus::range* r = find(port ? bus->ports : bus->mmio, addr, size);
  if (!r) {
    ADD_FAILURE() << (port ? "port" : "mmio") << " write of nothing at 0x" << std::hex << addr;
    return;
  }
  r->io->write(addr - r->base, size, value);
}

// Register files.

fake_register& fake_register_file::define(uint64_t offset, uint64_t reset, uint64_t rw,
                                          unsigned int size) {
  // Defining an offset again resets its value, writable mask and size but leaves its other masks
  // and callbacks alone.
  fake_register& r = regs_[offset];
  r.reset = r.value = reset;
  r.rw = rw;
  r.size = size;
  return r;
}

fake_register& fake_register_file::at(uint64_t offset) {
  auto it = regs_.find(offset);
  if (it == regs_.end()) {
    ADD_FAILURE() << name_ << ": no register at 0x" << std::hex << offset;
    // Creates an empty entry so the caller still gets a valid reference after the failure.
    return regs_[offset];
  }
  return it->second;
}

// Restores values only; callbacks are not run.
void fake_register_file::reset() {
  for (auto& [off, r] : regs_) r.value = r.reset;
}

uint64_t fake_register_file::read(uint64_t offset, unsigned int size) {
  auto it = regs_.find(offset);
  // The access must have exactly the defined width, so split or widened accesses fail the test.
  if (it == regs_.end() || it->second.size != size) {
    ADD_FAILURE() << name_ << ": read of " << size << " bytes at 0x" << std::hex << offset;
    return ~0ull;
  }
  fake_register& r = it->second;
  uint64_t v = r.on_read ? r.on_read(r.value) : r.value;
  // Read-to-clear bits go after the value is taken, so the reader still sees them once.
  r.value &= ~r.rc;
  return v;
}

void fake_register_file::write(uint64_t offset, unsigned int size, uint64_t value) {
  auto it = regs_.find(offset);
  if (it == regs_.end() || it->second.size != size) {
    ADD_FAILURE() << name_ << ": write of " << size << " bytes at 0x" << std::hex << offset;
    return;
  }
  fake_register& r = it->second;
  // Bits outside rw keep their value, then ones written to w1c bits clear them. With value 0x0f,
  // rw 0xf0 and w1c 0x01, writing 0xa1 gives 0xaf and then 0xae.
  r.value = (r.value & ~r.rw) | (value & r.rw);
  r.value &= ~(value & r.w1c);
  // The callback gets the raw value written, after the register has been updated.
  if (r.on_write) r.on_write(value);
}

// Capabilities.

uint8_t fake_pci_add_capability(fake_pci_function& f, uint8_t id, const std::vector<uint8_t>& body) {
  uint8_t* link = &f.config[0x34];
  uint8_t pos = 0x40;
  // Status bit 0x10 says a capability list exists. Without it the first entry goes to 0x40 and is
  // linked from 0x34; with it the chain is followed to its last entry, whose next pointer is zero.
  if (f.get16(0x06) & 0x10) {
    uint8_t p = f.config[0x34];
    while (f.config[p + 1]) p = f.config[p + 1];
    link = &f.config[p + 1];
    // Entries start on 4-byte boundaries: a 9-byte body at 0x40 ends at 0x4b, so the next entry
    // starts at 0x4c.
    pos = static_cast<uint8_t>((f.cap_end + 3) & ~3u);
  }
  f.config[pos] = id;
  f.config[pos + 1] = 0;
  for (size_t i = 0; i < body.size(); i++) f.config[pos + 2 + i] = body[i];
  *link = pos;
  f.set16(0x06, static_cast<uint16_t>(f.get16(0x06) | 0x10));
  f.cap_end = static_cast<uint32_t>(pos + 2 + body.size());
  return pos;
}

}  // namespace zuvo_test

namespace zuvo {

using zuvo_test::bus_read;
using zuvo_test::bus_write;

// The pointer is never dereferenced; its numeric value is the bus address to look up.
uint64_t host_mmio_read(const volatile void* addr, unsigned int size) {
  return bus_read(false, reinterpret_cast<uintptr_t>(addr), size);
}
void host_mmio_write(volatile void* addr, unsigned int size, uint64_t value) {
  bus_write(false, reinterpret_cast<uintptr_t>(addr), size, value);
}
uint32_t host_port_read(uint16_t port, unsigned int size) {
  return static_cast<uint32_t>(bus_read(true, port, size));
}
void host_port_write(uint16_t port, unsigned int size, uint32_t value) {
  bus_write(true, port, size, value);
}
void host_io_barrier() {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  zuvo_test::fake_bus* bus = zuvo_test::current_fake_bus();
  // A barrier takes its own place in the log, which is what barrier_between() looks for. Unlike an
  // access, a barrier without a bus is no failure.
  if (bus && bus->logging) bus->log.push_back({'b', false, 0, 0, 0});
  // Runs even with logging off, letting a test act at the moment the driver orders its accesses.
  if (bus && bus->on_barrier) bus->on_barrier();
}
// Ends the process, so the calling driver code never continues past a halt.
void host_io_halt() {
  // What the program printed last explains the halt; death tests match it.
  std::fprintf(stderr, "%s\nhalted\n", zuvo_test::console_output().c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace zuvo
