// Processor feature queries.
#pragma once

#include "core/types.h"

namespace zuvo {

// Feature words of CPUID functions 1 and 0x80000001.
struct cpu_features {
  uint32_t standard_ecx;  // function 1 ECX
  uint32_t standard_edx;  // function 1 EDX
  uint32_t extended_ecx;  // function 0x80000001 ECX
  uint32_t extended_edx;  // function 0x80000001 EDX
};

enum : uint32_t {
  CPUID_VENDOR_ID = 0x00000000,
  CPUID_FEATURES = 0x00000001,
  CPUID_EXTENDED_MAX = 0x80000000,
  CPUID_EXTENDED_FEATURES = 0x80000001,
};

// Function 1 ECX bits.
enum : uint32_t {
  CPUID_FEATURES_ECX_RDRAND = 1u << 30,
  CPUID_FEATURES_ECX_HYPERVISOR = 1u << 31,
};

struct cpuid_registers {
  uint32_t eax, ebx, ecx, edx;
};

// Executes CPUID for a function and sub-function.
inline cpuid_registers cpuid(uint32_t function, uint32_t subfunction = 0) {
  cpuid_registers r;
  asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx)
               : "0"(function), "2"(subfunction));
  return r;
}

// 0 when the function can be executed: ENOTSUP without CPUID at all, EINVAL
// when the range (standard or extended) reports a maximum outside itself,
// ENOTTY when the function lies beyond the range's maximum.
int cpuid_function_supported(uint32_t function);

// Zero-fills the record and reads the feature words that are supported.
void cpuid_read_features(cpu_features* features);

}  // namespace zuvo
