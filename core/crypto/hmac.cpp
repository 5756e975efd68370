// HMAC (RFC 2104).
#include "core/crypto/hmac.h"
#include "core/crypto/crypto_util.h"
#include "core/lib/string.h"

namespace zuvo {

// Computes HMAC as two digest passes through one context. hmac_begin starts the inner pass with
// the padded key, the caller feeds the data, and hmac_finish runs the outer pass over the padded
// key and the inner digest. Both passes need the same key, so hmac_finish must get the key and
// length as hmac_begin left them.
void hmac_shorten_key(const digest_algorithm* digest, void* key, size_t* key_length) {
  if (*key_length <= digest->block_size) return;
  digest_context_buffer ctx;
  digest->init(ctx.bytes);
  digest->update(ctx.bytes, key, *key_length);
  // The key may be overwritten here because update has already taken in all of it.
  digest->final(ctx.bytes, key);
  *key_length = digest->digest_size;
}

// Feeds one block of the key, zero-padded to the block size, XOR pad.
static void hmac_feed_padded_key(const digest_algorithm* digest, void* context, const void* key,
                                 size_t key_length, uint8_t pad) {
  uint8_t block[DIGEST_MAX_BLOCK_SIZE];
  // Filling with pad first supplies the zero padding: with a 20-byte key and a 64-byte block,
  // bytes 20 to 63 simply stay equal to pad.
  memset(block, pad, digest->block_size);
  const auto* k = static_cast<const uint8_t*>(key);
  for (size_t i = 0; i < key_length; i++) block[i] ^= k[i];
  digest->update(context, block, digest->block_size);
  crypto_wipe(block, sizeof(block));
}

void hmac_begin(const digest_algorithm* digest, void* context, void* key, size_t* key_length) {
  hmac_shorten_key(digest, key, key_length);
  digest->init(context);
  hmac_feed_padded_key(digest, context, key, *key_length, 0x36);
}

void hmac_finish(const digest_algorithm* digest, void* context, void* key, size_t* key_length,
                 void* output) {
  // Output holds the inner digest until the outer pass reads it, so it must not overlap the key,
  // which is still needed below.
  digest->final(context, output);
  digest->init(context);
  hmac_feed_padded_key(digest, context, key, *key_length, 0x5c);
  digest->update(context, output, digest->digest_size);
  digest->final(context, output);
}

void hmac_once(const digest_algorithm* digest, const void* key, size_t key_length,
               const void* data, size_t length, void* output) {
  uint8_t local_key[DIGEST_MAX_BLOCK_SIZE];
  digest_context_buffer ctx;
  // Digesting a long key here keeps the copy within local_key, and hmac_begin then finds nothing
  // to shorten.
  if (key_length > digest->block_size) {
    digest_once(digest, key, key_length, local_key);
    key_length = digest->digest_size;
  } else {
    memcpy(local_key, key, key_length);
  }
  hmac_begin(digest, ctx.bytes, local_key, &key_length);
  digest->update(ctx.bytes, data, length);
  // Output is first written here, after the data has been absorbed, so callers may pass the same
  // buffer for both.
  hmac_finish(digest, ctx.bytes, local_key, &key_length, output);
  crypto_wipe(local_key, sizeof(local_key));
}

}  // namespace zuvo
