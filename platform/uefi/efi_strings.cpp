// Wide formatted output.
#include "platform/uefi/efi_strings.h"

namespace zuvo {

namespace {
// Formats into 16-bit text by giving the shared formatter a handler that recovers its buffer from
// the context, which must therefore stay the first member.
struct wide_context {
  printf_context ctx;
  char16_t* buf;
  size_t max;
};

void wide_handler(printf_context* ctx, unsigned int c) {
  auto* w = reinterpret_cast<wide_context*>(ctx);
  if (ctx->len < w->max) w->buf[ctx->len] = static_cast<char16_t>(c);
}
}  // namespace

int efi_vsnprintf(char16_t* buf, size_t size, const char* fmt, va_list args) {
  wide_context w{{wide_handler, 0}, buf, size};
  size_t len = vcprintf(&w.ctx, fmt, args);
  // With size 4 and length 10 the zero lands at index 3; size 0 writes nothing.
  if (size) buf[len < size - 1 ? len : size - 1] = 0;
  return static_cast<int>(len);
}

int efi_snprintf(char16_t* buf, size_t size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int len = efi_vsnprintf(buf, size, fmt, args);
  va_end(args);
  return len;
}

}  // namespace zuvo
