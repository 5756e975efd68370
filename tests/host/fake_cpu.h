// A fake processor for hypervisor tests: CPUID answers and model-specific
// registers come from a model the test installs. Without a model, CPUID is
// the real instruction except in the hypervisor range (no hypervisor), and
// any MSR access fails the test.
#pragma once

#include "drivers/bus/cpu.h"

namespace zuvo {

struct fake_cpu_model {
  // Return true when the model answers this function.
  bool (*cpuid)(fake_cpu_model* model, uint32_t function, uint32_t subfunction,
                cpuid_registers* out);
  // Return true when the model has this register.
  bool (*msr_read)(fake_cpu_model* model, uint32_t msr, uint64_t* value);
  bool (*msr_write)(fake_cpu_model* model, uint32_t msr, uint64_t value);
};

// Installs a model (none: the default processor); returns the previous one.
fake_cpu_model* fake_cpu_install(fake_cpu_model* model);

// Restores the previous model when it goes out of scope.
struct fake_cpu_scope {
  fake_cpu_model* saved;
  explicit fake_cpu_scope(fake_cpu_model* model) : saved(fake_cpu_install(model)) {}
  ~fake_cpu_scope() { fake_cpu_install(saved); }
  fake_cpu_scope(const fake_cpu_scope&) = delete;
  fake_cpu_scope& operator=(const fake_cpu_scope&) = delete;
};

}  // namespace zuvo
