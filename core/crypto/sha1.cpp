// SHA-1 (FIPS 180-4).
#include "core/crypto/crypto_util.h"
#include "core/crypto/digest.h"
#include "core/lib/string.h"

namespace zuvo {

namespace {

// Implements SHA-1 behind the sha1_algorithm record, with its own buffering. sha1_update collects
// input in the context's block and compresses it whenever it fills, using the running byte count
// to find the fill position. sha1_final feeds padding and the bit length through that same path,
// writes the state big-endian and wipes the context, so sha1_init must come before any further
// use.
struct sha1_context {
  uint32_t state[5];
  uint32_t length[2];  // bytes fed so far, low word first
  uint8_t block[64];
};
// 20 + 8 + 64 bytes. Holding the length as two 32-bit words keeps 4-byte alignment; a uint64_t
// would usually add padding and make it 96.
static_assert(sizeof(sha1_context) == SHA1_CONTEXT_SIZE);

uint64_t sha1_length(const sha1_context* ctx) {
  return static_cast<uint64_t>(ctx->length[1]) << 32 | ctx->length[0];
}

void sha1_compress(sha1_context* ctx, const uint8_t* block) {
  uint32_t w[80];
  for (int i = 0; i < 16; i++) w[i] = load_be32(block + 4 * i);
  // Extends the 16 input words to 80, each from earlier ones; w[16] uses words 13, 8, 2 and 0.
  for (int i = 16; i < 80; i++) w[i] = crypto_rol32(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3],
           e = ctx->state[4];
  for (int i = 0; i < 80; i++) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (i < 60) {
      // Majority: a bit is set where at least two of b, c and d have it.
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    // Computed before the words shift along, since it needs the old a and e.
    uint32_t t = crypto_rol32(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = crypto_rol32(b, 30);
    b = a;
    a = t;
  }
  ctx->state[0] += a;
  ctx->state[1] += b;
  ctx->state[2] += c;
  ctx->state[3] += d;
  ctx->state[4] += e;
}

void sha1_init(void* context) {
  auto* ctx = static_cast<sha1_context*>(context);
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->state[4] = 0xc3d2e1f0;
  ctx->length[0] = ctx->length[1] = 0;
}

void sha1_update(void* context, const void* data, size_t length) {
  auto* ctx = static_cast<sha1_context*>(context);
  const auto* p = static_cast<const uint8_t*>(data);
  while (length) {
    // The low six bits of the count give the bytes waiting in block. After 100 bytes, 36 are
    // waiting; 40 more are split into 28, which complete the block, and 12, which start the next.
    size_t used = ctx->length[0] & 63;
    size_t take = 64 - used < length ? 64 - used : length;
    memcpy(ctx->block + used, p, take);
    uint64_t total = sha1_length(ctx) + take;
    ctx->length[0] = static_cast<uint32_t>(total);
    ctx->length[1] = static_cast<uint32_t>(total >> 32);
    p += take;
    length -= take;
    // A full block is compressed at once, so at most 63 bytes wait between calls.
    if ((ctx->length[0] & 63) == 0) sha1_compress(ctx, ctx->block);
  }
}

void sha1_final(void* context, void* output) {
  auto* ctx = static_cast<sha1_context*>(context);
  // Taken before padding, because the padding goes through sha1_update and raises the count.
  uint64_t bits = sha1_length(ctx) * 8;
  static constexpr uint8_t pad[64] = {0x80};
  size_t used = ctx->length[0] & 63;
  // Pads up to byte 56 of a block, leaving room for the length. With 55 bytes waiting, one pad
  // byte is enough; with 56 the length no longer fits, so 64 bytes carry on into the next block.
  sha1_update(ctx, pad, used < 56 ? 56 - used : 120 - used);
  uint8_t len[8];
  store_be64(len, bits);
  // These eight bytes complete the block and so trigger the last compression.
  sha1_update(ctx, len, 8);
  auto* out = static_cast<uint8_t*>(output);
  for (int i = 0; i < 5; i++) store_be32(out + 4 * i, ctx->state[i]);
  crypto_wipe(ctx, sizeof(*ctx));
}

}  // namespace

constinit const digest_algorithm sha1_algorithm = {
    "sha1", SHA1_CONTEXT_SIZE, 64, SHA1_DIGEST_SIZE, sha1_init, sha1_update, sha1_final};

}  // namespace zuvo
