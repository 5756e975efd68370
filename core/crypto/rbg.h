// The system's random bit generator: one DRBG instantiated by the "rbg"
// start-up record and uninstantiated at shut-down.
#pragma once

#include "core/crypto/drbg.h"

namespace zuvo {

extern drbg_state rbg_state;

// Cryptographic random bytes from the system DRBG (up to DRBG_MAX_GENERATE
// per call); fails with the DRBG's error when it is not instantiated or its
// entropy source has failed, in which case output holds nothing usable.
int rbg_generate(const void* additional, size_t additional_length, int prediction_resistance,
                 void* output, size_t length);

// The same without additional input or prediction resistance: for nonces,
// challenges, initial sequence numbers and query identifiers.
inline int rbg_random_bytes(void* output, size_t length) {
  return rbg_generate(nullptr, 0, 0, output, length);
}

}  // namespace zuvo
