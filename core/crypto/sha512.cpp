// SHA-512 and SHA-384 (FIPS 180-4).
#include "core/crypto/crypto_util.h"
#include "core/crypto/digest.h"
#include "core/lib/string.h"

namespace zuvo {

namespace {

struct sha512_context {
  uint64_t state[8];
  uint64_t length[2];    // bytes fed so far, low word first
  uint32_t digest_size;  // 64, or 48 for SHA-384
  uint32_t reserved;
  uint8_t block[128];
};
static_assert(sizeof(sha512_context) == SHA512_CONTEXT_SIZE);

constexpr uint64_t sha512_k[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

void sha512_compress(sha512_context* ctx, const uint8_t* block) {
  uint64_t w[80];
  for (int i = 0; i < 16; i++) w[i] = load_be64(block + 8 * i);
  for (int i = 16; i < 80; i++) {
    uint64_t s0 = crypto_ror64(w[i - 15], 1) ^ crypto_ror64(w[i - 15], 8) ^ (w[i - 15] >> 7);
    uint64_t s1 = crypto_ror64(w[i - 2], 19) ^ crypto_ror64(w[i - 2], 61) ^ (w[i - 2] >> 6);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint64_t v[8];
  for (int i = 0; i < 8; i++) v[i] = ctx->state[i];
  for (int i = 0; i < 80; i++) {
    uint64_t s1 = crypto_ror64(v[4], 14) ^ crypto_ror64(v[4], 18) ^ crypto_ror64(v[4], 41);
    uint64_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
    uint64_t t1 = v[7] + s1 + ch + sha512_k[i] + w[i];
    uint64_t s0 = crypto_ror64(v[0], 28) ^ crypto_ror64(v[0], 34) ^ crypto_ror64(v[0], 39);
    uint64_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
    uint64_t t2 = s0 + maj;
    v[7] = v[6];
    v[6] = v[5];
    v[5] = v[4];
    v[4] = v[3] + t1;
    v[3] = v[2];
    v[2] = v[1];
    v[1] = v[0];
    v[0] = t1 + t2;
  }
  for (int i = 0; i < 8; i++) ctx->state[i] += v[i];
}

void sha512_start(sha512_context* ctx, const uint64_t* iv, uint32_t digest_size) {
  for (int i = 0; i < 8; i++) ctx->state[i] = iv[i];
  ctx->length[0] = ctx->length[1] = 0;
  ctx->digest_size = digest_size;
  ctx->reserved = 0;
}

void sha512_init(void* context) {
  static constexpr uint64_t iv[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                     0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                     0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
  sha512_start(static_cast<sha512_context*>(context), iv, SHA512_DIGEST_SIZE);
}

void sha384_init(void* context) {
  static constexpr uint64_t iv[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                                     0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                                     0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
  sha512_start(static_cast<sha512_context*>(context), iv, SHA384_DIGEST_SIZE);
}

void sha512_update(void* context, const void* data, size_t length) {
  auto* ctx = static_cast<sha512_context*>(context);
  const auto* p = static_cast<const uint8_t*>(data);
  while (length) {
    size_t used = ctx->length[0] & 127;
    size_t take = 128 - used < length ? 128 - used : length;
    memcpy(ctx->block + used, p, take);
    uint64_t low = ctx->length[0] + take;
    if (low < ctx->length[0]) ctx->length[1]++;
    ctx->length[0] = low;
    p += take;
    length -= take;
    if ((ctx->length[0] & 127) == 0) sha512_compress(ctx, ctx->block);
  }
}

void sha512_final(void* context, void* output) {
  auto* ctx = static_cast<sha512_context*>(context);
  uint8_t len[16];
  store_be64(len, ctx->length[1] << 3 | ctx->length[0] >> 61);
  store_be64(len + 8, ctx->length[0] << 3);
  static constexpr uint8_t pad[128] = {0x80};
  size_t used = ctx->length[0] & 127;
  sha512_update(ctx, pad, used < 112 ? 112 - used : 240 - used);
  sha512_update(ctx, len, 16);
  uint8_t full[64];
  for (int i = 0; i < 8; i++) store_be64(full + 8 * i, ctx->state[i]);
  memcpy(output, full, ctx->digest_size);
  crypto_wipe(full, sizeof(full));
  crypto_wipe(ctx, sizeof(*ctx));
}

}  // namespace

constinit const digest_algorithm sha512_algorithm = {
    "sha512", SHA512_CONTEXT_SIZE, 128, SHA512_DIGEST_SIZE, sha512_init, sha512_update,
    sha512_final};

constinit const digest_algorithm sha384_algorithm = {
    "sha384", SHA512_CONTEXT_SIZE, 128, SHA384_DIGEST_SIZE, sha384_init, sha512_update,
    sha512_final};

}  // namespace zuvo
