// Rotations and secret wiping for the crypto code (byte order: core/byteorder.h).
#pragma once

#include "core/byteorder.h"
#include "core/lib/string.h"
#include "core/types.h"

namespace zuvo {

inline uint32_t crypto_rol32(uint32_t v, unsigned n) { return v << n | v >> (32 - n); }
inline uint32_t crypto_ror32(uint32_t v, unsigned n) { return v >> n | v << (32 - n); }
inline uint64_t crypto_ror64(uint64_t v, unsigned n) { return v >> n | v << (64 - n); }

// Zeroes key material in a way the compiler cannot drop as a dead store.
inline void crypto_wipe(void* p, size_t len) {
  volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
  while (len--) *b++ = 0;
}

// Feeds bytes into a 64-byte block buffer (context fields `block`, and
// `length`, the bytes fed so far), compressing each block as it fills.
template <typename Ctx, void (*Compress)(Ctx*, const uint8_t*)>
void block64_update(Ctx* ctx, const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length) {
    size_t used = ctx->length & 63;
    size_t take = 64 - used < length ? 64 - used : length;
    memcpy(ctx->block + used, p, take);
    ctx->length += take;
    p += take;
    length -= take;
    if ((ctx->length & 63) == 0) Compress(ctx, ctx->block);
  }
}

// Closes a 64-byte-block message: 0x80, zeros to 56 bytes modulo 64, then
// the length in bits as 8 bytes, big- or little-endian.
template <typename Ctx, void (*Compress)(Ctx*, const uint8_t*)>
void block64_pad(Ctx* ctx, bool big_endian) {
  uint64_t bits = ctx->length * 8;
  static constexpr uint8_t pad[64] = {0x80};
  size_t used = ctx->length & 63;
  block64_update<Ctx, Compress>(ctx, pad, used < 56 ? 56 - used : 120 - used);
  uint8_t len[8];
  if (big_endian) {
    store_be64(len, bits);
  } else {
    store_le32(len, static_cast<uint32_t>(bits));
    store_le32(len + 4, static_cast<uint32_t>(bits >> 32));
  }
  block64_update<Ctx, Compress>(ctx, len, 8);
}

}  // namespace zuvo
