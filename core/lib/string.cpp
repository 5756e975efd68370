// Memory and string routines.
#include "core/lib/string.h"

#if !defined(ZUVO_HOST)
extern "C" {

// Copies forwards: 4-byte words, then the remaining bytes.
void* memcpy(void* dest, const void* src, size_t len) {
  auto* d = static_cast<uint8_t*>(dest);
  auto* s = static_cast<const uint8_t*>(src);
  for (; len >= 4; len -= 4, d += 4, s += 4) {
    uint32_t word;
    __builtin_memcpy(&word, s, 4);  // an inline 4-byte move, not a call
    __builtin_memcpy(d, &word, 4);
  }
  while (len--) *d++ = *s++;
  return dest;
}

// Copies backwards byte by byte when the destination lies above the source.
void* memmove(void* dest, const void* src, size_t len) {
  auto* d = static_cast<uint8_t*>(dest);
  auto* s = static_cast<const uint8_t*>(src);
  if (d <= s) return memcpy(dest, src, len);
  while (len--) d[len] = s[len];
  return dest;
}

void* memset(void* dest, int c, size_t len) {
  auto* d = static_cast<uint8_t*>(dest);
  while (len--) *d++ = static_cast<uint8_t>(c);
  return dest;
}

int memcmp(const void* a, const void* b, size_t len) {
  auto* x = static_cast<const uint8_t*>(a);
  auto* y = static_cast<const uint8_t*>(b);
  for (; len; len--, x++, y++)
    if (*x != *y) return *x - *y;
  return 0;
}

}  // extern "C"
#endif

namespace zuvo {

size_t strlen(const char* s) {
  size_t len = 0;
  while (s[len]) len++;
  return len;
}

size_t strnlen(const char* s, size_t max) {
  size_t len = 0;
  while (len < max && s[len]) len++;
  return len;
}

int strcmp(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const uint8_t*>(a);
  const auto* y = reinterpret_cast<const uint8_t*>(b);
  while (*x && *x == *y) x++, y++;
  return *x - *y;
}

}  // namespace zuvo
