// Byte-order loads and stores and secret wiping for the crypto code.
#pragma once

#include "core/types.h"

namespace zuvo {

inline uint32_t crypto_load_be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint64_t crypto_load_be64(const uint8_t* p) {
  return static_cast<uint64_t>(crypto_load_be32(p)) << 32 | crypto_load_be32(p + 4);
}
inline uint32_t crypto_load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[1]) << 8 | p[0];
}
inline void crypto_store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline void crypto_store_be64(uint8_t* p, uint64_t v) {
  crypto_store_be32(p, static_cast<uint32_t>(v >> 32));
  crypto_store_be32(p + 4, static_cast<uint32_t>(v));
}
inline void crypto_store_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint32_t crypto_rol32(uint32_t v, unsigned n) { return v << n | v >> (32 - n); }
inline uint32_t crypto_ror32(uint32_t v, unsigned n) { return v >> n | v << (32 - n); }
inline uint64_t crypto_ror64(uint64_t v, unsigned n) { return v >> n | v << (64 - n); }

// Zeroes key material in a way the compiler cannot drop as a dead store.
inline void crypto_wipe(void* p, size_t len) {
  volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
  while (len--) *b++ = 0;
}

}  // namespace zuvo
