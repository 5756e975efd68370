// ARC4: a 256-byte permutation keyed once and stepped for every key-stream
// byte.
#include "core/crypto/arc4.h"

#include "core/crypto/crypto_util.h"
#include "core/errors.h"

namespace zuvo {

// Keying shuffles the identity permutation and zeroes both indices; each key-stream byte then
// advances the indices and swaps two entries. The context therefore carries the stream position,
// and consecutive arc4_crypt calls continue one stream. Both sides must consume the same number of
// bytes to stay in step.
static constexpr uint32_t CIPHER_MODULE = 8;

int arc4_set_key(void* context, const void* key, size_t key_length) {
  // Key scheduling repeats the key, so it needs at least one byte.
  if (key_length == 0) return error(ZEINVAL, MC_OTHER, CIPHER_MODULE, 1);
  arc4_context* arc4 = static_cast<arc4_context*>(context);
  const uint8_t* k = static_cast<const uint8_t*>(key);
  for (unsigned int i = 0; i < 256; i++) arc4->state[i] = static_cast<uint8_t>(i);
  uint8_t j = 0;
  for (unsigned int i = 0; i < 256; i++) {
    // j wraps modulo 256. With the one-byte key 5, j is 0 + 0 + 5 = 5 at i = 0, then 5 + 1 + 5 =
    // 11 at i = 1.
    j = static_cast<uint8_t>(j + arc4->state[i] + k[i % key_length]);
    uint8_t t = arc4->state[i];
    arc4->state[i] = arc4->state[j];
    arc4->state[j] = t;
  }
  arc4->i = 0;
  arc4->j = 0;
  return 0;
}

// The next key-stream byte.
static inline uint8_t arc4_next(arc4_context* arc4) {
  uint8_t* s = arc4->state;
  // Incremented before use, so the first byte after keying uses index 1; the cast wraps 255 to 0.
  uint8_t i = static_cast<uint8_t>(arc4->i + 1);
  uint8_t j = static_cast<uint8_t>(arc4->j + s[i]);
  uint8_t t = s[i];
  s[i] = s[j];
  s[j] = t;
  arc4->i = i;
  arc4->j = j;
  return s[static_cast<uint8_t>(s[i] + s[j])];
}

void arc4_crypt(void* context, const void* source, void* destination, size_t length) {
  arc4_context* arc4 = static_cast<arc4_context*>(context);
  const uint8_t* in = static_cast<const uint8_t*>(source);
  uint8_t* out = static_cast<uint8_t*>(destination);
  // Each input byte is read before its output is written, so both pointers may name the same
  // buffer.
  for (size_t n = 0; n < length; n++) out[n] = static_cast<uint8_t>(in[n] ^ arc4_next(arc4));
}

void arc4_crypt_after_discard(const void* key, size_t key_length, size_t discard, const void* source,
                              void* destination, size_t length) {
  arc4_context arc4;
  // With an empty key the set-up fails and the destination is left unwritten.
  if (arc4_set_key(&arc4, key, key_length) == 0) {
    for (size_t n = 0; n < discard; n++) arc4_next(&arc4);
    arc4_crypt(&arc4, source, destination, length);
  }
  crypto_wipe(&arc4, sizeof(arc4));
}

static void arc4_set_iv(void*, const void*) {}

constinit const cipher_algorithm arc4_algorithm = {
    "ARC4", sizeof(arc4_context), 1, arc4_set_key, arc4_set_iv, arc4_crypt, arc4_crypt,
};

}  // namespace zuvo
