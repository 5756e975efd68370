// The ARC4 stream cipher.
#pragma once

#include "core/crypto/cipher.h"

namespace zuvo {

struct arc4_context {
  uint8_t state[256];
  uint32_t i;
  uint32_t j;
};
static_assert(sizeof(arc4_context) == 264);

// Key scheduling over the whole key, repeated. An empty key: EINVAL.
int arc4_set_key(void* context, const void* key, size_t key_length);
// XORs the next `length` key-stream bytes over the data; encryption and
// decryption are the same operation.
void arc4_crypt(void* context, const void* source, void* destination, size_t length);

// Keys a local context, throws away `discard` key-stream bytes, then
// transforms the data (as WEP and TKIP need).
void arc4_crypt_after_discard(const void* key, size_t key_length, size_t discard, const void* source,
                              void* destination, size_t length);

extern const cipher_algorithm arc4_algorithm;

}  // namespace zuvo
