// Register-level fake hardware for driver tests: a bus map of MMIO regions
// and port ranges, register files with reset values and RW, RO,
// write-1-to-clear and read-to-clear bits, an access log with barrier
// markers, device-address translation for DMA engines over host memory, and
// capability chains in fake PCI configuration space. Drivers reach it
// through the accessors of drivers/bus/io.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/host/fake_pci.h"

namespace zuvo_test {

// A block of device registers; offsets are from the block's base.
struct fake_io {
  virtual ~fake_io() = default;
  virtual uint64_t read(uint64_t offset, unsigned int size) = 0;
  virtual void write(uint64_t offset, unsigned int size, uint64_t value) = 0;
};

struct fake_access {
  char kind;  // 'r' read, 'w' write, 'b' barrier
  bool port;
  uint64_t addr;
  unsigned int size;
  uint64_t value;
};

// The bus map; the newest live instance serves the accessors. An access
// that hits nothing fails the test and reads as all ones.
class fake_bus {
 public:
  fake_bus();
  ~fake_bus();
  void map_mmio(uint64_t base, uint64_t len, fake_io* io);
  void map_ports(uint32_t base, uint32_t len, fake_io* io);
  void unmap(fake_io* io);

  std::vector<fake_access> log;
  bool logging = true;
  // Runs at every barrier the driver issues: a device that acts while the
  // driver is between two of its memory accesses (a frame arriving as it
  // walks a ring) acts from here.
  std::function<void()> on_barrier;

  // Index in the log of the last write to an address, -1 when none.
  int last_write(uint64_t addr, bool port = false) const;
  // True when a barrier is logged between log positions a and b.
  bool barrier_between(int a, int b) const;

  struct range {
    uint64_t base, len;
    fake_io* io;
  };
  std::vector<range> mmio, ports;
  fake_bus* previous = nullptr;
};

fake_bus* current_fake_bus();

struct fake_register {
  uint64_t value = 0;
  uint64_t reset = 0;
  uint64_t rw = ~0ull;   // bits a write stores
  uint64_t w1c = 0;      // bits a written 1 clears
  uint64_t rc = 0;       // bits a read clears
  unsigned int size = 4;
  std::function<void(uint64_t written)> on_write;  // after the store
  std::function<uint64_t(uint64_t value)> on_read;  // may change what is read
};

// Registers at fixed offsets, each accessed only at its own width.
class fake_register_file : public fake_io {
 public:
  explicit fake_register_file(std::string name) : name_(std::move(name)) {}
  fake_register& define(uint64_t offset, uint64_t reset = 0, uint64_t rw = ~0ull,
                        unsigned int size = 4);
  fake_register& at(uint64_t offset);
  uint64_t& value(uint64_t offset) { return at(offset).value; }
  bool has(uint64_t offset) const { return regs_.count(offset) != 0; }
  // Every register back to its reset value.
  void reset();
  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  std::string name_;
  std::map<uint64_t, fake_register> regs_;
};

// Device addresses of a fake PCI function's DMA mappings back to host
// pointers (the fake PCI bus and the fake firmware both map at the
// function's map_offset).
struct fake_dma {
  uint64_t offset = 0;
  fake_dma() = default;
  explicit fake_dma(const fake_pci_function& f) : offset(f.map_offset) {}
  template <typename T = uint8_t>
  T* at(uint64_t device_address) const {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(device_address - offset));
  }
};

// Appends a capability (id, next pointer, then body) to the function's
// list, from 0x40 on; sets the status bit and the list head. Returns its
// position.
uint8_t fake_pci_add_capability(fake_pci_function& f, uint8_t id, const std::vector<uint8_t>& body);

}  // namespace zuvo_test
