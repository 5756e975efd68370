// HMAC_DRBG mechanism (NIST SP 800-90A section 10.1.2) over any digest.
#pragma once

#include "core/crypto/digest.h"

namespace zuvo {

// Reseed interval: generate refuses once the counter has passed it.
constexpr uint32_t HMAC_DRBG_RESEED_INTERVAL = 1024;

// Working state. Key and value have room for the largest digest; the digest
// in use fills the first digest_size bytes.
struct hmac_drbg_state {
  uint8_t key[DIGEST_MAX_SIZE];
  uint8_t value[DIGEST_MAX_SIZE];
  uint32_t reseed_counter;
};

// Seed material is entropy || personalisation (the caller folds any nonce
// into the entropy input).
void hmac_drbg_instantiate(const digest_algorithm* digest, hmac_drbg_state* state,
                           const void* entropy, size_t entropy_length,
                           const void* personalisation, size_t personalisation_length);
void hmac_drbg_reseed(const digest_algorithm* digest, hmac_drbg_state* state,
                      const void* entropy, size_t entropy_length, const void* additional,
                      size_t additional_length);
// 0, or ESTALE when a reseed is needed first (nothing is generated then).
int hmac_drbg_generate(const digest_algorithm* digest, hmac_drbg_state* state,
                       const void* additional, size_t additional_length, void* output,
                       size_t length);

}  // namespace zuvo
