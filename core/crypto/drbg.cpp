// Instantiation, reseeding and generation of the DRBG.
#include "core/crypto/drbg.h"
#include "core/crypto/crypto_util.h"
#include "core/crypto/hash_df.h"
#include "core/crypto/entropy.h"
#include "core/errors.h"
#include "core/lib/string.h"

namespace zuvo {

namespace {

// Wraps the HMAC_DRBG mechanism with entropy gathering, length limits and a lifetime tracked in
// drbg_state. Instantiation reduces gathered entropy through hash_df and then marks the state
// valid, which reseeding and generation check before anything else. Generation reseeds first when
// asked to or when a reseed is still owed; otherwise it reacts to the mechanism's stale error by
// reseeding and trying once more. Entropy errors pass to the caller unchanged.
constexpr int DRBG_NOT_INSTANTIATED = error(ZEINVAL, MC_OTHER, 37);
constexpr int DRBG_TOO_LONG = error(ZERANGE, MC_OTHER, 37);
// Must stay equal to the error hmac_drbg_generate returns for a spent counter; drbg_generate
// recognises it by comparison, and a mismatch would hand it to the caller instead of reseeding.
constexpr int HMAC_DRBG_RESEED_NEEDED = error(ZESTALE, MC_OTHER, 36);
constexpr uint64_t DRBG_MAX_INPUT = 0xffffffffULL;

const digest_algorithm* const drbg_digest = &sha256_algorithm;

}  // namespace

int drbg_instantiate(drbg_state* state, const void* personalisation, size_t length) {
  if (static_cast<uint64_t>(length) > DRBG_MAX_INPUT) return DRBG_TOO_LONG;
  uint8_t gathered[48];
  uint8_t seed[32];
  int rc = get_entropy_input(DRBG_INSTANTIATE_SAMPLES, gathered, sizeof(gathered));
  if (rc == 0) {
    hash_df(gathered, sizeof(gathered), seed, sizeof(seed));
    hmac_drbg_instantiate(drbg_digest, &state->internal, seed, sizeof(seed), personalisation,
                          length);
    state->reseed_required = 0;
    // Set only once the mechanism has been seeded; an entropy failure leaves the state as it was.
    state->valid = 1;
  }
  crypto_wipe(gathered, sizeof(gathered));
  crypto_wipe(seed, sizeof(seed));
  return rc;
}

int drbg_reseed(drbg_state* state, const void* additional, size_t length) {
  if (!state->valid) return DRBG_NOT_INSTANTIATED;
  if (static_cast<uint64_t>(length) > DRBG_MAX_INPUT) return DRBG_TOO_LONG;
  uint8_t entropy[32];
  int rc = get_entropy_input(DRBG_RESEED_SAMPLES, entropy, sizeof(entropy));
  if (rc == 0) {
    hmac_drbg_reseed(drbg_digest, &state->internal, entropy, sizeof(entropy), additional, length);
    // Cleared only on success, so after a failed reseed the next drbg_generate tries again before
    // producing output.
    state->reseed_required = 0;
  }
  crypto_wipe(entropy, sizeof(entropy));
  return rc;
}

int drbg_generate(drbg_state* state, const void* additional, size_t additional_length,
                  int prediction_resistance, void* output, size_t length) {
  if (!state->valid) return DRBG_NOT_INSTANTIATED;
  if (length > DRBG_MAX_GENERATE) return DRBG_TOO_LONG;
  if (static_cast<uint64_t>(additional_length) > DRBG_MAX_INPUT) return DRBG_TOO_LONG;
  // A reseed consumes the additional input; generation then goes without.
  if (prediction_resistance || state->reseed_required) {
    int rc = drbg_reseed(state, additional, additional_length);
    if (rc) return rc;
    additional = nullptr;
    additional_length = 0;
  }
  int rc = hmac_drbg_generate(drbg_digest, &state->internal, additional, additional_length,
                              output, length);
  if (rc != HMAC_DRBG_RESEED_NEEDED) return rc;
  state->reseed_required = 1;
  // The stale error comes back before the state or output is touched, so the request can be
  // repeated whole. The reseed absorbs the additional input, hence none in the retry, and resets
  // the counter to 1, so the retry cannot be stale.
  rc = drbg_reseed(state, additional, additional_length);
  if (rc) return rc;
  return hmac_drbg_generate(drbg_digest, &state->internal, nullptr, 0, output, length);
}

void drbg_uninstantiate(drbg_state* state) { crypto_wipe(state, sizeof(*state)); }

}  // namespace zuvo
