// The 802.11i pseudo-random function and PBKDF2, both over HMAC-SHA1.
#include "core/crypto/prf.h"
#include "core/crypto/crypto_util.h"
#include "core/crypto/hmac.h"
#include "core/lib/string.h"

namespace zuvo {

namespace {

// A key prepared for repeated HMAC-SHA1 use, already shortened.
struct sha1_hmac_key {
  // As long as a SHA-1 block, so a key of up to 64 bytes is kept whole.
  uint8_t bytes[64];
  size_t length;
};

// Reduces a long key once, up front: 64 bytes are copied as they are, 65 become a 20-byte digest.
// Every later hmac_begin then finds a key that fits and leaves it unchanged, which lets the loops
// below reuse it.
void sha1_hmac_key_set(sha1_hmac_key* k, const void* key, size_t key_length) {
  if (key_length > sizeof(k->bytes)) {
    digest_once(&sha1_algorithm, key, key_length, k->bytes);
    k->length = SHA1_DIGEST_SIZE;
  } else {
    memcpy(k->bytes, key, key_length);
    k->length = key_length;
  }
}

}  // namespace

void prf_hmac_sha1(const void* key, size_t key_length, const char* label, const void* data,
                   size_t data_length, void* output, size_t output_length) {
  sha1_hmac_key k;
  sha1_hmac_key_set(&k, key, key_length);
  digest_context_buffer ctx;
  uint8_t block[SHA1_DIGEST_SIZE];
  auto* out = static_cast<uint8_t*>(output);
  // Counts from 0 in a single byte, so blocks stay distinct for up to 256 of them, 5120 bytes. A
  // 48-byte request uses counters 0, 1 and 2 and takes 20, 20 and 8 bytes.
  for (uint8_t counter = 0; output_length; counter++) {
    hmac_begin(&sha1_algorithm, ctx.bytes, k.bytes, &k.length);
    sha1_algorithm.update(ctx.bytes, label, strlen(label) + 1);
    sha1_algorithm.update(ctx.bytes, data, data_length);
    sha1_algorithm.update(ctx.bytes, &counter, 1);
    hmac_finish(&sha1_algorithm, ctx.bytes, k.bytes, &k.length, block);
    size_t take = output_length < sizeof(block) ? output_length : sizeof(block);
    memcpy(out, block, take);
    out += take;
    output_length -= take;
  }
  crypto_wipe(&k, sizeof(k));
  crypto_wipe(block, sizeof(block));
}

void pbkdf2_hmac_sha1(const void* password, size_t password_length, const void* salt,
                      size_t salt_length, uint32_t iterations, void* output,
                      size_t output_length) {
  sha1_hmac_key k;
  sha1_hmac_key_set(&k, password, password_length);
  digest_context_buffer ctx;
  uint8_t u[SHA1_DIGEST_SIZE];
  uint8_t block[SHA1_DIGEST_SIZE];
  auto* out = static_cast<uint8_t*>(output);
  // Block numbers start at 1 and are fed as four big-endian bytes. Every block runs the full
  // iteration count, even one that is cut: 32 bytes of output cost two whole blocks, with 12 bytes
  // kept from the second.
  for (uint32_t index = 1; output_length; index++) {
    uint8_t index_bytes[4];
    store_be32(index_bytes, index);
    hmac_begin(&sha1_algorithm, ctx.bytes, k.bytes, &k.length);
    sha1_algorithm.update(ctx.bytes, salt, salt_length);
    sha1_algorithm.update(ctx.bytes, index_bytes, sizeof(index_bytes));
    hmac_finish(&sha1_algorithm, ctx.bytes, k.bytes, &k.length, u);
    // The first HMAC, over salt and block number, is the starting value that later ones are XORed
    // into.
    memcpy(block, u, sizeof(block));
    // Starts at 1 because the first iteration is already done; a count of 0 therefore gives the
    // same result as 1.
    for (uint32_t n = 1; n < iterations; n++) {
      hmac_begin(&sha1_algorithm, ctx.bytes, k.bytes, &k.length);
      sha1_algorithm.update(ctx.bytes, u, sizeof(u));
      // Writing back into u is fine, as update has already absorbed the old value; the next
      // iteration hashes the new one.
      hmac_finish(&sha1_algorithm, ctx.bytes, k.bytes, &k.length, u);
      for (size_t i = 0; i < sizeof(block); i++) block[i] ^= u[i];
    }
    size_t take = output_length < sizeof(block) ? output_length : sizeof(block);
    memcpy(out, block, take);
    out += take;
    output_length -= take;
  }
  crypto_wipe(&k, sizeof(k));
  crypto_wipe(u, sizeof(u));
  crypto_wipe(block, sizeof(block));
}

}  // namespace zuvo
