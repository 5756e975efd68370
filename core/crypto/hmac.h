// HMAC (RFC 2104) over any digest algorithm.
#pragma once

#include "core/crypto/digest.h"

namespace zuvo {

// A key longer than the digest's block size is replaced, in the caller's
// buffer, by its digest, and *key_length becomes the digest size.
void hmac_shorten_key(const digest_algorithm* digest, void* key, size_t* key_length);

// Starts an HMAC in context (digest->context_size bytes): shortens the key if
// needed and feeds the inner padded key. Data then goes through digest->update.
void hmac_begin(const digest_algorithm* digest, void* context, void* key, size_t* key_length);

// Completes the HMAC into output (digest->digest_size bytes).
void hmac_finish(const digest_algorithm* digest, void* context, void* key, size_t* key_length,
                 void* output);

// One-shot HMAC over one buffer; the key is not modified (a long key is
// digested into a local copy).
void hmac_once(const digest_algorithm* digest, const void* key, size_t key_length,
               const void* data, size_t length, void* output);

}  // namespace zuvo
