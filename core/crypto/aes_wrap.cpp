// AES key wrap (RFC 3394): six passes over the 64-bit blocks, each step
// enciphering the integrity register with one block and mixing in the step
// counter. The AES context comes from the heap and is wiped afterwards.
#include "core/crypto/aes_wrap.h"

#include "core/crypto/aes.h"
#include "core/crypto/crypto_util.h"
#include "core/lib/string.h"
#include "core/malloc.h"

namespace zuvo {

// Wraps and unwraps key data in place in the destination, with the 16-byte buffer b holding the
// integrity register in its first half and the current block in its second. Unwrapping replays the
// wrap steps backwards and succeeds only if the register returns to the initial value below.
static constexpr uint8_t default_iv[8] = {0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6};

static aes_context* wrap_context(const void* kek) {
  aes_context* aes = static_cast<aes_context*>(heap_malloc(sizeof(aes_context)));
  // The result can be ignored because a 16-byte key is a length aes_set_key accepts.
  if (aes) aes_set_key(aes, kek, 16);
  return aes;
}

static void wrap_context_free(aes_context* aes) {
  crypto_wipe(aes, sizeof(*aes));
  heap_free(aes);
}

static void xor_counter(uint8_t* a, uint64_t t) {
  // Big-endian: t = 0x0102 changes a[7] by 0x02 and a[6] by 0x01.
  for (unsigned int i = 0; i < 8; i++) a[7 - i] ^= static_cast<uint8_t>(t >> (8 * i));
}

int aes_key_wrap(const void* kek, const void* source, void* destination, size_t n) {
  aes_context* aes = wrap_context(kek);
  if (!aes) return -1;
  uint8_t* out = static_cast<uint8_t*>(destination);
  uint8_t* r = out + 8;
  // memmove, since the source may overlap the destination, here shifted by 8 bytes.
  memmove(r, source, 8 * n);
  uint8_t b[16];
  memcpy(b, default_iv, 8);
  for (unsigned int j = 0; j < 6; j++) {
    for (size_t i = 1; i <= n; i++) {
      memcpy(b + 8, r + 8 * (i - 1), 8);
      aes_encrypt(aes, b, b, AES_BLOCK_SIZE);
      // The counter runs from 1 to 6n without gaps: with n = 2, pass 0 uses 1 and 2, pass 1 uses 3
      // and 4.
      xor_counter(b, static_cast<uint64_t>(n) * j + i);
      memcpy(r + 8 * (i - 1), b + 8, 8);
    }
  }
  memcpy(out, b, 8);
  crypto_wipe(b, sizeof(b));
  wrap_context_free(aes);
  return 0;
}

int aes_key_unwrap(const void* kek, const void* source, void* destination, size_t n) {
  aes_context* aes = wrap_context(kek);
  if (!aes) return -1;
  const uint8_t* in = static_cast<const uint8_t*>(source);
  uint8_t* r = static_cast<uint8_t*>(destination);
  uint8_t b[16];
  // Saved before the move, which overwrites these bytes when unwrapping in place.
  memcpy(b, in, 8);
  memmove(r, in + 8, 8 * n);
  for (unsigned int j = 6; j-- > 0;) {
    for (size_t i = n; i >= 1; i--) {
      // The counter comes off before deciphering, since wrapping applied it after enciphering.
      xor_counter(b, static_cast<uint64_t>(n) * j + i);
      memcpy(b + 8, r + 8 * (i - 1), 8);
      aes_decrypt(aes, b, b, AES_BLOCK_SIZE);
      memcpy(r + 8 * (i - 1), b + 8, 8);
    }
  }
  int rc = memcmp(b, default_iv, 8) == 0 ? 0 : -1;
  crypto_wipe(b, sizeof(b));
  wrap_context_free(aes);
  return rc;
}

}  // namespace zuvo
