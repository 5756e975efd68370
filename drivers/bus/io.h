// Register access for drivers: memory-mapped loads and stores, port I/O,
// memory barriers and the halt used by internal-consistency failures.
// In zuvo.efi these are volatile accesses and in/out instructions; host
// tests link the same driver sources against a fake bus (tests/host).
#pragma once

#include "core/types.h"

namespace zuvo {

#ifdef ZUVO_HOST

// Provided by the host test platform: a bus map of fake register blocks.
uint64_t host_mmio_read(const volatile void* addr, unsigned int size);
// The size is in bytes, 1, 2, 4 or 8 as called below, and the value travels in 64 bits whatever
// the width.
void host_mmio_write(volatile void* addr, unsigned int size, uint64_t value);
uint32_t host_port_read(uint16_t port, unsigned int size);
void host_port_write(uint16_t port, unsigned int size, uint32_t value);
void host_io_barrier();
ZUVO_NORETURN void host_io_halt();

inline uint8_t readb(const volatile void* a) { return static_cast<uint8_t>(host_mmio_read(a, 1)); }
inline uint16_t readw(const volatile void* a) { return static_cast<uint16_t>(host_mmio_read(a, 2)); }
inline uint32_t readl(const volatile void* a) { return static_cast<uint32_t>(host_mmio_read(a, 4)); }
inline uint64_t readq(const volatile void* a) { return host_mmio_read(a, 8); }
// Writers take the value first and the address second, the reverse of host_mmio_write; a narrower
// value is widened with zeros.
inline void writeb(uint8_t v, volatile void* a) { host_mmio_write(a, 1, v); }
inline void writew(uint16_t v, volatile void* a) { host_mmio_write(a, 2, v); }
inline void writel(uint32_t v, volatile void* a) { host_mmio_write(a, 4, v); }
inline void writeq(uint64_t v, volatile void* a) { host_mmio_write(a, 8, v); }

inline uint8_t inb(uint16_t port) { return static_cast<uint8_t>(host_port_read(port, 1)); }
inline uint16_t inw(uint16_t port) { return static_cast<uint16_t>(host_port_read(port, 2)); }
inline uint32_t inl(uint16_t port) { return host_port_read(port, 4); }
inline void outb(uint8_t v, uint16_t port) { host_port_write(port, 1, v); }
inline void outw(uint16_t v, uint16_t port) { host_port_write(port, 2, v); }
inline void outl(uint32_t v, uint16_t port) { host_port_write(port, 4, v); }

// All three barriers share one hook, so the host platform can't tell which kind a driver asked
// for.
inline void mb() { host_io_barrier(); }
inline void rmb() { host_io_barrier(); }
inline void wmb() { host_io_barrier(); }
ZUVO_NORETURN inline void io_halt() { host_io_halt(); }

#else

// The volatile access keeps the compiler from dropping, repeating or merging register accesses,
// which can have side effects in the device. It doesn't order them against ordinary memory, such
// as a descriptor the device will fetch; the barriers are for that.
inline uint8_t readb(const volatile void* a) { return *static_cast<const volatile uint8_t*>(a); }
inline uint16_t readw(const volatile void* a) { return *static_cast<const volatile uint16_t*>(a); }
inline uint32_t readl(const volatile void* a) { return *static_cast<const volatile uint32_t*>(a); }
inline uint64_t readq(const volatile void* a) { return *static_cast<const volatile uint64_t*>(a); }
inline void writeb(uint8_t v, volatile void* a) { *static_cast<volatile uint8_t*>(a) = v; }
inline void writew(uint16_t v, volatile void* a) { *static_cast<volatile uint16_t*>(a) = v; }
inline void writel(uint32_t v, volatile void* a) { *static_cast<volatile uint32_t*>(a) = v; }
inline void writeq(uint64_t v, volatile void* a) { *static_cast<volatile uint64_t*>(a) = v; }

inline uint8_t inb(uint16_t port) {
  uint8_t v;
  // The port goes in DX, or as an immediate when it is a constant of at most 255 (N); the result
  // comes back in AL, as the instruction requires.
  __asm__ __volatile__("inb %w1, %b0" : "=a"(v) : "Nd"(port));
  return v;
}
inline uint16_t inw(uint16_t port) {
  uint16_t v;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(v) : "Nd"(port));
  return v;
}
inline uint32_t inl(uint16_t port) {
  uint32_t v;
  __asm__ __volatile__("inl %w1, %k0" : "=a"(v) : "Nd"(port));
  return v;
}
// Value first, port second, the same operand order as the AT&T instruction.
inline void outb(uint8_t v, uint16_t port) { __asm__ __volatile__("outb %b0, %w1" : : "a"(v), "Nd"(port)); }
inline void outw(uint16_t v, uint16_t port) { __asm__ __volatile__("outw %w0, %w1" : : "a"(v), "Nd"(port)); }
inline void outl(uint32_t v, uint16_t port) { __asm__ __volatile__("outl %k0, %w1" : : "a"(v), "Nd"(port)); }

// The memory clobber stops the compiler from moving memory accesses across the fence; in the
// processor mfence orders loads and stores, lfence loads and sfence stores.
inline void mb() { __asm__ __volatile__("mfence" : : : "memory"); }
inline void rmb() { __asm__ __volatile__("lfence" : : : "memory"); }
inline void wmb() { __asm__ __volatile__("sfence" : : : "memory"); }
ZUVO_NORETURN inline void io_halt() {
  // With interrupts masked hlt normally sleeps for good, but a non-maskable interrupt can still
  // wake the processor, so the loop halts it again.
  for (;;) __asm__ __volatile__("cli; hlt" : : : "memory");
}

#endif

// Register pointer at a byte offset into a mapped register window.
inline volatile void* io_at(void* base, uint32_t offset) {
  // The cast to a byte pointer makes the addition count bytes: offset 0x10 is the fifth 32-bit
  // register, not the seventeenth.
  return static_cast<volatile uint8_t*>(base) + offset;
}

}  // namespace zuvo
