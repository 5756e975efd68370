// Processor feature queries.
#include "core/lib/cpuid.h"
#include "core/errors.h"
#include "core/lib/string.h"

namespace zuvo {

// Whether the EFLAGS identification bit can be toggled, i.e. CPUID exists.
static bool cpuid_present() {
  constexpr uint64_t id_flag = 1u << 21;
  uint64_t original = __builtin_ia32_readeflags_u64();
  __builtin_ia32_writeeflags_u64(original ^ id_flag);
  uint64_t toggled = __builtin_ia32_readeflags_u64();
  // Puts the flags back as they were before the result is worked out.
  __builtin_ia32_writeeflags_u64(original);
  return ((original ^ toggled) & id_flag) != 0;
}

int cpuid_function_supported(uint32_t function) {
  if (!cpuid_present()) return error(ZENOTSUP, MC_CORE, 145);
  // The top bit selects the range, and the first function of a range reports its maximum in EAX:
  // for 0x80000001 that is function 0x80000000. An answer without the same top bit means the range
  // does not exist.
  uint32_t range = function & 0x80000000u;
  uint32_t max = cpuid(range).eax;
  if ((max & 0x80000000u) != range) return error(ZEINVAL, MC_CORE, 145);
  if (max < function) return error(ZENOTTY, MC_CORE, 145);
  return 0;
}

void cpuid_read_features(cpu_features* features) {
  // Words of an unsupported function stay zero, so its features read as absent.
  memset(features, 0, sizeof(*features));
  if (cpuid_function_supported(CPUID_FEATURES) == 0) {
    cpuid_registers r = cpuid(CPUID_FEATURES);
    features->standard_ecx = r.ecx;
    features->standard_edx = r.edx;
  }
  if (cpuid_function_supported(CPUID_EXTENDED_FEATURES) == 0) {
    cpuid_registers r = cpuid(CPUID_EXTENDED_FEATURES);
    features->extended_ecx = r.ecx;
    features->extended_edx = r.edx;
  }
}

}  // namespace zuvo
