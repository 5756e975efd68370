/*
 * Answers the CPUID and MSR accesses of code under test from one process-wide model, which
 * fake_cpu_install swaps in and hands back the old one. The model's callbacks are asked first, and
 * any of them may be null. An unanswered CPUID falls through to the real instruction, while an
 * unanswered MSR access records a test failure and carries on.
 */
#include "fake_cpu.h"

#include <gtest/gtest.h>

namespace zuvo {

static fake_cpu_model* current_model = nullptr;

fake_cpu_model* fake_cpu_install(fake_cpu_model* model) {
  fake_cpu_model* old = current_model;
  current_model = model;
  return old;
}

cpuid_registers host_cpuid(uint32_t function, uint32_t subfunction) {
  cpuid_registers r{};
  if (current_model && current_model->cpuid &&
      current_model->cpuid(current_model, function, subfunction, &r))
    return r;
  // The upper bound keeps extended functions, 0x80000000 and above, going to the real processor.
  if (function >= CPUID_HYPERVISOR_BASE && function < 0x80000000) return cpuid_registers{};
  r = cpuid(function, subfunction);
  // The host may itself run under a hypervisor: hide it.
  if (function == CPUID_FEATURES) r.ecx &= ~CPUID_FEATURES_ECX_HYPERVISOR;
  return r;
}

uint64_t host_msr_read(uint32_t msr) {
  uint64_t value = 0;
  if (current_model && current_model->msr_read && current_model->msr_read(current_model, msr, &value))
    return value;
  ADD_FAILURE() << "read of unmodelled MSR 0x" << std::hex << msr;
  return 0;
}

void host_msr_write(uint32_t msr, uint64_t value) {
  if (current_model && current_model->msr_write &&
      current_model->msr_write(current_model, msr, value))
    return;
  ADD_FAILURE() << "write of unmodelled MSR 0x" << std::hex << msr << " = 0x" << value;
}

}  // namespace zuvo
