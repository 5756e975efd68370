// Hash_df (SP 800-90A section 10.3.1) with SHA-256.
#include "core/crypto/hash_df.h"
#include "core/crypto/crypto_util.h"
#include "core/crypto/digest.h"
#include "core/lib/string.h"

namespace zuvo {

// Derives output by hashing a counter, the requested bit count and the input, one 32-byte block at
// a time. The counter is one byte, so it stays distinct for up to 255 blocks, 8160 bytes.
void hash_df(const void* input, size_t input_length, void* output, size_t output_length) {
  uint8_t prefix[5];
  // Computed before the loop consumes output_length; 48 bytes gives 384 bits, and blocks of 32 and
  // 16 bytes.
  store_be32(prefix + 1, static_cast<uint32_t>(output_length * 8));
  uint8_t block[SHA256_DIGEST_SIZE];
  digest_context_buffer ctx;
  auto* out = static_cast<uint8_t*>(output);
  for (uint8_t counter = 1; output_length; counter++) {
    prefix[0] = counter;
    sha256_algorithm.init(ctx.bytes);
    sha256_algorithm.update(ctx.bytes, prefix, sizeof(prefix));
    sha256_algorithm.update(ctx.bytes, input, input_length);
    sha256_algorithm.final(ctx.bytes, block);
    size_t take = output_length < sizeof(block) ? output_length : sizeof(block);
    memcpy(out, block, take);
    out += take;
    output_length -= take;
  }
  crypto_wipe(block, sizeof(block));
}

}  // namespace zuvo
