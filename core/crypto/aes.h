// AES (FIPS 197) as a raw block operation.
#pragma once

#include "core/crypto/cipher.h"

namespace zuvo {

constexpr size_t AES_BLOCK_SIZE = 16;
constexpr unsigned int AES_MAX_ROUNDS = 14;

// Encryption and decryption key schedules (round keys as big-endian
// columns) and the round count.
struct aes_context {
  uint32_t encrypt_keys[(AES_MAX_ROUNDS + 1) * 4];
  uint32_t decrypt_keys[(AES_MAX_ROUNDS + 1) * 4];
  uint32_t rounds;
};
static_assert(sizeof(aes_context) == 484);

// Keys of 16, 24 or 32 bytes; any other length: EINVAL.
int aes_set_key(void* context, const void* key, size_t key_length);
// One 16-byte block each; `length` is ignored.
void aes_encrypt(void* context, const void* source, void* destination, size_t length);
void aes_decrypt(void* context, const void* source, void* destination, size_t length);

extern const cipher_algorithm aes_algorithm;

}  // namespace zuvo
