// Key derivation built on HMAC-SHA1: the 802.11i PRF and PBKDF2.
#pragma once

#include "core/types.h"

namespace zuvo {

// 802.11i PRF: HMAC-SHA1(key, label with its terminating zero || data ||
// counter byte) for counter 0, 1, ..., concatenated and cut to output_length.
void prf_hmac_sha1(const void* key, size_t key_length, const char* label, const void* data,
                   size_t data_length, void* output, size_t output_length);

// PBKDF2 (RFC 2898) with HMAC-SHA1.
void pbkdf2_hmac_sha1(const void* password, size_t password_length, const void* salt,
                      size_t salt_length, uint32_t iterations, void* output,
                      size_t output_length);

}  // namespace zuvo
