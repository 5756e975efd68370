// Ciphers behind one record type.
#pragma once

#include "core/types.h"

namespace zuvo {

// A cipher algorithm. The caller supplies a context buffer of context_size
// bytes (4-byte aligned). Block ciphers transform exactly one block per
// encrypt or decrypt call, whatever length is passed; stream ciphers
// transform `length` bytes. Source and destination may be the same.
struct cipher_algorithm {
  const char* name;
  size_t context_size;
  size_t block_size;
  int (*set_key)(void* context, const void* key, size_t key_length);
  void (*set_iv)(void* context, const void* iv);
  void (*encrypt)(void* context, const void* source, void* destination, size_t length);
  void (*decrypt)(void* context, const void* source, void* destination, size_t length);
};
static_assert(sizeof(cipher_algorithm) == 56 || sizeof(void*) != 8);

}  // namespace zuvo
