// AES key wrap and unwrap (RFC 3394) under a 128-bit key-encryption key.
#pragma once

#include "core/types.h"

namespace zuvo {

// Wraps n 64-bit blocks of key data into n + 1 blocks at `destination`
// (the integrity value first). 0, or -1 when no memory.
int aes_key_wrap(const void* kek, const void* source, void* destination, size_t n);

// Unwraps n + 1 blocks at `source` into n blocks at `destination`. 0 when
// the integrity value checks; -1 otherwise (the destination then holds
// meaningless data) or when no memory.
int aes_key_unwrap(const void* kek, const void* source, void* destination, size_t n);

}  // namespace zuvo
