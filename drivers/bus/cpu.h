// Processor facilities that hypervisor support needs: CPUID leaves
// (including the hypervisor range from 0x40000000) and model-specific
// registers. In zuvo.efi these are the instructions; host tests link the
// same sources against a fake processor (tests/host/fake_cpu).
#pragma once

#include "core/lib/cpuid.h"
#include "core/types.h"

namespace zuvo {

// First CPUID function of the range a hypervisor reports itself in.
constexpr uint32_t CPUID_HYPERVISOR_BASE = 0x40000000;

#ifdef ZUVO_HOST

cpuid_registers host_cpuid(uint32_t function, uint32_t subfunction);
uint64_t host_msr_read(uint32_t msr);
void host_msr_write(uint32_t msr, uint64_t value);

inline cpuid_registers cpu_cpuid(uint32_t function, uint32_t subfunction = 0) {
  return host_cpuid(function, subfunction);
}
inline uint64_t cpu_read_msr(uint32_t msr) { return host_msr_read(msr); }
inline void cpu_write_msr(uint32_t msr, uint64_t value) { host_msr_write(msr, value); }

#else

inline cpuid_registers cpu_cpuid(uint32_t function, uint32_t subfunction = 0) {
  return cpuid(function, subfunction);
}
inline uint64_t cpu_read_msr(uint32_t msr) {
  uint32_t low, high;
  __asm__ __volatile__("rdmsr" : "=a"(low), "=d"(high) : "c"(msr));
  return static_cast<uint64_t>(high) << 32 | low;
}
inline void cpu_write_msr(uint32_t msr, uint64_t value) {
  __asm__ __volatile__("wrmsr"
                       :
                       : "c"(msr), "a"(static_cast<uint32_t>(value)),
                         "d"(static_cast<uint32_t>(value >> 32)));
}

#endif

}  // namespace zuvo
