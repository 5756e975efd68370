// HMAC_DRBG.
#include "core/crypto/hmac_drbg.h"
#include "core/crypto/crypto_util.h"
#include "core/crypto/hmac.h"
#include "core/errors.h"
#include "core/lib/string.h"

namespace zuvo {

namespace {

// K := HMAC(K, V || marker || data1 || data2); V := HMAC(K, V).
void hmac_drbg_update_round(const digest_algorithm* digest, hmac_drbg_state* state,
                            uint8_t marker, const void* data1, size_t length1,
                            const void* data2, size_t length2) {
  size_t out_len = digest->digest_size;
  // hmac_begin takes the length by pointer, but a key of digest size is below the block size and
  // is never shortened.
  size_t key_len = out_len;
  digest_context_buffer ctx;
  hmac_begin(digest, ctx.bytes, state->key, &key_len);
  digest->update(ctx.bytes, state->value, out_len);
  digest->update(ctx.bytes, &marker, 1);
  if (length1) digest->update(ctx.bytes, data1, length1);
  if (length2) digest->update(ctx.bytes, data2, length2);
  // A separate buffer is needed because hmac_finish writes the inner digest to its output before
  // reading the key again; writing straight into state->key would spoil the outer pass.
  uint8_t new_key[DIGEST_MAX_SIZE];
  hmac_finish(digest, ctx.bytes, state->key, &key_len, new_key);
  memcpy(state->key, new_key, out_len);
  crypto_wipe(new_key, sizeof(new_key));
  // Uses the key just stored, so the order of these steps matters. Updating value in place works
  // because hmac_once absorbs its data before writing output.
  hmac_once(digest, state->key, out_len, state->value, out_len, state->value);
}

// The HMAC_DRBG update function over provided data data1 || data2.
void hmac_drbg_update(const digest_algorithm* digest, hmac_drbg_state* state, const void* data1,
                      size_t length1, const void* data2, size_t length2) {
  hmac_drbg_update_round(digest, state, 0x00, data1, length1, data2, length2);
  // With no provided data, one round with marker 0x00 is the whole update.
  if (length1 + length2 == 0) return;
  hmac_drbg_update_round(digest, state, 0x01, data1, length1, data2, length2);
}

}  // namespace

void hmac_drbg_instantiate(const digest_algorithm* digest, hmac_drbg_state* state,
                           const void* entropy, size_t entropy_length,
                           const void* personalisation, size_t personalisation_length) {
  memset(state, 0, sizeof(*state));
  // Must follow the memset; the starting point is an all-zero key and a value of 0x01 bytes.
  memset(state->value, 0x01, digest->digest_size);
  hmac_drbg_update(digest, state, entropy, entropy_length, personalisation,
                   personalisation_length);
  state->reseed_counter = 1;
}

void hmac_drbg_reseed(const digest_algorithm* digest, hmac_drbg_state* state,
                      const void* entropy, size_t entropy_length, const void* additional,
                      size_t additional_length) {
  // Key and value are not reset first, so the earlier state still contributes to the new one.
  hmac_drbg_update(digest, state, entropy, entropy_length, additional, additional_length);
  state->reseed_counter = 1;
}

int hmac_drbg_generate(const digest_algorithm* digest, hmac_drbg_state* state,
                       const void* additional, size_t additional_length, void* output,
                       size_t length) {
  // The counter is 1 after seeding and rises once per successful call, so 1024 calls pass and the
  // next, seeing 1025, is refused with nothing changed.
  if (state->reseed_counter > HMAC_DRBG_RESEED_INTERVAL) return error(ZESTALE, MC_OTHER, 36);
  size_t out_len = digest->digest_size;
  if (additional_length) hmac_drbg_update(digest, state, additional, additional_length, nullptr, 0);
  auto* out = static_cast<uint8_t*>(output);
  while (length) {
    // Each output block is the next link in the value chain. With a 32-byte digest, 50 bytes take
    // one whole block and 18 bytes of a second.
    hmac_once(digest, state->key, out_len, state->value, out_len, state->value);
    size_t take = length < out_len ? length : out_len;
    memcpy(out, state->value, take);
    out += take;
    length -= take;
  }
  // Runs even without additional input, replacing key and value so that the state left behind does
  // not directly yield the bytes just returned.
  hmac_drbg_update(digest, state, additional, additional_length, nullptr, 0);
  state->reseed_counter++;
  return 0;
}

}  // namespace zuvo
