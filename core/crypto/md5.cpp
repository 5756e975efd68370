// MD5 (RFC 1321).
#include "core/crypto/crypto_util.h"
#include "core/crypto/digest.h"
#include "core/lib/string.h"

namespace zuvo {

namespace {

// Implements MD5 behind the md5_algorithm record. md5_init loads the starting state, and
// md5_update and md5_final pass md5_compress to the shared 64-byte block helpers, which gather
// input and pad the end. Each compression folds one block into the four state words, which become
// the digest once padding is done. The context is wiped at the end, so it needs md5_init before it
// is used again.
struct md5_context {
  uint32_t state[4];
  uint64_t length;  // bytes fed so far
  uint8_t block[64];
};
// Callers size their buffers from the constant, so the layout must match it: 16 bytes of state, 8
// of length and 64 of block make 88.
static_assert(sizeof(md5_context) == MD5_CONTEXT_SIZE);

constexpr uint32_t md5_k[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

// Rotation for each step; a row covers one round of 16 steps, cycling through four amounts.
constexpr uint8_t md5_shift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                   5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                   4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                   6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

void md5_compress(md5_context* ctx, const uint8_t* block) {
  uint32_t w[16];
  // MD5 reads its words little-endian, whatever the host's byte order.
  for (int i = 0; i < 16; i++) w[i] = load_le32(block + 4 * i);
  uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
  for (int i = 0; i < 64; i++) {
    uint32_t f;
    int g;
    if (i < 16) {
      // Picks the bit of c where b is 1 and the bit of d where b is 0.
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // Each round visits all 16 words in its own order, with & 15 acting as modulo 16. Steps 16,
      // 17 and 18 give 81, 86 and 91, so words 1, 6 and 11.
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      // Steps 32, 33 and 34 read words 5, 8 and 11.
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      // Steps 48, 49 and 50 read words 0, 7 and 14.
      g = (7 * i) & 15;
    }
    // The old d is kept for a, which the sum below still needs; f was computed before the words
    // shift along.
    uint32_t t = d;
    d = c;
    c = b;
    b = b + crypto_rol32(a + f + md5_k[i] + w[g], md5_shift[i]);
    a = t;
  }
  // Adding to the previous state, rather than replacing it, chains each block to those before it.
  ctx->state[0] += a;
  ctx->state[1] += b;
  ctx->state[2] += c;
  ctx->state[3] += d;
}

void md5_init(void* context) {
  auto* ctx = static_cast<md5_context*>(context);
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->length = 0;
}

void md5_update(void* context, const void* data, size_t length) {
  block64_update<md5_context, md5_compress>(static_cast<md5_context*>(context), data, length);
}

void md5_final(void* context, void* output) {
  auto* ctx = static_cast<md5_context*>(context);
  block64_pad<md5_context, md5_compress>(ctx, false);
  auto* out = static_cast<uint8_t*>(output);
  // Runs after padding, since that still changes the state; the words go out little-endian.
  for (int i = 0; i < 4; i++) store_le32(out + 4 * i, ctx->state[i]);
  crypto_wipe(ctx, sizeof(*ctx));
}

}  // namespace

// The block size of 64 is also what HMAC pads keys to, so it must match the compression block.
constinit const digest_algorithm md5_algorithm = {
    "md5", MD5_CONTEXT_SIZE, 64, MD5_DIGEST_SIZE, md5_init, md5_update, md5_final};

}  // namespace zuvo
