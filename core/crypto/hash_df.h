// Hash_df derivation function over SHA-256 (NIST SP 800-90A).
#pragma once

#include "core/types.h"

namespace zuvo {

// SHA-256(counter, requested bits as 32-bit big-endian, input) for counter
// 1, 2, ..., concatenated and cut to output_length bytes.
void hash_df(const void* input, size_t input_length, void* output, size_t output_length);

}  // namespace zuvo
