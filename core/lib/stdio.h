// Formatted output with the system's own small set of conversions:
// flags "#" and "0", a width for numbers, lengths h/hh (32-bit), l/ll/z
// (64-bit), and the conversions c, s, p, x, X, d, i. Any other character
// after "%" is printed unchanged ("%%" prints "%", "%u" prints "u").
#pragma once

#include "core/types.h"

// Format checking where "l" is 64 bits as in our own printf (host builds).
#if defined(ZUVO_HOST)
#define ZUVO_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define ZUVO_PRINTF(f, a)
#endif

namespace zuvo {

// Output context: a routine per character and the count produced so far.
// Outputs that need more state embed it first in a larger record.
struct printf_context {
  void (*handler)(printf_context* ctx, unsigned int c);
  size_t len;
};

// Formats through ctx's routine (the count restarts at 0); returns the count.
size_t vcprintf(printf_context* ctx, const char* fmt, va_list args);

// Buffer output: characters are stored while the count is below the size;
// a non-zero size terminates the text at min(length, size - 1). The full
// length is returned whatever the size.
int vsnprintf(char* buf, size_t size, const char* fmt, va_list args);
int snprintf(char* buf, size_t size, const char* fmt, ...) ZUVO_PRINTF(3, 4);
// A negative size counts as 0 (for appending at an offset that may already
// lie past the end).
int vsnprintf_signed_size(char* buf, ssize_t size, const char* fmt, va_list args);
int snprintf_signed_size(char* buf, ssize_t size, const char* fmt, ...)
    ZUVO_PRINTF(3, 4);
// To the console; returns the length.
int vprintf(const char* fmt, va_list args);
int printf(const char* fmt, ...) ZUVO_PRINTF(1, 2);
// Formats into a new heap block of length + 1 bytes, stored in *text (the
// caller frees it with heap_free); returns the length, or ENOMEM with *text
// set to none.
int vasprintf(char** text, const char* fmt, va_list args);
int asprintf(char** text, const char* fmt, ...) ZUVO_PRINTF(2, 3);

}  // namespace zuvo
