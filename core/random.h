// The small linear congruential generator for non-cryptographic choices
// (identifiers, ports, back-off jitter). Anything an attacker must not
// predict takes its bytes from the DRBG instead (core/crypto/rbg.h).
#pragma once

#include "core/types.h"

namespace zuvo {

// Stores the seed; 0 (which would stick) is stored as 4.
void random_seed(int32_t seed);
// Next 31-bit value; an unseeded generator is first seeded from the ticks.
int32_t random();

// Test support: back to the unseeded state.
void random_reset_for_test();

}  // namespace zuvo
