// Memory and string routines.
#include "core/lib/string.h"
#include "core/lib/ctype.h"
#include "core/malloc.h"

namespace zuvo {

// Supplies the memory and string routines as plain loops. The lib_mem* forms hold the code, and
// outside host builds the C names forward to them. strcmp, strcasecmp and strdup call their
// bounded forms with the largest size_t as the limit, and comparisons use unsigned bytes, so
// characters above 0x7f sort after ASCII.
void* lib_memcpy(void* dest, const void* src, size_t len) {
  auto* d = static_cast<uint8_t*>(dest);
  auto* s = static_cast<const uint8_t*>(src);
  for (; len >= 8; len -= 8, d += 8, s += 8) {
    uint64_t word;
    __builtin_memcpy(&word, s, 8);  // an inline 8-byte move, not a call
    __builtin_memcpy(d, &word, 8);
  }
  while (len--) *d++ = *s++;
  return dest;
}

void* lib_memmove(void* dest, const void* src, size_t len) {
  auto* d = static_cast<uint8_t*>(dest);
  auto* s = static_cast<const uint8_t*>(src);
  // A forward copy is right here even for overlapping ranges, so lib_memcpy has to keep its order.
  // With d = s - 3, the first 8-byte store ends at s + 4 and the next load starts at s + 8.
  if (d <= s) return lib_memcpy(dest, src, len);
  while (len--) d[len] = s[len];
  return dest;
}

void* lib_memset(void* dest, int c, size_t len) {
  auto* d = static_cast<uint8_t*>(dest);
  while (len--) *d++ = static_cast<uint8_t>(c);
  return dest;
}

int lib_memcmp(const void* a, const void* b, size_t len) {
  auto* x = static_cast<const uint8_t*>(a);
  auto* y = static_cast<const uint8_t*>(b);
  for (; len; len--, x++, y++)
    if (*x != *y) return *x - *y;
  return 0;
}

}  // namespace zuvo

#if !defined(ZUVO_HOST)
extern "C" {
void* memcpy(void* dest, const void* src, size_t len) { return zuvo::lib_memcpy(dest, src, len); }
void* memmove(void* dest, const void* src, size_t len) { return zuvo::lib_memmove(dest, src, len); }
void* memset(void* dest, int c, size_t len) { return zuvo::lib_memset(dest, c, len); }
int memcmp(const void* a, const void* b, size_t len) { return zuvo::lib_memcmp(a, b, len); }
}  // extern "C"
#endif

namespace zuvo {

// The value is cut to one byte before comparing, so -1 finds 0xff.
const void* memchr(const void* src, int c, size_t len) {
  auto* s = static_cast<const uint8_t*>(src);
  for (; len; len--, s++)
    if (*s == static_cast<uint8_t>(c)) return s;
  return nullptr;
}

void memory_swap(void* a, void* b, size_t len) {
  auto* x = static_cast<uint8_t*>(a);
  auto* y = static_cast<uint8_t*>(b);
  for (; len; len--, x++, y++) {
    uint8_t t = *x;
    *x = *y;
    *y = t;
  }
}

size_t strlen(const char* s) {
  size_t len = 0;
  while (s[len]) len++;
  return len;
}

// The limit is tested before the character, so s[max] is not read and the text needs no terminator
// within max.
size_t strnlen(const char* s, size_t max) {
  size_t len = 0;
  while (len < max && s[len]) len++;
  return len;
}

int strcmp(const char* a, const char* b) { return strncmp(a, b, ~static_cast<size_t>(0)); }

int strncmp(const char* a, const char* b, size_t max) {
  const auto* x = reinterpret_cast<const uint8_t*>(a);
  const auto* y = reinterpret_cast<const uint8_t*>(b);
  for (; max; max--, x++, y++) {
    if (*x != *y) return *x - *y;
    // Both strings end here; going on would read past their terminators.
    if (!*x) break;
  }
  return 0;
}

int strcasecmp(const char* a, const char* b) { return strncasecmp(a, b, ~static_cast<size_t>(0)); }

int strncasecmp(const char* a, const char* b, size_t max) {
  const auto* x = reinterpret_cast<const uint8_t*>(a);
  const auto* y = reinterpret_cast<const uint8_t*>(b);
  for (; max; max--, x++, y++) {
    // Folding to upper case decides the order against the characters between the cases: 'a' sorts
    // before '_' (65 - 95 = -30).
    int diff = toupper(*x) - toupper(*y);
    if (diff) return diff;
    if (!*x) break;
  }
  return 0;
}

const char* strchr(const char* s, int c) {
  for (;; s++) {
    if (*s == static_cast<char>(c)) return s;
    if (!*s) return nullptr;
  }
}

const char* strrchr(const char* s, int c) {
  const char* found = nullptr;
  for (;; s++) {
    // Recorded before the end test, so that searching for 0 gives the terminator.
    if (*s == static_cast<char>(c)) found = s;
    if (!*s) return found;
  }
}

const char* strstr(const char* haystack, const char* needle) {
  size_t len = strlen(needle);
  for (; *haystack; haystack++)
    if (strncmp(haystack, needle, len) == 0) return haystack;
  // An empty needle matches at the first character; this line serves it when the haystack is empty
  // too and the loop does not run.
  return len ? nullptr : haystack;
}

char* strcpy(char* dest, const char* src) {
  char* d = dest;
  // The loop tests the character just copied, so it stops after the terminator is stored.
  while ((*d++ = *src++)) {
  }
  return dest;
}

char* strncpy(char* dest, const char* src, size_t max) {
  size_t i = 0;
  for (; i < max && src[i]; i++) dest[i] = src[i];
  // With max 5, "abc" is followed by two zeros.
  for (; i < max; i++) dest[i] = '\0';
  return dest;
}

char* strdup(const char* src) { return strndup(src, ~static_cast<size_t>(0)); }

char* strndup(const char* src, size_t max) {
  // Bounded, so a source without a terminator can be copied as long as max characters are
  // readable.
  size_t len = strnlen(src, max);
  auto* dup = static_cast<char*>(heap_malloc(len + 1));
  if (!dup) return nullptr;
  lib_memcpy(dup, src, len);
  dup[len] = '\0';
  return dup;
}

// Counts units, not code points: a surrogate pair counts as two.
size_t wide_string_length(const char16_t* s) {
  size_t len = 0;
  while (s[len]) len++;
  return len;
}

}  // namespace zuvo
