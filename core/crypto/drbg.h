// The deterministic random bit generator: HMAC_DRBG over SHA-256 (security
// strength 256 bits), seeded from health-tested entropy.
#pragma once

#include "core/crypto/hmac_drbg.h"

namespace zuvo {

struct drbg_state {
  hmac_drbg_state internal;
  uint32_t reseed_required;
  uint32_t valid;
};
static_assert(sizeof(drbg_state) == 140);

// Entropy drawn for instantiation (conditioned to 48 bytes, then reduced by
// Hash_df to the 32-byte seed) and for each reseed (32 bytes used as drawn).
constexpr uint32_t DRBG_INSTANTIATE_SAMPLES = 147;
constexpr uint32_t DRBG_RESEED_SAMPLES = 98;
constexpr size_t DRBG_MAX_GENERATE = 0xffff;

int drbg_instantiate(drbg_state* state, const void* personalisation, size_t length);
int drbg_reseed(drbg_state* state, const void* additional, size_t length);
// Up to DRBG_MAX_GENERATE bytes; reseeds first when prediction resistance
// is asked for or the reseed interval has passed.
int drbg_generate(drbg_state* state, const void* additional, size_t additional_length,
                  int prediction_resistance, void* output, size_t length);
void drbg_uninstantiate(drbg_state* state);

}  // namespace zuvo
