// Entropy gathering: the platform's noise source behind the start-up and
// continuous health tests (repetition count and adaptive proportion, NIST
// SP 800-90B), with each sample conditioned by Hash_df.
#pragma once

#include "core/types.h"

namespace zuvo {

// The platform's noise source (the firmware's in zuvo.efi, a fake in host
// tests). Enable may fail; each sample is 8 bits.
int entropy_enable();
void entropy_disable();
int get_noise(uint8_t* sample);

// Health-test limits.
constexpr uint32_t ENTROPY_REPETITION_CUTOFF = 24;
constexpr uint32_t ENTROPY_ADAPTIVE_WINDOW = 64;
constexpr uint32_t ENTROPY_ADAPTIVE_CUTOFF = 52;
constexpr uint32_t ENTROPY_STARTUP_SAMPLES = 51;
// Longest entropy input one gathering produces.
constexpr size_t ENTROPY_MAX_INPUT = 64;

// Gathers num_samples health-tested samples, each conditioned into length
// bytes (at most ENTROPY_MAX_INPUT, else ERANGE) and XORed into output. Enables and disables the source around the
// work; runs the start-up tests once per program run.
int get_entropy_input(uint32_t num_samples, void* output, size_t length);

// Test support: forget every health-test result and the start-up tests.
void entropy_reset_for_test();

}  // namespace zuvo
