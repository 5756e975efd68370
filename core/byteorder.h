// Byte order: loads and stores of 16-, 32- and 64-bit fields over bytes, in
// big- and little-endian order, and swaps of values already in registers.
// Wire formats and device descriptors use these, never casts to packed
// records. (Host network headers define htons and friends as macros, hence
// the names.)
#pragma once

#include "core/types.h"

namespace zuvo {

constexpr uint16_t swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
constexpr uint32_t swap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}
constexpr uint64_t swap64(uint64_t v) {
  return static_cast<uint64_t>(swap32(static_cast<uint32_t>(v))) << 32 |
         swap32(static_cast<uint32_t>(v >> 32));
}

// The processor is little-endian: a value in wire (big-endian) order and
// back is a swap; little-endian order is the value itself.
constexpr uint16_t to_be16(uint16_t v) { return swap16(v); }
constexpr uint16_t from_be16(uint16_t v) { return swap16(v); }
constexpr uint32_t to_be32(uint32_t v) { return swap32(v); }
constexpr uint32_t from_be32(uint32_t v) { return swap32(v); }
constexpr uint64_t to_be64(uint64_t v) { return swap64(v); }
constexpr uint64_t from_be64(uint64_t v) { return swap64(v); }

namespace byteorder_detail {
template <typename T, bool Big>
constexpr T load(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  T v = 0;
  for (unsigned i = 0; i < sizeof(T); i++)
    v = static_cast<T>(v | static_cast<T>(b[Big ? i : sizeof(T) - 1 - i]) << (8 * (sizeof(T) - 1 - i)));
  return v;
}
template <typename T, bool Big>
constexpr void store(void* p, T v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  for (unsigned i = 0; i < sizeof(T); i++)
    b[Big ? i : sizeof(T) - 1 - i] = static_cast<uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
}
}  // namespace byteorder_detail

inline uint16_t load_be16(const void* p) { return byteorder_detail::load<uint16_t, true>(p); }
inline uint32_t load_be32(const void* p) { return byteorder_detail::load<uint32_t, true>(p); }
inline uint64_t load_be64(const void* p) { return byteorder_detail::load<uint64_t, true>(p); }
inline uint16_t load_le16(const void* p) { return byteorder_detail::load<uint16_t, false>(p); }
inline uint32_t load_le32(const void* p) { return byteorder_detail::load<uint32_t, false>(p); }
inline uint64_t load_le64(const void* p) { return byteorder_detail::load<uint64_t, false>(p); }
inline void store_be16(void* p, uint16_t v) { byteorder_detail::store<uint16_t, true>(p, v); }
inline void store_be32(void* p, uint32_t v) { byteorder_detail::store<uint32_t, true>(p, v); }
inline void store_be64(void* p, uint64_t v) { byteorder_detail::store<uint64_t, true>(p, v); }
inline void store_le16(void* p, uint16_t v) { byteorder_detail::store<uint16_t, false>(p, v); }
inline void store_le32(void* p, uint32_t v) { byteorder_detail::store<uint32_t, false>(p, v); }
inline void store_le64(void* p, uint64_t v) { byteorder_detail::store<uint64_t, false>(p, v); }

}  // namespace zuvo
