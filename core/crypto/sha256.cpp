// SHA-256 and SHA-224 (FIPS 180-4).
#include "core/crypto/crypto_util.h"
#include "core/crypto/digest.h"
#include "core/lib/string.h"

namespace zuvo {

namespace {

// Computes SHA-256 and SHA-224 over one shared context, reached through the two digest_algorithm
// records at the end. An init function loads the variant's starting state and digest size, update
// feeds data through block64_update with sha256_compress as its block function, and final pads,
// writes out the digest and wipes the context. Init must therefore run before the first update and
// again after each final.
struct sha256_context {
  uint32_t state[8];
  uint64_t length;       // bytes fed so far
  uint32_t digest_size;  // 32, or 28 for SHA-224
  uint32_t reserved;
  uint8_t block[64];
};
// The records below publish SHA256_CONTEXT_SIZE as the context size, so a changed field needs the
// constant changed too: 32 + 8 + 4 + 4 + 64 = 112 bytes.
static_assert(sizeof(sha256_context) == SHA256_CONTEXT_SIZE);

constexpr uint32_t sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

void sha256_compress(sha256_context* ctx, const uint8_t* block) {
  uint32_t w[64];
  for (int i = 0; i < 16; i++) w[i] = load_be32(block + 4 * i);
  // Each new word depends on those 2, 7, 15 and 16 places back, so the schedule has to be filled
  // in ascending order; w[16] uses w[14], w[9], w[1] and w[0].
  for (int i = 16; i < 64; i++) {
    uint32_t s0 = crypto_ror32(w[i - 15], 7) ^ crypto_ror32(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = crypto_ror32(w[i - 2], 17) ^ crypto_ror32(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  // The rounds work on a copy because the old state is still needed for the addition at the end.
  uint32_t v[8];
  for (int i = 0; i < 8; i++) v[i] = ctx->state[i];
  for (int i = 0; i < 64; i++) {
    uint32_t s1 = crypto_ror32(v[4], 6) ^ crypto_ror32(v[4], 11) ^ crypto_ror32(v[4], 25);
    // Takes the bit of v[5] where v[4] has a 1 and the bit of v[6] where it has a 0.
    uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
    uint32_t t1 = v[7] + s1 + ch + sha256_k[i] + w[i];
    uint32_t s0 = crypto_ror32(v[0], 2) ^ crypto_ror32(v[0], 13) ^ crypto_ror32(v[0], 22);
    uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
    uint32_t t2 = s0 + maj;
    // Shifts from the top down so no value is overwritten before it moves; t1 and t2 are computed
    // first because they need the old values.
    v[7] = v[6];
    v[6] = v[5];
    v[5] = v[4];
    v[4] = v[3] + t1;
    v[3] = v[2];
    v[2] = v[1];
    v[1] = v[0];
    v[0] = t1 + t2;
  }
  // Adding the previous state chains the blocks together; sums wrap modulo 2^32, as the algorithm
  // requires.
  for (int i = 0; i < 8; i++) ctx->state[i] += v[i];
}

void sha256_start(sha256_context* ctx, const uint32_t* iv, uint32_t digest_size) {
  for (int i = 0; i < 8; i++) ctx->state[i] = iv[i];
  ctx->length = 0;
  ctx->digest_size = digest_size;
  ctx->reserved = 0;
}

void sha256_init(void* context) {
  static constexpr uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  sha256_start(static_cast<sha256_context*>(context), iv, SHA256_DIGEST_SIZE);
}

void sha224_init(void* context) {
  static constexpr uint32_t iv[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                     0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
  sha256_start(static_cast<sha256_context*>(context), iv, SHA224_DIGEST_SIZE);
}

void sha256_update(void* context, const void* data, size_t length) {
  block64_update<sha256_context, sha256_compress>(static_cast<sha256_context*>(context), data, length);
}

void sha256_final(void* context, void* output) {
  auto* ctx = static_cast<sha256_context*>(context);
  // Padding runs the last compression, so the state is the digest only after this call.
  block64_pad<sha256_context, sha256_compress>(ctx, true);
  uint8_t full[32];
  for (int i = 0; i < 8; i++) store_be32(full + 4 * i, ctx->state[i]);
  // SHA-224 copies 28 of the 32 bytes, dropping state[7], so its output buffer needs no more than
  // that. The size is read here, before the context is wiped.
  memcpy(output, full, ctx->digest_size);
  crypto_wipe(full, sizeof(full));
  crypto_wipe(ctx, sizeof(*ctx));
}

}  // namespace

constinit const digest_algorithm sha256_algorithm = {
    "sha256", SHA256_CONTEXT_SIZE, 64, SHA256_DIGEST_SIZE, sha256_init, sha256_update,
    sha256_final};

constinit const digest_algorithm sha224_algorithm = {
    "sha224", SHA256_CONTEXT_SIZE, 64, SHA224_DIGEST_SIZE, sha224_init, sha256_update,
    sha256_final};

}  // namespace zuvo
