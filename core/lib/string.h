// Memory and string routines. memcpy, memmove, memset and memcmp keep their
// C names (the compiler emits calls to them); in host builds they are the C
// library's, in zuvo.efi our own. Everything else is ours, in namespace zuvo.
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

size_t strlen(const char* s);
size_t strnlen(const char* s, size_t max);
int strcmp(const char* a, const char* b);

}  // namespace zuvo
