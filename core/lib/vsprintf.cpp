// Formatted output.
#include "core/lib/stdio.h"
#include "core/lib/base16.h"
#include "core/console.h"

namespace zuvo {

// Expands a format one character at a time into a routine chosen by the caller. vcprintf parses
// the format and passes its output through put to the context's handler, which stores into a
// buffer or writes to the console. The count goes up after the handler returns, so the handler
// finds in it the index of the current character, and it keeps rising once a buffer is full, which
// yields the full length.
static void put(printf_context* ctx, unsigned int c) {
  ctx->handler(ctx, c);
  ctx->len++;
}

// Formats `value` in `base` into the end of `buf`; returns the first digit.
static char* format_digits(char* end, uint64_t value, unsigned base, bool upper) {
  const char* digits = upper ? base16_digits_upper : base16_digits_lower;
  char* p = end;
  // Digits come out lowest first, hence the filling from the end. The body runs once even for 0,
  // which gives "0".
  do {
    *--p = digits[value % base];
    value /= base;
  } while (value);
  return p;
}

size_t vcprintf(printf_context* ctx, const char* fmt, va_list args) {
  ctx->len = 0;
  for (; *fmt; fmt++) {
    if (*fmt != '%') {
      put(ctx, static_cast<uint8_t>(*fmt));
      continue;
    }
    fmt++;
    bool alt = false, zero = false;
    for (;; fmt++) {
      if (*fmt == '#')
        alt = true;
      else if (*fmt == '0')
        zero = true;
      else
        break;
    }
    // Leading zeros were taken as flags above, so "%08x" arrives here with zero set and gives
    // width 8.
    unsigned width = 0;
    while (*fmt >= '0' && *fmt <= '9') width = width * 10 + static_cast<unsigned>(*fmt++ - '0');
    // Any non-zero count selects 64-bit numbers and, for "s", 16-bit text.
    int longs = 0;
    for (;; fmt++) {
      if (*fmt == 'h') {
        // read as 32-bit values, not truncated
      } else if (*fmt == 'l') {
        longs++;
      } else if (*fmt == 'z') {
        longs = 2;
      } else {
        break;
      }
    }
    // The format ended inside a conversion; going on would step past its terminator.
    if (!*fmt) break;

    // The longest number, a 64-bit value in decimal, takes 20 digits.
    char tmp[32];
    char* end = tmp + sizeof(tmp);
    switch (*fmt) {
      case 'c':
        put(ctx, static_cast<uint8_t>(va_arg(args, int)));
        break;
      case 's':
        if (longs) {
          const char16_t* ws = va_arg(args, const char16_t*);
          if (!ws) {
            for (const char* s = "<NULL>"; *s; s++) put(ctx, static_cast<uint8_t>(*s));
          } else {
            // Only the low byte is printed: 0x20ac comes out as 0xac.
            for (; *ws; ws++) put(ctx, static_cast<uint8_t>(*ws & 0xff));
          }
        } else {
          const char* s = va_arg(args, const char*);
          if (!s) s = "<NULL>";
          for (; *s; s++) put(ctx, static_cast<uint8_t>(*s));
        }
        break;
      case 'p': {
        auto value = reinterpret_cast<uintptr_t>(va_arg(args, void*));
        char* p = format_digits(end, value, 16, false);
        put(ctx, '0');
        put(ctx, 'x');
        // The padding goes between the prefix and the digits: "%8p" of 0x1000 prints "0x", four
        // spaces and "1000".
        for (unsigned n = static_cast<unsigned>(end - p); n < width; n++) put(ctx, ' ');
        while (p < end) put(ctx, static_cast<uint8_t>(*p++));
        break;
      }
      case 'x':
      case 'X': {
        bool upper = *fmt == 'X';
        uint64_t value = longs ? va_arg(args, uint64_t) : va_arg(args, uint32_t);
        char* p = format_digits(end, value, 16, upper);
        if (alt) {
          put(ctx, '0');
          put(ctx, upper ? 'X' : 'x');
        }
        // The width covers the digits alone, not the prefix: "%#06x" of 0x1f prints "0x00001f",
        // eight characters.
        for (unsigned n = static_cast<unsigned>(end - p); n < width; n++) put(ctx, zero ? '0' : ' ');
        while (p < end) put(ctx, static_cast<uint8_t>(*p++));
        break;
      }
      case 'd':
      case 'i': {
        int64_t value = longs ? va_arg(args, int64_t) : va_arg(args, int32_t);
        bool negative = value < 0;
        // Negated as unsigned, because the magnitude of the lowest 64-bit value, 2^63, does not
        // fit the signed type.
        uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        char* p = format_digits(end, magnitude, 10, false);
        unsigned len = static_cast<unsigned>(end - p) + (negative ? 1 : 0);
        // The sign goes before zeros but after spaces: -5 prints as "-005" with "%04d" and as "
        // -5" with "%4d".
        if (negative && zero) put(ctx, '-');
        for (; len < width; len++) put(ctx, zero ? '0' : ' ');
        if (negative && !zero) put(ctx, '-');
        while (p < end) put(ctx, static_cast<uint8_t>(*p++));
        break;
      }
      default:
        // No argument is taken here; one passed for such a character would go to the next
        // conversion.
        put(ctx, static_cast<uint8_t>(*fmt));
        break;
    }
  }
  return ctx->len;
}

// The context has to stay the first member, since buffer_put casts its pointer back to this
// record.
struct buffer_context {
  printf_context ctx;
  char* buf;
  size_t size;
};

static void buffer_put(printf_context* ctx, unsigned int c) {
  auto* bctx = reinterpret_cast<buffer_context*>(ctx);
  if (ctx->len < bctx->size) bctx->buf[ctx->len] = static_cast<char>(c);
}

int vsnprintf(char* buf, size_t size, const char* fmt, va_list args) {
  buffer_context bctx = {{buffer_put, 0}, buf, size};
  size_t len = vcprintf(&bctx.ctx, fmt, args);
  // With size 4 and length 10 the terminator lands at index 3, over the last stored character.
  if (size) buf[len < size - 1 ? len : size - 1] = '\0';
  return static_cast<int>(len);
}

int snprintf(char* buf, size_t size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int len = vsnprintf(buf, size, fmt, args);
  va_end(args);
  return len;
}

int vsnprintf_signed_size(char* buf, ssize_t size, const char* fmt, va_list args) {
  // Cast directly, a negative size would become a huge limit.
  return vsnprintf(buf, size < 0 ? 0 : static_cast<size_t>(size), fmt, args);
}

int snprintf_signed_size(char* buf, ssize_t size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int len = vsnprintf_signed_size(buf, size, fmt, args);
  va_end(args);
  return len;
}

static void console_put(printf_context*, unsigned int c) { console_put_character(static_cast<int>(c)); }

int vprintf(const char* fmt, va_list args) {
  printf_context ctx = {console_put, 0};
  return static_cast<int>(vcprintf(&ctx, fmt, args));
}

int printf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int len = vprintf(fmt, args);
  va_end(args);
  return len;
}

}  // namespace zuvo
