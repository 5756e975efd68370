// Memory and string routines. memcpy, memmove, memset and memcmp keep their
// C names (the compiler emits calls to them): in zuvo.efi they are our own
// lib_mem* routines below, in host builds the C library's, while host tests
// exercise the lib_mem* forms directly. Everything else is ours, in
// namespace zuvo.
#pragma once

#include "core/types.h"

#if defined(ZUVO_HOST)
#include <string.h>
#else
extern "C" {
void* memcpy(void* dest, const void* src, size_t len);
void* memmove(void* dest, const void* src, size_t len);
void* memset(void* dest, int c, size_t len);
int memcmp(const void* a, const void* b, size_t len);
}
#endif

namespace zuvo {

using ::memcmp;
using ::memcpy;
using ::memmove;
using ::memset;

// Our own forms of the four C-named routines.
// Copies forwards, 4-byte words then the remaining bytes; no overlap allowed.
void* lib_memcpy(void* dest, const void* src, size_t len);
// Copies backwards byte by byte when the destination lies above the source.
void* lib_memmove(void* dest, const void* src, size_t len);
void* lib_memset(void* dest, int c, size_t len);
// Difference of the first unequal pair of bytes (unsigned), 0 when equal.
int lib_memcmp(const void* a, const void* b, size_t len);

// First occurrence of byte c in the range, or none.
const void* memchr(const void* src, int c, size_t len);
inline void* memchr(void* src, int c, size_t len) {
  return const_cast<void*>(memchr(static_cast<const void*>(src), c, len));
}
// Exchanges two ranges of equal length byte by byte.
void memory_swap(void* a, void* b, size_t len);

size_t strlen(const char* s);
size_t strnlen(const char* s, size_t max);
// Byte-wise comparisons: the difference of the first unequal bytes.
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t max);
// The same with ASCII letters folded to upper case.
int strcasecmp(const char* a, const char* b);
int strncasecmp(const char* a, const char* b, size_t max);

// First occurrence of c; searching for 0 finds the terminator.
const char* strchr(const char* s, int c);
inline char* strchr(char* s, int c) {
  return const_cast<char*>(strchr(static_cast<const char*>(s), c));
}
// Last occurrence of c.
const char* strrchr(const char* s, int c);
inline char* strrchr(char* s, int c) {
  return const_cast<char*>(strrchr(static_cast<const char*>(s), c));
}
// First occurrence of needle in haystack.
const char* strstr(const char* haystack, const char* needle);
inline char* strstr(char* haystack, const char* needle) {
  return const_cast<char*>(strstr(static_cast<const char*>(haystack), needle));
}

// Copies with the terminator.
char* strcpy(char* dest, const char* src);
// Copies at most max characters and zero-fills the rest of max; no
// terminator when the source is max characters or longer.
char* strncpy(char* dest, const char* src, size_t max);
// Copies into a new heap block (at most max characters, always terminated);
// none when out of memory.
char* strdup(const char* src);
char* strndup(const char* src, size_t max);

// Number of 16-bit characters before the 16-bit zero.
size_t wide_string_length(const char16_t* s);

}  // namespace zuvo
